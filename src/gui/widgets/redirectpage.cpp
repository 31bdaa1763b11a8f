/*
 * Opens an address by writing a small HTML page that forwards to it and handing that local file to
 * the browser. openUrlViaRedirectPage drives it all: it checks the scheme, prepares the folder,
 * clears old pages, writes a new one and schedules its removal. The setters, the cleanup and the
 * removal timer share one Settings object, which has no lock, so they belong on one thread. When
 * no page file results, the address itself goes to the browser.
 */
#include "redirectpage.h"

#include "clock.h"
#include "logging.h"
#include "runtimedirs.h"
#include "widgetresources.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redirectpage {

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("REDIRECT");
    return l;
}

// State shared by the setters, the opener and the removal timers. An empty folder stands for the
// default one that folder() works out.
struct Settings
{
    QString folder;
    bool logSavedPath = true;
    qint64 keepMs = DefaultKeepMs;
    // Full paths, compared as plain text. writePage and removeLeftovers must build them the same
    // way, folder + "/" + name, or a page still in use would look like a leftover.
    QSet<QString> pending; // pages of this process not yet removed
};

Settings &settings()
{
    static Settings s;
    return s;
}

// The suffix and the length define what writePage creates and what isPageName recognises. After a
// change to either, pages already on disk no longer match and removeLeftovers leaves them there.
const QLatin1String PageSuffix(".html");
constexpr int NameLength = 12;

// Draws each character from the system's secure generator, so the name can't be foretold.
// bounded(62) gives 0 to 61, which covers the 10 digits and 52 letters but not the terminating
// null of the array.
QString randomName()
{
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QString name;
    for (int i = 0; i < NameLength; ++i)
        name += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(62)]);
    return name;
}

// Tells our own pages from other HTML files in the folder, so that cleanup deletes nothing else. A
// match has 12 + 5 = 17 characters; "index.html" has 10 and is left alone.
bool isPageName(const QString &fileName)
{
    if (fileName.size() != NameLength + PageSuffix.size() || !fileName.endsWith(PageSuffix))
        return false;
    for (int i = 0; i < NameLength; ++i) {
        const QChar c = fileName.at(i);
        // isLetterOrNumber also accepts letters of other scripts, hence the ASCII limit before it.
        if (c.unicode() > 127 || !c.isLetterOrNumber())
            return false;
    }
    return true;
}

// Text for HTML, also inside attribute values: markup characters and quotes
// escaped, anything beyond ASCII as a character reference.
QString htmlText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#39;");
            break;
        default:
            // Control characters are turned into references too: a line feed becomes "&#10;" and
            // U+00E9 becomes "&#233;". The result is pure ASCII, which page() relies on when it
            // converts to Latin-1.
            if (c.unicode() < 32 || c.unicode() > 126)
                out += QStringLiteral("&#%1;").arg(c.unicode());
            else
                out += c;
        }
    }
    return out;
}

// The GIF as base64 text, so the page needs no second file beside it. The resources must be
// registered before the ":/" path can be opened; if opening fails the result is empty and the page
// is still built, just without a picture.
QByteArray loadingImage()
{
    init_widget_resources();
    QFile gif(QStringLiteral(":/redirectpage/loading.gif"));
    if (!gif.open(QIODevice::ReadOnly))
        return QByteArray();
    return gif.readAll().toBase64();
}

// Removes the page files in `dir` that no pending removal of this process
// owns: what an earlier run left behind.
void removeLeftovers(const QString &dir)
{
    const QStringList names = QDir(dir).entryList({QStringLiteral("*.html")}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        if (!isPageName(name))
            continue;
        const QString path = dir + QLatin1Char('/') + name;
        // The browser may still be reading this page; its own timer removes it.
        if (settings().pending.contains(path))
            continue;
        if (QFile::remove(path))
            YLOG_DEBUG(logger(), "removed old redirect page %1", path);
    }
}

// Writes the page exclusively with mode 0600; the path, or empty.
QString writePage(const QString &dir, const QByteArray &content)
{
    // Only a name that is already taken leads to another try, at most five in all. Any other open
    // error ends the attempt at once with an empty path, which makes the caller open the address
    // directly.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QString path = dir + QLatin1Char('/') + randomName() + PageSuffix;
        const QByteArray native = QFile::encodeName(path);
        // O_CREAT with O_EXCL fails when anything, even a symbolic link, already has this name, so
        // an existing file is never written over. O_CLOEXEC keeps the descriptor out of programs
        // started meanwhile. The umask can take bits away from the mode given here, so fchmod sets
        // it again afterwards.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return QString();
        }
        ::fchmod(fd, 0600);
        qint64 written = 0;
        // write may take fewer bytes than offered, so the loop continues from where it stopped. An
        // interrupted call is repeated; any other error, or a zero result, ends the loop.
        while (written < content.size()) {
            const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += n;
        }
        ::close(fd);
        if (written < content.size())
            YLOG_WARN(logger(), "Unable to write data for html redirect");
        return path;
    }
    return QString();
}

} // namespace

