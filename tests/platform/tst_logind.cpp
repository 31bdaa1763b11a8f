// The login manager and tray host watchers against a private bus (run by
// tests/run-with-dbus.sh) with a fake login manager served by the test.

#include "logind.h"
#include "logindfake.h"
#include "trayhost.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

// Each test serves its own fake login manager, or leaves it out on purpose. Signals cross the bus
// and arrive through the event loop, so expected ones are awaited with QTRY_ checks.
class TestLogind : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sleepAnnouncementsReachTheWatcher();
    void announcementsOfAnotherPeerAreIgnored();
    void missingLoginManagerIsReportedAndFollowedOnceItAppears();
    void missingBusFailsAtOnce();

    void inhibitorIsHeldUntilReleased();
    void failedInhibitorIsReported_data();
    void failedInhibitorIsReported();

    void trayHostAppearanceIsReported();
};

// Qt Test runs this first and skips the other tests if it fails. Without the address variable,
// systemBus() would connect to the machine's real system bus.
void TestLogind::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"), "run through tests/run-with-dbus.sh");
    QVERIFY(QDBusConnection::systemBus().isConnected());
}

void TestLogind::sleepAnnouncementsReachTheWatcher()
{
    FakeLogind logind;
    QVERIFY(logind.serve());
    platform::SleepWatcher watcher;
    // The spy is attached before start(), so no announcement can slip by unseen.
    QSignalSpy announced(&watcher, &platform::SleepWatcher::sleepAnnounced);
    QString error;
    QVERIFY2(watcher.start(&error), qPrintable(error));

    QVERIFY(logind.announceSleep(true));
    // The first announcement is awaited before the second is sent, which ties each count to one
    // signal.
    QTRY_COMPARE(announced.size(), 1);
    QVERIFY(logind.announceSleep(false));
    QTRY_COMPARE(announced.size(), 2);
    QCOMPARE(announced.at(0).at(0).toBool(), true);
    QCOMPARE(announced.at(1).at(0).toBool(), false);
}

