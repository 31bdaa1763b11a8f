// The power manager, the event catcher and the sleep guard as the process
// gets them: through their instance() getters, on a private bus (run by
// tests/run-with-dbus.sh) where the test serves a fake login manager.
//
// The objects live as long as the process and read their setting once, so the
// cases that need another setting or no bus run this program again as a child
// (YELVO_POWER_CHILD names the case) and look at its outcome.

#include "../platform/logindfake.h"
#include "capturedlog.h"
#include "powerevents.h"
#include "servicethread.h"
#include "signallog.h"
#include "trayhost.h"
#include "ywsettings.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QString childCase()
{
    return qEnvironmentVariable("YELVO_POWER_CHILD");
}

// Runs this program again for one test function, with the given case and
// environment changes; fails the calling test unless the child passes.
void runChild(const QString &function, const QString &which, const QProcessEnvironment &changes, QByteArray *output)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("YELVO_POWER_CHILD"), which);
    for (const QString &key : changes.keys())
        env.insert(key, changes.value(key));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {function});
    const bool finished = child.waitForFinished(30000);
    if (!finished) {
        child.kill();
        child.waitForFinished(5000);
    }
    *output = child.readAll();
    QVERIFY2(finished, output->constData());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output->constData());
}

} // namespace

class TestPowerEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void preventSleepHoldsOneInhibitorWhileBusy();
    void refusedInhibitorWarnsOnce();
    void suspendAndResumeArriveOnTheGuiThread();
    void otherPowerEventsAreOnlyLogged_data();
    void otherPowerEventsAreOnlyLogged();
    void trayHostRestartArrivesOnceOnTheGuiThread();
    void disabledGuardOnlyWarns();
    void withoutBusNothingIsFollowed();
    // Last: it ends the power-events thread of this process.
    void shutdownEndsThePowerThreadAndTheInhibitor();

private:
    void disabledGuardChild();
    void withoutBusChild();

    std::unique_ptr<FakeLogind> m_logind;
};

