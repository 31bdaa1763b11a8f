#pragma once

#include <QString>
#include <QUrl>

// Opens `url` in the default browser through a small local page that
// forwards to it at once and says "Redirecting to <name>" meanwhile. The one
// opener of web pages of the client and of the setup helper (GUI thread).
//
// Only http, https and mailto addresses are opened; any other is refused
// with a log line. The page is written with mode 0600 into a private folder
// (mode 0700) and removed again once the browser has had time to read it;
// pages left by an earlier run go at the next call. When no page can be
// written the address is opened directly.
void openUrlViaRedirectPage(const QUrl &url, const QString &name);

namespace redirectpage {

// The folder the pages go to. By default "redirect" in the client's private
// temporary folder; the setup helper sets a private folder of its own.
void setFolder(const QString &folder);
QString folder();
// Whether the page's path is logged (the client does; the helper does not).
void setLogSavedPath(bool log);
// How long a page stays for the browser to read (nominal ms on the process clock).
void setKeepMs(qint64 ms);
// How long a page stays by default.
constexpr qint64 DefaultKeepMs = 60 * 1000;

// The page forwarding to `url`, titled for `name` (escaped, ASCII only).
QByteArray page(const QUrl &url, const QString &name);

} // namespace redirectpage
