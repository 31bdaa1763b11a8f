// The backup manager on its worker thread behind the facade: creation,
// bus links, start and stop order, emergency stops and the capacity retry,
// with the real mount point manager against the service emulator and
// recording managers for the other bus types.
#include "abstractmanager.h"
#include "applicationstate.h"
#include "backupmanager.h"
#include "capturedlog.h"
#include "clock.h"
#include "emulator.h"
#include "mountpointmanager.h"
#include "peermessages.h"
#include "servicethread.h"
#include "tokensource.h"
#include "yftpstub.h"
#include "ywsettings.h"

#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

struct Journal
{
    QMutex lock;
    QStringList lines;
    void add(const QString &line)
    {
        QMutexLocker guard(&lock);
        lines << line;
    }
    QStringList take()
    {
        QMutexLocker guard(&lock);
        QStringList out;
        out.swap(lines);
        return out;
    }
};

class Recorder : public AbstractManager
{
    Q_OBJECT
public:
    Recorder(const QString &name, Journal *journal) : AbstractManager(nullptr), name(name), journal(journal) {}
    void start() override
    {
        AbstractManager::start();
        journal->add("start " + name);
    }
    void stop(int now) override
    {
        AbstractManager::stop(now);
        journal->add(QStringLiteral("stop %1 %2").arg(name).arg(now));
    }
    void send(int type, MessageContent *content) { delete publish(new Message(type, content)); }
    QString name;
    Journal *journal;

protected:
    void handleMessages() override
    {
        while (take()) {
        }
    }
};

} // namespace

// Stands for the upload error manager: the retry slot carries its predicate type.
class UploadErrorManager : public Recorder
{
    Q_OBJECT
public:
    using force_retry_func = std::function<bool(Error::ErrorType)>;
    using Recorder::Recorder;
    QList<force_retry_func> retries;
public slots:
    void retry_requested(UploadErrorManager::force_retry_func func) { retries << func; }
};
Q_DECLARE_METATYPE(UploadErrorManager::force_retry_func)

class TestBackupManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void facadeStartsAndStops();
    void stopRightAfterStart();
    void authenticationErrorsStopOnce();
    void networkDownClearsRunning();
    void capacityRetry_data();
    void capacityRetry();

private:
    template<typename F>
    void onWorker(F fn)
    {
        QMetaObject::invokeMethod(m_backup, fn, Qt::BlockingQueuedConnection);
    }
    Recorder *recorder(int type) const;
    Error run(std::function<void(backupwrapper::Done)> op);

    QTemporaryDir m_dir;
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    std::unique_ptr<yemu::Emulator> m_emulator;
    Journal m_journal;
    std::unique_ptr<ServiceThread> m_thread;
    BackupManager *m_backup = nullptr;
    std::unique_ptr<backupwrapper> m_facade;
};

void TestBackupManager::initTestCase()
{
    register_mountpoint_meta_types();
    m_state = std::make_unique<Yelvo::ApplicationState>();
    yemu::Options options;
    options.dataDir = m_dir.path() + QStringLiteral("/emulator");
    options.https = false;
    m_emulator = std::make_unique<yemu::Emulator>(options);
    QString why;
    QVERIFY2(m_emulator->start(&why), qPrintable(why));
    QVERIFY(m_emulator->addAccount(QStringLiteral("alice"), QStringLiteral("alice-password")));
    Yftp::HostTable hosts;
    hosts["default"]["default"] = m_emulator->httpUrl().toString();
    QCOMPARE(Yftp::initialize("Desktop_Yelvo_Test/1.0", "PC", hosts).code(), 0);
    const QString token = m_emulator->createAccessToken(QStringLiteral("alice"));
    Yftp::setTokenSource([token](Yftp::TokenAnswer answer) { answer(token, Error()); });
    Yftp::stub::initialize();
    YWSettings::instance()->setUname(QStringLiteral("alice"));
    YWSettings::instance()->setDevName(QStringLiteral("PC"));
    QVERIFY(QDir().mkpath(YWSettings::instance()->appDir() + QStringLiteral("/db")));
}

void TestBackupManager::cleanupTestCase()
{
    Yftp::stub::shutdown();
}

void TestBackupManager::init()
{
    m_journal.take();
    m_thread = std::make_unique<ServiceThread>(QStringLiteral("backup-test"));
    m_thread->start();
    m_backup = new BackupManager(nullptr, nullptr, nullptr, nullptr, nullptr);
    Journal *journal = &m_journal;
    m_backup->setManagerFactory([journal](int type, const BackupManager::ManagerContext &) -> AbstractManager * {
        for (const auto &entry : BackupManager::registryOrder()) {
            if (entry.first != type || type == Message::MountpointMessage)
                continue;
            if (type == Message::UploadError)
                return new UploadErrorManager(entry.second, journal);
            return new Recorder(entry.second, journal);
        }
        return nullptr; // the real mount point manager
    });
    m_backup->moveToThread(m_thread.get());
    QMetaObject::invokeMethod(m_backup, "prepare", Qt::QueuedConnection);
    m_facade = std::make_unique<backupwrapper>(m_backup);
}

