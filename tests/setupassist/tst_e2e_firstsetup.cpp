// A first set-up as a person makes it, with the real programs on a display
// of their own (Xvfb) and a private message bus: the real client, never set
// up, starts the real setup helper; a click on "GET STARTED" opens the
// emulator's sign-in page in the browser (headless Chromium, started
// through an xdg-open stand-in and driven over its DevTools protocol); the
// person signs in, names the computer, keeps the Documents folder, keeps the
// sync folder and starts, each with the mouse and the keyboard (xdotool).
// The client records the set-up, backs the Documents folder up and syncs.
// Once more with the sign-in provider not answering when the client starts:
// the window starts all the same, asks for the configuration again until
// it loads, and "GET STARTED" pressed meanwhile opens the sign-in page in
// the window itself (Qt WebEngine, driven over its DevTools port).
// The helper's buttons are found as a person finds them: the one large
// button of the page, in the brand's colour, on a grab of the screen.

#include "xvfb.h"
#include "clientfixture.h"
#include "devtools.h"
#include "emulator.h"
#include "filefixtures.h"
#include "service.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {

// The setup helper's pages, as its log names them.
enum Page { Welcome = 0, WebView = 1, Loading = 2, BackupInfo = 3, Backup = 4, SyncInfo = 5, Sync = 6 };

// The middle of the page's button: the widest runs of one saturated colour
// (the brand's buttons are solid and 200 pixels wide; icons are narrower,
// frames and texts grey).
std::optional<QPoint> findButton(const QImage &screen, const QRect &window)
{
    QHash<QRgb, QRect> boxes;
    QHash<QRgb, int> rows;
    const QRect area = window.intersected(screen.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int start = area.left();
        for (int x = area.left(); x <= area.right() + 1; ++x) {
            if (x <= area.right() && screen.pixel(x, y) == screen.pixel(start, y))
                continue;
            const QColor colour(screen.pixel(start, y));
            if (x - start >= 160 && colour.hsvSaturation() > 80 && colour.value() > 60) {
                boxes[colour.rgb()] |= QRect(start, y, x - start, 1);
                ++rows[colour.rgb()];
            }
            start = x;
        }
    }
    QRgb best = 0;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        if (it.value() > rows.value(best))
            best = it.key();
    if (rows.value(best) < 20)
        return std::nullopt;
    return boxes.value(best).center();
}

} // namespace

class TestE2eFirstSetup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void firstSetUpByHand_data();
    void firstSetUpByHand();

private:
    QString home() const { return m_tree + QStringLiteral("/home"); }
    // A fresh private tree for one client, never set up, pointed at the emulator.
    bool makeTree(const QString &name);
    void stopClient();
    // The DevTools address of the window's embedded sign-in page.
    QUrl embeddedPage(int port);
    QProcessEnvironment environment() const;
    bool run(const QString &program, const QStringList &args, QByteArray *out = nullptr);
    bool xdotool(const QStringList &args) { return run(QStringLiteral("xdotool"), args); }
    QByteArray clientLog() const;
    QByteArray setupLog() const;
    // The helper's window, once it shows.
    QString helperWindow();
    QRect geometry(const QString &window);
    QImage grab();
    // Waits until the helper shows the page and the screen has settled on it
    // (changed from `before`, the same on two grabs in a row).
    bool waitForPage(int page, const QImage &before, QImage *shown);
    // Clicks the page's button; the screen before the click comes back.
    bool clickButton(const QImage &screen, QImage *before);
    bool setupCompleted() const;

    QTemporaryDir m_root;
    QString m_tree;
    QString m_display;
    QProcess m_xvfb;
    QProcess m_client;
    std::unique_ptr<yemu::Emulator> m_emulator;
    QMap<QString, QByteArray> m_documents; // path below Documents -> contents
    QString m_window;
};

