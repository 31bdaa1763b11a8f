#include "setupmessages.h"

#include <QDesktopServices>
#include <QUrl>

void open_browser(const QString &url, const QString &title)
{
    Q_UNUSED(title);
    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
}