void TestBackupManager::cleanup()
{
    m_facade.reset();
    QMetaObject::invokeMethod(m_backup, "deleteLater", Qt::QueuedConnection);
    m_thread->quit();
    m_thread->wait(10000);
    m_thread.reset();
    Yelvo::AccountInfo none;
    Yelvo::ApplicationState::publishAccountInfo(none);
}

Recorder *TestBackupManager::recorder(int type) const
{
    return dynamic_cast<Recorder *>(m_backup->manager(type));
}

Error TestBackupManager::run(std::function<void(backupwrapper::Done)> op)
{
    bool done = false;
    Error result;
    op([&](Error e) {
        result = e;
        done = true;
    });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(done, 15000); }();
    return result;
}

void TestBackupManager::facadeStartsAndStops()
{
    CapturedLog log;
    // Stop before any start: code 21 at once, nothing reaches the managers.
    QCOMPARE(run([&](auto d) { m_facade->stop(d); }).code(), int(Error::InvalidState));
    QVERIFY(!m_backup->isCreated());

    // Two starts in a row: the second is refused at once.
    Error first(-1, QString());
    bool firstDone = false;
    m_facade->start([&](Error e) { first = e; firstDone = true; });
    QCOMPARE(run([&](auto d) { m_facade->start(d); }).code(), int(Error::AlreadyStarted));
    QTRY_VERIFY_WITH_TIMEOUT(firstDone, 15000);
    QCOMPARE(first.code(), 0);
    QVERIFY(m_facade->is_running());

    QStringList starts = m_journal.take();
    QCOMPARE(starts, (QStringList{"start sm", "start nm", "start tm", "start tmp", "start uem", "start shm",
                                  "start dlm", "start jm"}));
    QVERIFY(qobject_cast<MountpointManager *>(m_backup->manager(Message::MountpointMessage)));

    // Every manager hears the eight others and the exception manager.
    QList<int> types;
    onWorker([&] { types = m_backup->registeredTypes(); });
    QCOMPARE(types, (QList<int>{1, 4, 2, 6, 9, 10, 3, 11, 7}));
    onWorker([&] {
        for (int t : types)
            QCOMPARE(m_backup->manager(t)->subscriberCount(), 9);
        QCOMPARE(m_backup->exceptionManager()->subscriberCount(), 9);
    });

    QCOMPARE(run([&](auto d) { m_facade->stop(d); }).code(), 0);
    QVERIFY(!m_facade->is_running());
    QCOMPARE(m_journal.take(), (QStringList{"stop sm 1", "stop nm 0", "stop tmp 0", "stop uem 0", "stop dlm 0",
                                            "stop jm 0", "stop tm 0", "stop shm 0"}));
    QVERIFY(log.contains("Stopped all"));

    // A second start creates nothing new and starts the same managers again.
    AbstractManager *network = nullptr;
    onWorker([&] { network = m_backup->manager(Message::NetworkManager); });
    QCOMPARE(run([&](auto d) { m_facade->start(d); }).code(), 0);
    QCOMPARE(m_journal.take(), starts);
    onWorker([&] { QCOMPARE(m_backup->manager(Message::NetworkManager), network); });
    QCOMPARE(run([&](auto d) { m_facade->stop(d); }).code(), 0);
}

void TestBackupManager::stopRightAfterStart()
{
    Error started(-1, QString());
    Error stopped(-1, QString());
    m_facade->start([&](Error e) { started = e; });
    m_facade->stop([&](Error e) { stopped = e; });
    QVERIFY(!m_facade->is_running());
    QTRY_COMPARE_WITH_TIMEOUT(stopped.code(), 0, 15000);
    QCOMPARE(started.code(), 0);
    QVERIFY(!m_facade->is_running());
    const QStringList journal = m_journal.take();
    QVERIFY(journal.indexOf("start jm") < journal.indexOf("stop sm 1"));
    // Stopped, so another stop is refused at once.
    QCOMPARE(run([&](auto d) { m_facade->stop(d); }).code(), int(Error::InvalidState));
}

