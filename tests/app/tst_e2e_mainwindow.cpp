// The main window of the real client on a display of its own (Xvfb), seen
// and driven from outside as a person's desktop does: the client set up
// unattended against the emulator runs with no window; a second start of
// the program opens the window, Ctrl+W closes it, the next second start
// builds a new one, and the file manager's "open" command opens it too.

#include "xvfb.h"
#include "clientfixture.h"
#include "emulator.h"
#include "filefixtures.h"
#include "testextension.h"
#include "whitelabel.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class TestE2eMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void secondStartOpensTheWindow();
    void ctrlWClosesAndTheNextStartBuildsANewWindow();
    void fileManagerOpenCommandOpensTheWindow();

private:
    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QProcessEnvironment environment() const;
    // Runs a program to its end on the test's display, the loop running
    // meanwhile (the emulator answers the client from it); its output in out.
    int run(const QString &program, const QStringList &args, QByteArray *out = nullptr, int timeoutMs = 30000);
    // The client's visible top-level windows with the main window's title.
    QStringList visibleWindows();
    bool waitForWindows(int count, int timeoutMs = 30000);
    QByteArray clientLog() const;
    int secondStart();

    QTemporaryDir m_root;
    QString m_display;
    QProcess m_xvfb;
    QProcess m_client;
    std::unique_ptr<yemu::Emulator> m_emulator;
    std::unique_ptr<testsupport::TestExtension> m_extension;
    QString m_window; // the id of the window last seen
};

QProcessEnvironment TestE2eMainWindow::environment() const
{
    QProcessEnvironment env = testsupport::isolatedEnvironment(m_root.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("XAUTHORITY"));
    return env;
}

int TestE2eMainWindow::run(const QString &program, const QStringList &args, QByteArray *out, int timeoutMs)
{
    return testsupport::runToEnd(environment(), program, args, out, timeoutMs);
}

QStringList TestE2eMainWindow::visibleWindows()
{
    QByteArray out;
    // xdotool ends with 1 when nothing matches.
    run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                    QStringLiteral("^%1$").arg(WhiteLabel::instance()->productNameShort())},
        &out);
    QStringList ids;
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty() && line.trimmed().toULongLong() > 0)
            ids << QString::fromLatin1(line.trimmed());
    return ids;
}

bool TestE2eMainWindow::waitForWindows(int count, int timeoutMs)
{
    QStringList ids;
    const bool ok = QTest::qWaitFor(
        [&] {
            ids = visibleWindows();
            return ids.size() == count;
        },
        timeoutMs);
    if (ok && count == 1)
        m_window = ids.first();
    return ok;
}

QByteArray TestE2eMainWindow::clientLog() const
{
    return testsupport::clientLog(m_root.path(), {m_root.path() + QStringLiteral("/client.out")}).right(4000);
}

int TestE2eMainWindow::secondStart()
{
    QByteArray out;
    const int status = run(QStringLiteral(YELVO_PATH), {}, &out);
    if (status != 0)
        qWarning("second start: %d %s", status, out.constData());
    return status;
}

