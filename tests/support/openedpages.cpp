/*
 * Registers the object with QDesktopServices as handler for four URL schemes, so that opened
 * addresses land in a list instead of a browser. The registration is process-wide with one handler
 * per scheme, so two of these objects must not live at once: the later replaces the earlier, and
 * destroying either removes the handlers.
 */
#include "openedpages.h"

#include <QDesktopServices>
#include <QFile>
#include <QRegularExpression>

namespace {
const char *const Schemes[] = {"http", "https", "mailto", "file"};
}

OpenedPages::OpenedPages()
{
    for (const char *scheme : Schemes)
        QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
}

OpenedPages::~OpenedPages()
{
    for (const char *scheme : Schemes)
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
}

QStringList OpenedPages::texts() const
{
    QStringList out;
    for (const QUrl &url : opened)
        out << url.toString(QUrl::FullyEncoded);
    return out;
}

void OpenedPages::open(const QUrl &url)
{
    if (url.isLocalFile() && url.toLocalFile().endsWith(QLatin1String(".html"))) {
        QFile page(url.toLocalFile());
        if (page.open(QIODevice::ReadOnly)) {
            const QString html = QString::fromLatin1(page.readAll());
            // The capture ends at the next double quote, so a quote within the address has to be
            // written as an entity.
            const QRegularExpressionMatch m =
                QRegularExpression(QStringLiteral("URL=([^\"]+)\"")).match(html);
            if (m.hasMatch()) {
                QString address = m.captured(1);
                address.replace(QLatin1String("&quot;"), QLatin1String("\""));
                address.replace(QLatin1String("&lt;"), QLatin1String("<"));
                address.replace(QLatin1String("&gt;"), QLatin1String(">"));
                address.replace(QLatin1String("&#39;"), QLatin1String("'"));
                // Replaced last: "&amp;lt;" must become the text "&lt;", and would end as "<" if
                // the ampersand went first.
                address.replace(QLatin1String("&amp;"), QLatin1String("&"));
                opened << QUrl(address, QUrl::StrictMode);
                return;
            }
        }
    }
    // Also reached by a local page that cannot be read or holds no forwarding address; its file
    // URL is recorded then.
    opened << url;
}