void TestBackupManager::authenticationErrorsStopOnce()
{
    QCOMPARE(run([&](auto d) { m_facade->start(d); }).code(), 0);
    m_journal.take();
    CapturedLog log;
    onWorker([&] {
        recorder(Message::NetworkManager)
            ->send(Message::NetworkManager,
                   new NetworkManagerMessage(NetworkManagerMessage::Failure, -1, Error(Error::AuthenticationError, "no")));
        auto *failure = new DownloadManagerMessage(DownloadManagerMessage::Failure);
        failure->setError(Error(Error::AuthenticationError, "no"));
        recorder(Message::Downloader)->send(Message::Downloader, failure);
    });
    // The emergency stop ends in stopped, which the facade follows.
    QTRY_VERIFY_WITH_TIMEOUT(!m_facade->is_running(), 10000);
    QList<ExceptionManager::ExceptionInfo> emergencies;
    onWorker([&] { emergencies = m_backup->emergencies(); });
    QCOMPARE(emergencies.size(), 1);
    QCOMPARE(emergencies.at(0).type, int(ExceptionManager::ExceptionInfoAuthenticationError));
    QVERIFY(log.contains("emergency stop called, info: ExceptionInfoAuthenticationError"));
    QVERIFY(m_journal.take().contains("stop nm 0"));
    // Running flags stay for any info but network down.
    onWorker([&] { QVERIFY(m_backup->manager(Message::NetworkManager)->isRunning()); });

    // A start clears what was reported: the next failure stops again.
    QCOMPARE(run([&](auto d) { m_facade->start(d); }).code(), 0);
    onWorker([&] {
        recorder(Message::NetworkManager)
            ->send(Message::NetworkManager,
                   new NetworkManagerMessage(NetworkManagerMessage::Failure, -1, Error(Error::AuthenticationError, "no")));
    });
    QTRY_VERIFY_WITH_TIMEOUT(!m_facade->is_running(), 10000);
    onWorker([&] { QCOMPARE(m_backup->emergencies().size(), 2); });
}

void TestBackupManager::networkDownClearsRunning()
{
    QCOMPARE(run([&](auto d) { m_facade->start(d); }).code(), 0);
    onWorker([&] {
        recorder(Message::NetworkManager)
            ->send(Message::NetworkManager,
                   new NetworkManagerMessage(NetworkManagerMessage::Failure, -1, Error(Error::ConnectionError, "down")));
    });
    QTRY_VERIFY_WITH_TIMEOUT(!m_facade->is_running(), 10000);
    onWorker([&] {
        for (int t : m_backup->registeredTypes())
            QVERIFY(!m_backup->manager(t)->isRunning());
    });
}

void TestBackupManager::capacityRetry_data()
{
    QTest::addColumn<qint64>("before");
    QTest::addColumn<qint64>("after");
    QTest::addColumn<bool>("retried");
    const qint64 gb = 1000LL * 1000 * 1000;
    QTest::newRow("5 GB to unlimited") << 5 * gb << qint64(-1) << true;
    QTest::newRow("grows by exactly 1e9") << 5 * gb << 6 * gb << false;
    QTest::newRow("grows by more") << 5 * gb << 6 * gb + 1 << true;
    QTest::newRow("shrinks") << 6 * gb << 5 * gb << false;
}

void TestBackupManager::capacityRetry()
{
    QFETCH(qint64, before);
    QFETCH(qint64, after);
    QFETCH(bool, retried);
    qRegisterMetaType<UploadErrorManager::force_retry_func>("UploadErrorManager::force_retry_func");

    // Account information before the managers exist only updates the record.
    Yelvo::AccountInfo info;
    info.userName = "alice";
    info.password = "secret";
    info.capacity = before;
    Yelvo::ApplicationState::publishAccountInfo(info);
    auto seen = [&](qint64 capacity) {
        bool yes = false;
        onWorker([&] { yes = m_backup->account().capacity == capacity; });
        return yes;
    };
    QTRY_VERIFY_WITH_TIMEOUT(seen(before), 5000);
    QCOMPARE(run([&](auto d) { m_facade->start(d); }).code(), 0);
    onWorker([&] {
        // The record kept here carries no password.
        QVERIFY(m_backup->account().password.isEmpty());
    });
    auto *uem = static_cast<UploadErrorManager *>(recorder(Message::UploadError));
    onWorker([&] { QVERIFY(uem->retries.isEmpty()); });

    info.capacity = after;
    Yelvo::ApplicationState::publishAccountInfo(info);
    QTRY_VERIFY_WITH_TIMEOUT(seen(after), 5000);
    QTest::qWait(100);
    onWorker([&] {
        QCOMPARE(uem->retries.size(), retried ? 1 : 0);
        if (retried) {
            QVERIFY(uem->retries.at(0)(Error::CapacityError));
            QVERIFY(!uem->retries.at(0)(Error::ConnectionError));
        }
    });
    QCOMPARE(run([&](auto d) { m_facade->stop(d); }).code(), 0);
}

QTEST_MAIN(TestBackupManager)
#include "tst_backupmanager.moc"
