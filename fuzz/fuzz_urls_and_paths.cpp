// The address builder and the checks of names and paths that come from
// outside: whatever the text, a request stays on its host and a checked path
// stays below its root.

#include "quiet.h"
#include "databasetemplate.h"
#include "requesturl.h"
#include "serverpath.h"
#include "yftptypes.h"

#include <QDir>
#include <QUrl>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

#define check(condition) checkThat(condition, #condition)

void checkThat(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

void setUp()
{
    static const bool done = [] {
        Yftp::setHostTable({{QStringLiteral("default"), {{QStringLiteral("default"),
                                                          QStringLiteral("https://files.example:8443")}}}});
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));

    // Any path that is not a whole address stays on the configured host.
    if (!text.startsWith(QLatin1String("http://")) && !text.startsWith(QLatin1String("https://"))) {
        const QUrl url = Yftp::buildUrl(text, {{QStringLiteral("q"), text}}, true);
        if (!url.isEmpty()) {
            check(url.host() == QLatin1String("files.example"));
            check(url.port() == 8443);
            check(url.scheme() == QLatin1String("https"));
            check(url.userInfo().isEmpty());
            check(url.path().startsWith(QLatin1String("/yfs")));
        }
    }

    // One name is one path segment, whatever it holds.
    Error error;
    const QByteArray segment = Yftp::encodePathSegment(text, &error);
    if (!segment.isEmpty()) {
        const QUrl url = Yftp::buildUrlEncoded("/rest/user/" + segment + "/info", {}, false);
        check(url.host() == QLatin1String("files.example"));
        const QString path = url.path(QUrl::FullyEncoded);
        check(path == QLatin1String("/rest/user/") + QString::fromLatin1(segment) + QLatin1String("/info"));
        check(QDir::cleanPath(path).startsWith(QLatin1String("/rest/user/")));
    } else {
        check(error.isError());
    }

    // A path the check lets through stays below the root it is joined to.
    if (!Yftp::checkRelativeServicePath(text).isError()) {
        const QString root = QStringLiteral("/sync/root");
        const QString joined = QDir::cleanPath(root + QLatin1Char('/') + text);
        check(joined == root || joined.startsWith(root + QLatin1Char('/')));
    }
    Yftp::SharedFolderInfo info;
    info.localPath = text;
    if (!info.prependPath(QStringLiteral("/sync/root")).isError())
        check(QDir::cleanPath(info.localPath).startsWith(QLatin1String("/sync/root")));

    // A name put into SQL text as it stands: letters, digits and "_" only.
    if (is_sql_identifier(text)) {
        check(!text.isEmpty() && !text.at(0).isDigit());
        for (const QChar c : text)
            check(c == QLatin1Char('_') || (c.unicode() < 128 && c.isLetterOrNumber()));
    }

    (void)Yftp::checkPath(text);
    const ServerPath server(QStringLiteral("device"), QStringLiteral("folder"), QStringLiteral("/home/u/folder"));
    (void)server.toRemotePath(text);
    (void)server.contains(text);
    return 0;
}