void TestE2eMainWindow::initTestCase()
{
    for (const char *tool : {"Xvfb", "xdotool"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/install-deps.sh)").arg(QLatin1String(tool))));
    }
    QVERIFY(m_root.isValid());
    QString why;
    m_emulator = testsupport::startEmulator(m_root.path() + QStringLiteral("/emulator"), &why);
    QVERIFY2(m_emulator, qPrintable(why));
    QVERIFY2(testsupport::makeClientTree(m_root.path(), m_emulator->settingsLine(true), &why), qPrintable(why));
    QVERIFY(QDir().mkpath(home() + QStringLiteral("/Documents/Notes")));
    for (const char *name : {"Documents/Report.txt", "Documents/Notes/plan.txt"}) {
        QFile file(home() + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(testsupport::noise(5000, 4));
    }
    why = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), m_root.path(), QStringLiteral("alice"),
                                    m_emulator->createOneTimeToken(QStringLiteral("alice")),
                                    QStringLiteral("Workstation"), {QStringLiteral("documents")});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    m_extension = std::make_unique<testsupport::TestExtension>(m_root.path() + QStringLiteral("/runtime"));
    QVERIFY(m_extension->isListening());

    // A display of its own: Xvfb picks a free number and says which.
    {
        QString why;
        m_display = testsupport::startXvfb(m_xvfb, QStringLiteral("1280x900"), &why);
        QVERIFY2(!m_display.isEmpty(), qPrintable(why));
    }

    // The client as a session starts it: no window of its own.
    m_client.setProcessEnvironment(environment());
    m_client.setStandardOutputFile(m_root.path() + QStringLiteral("/client.out"));
    m_client.setStandardErrorFile(m_root.path() + QStringLiteral("/client.out"));
    m_client.start(QStringLiteral(YELVO_PATH), QStringList());
    QVERIFY(m_client.waitForStarted(10000));
    QTRY_VERIFY2_WITH_TIMEOUT(m_extension->isConnected() || m_client.state() != QProcess::Running,
                              clientLog().constData(), 60000);
    QVERIFY2(m_client.state() == QProcess::Running, clientLog().constData());
    QVERIFY(visibleWindows().isEmpty());
}

void TestE2eMainWindow::cleanupTestCase()
{
    if (m_client.state() != QProcess::NotRunning) {
        m_client.terminate();
        if (!m_client.waitForFinished(40000)) {
            m_client.kill();
            m_client.waitForFinished(10000);
        }
    }
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.kill();
        m_xvfb.waitForFinished(10000);
    }
    m_extension.reset();
    if (m_emulator)
        m_emulator->stop();
}

void TestE2eMainWindow::secondStartOpensTheWindow()
{
    QCOMPARE(secondStart(), 0);
    QVERIFY2(waitForWindows(1), clientLog().constData());
    // The window fits the screen and is at least as large as its minimum.
    QByteArray geometry;
    QCOMPARE(run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), m_window}, &geometry), 0);
    const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)"))
                                             .match(QString::fromLatin1(geometry));
    QVERIFY2(size.hasMatch(), geometry.constData());
    QVERIFY(size.captured(1).toInt() >= 745 && size.captured(1).toInt() <= 1280);
    QVERIFY(size.captured(2).toInt() >= 400 && size.captured(2).toInt() <= 900);
    // Another start shows the same window.
    const QString first = m_window;
    QCOMPARE(secondStart(), 0);
    QVERIFY(waitForWindows(1));
    QCOMPARE(m_window, first);
    QVERIFY(m_client.state() == QProcess::Running);
}

void TestE2eMainWindow::ctrlWClosesAndTheNextStartBuildsANewWindow()
{
    if (visibleWindows().size() != 1) {
        QCOMPARE(secondStart(), 0);
        QVERIFY(waitForWindows(1));
    }
    const QString first = m_window;
    // The keyboard goes to the window, as a click into it would make it.
    QCOMPARE(run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), first}), 0);
    QCOMPARE(run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+w")}), 0);
    QVERIFY2(waitForWindows(0), clientLog().constData());
    QVERIFY(m_client.state() == QProcess::Running);
    // The next second start builds a new window.
    QCOMPARE(secondStart(), 0);
    QVERIFY(waitForWindows(1));
    QVERIFY2(m_window != first, qPrintable(m_window));
}

void TestE2eMainWindow::fileManagerOpenCommandOpensTheWindow()
{
    if (!visibleWindows().isEmpty()) {
        QCOMPARE(run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_window}), 0);
        QCOMPARE(run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+w")}), 0);
        QVERIFY(waitForWindows(0));
    }
    QVERIFY(m_extension->isConnected());
    // "Open Yelvo" of the file manager's menu, on a backed-up file.
    QVERIFY(m_extension->command(QStringLiteral("openapp"), home() + QStringLiteral("/Documents/Report.txt")));
    QVERIFY2(waitForWindows(1), clientLog().constData());
    QVERIFY(m_client.state() == QProcess::Running);
}

QTEST_MAIN(TestE2eMainWindow)
#include "tst_e2e_mainwindow.moc"