void TestLogind::announcementsOfAnotherPeerAreIgnored()
{
    FakeLogind logind;
    QVERIFY(logind.serve());
    platform::SleepWatcher watcher;
    QSignalSpy announced(&watcher, &platform::SleepWatcher::sleepAnnounced);
    QString error;
    QVERIFY2(watcher.start(&error), qPrintable(error));

    // Any peer can send a signal that looks like the login manager's; only
    // the owner of the login manager's name is believed.
    BusPeer impostor(QStringLiteral("impostor"), qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"));
    // The path, interface and signal name are those of the login manager. The sender is the one
    // thing that differs.
    QDBusMessage forged = QDBusMessage::createSignal(FakeLogind::path(), FakeLogind::manager(),
                                                     QStringLiteral("PrepareForSleep"));
    forged << true;
    QVERIFY(impostor.bus().send(forged));
    // The forged signal is pushed out ahead of the real one. It carries true and the real one
    // false, so had it been believed, the first recorded value would be true.
    QVERIFY(impostor.sync());

    QVERIFY(logind.announceSleep(false));
    QTRY_COMPARE(announced.size(), 1);
    QCOMPARE(announced.at(0).at(0).toBool(), false);
}

void TestLogind::missingLoginManagerIsReportedAndFollowedOnceItAppears()
{
    platform::SleepWatcher watcher;
    QSignalSpy announced(&watcher, &platform::SleepWatcher::sleepAnnounced);
    QString error;
    QElapsedTimer took;
    took.start();
    // A false result does not end the watching: the same watcher, without a second start(),
    // receives the announcement further down.
    QVERIFY(!watcher.start(&error));
    // An absent service has to be noticed quickly, not after a call has run into its time limit.
    QVERIFY2(took.elapsed() < 2000, qPrintable(QString::number(took.elapsed())));
    QVERIFY2(error.contains(QLatin1String("org.freedesktop.login1")), qPrintable(error));
    QVERIFY(watcher.loginManagerAbsent());

    platform::SleepInhibitor inhibitor;
    took.restart();
    QVERIFY(!inhibitor.take(QStringLiteral("test"), QStringLiteral("no one to ask"), &error));
    QVERIFY2(took.elapsed() < 2000, qPrintable(QString::number(took.elapsed())));
    QVERIFY2(error.contains(QLatin1String("org.freedesktop.login1")), qPrintable(error));
    QVERIFY(!inhibitor.isHeld());
    QVERIFY(inhibitor.loginManagerAbsent());

    // The login manager starting later is followed from then on.
    FakeLogind logind;
    // The name gets an owner only now, after the watcher has started, so the watcher has to learn
    // of the new owner by itself.
    QVERIFY(logind.serve());
    QVERIFY(logind.announceSleep(true));
    QTRY_COMPARE(announced.size(), 1);
    QCOMPARE(announced.at(0).at(0).toBool(), true);
}

void TestLogind::missingBusFailsAtOnce()
{
    // No socket exists at this path, so the connection fails from the start.
    const QString address = QStringLiteral("unix:path=%1/no-such-bus").arg(QDir::tempPath());
    const QString name = QStringLiteral("missing-bus");
    {
        // The connection and the objects made with it live in this inner block. They are gone
        // before the name is given up below, since a connection stays alive as long as something
        // refers to it.
        QDBusConnection nowhere = QDBusConnection::connectToBus(address, name);
        QVERIFY(!nowhere.isConnected());
        QString error;
        QElapsedTimer took;
        took.start();

        platform::SleepWatcher watcher(nowhere);
        QVERIFY(!watcher.start(&error));
        QVERIFY2(error.startsWith(QLatin1String("no system bus")), qPrintable(error));
        QVERIFY(watcher.loginManagerAbsent());

        platform::SleepInhibitor inhibitor(nowhere);
        QVERIFY(!inhibitor.take(QStringLiteral("test"), QStringLiteral("why"), &error));
        QVERIFY2(error.startsWith(QLatin1String("no system bus")), qPrintable(error));
        QVERIFY(inhibitor.loginManagerAbsent());

        platform::TrayHostWatcher tray(nowhere);
        QVERIFY(!tray.start(&error));
        // The tray watcher gets the same dead connection, but its message speaks of the session
        // bus, where tray hosts live.
        QVERIFY2(error.startsWith(QLatin1String("no session bus")), qPrintable(error));
        QVERIFY(took.elapsed() < 2000);
    }
    QDBusConnection::disconnectFromBus(name);
}

void TestLogind::inhibitorIsHeldUntilReleased()
{
    FakeLogind logind;
    QVERIFY(logind.serve());
    QString error;
    {
        // The inner block ends the inhibitor's life while the fake is still there to notice that
        // the lock was let go.
        platform::SleepInhibitor inhibitor;
        QVERIFY2(inhibitor.take(QStringLiteral("Backup"), QStringLiteral("Files are moving"), &error), qPrintable(error));
        QVERIFY(inhibitor.isHeld());
        QCOMPARE(logind.inhibitCalls().size(), 1);
        // The caller supplies the second and third values. The inhibitor adds "sleep" and "block"
        // itself.
        QCOMPARE(logind.inhibitCalls().at(0),
                 (QVariantList{QStringLiteral("sleep"), QStringLiteral("Backup"), QStringLiteral("Files are moving"),
                               QStringLiteral("block")}));
        // Held by the inhibitor alone: the copies that travelled are gone by now.
        QTest::qWait(200);
        // The index follows the order of the calls: 0 is the first inhibitor handed out, 1 the
        // second.
        QVERIFY(logind.held(0));

        // Taking it again while held asks nothing.
        QVERIFY(inhibitor.take(QStringLiteral("Backup"), QStringLiteral("Files are moving"), &error));
        QCOMPARE(logind.inhibitCount(), 1);

        inhibitor.release();
        QVERIFY(!inhibitor.isHeld());
        // The fake learns of the release a little later, when the last copy of the descriptor is
        // closed, so this is awaited.
        QTRY_VERIFY(!logind.held(0));

        // A second round is a new inhibitor, and destroying the holder lets it go.
        QVERIFY2(inhibitor.take(QStringLiteral("Backup"), QStringLiteral("again"), &error), qPrintable(error));
        QCOMPARE(logind.inhibitCount(), 2);
        QTest::qWait(200);
        QVERIFY(logind.held(1));
    }
    // Nobody called release() the second time. The destructor at the end of the block let the lock
    // go.
    QTRY_VERIFY(!logind.held(1));
}

void TestLogind::failedInhibitorIsReported_data()
{
    // The answer travels as an int and is cast back in the test, since a column of the enum's own
    // type would need it registered as a metatype.
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("reason");
    QTest::newRow("refused") << int(FakeLogind::Refuse) << "Permission denied";
    QTest::newRow("no descriptor") << int(FakeLogind::NoDescriptor) << "not a file descriptor";
    QTest::newRow("no answer") << int(FakeLogind::Silence) << "did not answer";
}

void TestLogind::failedInhibitorIsReported()
{
    QFETCH(int, answer);
    QFETCH(QString, reason);
    FakeLogind logind;
    QVERIFY(logind.serve());
    // The answer has to be chosen before take(), which makes its call and waits for the outcome.
    logind.setAnswer(FakeLogind::Answer(answer));

    platform::SleepInhibitor inhibitor;
    QString error;
    QElapsedTimer took;
    took.start();
    QVERIFY(!inhibitor.take(QStringLiteral("test"), QStringLiteral("why"), &error));
    // A login manager that never answers holds the caller no longer than the bound.
    QVERIFY2(took.elapsed() < platform::LogindCallTimeoutMs + 2000, qPrintable(QString::number(took.elapsed())));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // A login manager that is there and fails is a fault, not an absence.
    QVERIFY(!inhibitor.loginManagerAbsent());
    QVERIFY(!inhibitor.isHeld());
    // A failure is reported after one call, with no second try, which would also double the wait
    // for a silent login manager.
    QCOMPARE(logind.inhibitCount(), 1);
}

void TestLogind::trayHostAppearanceIsReported()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    // A host that runs before watching starts is no restart.
    auto first = std::make_unique<BusPeer>(QStringLiteral("tray-host-1"), address);
    // This host owns the name before watching starts. Were it counted, the total after the second
    // host would be 2 instead of 1.
    QVERIFY(first->bus().registerService(platform::TrayHostWatcher::serviceName()));

    platform::TrayHostWatcher watcher;
    QSignalSpy appeared(&watcher, &platform::TrayHostWatcher::hostAppeared);
    QString error;
    QVERIFY2(watcher.start(&error), qPrintable(error));

    // The host goes away, and a new one comes: one report.
    first.reset();
    // The name is free again because the first peer was destroyed, so this one can take it.
    BusPeer second(QStringLiteral("tray-host-2"), address);
    QVERIFY(second.bus().registerService(platform::TrayHostWatcher::serviceName()));
    QTRY_COMPARE(appeared.size(), 1);

    // Another peer coming and going, without the host's name, is nothing.
    {
        BusPeer other(QStringLiteral("tray-other"), address);
        QVERIFY(other.bus().registerService(QStringLiteral("org.example.Other")));
    }
    // A host that leaves is not reported. The fixed wait gives a wrong report time to arrive,
    // since a QTRY_ check would pass at once on a count that is already 1.
    QVERIFY(second.bus().unregisterService(platform::TrayHostWatcher::serviceName()));
    QVERIFY(second.sync());
    QTest::qWait(200);
    QCOMPARE(appeared.size(), 1);

    // The same peer takes the name again and is counted as a new appearance: what matters is that
    // the name gets an owner, not who it is.
    QVERIFY(second.bus().registerService(platform::TrayHostWatcher::serviceName()));
    QTRY_COMPARE(appeared.size(), 2);
}

QTEST_GUILESS_MAIN(TestLogind)
#include "tst_logind.moc"
