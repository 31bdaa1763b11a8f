/*
 * Checks how an address is opened through a small local page that redirects the browser. Handlers
 * for a list of schemes send whatever would reach the desktop to a catcher object, so the tests
 * can see what was opened and read the page from disk. They cover the content and permissions of
 * the page, the schemes that are refused, the removal of old pages, and the fallback when no page
 * can be written. The page settings are global, so init() resets them before each test.
 */
#include "capturedlog.h"
#include "clock.h"
#include "redirectpage.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Takes what the desktop services would open.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Has to be a slot, because QDesktopServices calls the handler by name through the meta-object
    // system.
    void open(const QUrl &url) { opened.append(url); }
};

class tst_RedirectPage : public QObject
{
    Q_OBJECT

private:
    UrlCatcher catcher;
    // Includes schemes that must be refused: if one were opened after all, it would land in the
    // catcher and be counted instead of starting a program.
    const QStringList schemes{"file", "http", "https", "mailto", "ftp", "javascript", "data", "yelvo"};

    // Uses lstat(), so a symbolic link would report its own mode and not that of its target.
    // Returns -1 on failure, which equals no real mode.
    static int modeOf(const QString &path)
    {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return -1;
        // Drops the file type bits and keeps the permissions together with the set-id and sticky
        // bits, so an unexpected special bit fails the comparison too.
        return int(st.st_mode & 07777);
    }

private slots:
    void init()
    {
        // Qt Test runs init() before each test function and each data row, so the list of opened
        // addresses starts empty every time.
        for (const QString &scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, &catcher, "open");
        catcher.opened.clear();
        redirectpage::setFolder(QString());
        redirectpage::setLogSavedPath(true);
        redirectpage::setKeepMs(redirectpage::DefaultKeepMs);
    }

