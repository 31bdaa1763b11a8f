/*
 * Registers the guiwidgets resources once per process, with concurrent first callers waiting until
 * that is done; the function stays outside any namespace because Q_INIT_RESOURCE requires it.
 */
#include "widgetresources.h"

#include <QtGlobal>

#include <mutex>

void init_widget_resources()
{
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(guiwidgets); });
}
