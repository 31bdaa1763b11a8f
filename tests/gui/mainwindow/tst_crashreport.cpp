// A Ctrl-click on the Settings page's log button: the report is collected
// from the application folder, its window asks, and Upload sends the files to
// the emulator's diagnostics service while the window counts down to "All
// done" and closes itself; Abort sends nothing. Either way the task ends and
// is released with its window.

#include "applicationstate.h"
#include "clock.h"
#include "crashreporttask.h"
#include "crashuploadwidget.h"
#include "emulatorfixture.h"
#include "mountpointmodel.h"
#include "servicehosts.h"
#include "crashuploadwidgetform.h"
#include "ywguiform.h"
#include "ywgui.h"
#include "ywsettings.h"

#include <QPointer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

// Both tests share one emulator, one application state and one scaled clock, set up once in
// initTestCase. Qt Test runs the slots in declaration order, and abortSendsNothing uses the log
// folder that ctrlClickSendsTheReport creates.
class TestCrashReport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void ctrlClickSendsTheReport();
    void abortSendsNothing();

private:
    void ctrlClick(ywGui *window);
    // Returns the diagnostics posts received so far as "kind/name" strings.
    QSet<QString> sentNames();

    EmulatorFixture m_fixture;
    // Declared before m_state, so it is destroyed after it: the folder is removed only once the
    // application state is gone.
    QTemporaryDir m_shared;
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    std::unique_ptr<yclock::ScopedClock> m_clock;
};

void TestCrashReport::initTestCase()
{
    QVERIFY(m_fixture.start());
    // Only the web host is pointed at the emulator; the other hosts keep their defaults. The
    // emulator must already be started, since its URL is read here.
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.web = m_fixture.emulator->httpsUrl().toString();
    setServiceHosts(hosts);
    // Set before ApplicationState is constructed, so that whatever reads the variable from then on
    // gets the temporary folder.
    qputenv("PROGRAMDATA", m_shared.path().toLocal8Bit());
    m_state = std::make_unique<Yelvo::ApplicationState>();
    // Process time runs twenty times faster than real time: a wait of 10 s on this clock takes
    // half a second. The QTRY timeouts below still count real time.
    m_clock = std::make_unique<yclock::ScopedClock>(20.0);
    YWSettings::instance()->setUname(QStringLiteral("alice"));
}

void TestCrashReport::cleanupTestCase()
{
    m_fixture.emulator->stop();
}

// A failing QVERIFY returns only from this helper, not from the test that called it, so callers
// check the container again themselves.
void TestCrashReport::ctrlClick(ywGui *window)
{
    Ui::ywGui *ui = window->form();
    window->show();
    ui->stackedWidget->setCurrentIndex(ywGui::SettingsPage);
    ui->tabWidget_2->setCurrentIndex(0);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    OnHoverButton *button = ui->showLogButton;
    // The pointer over the button, Ctrl held, a click.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(button, &enter);
    QTest::keyPress(button, Qt::Key_Control);
    QTest::mouseClick(button, Qt::LeftButton, Qt::ControlModifier);
    // The container, its window and the window's visibility are tested in this order, so a null
    // pointer ends the check before it is dereferenced.
    QTRY_VERIFY_WITH_TIMEOUT(YFTP::ReportCrashTask::runningContainer()
                                 && YFTP::ReportCrashTask::runningContainer()->window()
                                 && YFTP::ReportCrashTask::runningContainer()->window()->isVisible(),
                             10000);
}

// A set drops repeats and order, so callers can check that a file was sent but not how often. A
// post of kind "crash" and name "a.dmp" gives "crash/a.dmp".
QSet<QString> TestCrashReport::sentNames()
{
    QSet<QString> names;
    for (const QByteArray &post : m_fixture.emulator->posts(QStringLiteral("diagnostics"))) {
        const QJsonObject o = QJsonDocument::fromJson(post).object();
        names << o.value(QStringLiteral("kind")).toString() + QLatin1Char('/') + o.value(QStringLiteral("name")).toString();
    }
    return names;
}