    void cleanup()
    {
        // The handlers refer to the catcher, so they are removed again after each test.
        for (const QString &scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    // The page lies in the client's private temporary folder, readable by the
    // user alone, and carries the address escaped in both places.
    void writesEscapedPrivatePage()
    {
        CapturedLog log;
        // Holds the characters that matter inside an HTML attribute: an apostrophe, an ampersand,
        // a double quote and angle brackets.
        const QUrl url(QStringLiteral("https://example.com/it's?user=a&token=x\"y<z>"));
        openUrlViaRedirectPage(url, QStringLiteral("Tom & Jerry's <files>"));

        QCOMPARE(catcher.opened.size(), 1);
        QVERIFY(catcher.opened.first().isLocalFile());
        const QString path = catcher.opened.first().toLocalFile();
        const QFileInfo info(path);
        // The folder name contains the effective user id, so users who share a temporary directory
        // get separate folders.
        QCOMPARE(info.absolutePath(), QStringLiteral("%1/yelvo-%2/redirect").arg(QDir::tempPath()).arg(::geteuid()));
        // Twelve letters or digits and the extension; removesPages() relies on this pattern to
        // tell pages from other files.
        QVERIFY(QRegularExpression("^[0-9A-Za-z]{12}\\.html$").match(info.fileName()).hasMatch());
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(modeOf(info.absolutePath()), 0700);
        QVERIFY(log.contains(QStringLiteral("Save to %1").arg(path)));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString page = QString::fromLatin1(file.readAll());
        // Two escapings are combined. URL encoding turns the quote and the brackets into %22, %3C
        // and %3E; HTML escaping then turns the apostrophe into &#39; and the ampersand into
        // &amp;.
        const QString address = QStringLiteral("https://example.com/it&#39;s?user=a&amp;token=x%22y%3Cz%3E");
        QVERIFY2(page.contains(QStringLiteral("content=\"0; URL=%1\"").arg(address)), qPrintable(page.left(400)));
        QVERIFY(page.contains(QStringLiteral("<a href=\"%1\">here </a>").arg(address)));
        QVERIFY(page.contains(QStringLiteral("<h2>Redirecting to Tom &amp; Jerry&#39;s &lt;files&gt;</h2>")));
        const int image = page.indexOf(QStringLiteral("src=\"data:image/gif;base64,"));
        QVERIFY(image > 0);
        // The searched prefix is 27 characters long, so the image data starts at image + 27 and
        // runs up to the next double quote.
        const QString base64 = page.mid(image + 27, page.indexOf(QLatin1Char('"'), image + 27) - image - 27);
        // Decoding the data proves that the embedded image is a complete GIF and not just present
        // as text.
        QCOMPARE(QImage::fromData(QByteArray::fromBase64(base64.toLatin1()), "GIF").size(), QSize(32, 32));
        QVERIFY(!page.contains(QStringLiteral("x\"y")));
        QVERIFY(!page.contains(QStringLiteral("it's")));

        // The setup helper writes its page without the line naming it.
        log.clear();
        redirectpage::setLogSavedPath(false);
        openUrlViaRedirectPage(url, QStringLiteral("x"));
        QCOMPARE(catcher.opened.size(), 2);
        QVERIFY(!log.contains(QStringLiteral("Save to")));
    }

    void opensOnlyWebAndMailAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << "http://example.com/" << true;
        // The scheme is written in capitals because QUrl turns it into lower case, so it must be
        // accepted like "https".
        QTest::newRow("https") << "HTTPS://example.com/a?b=c" << true;
        QTest::newRow("mailto") << "mailto:help@example.com" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
        QTest::newRow("ftp") << "ftp://example.com/" << false;
        QTest::newRow("own scheme") << "yelvo://open" << false;
        // Without a scheme the text is only a relative address, so it is refused as well.
        QTest::newRow("no scheme") << "example.com" << false;
    }

    void opensOnlyWebAndMailAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, opened);
        CapturedLog log;
        openUrlViaRedirectPage(QUrl(address), QStringLiteral("x"));
        // A refused address must open nothing at all, neither a page nor the address itself.
        QCOMPARE(catcher.opened.size(), opened ? 1 : 0);
        if (opened)
            QVERIFY(catcher.opened.first().isLocalFile());
        else
            QVERIFY(log.contains(QStringLiteral("Refusing to open")));
    }

    // Pages go after a while; one an earlier run left goes at the next call,
    // while other files of the folder stay.
    void removesPages()
    {
        QTemporaryDir base;
        const QString folder = base.path() + QStringLiteral("/pages");
        redirectpage::setFolder(folder);
        QVERIFY(QDir().mkpath(folder));
        // Twelve letters and digits, like a generated page name. "notes.html" shares the extension
        // but has only five, so it must survive.
        const QString old = folder + QStringLiteral("/Ab3dEf6hIj9L.html");
        const QString other = folder + QStringLiteral("/notes.html");
        for (const QString &path : {old, other}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        // Time runs a thousand times faster, which brings the default keeping time within the five
        // seconds waited below.
        yclock::ScopedClock clock(1000);
        openUrlViaRedirectPage(QUrl(QStringLiteral("https://example.com/")), QStringLiteral("x"));
        QCOMPARE(catcher.opened.size(), 1);
        const QString page = catcher.opened.first().toLocalFile();
        QVERIFY(!QFile::exists(old));
        QVERIFY(QFile::exists(other));
        QVERIFY(QFile::exists(page));
        // The folder was made by the test with default permissions, so the call has to tighten an
        // existing folder too.
        QCOMPARE(modeOf(folder), 0700);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(page), 5000);
        QVERIFY(QFile::exists(other));
    }

    // Without a folder to write into, the address itself is opened.
    void fallsBackToTheAddress()
    {
        QTemporaryDir base;
        // A plain file stands where a parent folder would be needed, so the page folder cannot be
        // created, whatever rights the user has.
        const QString blocker = base.path() + QStringLiteral("/file");
        {
            QFile f(blocker);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        redirectpage::setFolder(blocker + QStringLiteral("/pages"));
        CapturedLog log;
        const QUrl url(QStringLiteral("https://example.com/?a=1&b=2"));
        openUrlViaRedirectPage(url, QStringLiteral("x"));
        // Comparing whole lists also shows that the address was opened once and no page besides
        // it.
        QCOMPARE(catcher.opened, QList<QUrl>{url});
        QVERIFY(log.contains(QStringLiteral("Unable to create file for html redirect")));
        QVERIFY(log.contains(QStringLiteral("Falling back to just opening url...")));
    }
};

QTEST_MAIN(tst_RedirectPage)
#include "tst_redirectpage.moc"
