#include "setupmessages.h"

#include "redirectpage.h"

#include <QUrl>

void open_browser(const QString &url, const QString &title)
{
    // The helper does not log where its forwarding pages go.
    redirectpage::setLogSavedPath(false);
    openUrlViaRedirectPage(QUrl(url, QUrl::TolerantMode), title);
}