void TestPowerEvents::initTestCase()
{
    if (!childCase().isEmpty())
        return;
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"), "run through tests/run-with-dbus.sh");
    m_logind = std::make_unique<FakeLogind>();
    QVERIFY(m_logind->serve());

    // The first use of the sleep guard starts following the buses, on a
    // thread of its own; wait until its subscriptions stand.
    QVERIFY(sleepmanager::instance() == sleepmanager::instance());
    QObject probe;
    int resumes = 0;
    connect(YWinPowerManager::instance(), &YWinPowerManager::resumed, &probe, [&resumes] { ++resumes; });
    for (int i = 0; i < 100 && resumes == 0; ++i) {
        QVERIFY(m_logind->announceSleep(false));
        QTest::qWait(50);
    }
    QVERIFY(resumes > 0);
    // The tray host's subscription went out on the session connection before
    // that: one round trip on it and the bus has it too.
    QDBusMessage ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    QCOMPARE(QDBusConnection::sessionBus().call(ping, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    QTest::qWait(100); // the last announcements of the loop
}

void TestPowerEvents::preventSleepHoldsOneInhibitorWhileBusy()
{
    CapturedLog log;
    sleepmanager *guard = sleepmanager::instance();
    const int before = m_logind->inhibitCount();
    QCOMPARE(before, 0);

    QElapsedTimer took;
    took.start();
    guard->preventSleep(false);
    guard->preventSleep(false);
    QVERIFY2(took.elapsed() < 500, "the guard never waits for the bus");
    QTRY_COMPARE(m_logind->inhibitCount(), 1);
    const QVariantList args = m_logind->inhibitCalls().at(0);
    QCOMPARE(args.size(), 4);
    QCOMPARE(args.at(0).toString(), QStringLiteral("sleep"));
    QVERIFY(!args.at(1).toString().isEmpty());
    QVERIFY(!args.at(2).toString().isEmpty());
    QCOMPARE(args.at(3).toString(), QStringLiteral("block"));
    QTest::qWait(200); // a second request would have come by now
    QCOMPARE(m_logind->inhibitCount(), 1);
    QVERIFY(m_logind->held(0));
    QCOMPARE(log.count(QStringLiteral("TRACE preventsleep enabled")), 1);

    // Idle again: the inhibitor goes, once.
    guard->preventSleep(true);
    guard->preventSleep(true);
    QTRY_VERIFY(!m_logind->held(0));
    QCOMPARE(log.count(QStringLiteral("TRACE preventsleep disabled")), 1);

    // Busy once more: a new inhibitor, released again.
    guard->preventSleep(false);
    QTRY_COMPARE(m_logind->handedOut(), 2);
    QTest::qWait(100);
    QVERIFY(m_logind->held(1));
    guard->preventSleep(true);
    QTRY_VERIFY(!m_logind->held(1));
    QCOMPARE(log.count(QStringLiteral("TRACE preventsleep enabled")), 2);
    QVERIFY(!log.contains(QStringLiteral("Disregarding")));
    QVERIFY(!log.contains(QStringLiteral("Cannot keep the system awake")));
}

// A login manager that is there and refuses is a fault: a warning, once,
// and a debug line at every busy spell after that.
void TestPowerEvents::refusedInhibitorWarnsOnce()
{
    CapturedLog log;
    sleepmanager *guard = sleepmanager::instance();
    m_logind->setAnswer(FakeLogind::Refuse);
    const int before = m_logind->inhibitCount();
    for (int spell = 1; spell <= 2; ++spell) {
        guard->preventSleep(false);
        QTRY_COMPARE(m_logind->inhibitCount(), before + spell);
        QTRY_COMPARE(log.count(QStringLiteral("preventsleep Cannot keep the system awake: the login manager refused")), spell);
        guard->preventSleep(true);
    }
    m_logind->setAnswer(FakeLogind::Descriptor);
    QCOMPARE(log.count(QStringLiteral("WARN preventsleep Cannot keep the system awake: the login manager refused")), 1);
    QCOMPARE(log.count(QStringLiteral("DEBUG preventsleep Cannot keep the system awake: the login manager refused")), 1);
}

void TestPowerEvents::suspendAndResumeArriveOnTheGuiThread()
{
    YWinPowerManager *power = YWinPowerManager::instance();
    sleepmanager *guard = sleepmanager::instance();
    QObject receiver;
    QStringList seen;
    QList<QThread *> threads;
    auto record = [&](const char *name) {
        return [&seen, &threads, name] {
            seen << QLatin1String(name);
            threads << QThread::currentThread();
        };
    };
    connect(power, &YWinPowerManager::suspended, &receiver, record("suspended"), Qt::DirectConnection);
    connect(power, &YWinPowerManager::resumed, &receiver, record("resumed"), Qt::DirectConnection);
    connect(guard, &sleepmanager::windowsSuspended, &receiver, record("windowsSuspended"), Qt::DirectConnection);
    connect(guard, &sleepmanager::windowsResumed, &receiver, record("windowsResumed"), Qt::DirectConnection);

    QVERIFY(m_logind->announceSleep(true));
    QTRY_COMPARE(seen.size(), 2);
    QTest::qWait(100);
    QVERIFY(m_logind->announceSleep(false));
    QTRY_COMPARE(seen.size(), 4);
    QTest::qWait(100);
    QCOMPARE(seen.size(), 4);
    // The guard was connected first, so it passes each one on first.
    QCOMPARE(seen, (QStringList{"windowsSuspended", "suspended", "windowsResumed", "resumed"}));
    for (QThread *thread : qAsConst(threads))
        QCOMPARE(thread, QCoreApplication::instance()->thread());
}

void TestPowerEvents::otherPowerEventsAreOnlyLogged_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("line");
    QTest::newRow("power status change") << 10u << "PBT_APMPOWERSTATUSCHANGE";
    QTest::newRow("query suspend") << 0u << "PBT_APMQUERYSUSPEND";
    QTest::newRow("suspend passed as other") << 4u << "PBT_APMSUSPEND";
    QTest::newRow("automatic resume passed as other") << 18u << "PBT_APMRESUMEAUTOMATIC";
    QTest::newRow("battery low") << 9u << "PBT_APMBATTERYLOW";
    QTest::newRow("unknown") << 99u << "INVALID MESSAGE FROM POWER WATCHER 99";
}

void TestPowerEvents::otherPowerEventsAreOnlyLogged()
{
    QFETCH(uint, code);
    QFETCH(QString, line);
    YWinPowerManager *power = YWinPowerManager::instance();
    SignalLog signalsOfPower(power);
    SignalLog signalsOfGuard(sleepmanager::instance());
    CapturedLog log;

    // Queued by name, as a broadcast from another thread arrives.
    QVERIFY(QMetaObject::invokeMethod(power, "windows_other", Qt::QueuedConnection, Q_ARG(WPARAM, code)));
    QTRY_VERIFY(log.lines().contains(QStringLiteral("DEBUG qt ") + line));
    QCOMPARE(log.lines().filter(QStringLiteral("DEBUG qt ")).size(), 1);
    QVERIFY(signalsOfPower.names.isEmpty());
    QVERIFY(signalsOfGuard.names.isEmpty());
}

void TestPowerEvents::trayHostRestartArrivesOnceOnTheGuiThread()
{
    YWindowsEventCatcher *catcher = YWindowsEventCatcher::instance();
    QCOMPARE(catcher, YWindowsEventCatcher::instance());
    QObject receiver;
    QList<QThread *> threads;
    connect(catcher, &YWindowsEventCatcher::TaskBarCreated, &receiver,
            [&threads] { threads << QThread::currentThread(); }, Qt::DirectConnection);

    BusPeer host(QStringLiteral("tray-host"), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
    QVERIFY(host.bus().registerService(platform::TrayHostWatcher::serviceName()));
    QTRY_COMPARE(threads.size(), 1);
    QTest::qWait(200);
    QCOMPARE(threads.size(), 1);
    QCOMPARE(threads.at(0), QCoreApplication::instance()->thread());
}

void TestPowerEvents::disabledGuardOnlyWarns()
{
    if (childCase() == QLatin1String("disabled"))
        return disabledGuardChild();
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcessEnvironment changes;
    changes.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    const int before = m_logind->inhibitCount();
    QByteArray output;
    runChild(QStringLiteral("disabledGuardOnlyWarns"), QStringLiteral("disabled"), changes, &output);
    if (QTest::currentTestFailed())
        return;
    // The child's bus is this one: the fake would have seen any request.
    QCOMPARE(m_logind->inhibitCount(), before);
}

void TestPowerEvents::disabledGuardChild()
{
    {
        const std::unique_ptr<QSettings> store = YWSettings::openBackingStore();
        store->setValue(QStringLiteral("sleepManagerEnabled"), false);
        store->sync();
    }
    CapturedLog log;
    sleepmanager *guard = sleepmanager::instance();
    guard->preventSleep(false);
    guard->preventSleep(false);
    guard->preventSleep(true);
    QCOMPARE(log.count(QStringLiteral("WARN preventsleep Disregarding sleep toggle request because the sleepmanager is disabled")), 3);
    QVERIFY(!log.contains(QStringLiteral("preventsleep enabled")));
    QVERIFY(!log.contains(QStringLiteral("preventsleep disabled")));
    QTest::qWait(300); // time for a request that should not be made
}

void TestPowerEvents::withoutBusNothingIsFollowed()
{
    if (childCase() == QLatin1String("nobus"))
        return withoutBusChild();
    QTemporaryDir nowhere;
    QVERIFY(nowhere.isValid());
    const QString address = QStringLiteral("unix:path=%1/no-bus").arg(nowhere.path());
    QProcessEnvironment changes;
    changes.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
    changes.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    QByteArray output;
    runChild(QStringLiteral("withoutBusNothingIsFollowed"), QStringLiteral("nobus"), changes, &output);
    QVERIFY2(!output.contains("QThread"), output.constData());
}

void TestPowerEvents::withoutBusChild()
{
    CapturedLog log;
    QElapsedTimer took;
    took.start();
    sleepmanager *guard = sleepmanager::instance();
    guard->preventSleep(false);
    guard->preventSleep(true);
    guard->preventSleep(false);
    QVERIFY2(took.elapsed() < 500, "the guard never waits for the bus");
    // No bus is no fault of the machine's: a note, said once, and a debug
    // line after that.
    QTRY_VERIFY2(log.contains(QStringLiteral("INFO powerevents Suspend and resume are not followed: no system bus")),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
    QTRY_VERIFY(log.contains(QStringLiteral("Restarts of the tray host are not followed: no session bus")));
    QTRY_COMPARE(log.count(QStringLiteral("preventsleep Cannot keep the system awake: no system bus")), 2);
    QCOMPARE(log.count(QStringLiteral("INFO preventsleep Cannot keep the system awake: no system bus")), 1);
    QVERIFY2(log.lines().filter(QStringLiteral(" WARN ")).isEmpty(), qPrintable(log.lines().join(QLatin1Char('\n'))));
    QCOMPARE(log.count(QStringLiteral("TRACE preventsleep enabled")), 2);
    // The objects work on: a power event still reaches the log.
    QVERIFY(QMetaObject::invokeMethod(YWinPowerManager::instance(), "windows_other", Qt::QueuedConnection,
                                      Q_ARG(WPARAM, 10u)));
    QTRY_VERIFY(log.contains(QStringLiteral("DEBUG qt PBT_APMPOWERSTATUSCHANGE")));
}

void TestPowerEvents::shutdownEndsThePowerThreadAndTheInhibitor()
{
    const int inhibitor = m_logind->handedOut();
    sleepmanager::instance()->preventSleep(false);
    QTRY_COMPARE(m_logind->handedOut(), inhibitor + 1);
    QTRY_VERIFY(m_logind->held(inhibitor));
    QVERIFY(ServiceThread::running().contains(QStringLiteral("power-events")));

    // The thread policy's shutdown ends the thread, which lets go of the inhibitor.
    CapturedLog log;
    QVERIFY(ServiceThread::stopAll(5000));
    QVERIFY(!ServiceThread::running().contains(QStringLiteral("power-events")));
    QTRY_VERIFY(!m_logind->held(inhibitor));
    QVERIFY(!log.contains(QStringLiteral("did not end")));
}

QTEST_GUILESS_MAIN(TestPowerEvents)
#include "tst_powerevents.moc"