QProcessEnvironment TestE2eFirstSetup::environment() const
{
    // The PATH of this process: its first entry is the xdg-open stand-in.
    QProcessEnvironment env = testsupport::isolatedEnvironment(m_tree);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    for (const char *name : {"WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
        env.remove(QLatin1String(name));
    return env;
}

bool TestE2eFirstSetup::run(const QString &program, const QStringList &args, QByteArray *out)
{
    // The loop runs meanwhile: the emulator answers the client from it.
    return testsupport::runToEnd(environment(), program, args, out, 20000, QProcess::SeparateChannels) == 0;
}

QByteArray TestE2eFirstSetup::clientLog() const
{
    return testsupport::clientLog(m_tree, {m_tree + QStringLiteral("/client.out")}).right(5000);
}

QByteArray TestE2eFirstSetup::setupLog() const
{
    QFile file(testsupport::clientAppData(m_tree) + QStringLiteral("/log/setup.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString TestE2eFirstSetup::helperWindow()
{
    QString found;
    const bool shown = QTest::qWaitFor(
        [&] {
            QByteArray out;
            // xdotool ends with 1 while nothing matches.
            run(QStringLiteral("xdotool"),
                {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                 QStringLiteral("^setupassist$")},
                &out);
            found = QString::fromLatin1(out.split('\n').value(0).trimmed());
            return !found.isEmpty() || m_client.state() != QProcess::Running;
        },
        60000);
    return shown ? found : QString();
}

QRect TestE2eFirstSetup::geometry(const QString &window)
{
    QByteArray out;
    if (!run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window}, &out))
        return QRect();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Position: (-?\\d+),(-?\\d+).*Geometry: (\\d+)x(\\d+)"),
                           QRegularExpression::DotMatchesEverythingOption)
            .match(QString::fromLatin1(out));
    return m.hasMatch() ? QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                m.captured(4).toInt())
                        : QRect();
}

QImage TestE2eFirstSetup::grab()
{
    // This program again, as an X client that grabs the screen.
    const QString file = m_root.path() + QStringLiteral("/screen.png");
    QFile::remove(file);
    if (!run(QCoreApplication::applicationFilePath(), {QStringLiteral("--grab"), file}))
        return QImage();
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

bool TestE2eFirstSetup::waitForPage(int page, const QImage &before, QImage *shown)
{
    const QRegularExpression moved(QStringLiteral("goto \\d+ => (\\d+)"));
    const bool reached = QTest::qWaitFor(
        [&] {
            QRegularExpressionMatchIterator it = moved.globalMatch(QString::fromUtf8(setupLog()));
            QString last;
            while (it.hasNext())
                last = it.next().captured(1);
            // The window opens on the welcome page without moving there.
            return last == QString::number(page) || (page == Welcome && last.isEmpty())
                   || m_client.state() != QProcess::Running;
        },
        60000);
    if (!reached || m_client.state() != QProcess::Running)
        return false;
    // The waiting page turns its wheel: nothing to click there, no settling.
    if (page == Loading)
        return true;
    QImage previous;
    return QTest::qWaitFor(
        [&] {
            const QImage now = grab();
            const bool settled = !now.isNull() && now != before && now == previous;
            previous = now;
            if (settled)
                *shown = now;
            return settled;
        },
        20000);
}

bool TestE2eFirstSetup::clickButton(const QImage &screen, QImage *before)
{
    const std::optional<QPoint> button = findButton(screen, geometry(m_window));
    if (!button) {
        screen.save(m_root.path() + QStringLiteral("/no-button.png"));
        return false;
    }
    *before = screen;
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(button->x()),
                    QString::number(button->y()), QStringLiteral("click"), QStringLiteral("1")});
}

bool TestE2eFirstSetup::setupCompleted() const
{
    QSettings settings(testsupport::clientSettingsFile(m_tree), QSettings::IniFormat);
    return settings.value(QStringLiteral("setup/completed")).toBool();
}

bool TestE2eFirstSetup::makeTree(const QString &name)
{
    m_tree = m_root.path() + QLatin1Char('/') + name;
    // The service over HTTPS with the emulator's own authority, which the
    // client trusts through its settings; the sign-in pages over plain HTTP
    // on loopback, which a browser opens without trusting that authority.
    const QString plain = m_emulator->baseUrl(false).toString();
    QString why;
    if (!testsupport::makeClientTree(
            m_tree,
            m_emulator->settingsLine(true) + QStringLiteral(" yauth/apihost=%1 yauth/identityhost=%1").arg(plain),
            &why)) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    // The person's documents; no Desktop or Pictures folder.
    for (auto it = m_documents.cbegin(); it != m_documents.cend(); ++it) {
        const QString path = home() + QStringLiteral("/Documents/") + it.key();
        if (!QDir().mkpath(QFileInfo(path).path()) || !testsupport::writeFile(path, it.value()))
            return false;
    }
    return true;
}

void TestE2eFirstSetup::stopClient()
{
    if (m_client.state() != QProcess::NotRunning) {
        m_client.terminate();
        if (!m_client.waitForFinished(40000)) {
            m_client.kill();
            m_client.waitForFinished(10000);
        }
    }
}