void setFolder(const QString &dir)
{
    settings().folder = dir;
}

// A folder that was set wins, and setting an empty one brings the default back. The result is
// empty when there is no private temporary folder, and callers must allow for that.
QString folder()
{
    if (!settings().folder.isEmpty())
        return settings().folder;
    const QString base = platform::private_temp_dir();
    if (base.isEmpty())
        return QString();
    return base + QStringLiteral("/redirect");
}

void setLogSavedPath(bool log)
{
    settings().logSavedPath = log;
}

void setKeepMs(qint64 ms)
{
    // Read when a page is scheduled for removal, so a change affects later pages and not those
    // already waiting.
    settings().keepMs = ms;
}

QByteArray page(const QUrl &url, const QString &name)
{
    // Escaped once and used in both the refresh header and the link. The URL is percent-encoded
    // first, then made fit for an attribute: "?x=1&y=2" is written as "?x=1&amp;y=2", which the
    // browser turns back.
    const QString address = htmlText(url.toString(QUrl::FullyEncoded));
    QString html;
    html += QLatin1String("<!DOCTYPE html>\n<html>\n<head>\n<title>Redirecting to yelvocloud...</title>\n");
    html += QLatin1String("<meta http-equiv=\"refresh\" content=\"0; URL=") + address + QLatin1String("\">\n");
    html += QLatin1String(
        "<style>\n"
        "body { font-family: 'Helvetica Neue', Helvetica, Arial, sans-serif; font-size: 16px;"
        " line-height: 1.42857143; color: #333; font-weight: 300; }\n"
        "h2 { font-weight: 300; font-style: normal; font-size: 2rem; text-align: center; margin: 0; }\n"
        "p { font-size: 1.5rem; opacity: .5; margin: .4375rem 0 3.125rem; }\n"
        "section { text-align: center; margin: 5rem auto 4.625rem; padding: 0 15px; }\n"
        "@media (min-width: 768px) { section { width: 750px; } }\n"
        "@media (min-width: 992px) { section { width: 970px; } }\n"
        "@media (min-width: 1200px) { section { width: 960px; } }\n"
        "</style>\n</head>\n<body>\n<section>\n");
    html += QLatin1String("<h2>Redirecting to ") + htmlText(name) + QLatin1String("</h2>\n");
    html += QLatin1String("<p>If your browser doesn't automatically go there within a few seconds, "
                          "you may want to click <a href=\"")
        + address + QLatin1String("\">here </a>to continue manually.</p>\n");
    html += QLatin1String("<p><img width=\"32\" height=\"32\" alt=\"\" src=\"data:image/gif;base64,")
        + QString::fromLatin1(loadingImage()) + QLatin1String("\"></p>\n");
    html += QLatin1String("</section>\n</body>\n</html>\n");
    // Nothing is lost here: the markup is ASCII, htmlText yields ASCII and so does base64. The
    // page therefore needs no charset declaration.
    return html.toLatin1();
}

} // namespace redirectpage

void openUrlViaRedirectPage(const QUrl &url, const QString &name)
{
    using namespace redirectpage;
    const QString scheme = url.scheme().toLower();
    // Checked before anything is written, so a refused address reaches neither a page nor the
    // direct fallback below.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")
                           && scheme != QLatin1String("mailto"))) {
        YLOG_WARN(logger(), "Refusing to open an address with the scheme \"%1\"", url.scheme());
        return;
    }

    const QString dir = redirectpage::folder();
    QString error;
    QString path;
    // An empty folder skips the check and leaves the error empty, so just the general fallback
    // warnings further down are logged.
    if (!dir.isEmpty() && platform::ensure_private_dir(dir, &error)) {
        // Must come before writePage: the new page is not in the pending set yet and would be
        // deleted as a leftover.
        removeLeftovers(dir);
        path = writePage(dir, page(url, name));
    } else if (!error.isEmpty()) {
        YLOG_WARN(logger(), "No private folder for redirect pages: %1", error);
    }

    if (path.isEmpty()) {
        YLOG_WARN(logger(), "Unable to create file for html redirect");
        YLOG_WARN(logger(), "Falling back to just opening url...");
        QDesktopServices::openUrl(url);
        return;
    }

    if (settings().logSavedPath)
        YLOG_INFO(logger(), "Save to %1", path);
    // Recorded before control returns to the event loop, so a further call made while the browser
    // loads this page spares it.
    settings().pending.insert(path);
    // The path is captured by value because the callback runs long after this function has
    // returned, 60000 ms later by default. If the process ends first, the file stays until
    // removeLeftovers finds it in a later run.
    yclock::singleShot(settings().keepMs, QCoreApplication::instance(), [path]() {
        settings().pending.remove(path);
        QFile::remove(path);
    });
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