void TestCrashReport::ctrlClickSendsTheReport()
{
    const QString app = YWSettings::instance()->appDir();
    QVERIFY(QDir().mkpath(app + QStringLiteral("/log")));
    QFile dump(app + QStringLiteral("/log/minidump_1700000000.dmp"));
    QVERIFY(dump.open(QIODevice::WriteOnly));
    dump.write(QByteArray("crash dump\n").repeated(200));
    // Closing flushes the 2200 bytes to disk before the report is collected.
    dump.close();
    QFile log(app + QStringLiteral("/log/yelvocloud.log"));
    QVERIFY(log.open(QIODevice::WriteOnly));
    log.write(QByteArray("log line\n").repeated(300));
    log.close();

    MountpointModel model;
    ywGui window(nullptr, nullptr, &model, nullptr, nullptr, nullptr);
    ctrlClick(&window);
    QPointer<CrashWidgetContainer> container = YFTP::ReportCrashTask::runningContainer();
    QVERIFY(container);
    // The window may delete itself once it has closed.
    QPointer<CrashUploadWidget> dialog = container->window();
    Ui::CrashUploadWidget *ui = dialog->form();
    QCOMPARE(ui->dobutton->text(), QStringLiteral("Upload"));
    QVERIFY(ui->title_label->text().startsWith(QStringLiteral("Send application logs and debug information")));

    // Earlier requests are dropped just before the upload starts, so the names found below come
    // from this upload.
    m_fixture.emulator->clearRequests();
    ui->dobutton->click();
    // One button changes its role with the state: Upload before the start, Hide while sending,
    // Close at the end.
    QCOMPARE(ui->dobutton->text(), QStringLiteral("Hide"));
    QTRY_COMPARE_WITH_TIMEOUT(ui->progresLabel->text(), QStringLiteral("All done"), 60000);
    QCOMPARE(ui->dobutton->text(), QStringLiteral("Close"));
    QVERIFY(!ui->cancelbutton->isEnabled());
    const QSet<QString> names = sentNames();
    QVERIFY2(names.contains(QStringLiteral("crash/minidump_1700000000.dmp")), qPrintable(names.values().join(',')));
    QVERIFY(names.contains(QStringLiteral("logfile/yelvocloud.log")));
    // The test writes no file of this name, so the entry has to come from the reporting code
    // itself.
    QVERIFY(names.contains(QStringLiteral("info/sessiondata.xml")));

    // It closes itself, and the task goes with its window.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog || !dialog->isVisible(), 10000);
    // The QPointer turns null only when the container is really deleted, which is a stronger check
    // than the window being hidden.
    QTRY_VERIFY_WITH_TIMEOUT(!container, 10000);
    QVERIFY(!YFTP::ReportCrashTask::runningContainer());
}

void TestCrashReport::abortSendsNothing()
{
    const QString app = YWSettings::instance()->appDir();
    QFile dump(app + QStringLiteral("/log/minidump_1700000001.dmp"));
    QVERIFY(dump.open(QIODevice::WriteOnly));
    dump.write(QByteArray("another crash\n").repeated(50));
    dump.close();

    MountpointModel model;
    ywGui window(nullptr, nullptr, &model, nullptr, nullptr, nullptr);
    // The emulator may still hold the posts of the previous test, so the count is compared with
    // this starting value and not with zero.
    const int sentBefore = m_fixture.emulator->posts(QStringLiteral("diagnostics")).size();
    ctrlClick(&window);
    QPointer<CrashWidgetContainer> container = YFTP::ReportCrashTask::runningContainer();
    QVERIFY(container);
    container->window()->form()->cancelbutton->click();
    // The posts are counted only after the container is gone, so anything sent while the task was
    // winding down would show up too.
    QTRY_VERIFY_WITH_TIMEOUT(!container, 10000);
    QCOMPARE(m_fixture.emulator->posts(QStringLiteral("diagnostics")).size(), sentBefore);
}

QTEST_MAIN(TestCrashReport)
#include "tst_crashreport.moc"