QUrl TestE2eFirstSetup::embeddedPage(int port)
{
    QUrl found;
    QNetworkAccessManager network;
    const bool listed = QTest::qWaitFor(
        [&] {
            QNetworkReply *reply =
                network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(port))));
            QSignalSpy done(reply, &QNetworkReply::finished);
            done.wait(5000);
            const QJsonArray targets = QJsonDocument::fromJson(reply->readAll()).array();
            reply->deleteLater();
            for (const QJsonValue &t : targets)
                if (t.toObject().value("type").toString() == QLatin1String("page")
                    && t.toObject().value("url").toString().startsWith(m_emulator->httpUrl().toString()))
                    found = QUrl(t.toObject().value("webSocketDebuggerUrl").toString());
            return found.isValid();
        },
        30000);
    return listed ? found : QUrl();
}

void TestE2eFirstSetup::initTestCase()
{
    for (const char *tool : {"Xvfb", "xdotool", "chromium"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/install-deps.sh)").arg(QLatin1String(tool))));
    }
    QVERIFY(m_root.isValid());
    QString why;
    m_emulator = testsupport::startEmulator(m_root.path() + QStringLiteral("/emulator"), &why);
    QVERIFY2(m_emulator, qPrintable(why));
    m_documents.insert(QStringLiteral("Report.txt"), testsupport::noise(6000, 1));
    m_documents.insert(QStringLiteral("Notes/plan.txt"), testsupport::noise(3000, 2));
    m_documents.insert(QStringLiteral("Pictures/dot.png"), testsupport::noise(9000, 3));
    // Another device's file waits in the sync area.
    yemu::DeviceChange change;
    change.user = QStringLiteral("alice");
    change.device = QStringLiteral("Phone");
    change.op = QStringLiteral("put");
    change.path = QStringLiteral("From the phone/Hello.txt");
    change.content = "Written on the phone.\n";
    QVERIFY2(m_emulator->changeAsDevice(change, &why), qPrintable(why));

    QVERIFY(install_browser_opener(m_root.path()));

    // A display of its own: Xvfb picks a free number and says which.
    {
        QString why;
        m_display = testsupport::startXvfb(m_xvfb, QStringLiteral("1024x768"), &why);
        QVERIFY2(!m_display.isEmpty(), qPrintable(why));
    }
}

void TestE2eFirstSetup::cleanupTestCase()
{
    stopClient();
    stop_browser(m_root.path());
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.kill();
        m_xvfb.waitForFinished(10000);
    }
    if (m_emulator)
        m_emulator->stop();
}

void TestE2eFirstSetup::firstSetUpByHand_data()
{
    QTest::addColumn<bool>("embedded");
    QTest::addColumn<QString>("device");
    QTest::newRow("in the browser") << false << "Workstation";
    QTest::newRow("in the window, the provider late") << true << "Laptop";
}

void TestE2eFirstSetup::firstSetUpByHand()
{
    QFETCH(bool, embedded);
    QFETCH(QString, device);
    stopClient();
    QVERIFY(makeTree(device));
    QProcessEnvironment env = environment();
    int debugPort = 0;
    int fault = 0;
    if (embedded) {
        // The provider's discovery document fails when the client starts.
        fault = m_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("openid-configuration"), 503));
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        debugPort = probe.serverPort();
        probe.close();
        env.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"), QStringLiteral("127.0.0.1:%1").arg(debugPort));
        // Qt WebEngine's sandbox cannot start as root (CI runs as root); only
        // the test switches it off, never the program.
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
    }

    // The client as a session starts it, never set up: it starts the helper.
    m_client.setProcessEnvironment(env);
    m_client.setStandardOutputFile(m_tree + QStringLiteral("/client.out"));
    m_client.setStandardErrorFile(m_tree + QStringLiteral("/client.out"));
    m_client.start(QStringLiteral(YELVO_PATH), QStringList());
    QVERIFY(m_client.waitForStarted(10000));
    m_window = helperWindow();
    QVERIFY2(!m_window.isEmpty(), clientLog().constData());

    QImage screen, before;
    QVERIFY2(waitForPage(Welcome, QImage(), &screen), setupLog().right(3000).constData());
    QVERIFY(clickButton(screen, &before));
    DevTools browser;
    if (embedded) {
        // GET STARTED waits for a usable configuration, which the window
        // asks the client for again; once the provider answers, the sign-in
        // page opens in the window.
        QVERIFY2(waitForPage(Loading, before, &screen), setupLog().right(3000).constData());
        QTRY_VERIFY_WITH_TIMEOUT(clientLog().contains("setupwizard requested new config"), 20000);
        m_emulator->removeFault(fault);
        QVERIFY2(waitForPage(WebView, before, &screen), setupLog().right(3000).constData());
        const QUrl page = embeddedPage(debugPort);
        QVERIFY2(page.isValid(), "the window's page has no DevTools target");
        QVERIFY(browser.open(page));
    } else {
        // GET STARTED opens the sign-in page in the browser.
        const QUrl page = browser_page(m_root.path());
        QVERIFY2(page.isValid(), "the browser did not come up");
        QVERIFY(browser.open(page));
    }
    QTRY_VERIFY2_WITH_TIMEOUT(browser.evaluate("!!document.querySelector('input[name=password]')").toBool(),
                              qPrintable(browser.evaluate("location.href + ' ' + document.title").toString()), 30000);
    QVERIFY(browser.evaluate("location.href").toString().startsWith(m_emulator->httpUrl().toString()));
    browser.evaluate("document.querySelector('input[name=username]').value = 'alice';"
                     "document.querySelector('input[name=password]').value = 'alice-password';"
                     "document.querySelector('form').submit(); true");
    if (!embedded)
        QTRY_COMPARE_WITH_TIMEOUT(browser.evaluate("document.title").toString(), QStringLiteral("Login successful"),
                                  30000);

    // Signed in: the helper explains the backup, then asks for the
    // computer's name and the folders.
    QVERIFY2(waitForPage(BackupInfo, before, &screen), setupLog().right(3000).constData());
    QVERIFY(clickButton(screen, &before));
    QVERIFY2(waitForPage(Backup, before, &screen), setupLog().right(3000).constData());
    // The name field has the keyboard: the person types the computer's name.
    QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_window}));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")}));
    QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), device}));
    QTRY_VERIFY_WITH_TIMEOUT((screen = grab()) != before, 10000);
    QVERIFY(clickButton(screen, &before));

    // The sync folder: explained, then kept where it is offered.
    QVERIFY2(waitForPage(SyncInfo, before, &screen), setupLog().right(3000).constData());
    QVERIFY(clickButton(screen, &before));
    QVERIFY2(waitForPage(Sync, before, &screen), setupLog().right(3000).constData());
    QVERIFY(clickButton(screen, &before));

    // The client records the set-up, and the helper's window goes.
    QTRY_VERIFY2_WITH_TIMEOUT(setupCompleted() || m_client.state() != QProcess::Running, clientLog().constData(),
                              60000);
    QVERIFY2(m_client.state() == QProcess::Running && setupCompleted(), clientLog().constData());
    const auto helperShows = [this] {
        QByteArray out;
        run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--class"), QStringLiteral("^setupassist$")},
            &out);
        return !out.trimmed().isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!helperShows(), 20000);

    // The Documents folder is backed up under the name the window showed,
    // each file with its contents.
    const auto backedUp = [this, device] {
        for (auto it = m_documents.cbegin(); it != m_documents.cend(); ++it)
            if (testsupport::serviceMd5(*m_emulator, QStringLiteral("/alice/%1/My Documents/").arg(device) + it.key())
                != QString::fromLatin1(testsupport::md5Hex(it.value())))
                return false;
        return true;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(backedUp() || m_client.state() != QProcess::Running, clientLog().constData(), 90000);
    QVERIFY2(backedUp(), clientLog().constData());

    // Sync both ways: the other device's file comes down, a new one goes up.
    const QString sync = home() + QStringLiteral("/Yelvocloud");
    const auto cameDown = [&] {
        QFile file(sync + QStringLiteral("/From the phone/Hello.txt"));
        return file.open(QIODevice::ReadOnly) && file.readAll() == "Written on the phone.\n";
    };
    QTRY_VERIFY2_WITH_TIMEOUT(cameDown() || m_client.state() != QProcess::Running, clientLog().constData(), 60000);
    QVERIFY2(cameDown(), clientLog().constData());
    const QByteArray written = testsupport::noise(4000, 9);
    QVERIFY(testsupport::writeFile(sync + QStringLiteral("/From %1.txt").arg(device), written));
    const auto wentUp = [&] {
        return testsupport::serviceMd5(*m_emulator, QStringLiteral("/alice/Yelvo/Sync/From %1.txt").arg(device))
               == QString::fromLatin1(testsupport::md5Hex(written));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(wentUp() || m_client.state() != QProcess::Running, clientLog().constData(), 60000);
    QVERIFY2(wentUp(), clientLog().constData());
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--grab") == 0) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        QGuiApplication app(argc, argv);
        const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
        return !screen.isNull() && screen.save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestE2eFirstSetup test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_firstsetup.moc"
