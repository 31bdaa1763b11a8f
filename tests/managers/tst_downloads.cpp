/*
 * Runs the download manager and the job manager against an emulated service and checks what
 * reaches the disk, the requesters and the bus. A test puts files on the emulator, may slow its
 * answers with faults, builds a Bus on a temporary folder, and then waits while the event loop
 * delivers the signals that Bus records. The emulator lives as long as the test class, a Bus only
 * as long as one test. The executable also serves as its own child process: an environment
 * variable sends main into childMain, which lets one test kill a client in the middle of a job.
 */
#include "../lib/yftp/emulatorclient.h"

#include "clock.h"
#include "downloadmanager.h"
#include "jobfixture.h"
#include "jobmanager.h"
#include "managerbus.h"
#include "mountpointmessage.h"
#include "yftpstub.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The mount point manager's seat on the bus: sends pause and resume, and
// records the download manager's messages.
class MountpointSeat : public PublishSubscribe
{
public:
    // Deletes the message that publish hands back. The tests send 14 and wait for the download
    // manager's Stop, or send 15 and wait for its Start.
    void send(int kind) { delete publish(new Message(Message::MountpointMessage, new MountpointMessage(kind, -1))); }
    QList<int> downloadKinds;

protected:
    void handleMessages() override
    {
        while (Message *m = take()) {
            if (auto *d = dynamic_cast<const DownloadManagerMessage *>(m->content))
                downloadKinds.append(d->kind);
        }
    }
};

// The download manager and the job manager on one bus, as the backup owner sets them up.
struct Bus
{
    Bus(const QString &appData, int maxCount, qint64 rate = 0)
        : dlm(maxCount, rate, appData + QStringLiteral("/db")), jm(appData + QStringLiteral("/db"))
    {
        connectAll({&dlm, &jm, &mm});
        // A set, because one download may report several updates: its id counts once until removed
        // takes it out. maxRunning keeps the peak, so 3 ids at once, then one gone and a new one
        // in, still gives 3.
        QObject::connect(&dlm, &Downloadmanager::update, [this](DownloadItemData d) {
            running.insert(d.id);
            maxRunning = std::max(maxRunning, int(running.size()));
        });
        QObject::connect(&dlm, &Downloadmanager::removed, [this](int id) { running.remove(id); });
        QObject::connect(&dlm, &Downloadmanager::download_completed,
                         [this](SyncDownloadFile f, Error e) { answers.append({f, e}); });
        QObject::connect(&dlm, qOverload<Count, Count>(&Downloadmanager::progress),
                         [this](Count, Count total) { totals.append(total); });
        QObject::connect(&jm, &Jobmanager::download_job_completed,
                         [this](Count c, Count e, DownloadJobDescription) { jobs.append({c, e}); });
        dlm.start();
        jm.start();
    }
    // Must stop both managers before the members go: these are destroyed in reverse order, the
    // recorded lists ahead of the managers, so a manager still running could write into lists that
    // no longer exist. The job manager stops first because it is the one that gives the other its
    // files.
    ~Bus()
    {
        jm.stop(1);
        dlm.stop(1);
    }

    Downloadmanager dlm;
    Jobmanager jm;
    MountpointSeat mm;
    QSet<qint64> running;
    int maxRunning = 0;
    QList<QPair<SyncDownloadFile, Error>> answers;
    QList<Count> totals;
    QList<QPair<Count, Count>> jobs;
};

// A sync download of /alice/Laptop/Docs/<name> into localPath.
SyncDownloadFile syncFile(int id, const QString &name, qint64 size, const QString &md5, const QString &localPath)
{
    SyncDownloadFile f;
    f.id = id;
    f.size = size;
    f.revision = 1;
    f.checksum = md5;
    f.remotePath = QStringLiteral("/alice/Laptop/Docs/") + name;
    f.localPath = localPath;
    return f;
}

// Holds the emulator's answers back for the paths that match the pattern.
yemu::Fault delay(const QString &pathPattern, int ms, int times = -1)
{
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = pathPattern;
    slow.delayMs = ms;
    slow.times = times;
    return slow;
}

// A repeatable pattern, so a failed run can be repeated with the same bytes. Seed 1 at index 10
// gives 310 + 7 = 317, masked to 61. Seeds 256 apart give the same sequence, so such files differ
// only in their length.
QByteArray content(int seed, int size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 31 + seed * 7) & 0xff);
    return out;
}

// A file that cannot be opened gives an empty string, which matches no checksum, so comparing with
// the expected MD5 also proves that the file exists.
QString md5Of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex());
}

// The client in a process of its own. It exits with 0 once the job queue is complete and with 4
// when two minutes pass first, so the parent can tell the two apart.
int childMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    YWSettings::instance(); // made on the main thread, as the program does at start
    startChildClient();
    Bus bus(qEnvironmentVariable("CHILD_APPDATA"), 2);
    QObject::connect(&bus.jm, &Jobmanager::completed_download_queue, &app, [] { QCoreApplication::exit(0); });
    // Without CHILD_JOB the object is empty and no job is added. The second child of the kill test
    // starts this way, so all it can work on is what the first one left in the app data folder.
    const QJsonObject job = QJsonDocument::fromJson(qgetenv("CHILD_JOB")).object();
    if (!job.isEmpty()) {
        DownloadJobDescription d;
        d.name = job.value(QStringLiteral("name")).toString();
        d.databasepath = job.value(QStringLiteral("databasepath")).toString();
        d.path = job.value(QStringLiteral("path")).toString();
        d.total = Count(job.value(QStringLiteral("files")).toInt(), qint64(job.value(QStringLiteral("bytes")).toDouble()));
        bus.jm.addDownloadJob(d);
    }
    QTimer::singleShot(120000, &app, [] { QCoreApplication::exit(4); }); // never outlives a lost parent for long
    return app.exec();
}

} // namespace

// Sync downloads and download jobs against the service emulator.
class TestDownloads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Queued signals and calls need their argument types registered first.
        register_download_meta_types();
        QVERIFY(m_client.start());
    }
    // The emulator is shared by the tests, so a delay left by one would slow the next.
    void init() { m_client.emulator().clearFaults(); }

    void syncDownloadsKeepTheCountAndTheRateAndReachTheirRequesters()
    {
        yclock::ScopedClock clock(10.0);
        QTemporaryDir dir;
        QHash<int, QString> md5s;
        for (int i = 0; i < 8; ++i)
            md5s[100 + i] = m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), QStringLiteral("s%1").arg(i)},
                                             content(i, 40000));
        // Holding each answer back makes the downloads overlap; without that, they might end too
        // fast for three to run at once.
        m_client.emulator().addFault(delay(QStringLiteral("Docs/s"), 150));
        Bus bus(dir.path(), 3, 100000);
        yclock::Stopwatch watch;
        watch.start();
        for (int i = 0; i < 8; ++i) {
            SyncDownloadFile f = syncFile(100 + i, QStringLiteral("s%1").arg(i), 40000, md5s[100 + i],
                                          dir.path() + QStringLiteral("/s%1").arg(i));
            // Goes through the event loop as a queued call. The value in Q_ARG is copied when the
            // call is queued, so the change of f.id below does not reach the request already
            // posted.
            QMetaObject::invokeMethod(&bus.dlm, "download_please", Qt::QueuedConnection, Q_ARG(SyncDownloadFile, f));
            if (i == 7) {
                f.id = 999; // the same local path once more: answered, never left waiting
                QMetaObject::invokeMethod(&bus.dlm, "download_please", Qt::QueuedConnection, Q_ARG(SyncDownloadFile, f));
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(bus.answers.size(), 9, 30000);
        // 320 000 bytes at 100 000 bytes a second take three seconds at the least.
        QVERIFY2(watch.elapsed() >= 2500, qPrintable(QString::number(watch.elapsed())));
        // Equality checks both sides: the limit is reached and not passed.
        QCOMPARE(bus.maxRunning, 3);
        for (const auto &a : bus.answers) {
            if (a.first.id == 999) {
                QCOMPARE(a.second.code(), int(Error::AlreadyExists));
                continue;
            }
            QCOMPARE(a.second.code(), 0);
            // On success the answer comes back without its remote path, so the id and the local
            // path are what tie it to the request.
            QVERIFY(a.first.remotePath.isEmpty());
            QCOMPARE(md5Of(a.first.localPath), md5s.value(a.first.id));
        }
        QTRY_VERIFY(!bus.totals.isEmpty() && bus.totals.last() == Count());
    }

    // With one download at a time, five requests leave one running and four queued when the pause
    // comes. All five must be answered with an error, because a requester without an answer would
    // wait on. A sixth request after the resume must succeed.
    void pauseAnswersEveryQueuedRequestAndResumeRunsAgain()
    {
        yclock::ScopedClock clock(10.0);
        QTemporaryDir dir;
        const QString md5 = m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), QStringLiteral("p")}, content(9, 5000));
        // Slows one answer only, so the first download is still running at the pause, while the
        // request after the resume is served without delay.
        m_client.emulator().addFault(delay(QStringLiteral("Docs/p$"), 1500, 1));
        Bus bus(dir.path(), 1);
        QTRY_VERIFY(bus.mm.downloadKinds.contains(DownloadManagerMessage::Start));
        auto ask = [&](int id) {
            bus.dlm.download_please(
                syncFile(id, QStringLiteral("p"), 5000, md5, dir.path() + QStringLiteral("/p%1").arg(id)));
        };
        for (int i = 1; i <= 5; ++i)
            ask(i);
        QTRY_COMPARE(bus.running.size(), 1);
        bus.mm.send(14);
        QTRY_COMPARE_WITH_TIMEOUT(bus.answers.size(), 5, 20000);
        for (const auto &a : bus.answers)
            QVERIFY(a.second.isError());
        QTRY_VERIFY(bus.mm.downloadKinds.contains(DownloadManagerMessage::Stop));
        // Forgets the Start seen at the beginning, so the wait below can only be met by the one
        // that follows the resume.
        bus.mm.downloadKinds.clear();
        bus.mm.send(15);
        QTRY_VERIFY(bus.mm.downloadKinds.contains(DownloadManagerMessage::Start));
        ask(6);
        QTRY_COMPARE_WITH_TIMEOUT(bus.answers.size(), 6, 20000);
        QCOMPARE(bus.answers.last().second.code(), 0);
        QCOMPARE(md5Of(dir.path() + QStringLiteral("/p6")), md5);
    }

    void abortOfSyncDownloadsAnswersThemAll()
    {
        yclock::ScopedClock clock(10.0);
        QTemporaryDir dir;
        const QString md5 = m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), QStringLiteral("q")}, content(3, 5000));
        m_client.emulator().addFault(delay(QStringLiteral("Docs/q$"), 1500));
        Bus bus(dir.path(), 1);
        for (int i = 1; i <= 4; ++i) {
            bus.dlm.download_please(
                syncFile(i, QStringLiteral("q"), 5000, md5, dir.path() + QStringLiteral("/q%1").arg(i)));
        }
        QTRY_COMPARE(bus.running.size(), 1);
        bus.dlm.abort_sync_downloads();
        QTRY_COMPARE_WITH_TIMEOUT(bus.answers.size(), 4, 20000);
        int cancelled = 0;
        for (const auto &a : bus.answers)
            cancelled += a.second.code() == Error::Cancelled;
        // One download at a time leaves three of the four queued, and these must be Cancelled. The
        // running one is left open, as it may end in another way before the abort reaches it.
        QVERIFY(cancelled >= 3);
    }

    // An abort of the sync downloads reaches what was asked for before it,
    // never a download asked for after it: not across a stop and a start of
    // the manager (as the backup owner's stop asks for one), nor across a
    // pause and resume, nor one asked for before the worker's next tick.
    void anAbortLeavesLaterDownloadsAlone_data()
    {
        QTest::addColumn<QString>("between");
        QTest::newRow("stop and start") << QStringLiteral("restart");
        QTest::newRow("pause and resume") << QStringLiteral("pause");
        QTest::newRow("nothing") << QString();
    }
    // No download is queued when the abort is given, so the one request made afterwards must come
    // through whole. An abort that is kept until later and then applied to whatever is queued
    // would cancel it.
    void anAbortLeavesLaterDownloadsAlone()
    {
        QFETCH(QString, between);
        yclock::ScopedClock clock(10.0);
        QTemporaryDir dir;
        const QString md5 = m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), QStringLiteral("r")}, content(5, 3000));
        Bus bus(dir.path(), 1);
        QTRY_VERIFY(bus.mm.downloadKinds.contains(DownloadManagerMessage::Start));
        if (between == QLatin1String("pause")) {
            bus.mm.send(14);
            QTRY_VERIFY(bus.mm.downloadKinds.contains(DownloadManagerMessage::Stop));
            bus.mm.downloadKinds.clear();
            bus.dlm.abort_sync_downloads();
            bus.mm.send(15);
            QTRY_VERIFY(bus.mm.downloadKinds.contains(DownloadManagerMessage::Start));
        } else {
            bus.dlm.abort_sync_downloads();
            if (between == QLatin1String("restart")) {
                bus.dlm.stop(0);
                bus.dlm.start();
            }
        }
        // In the row with nothing between, this call comes straight after the abort, with no wait
        // in which a worker could have taken note of it.
        bus.dlm.download_please(syncFile(1, QStringLiteral("r"), 3000, md5, dir.path() + QStringLiteral("/r1")));
        QTRY_COMPARE_WITH_TIMEOUT(bus.answers.size(), 1, 20000);
        QVERIFY2(!bus.answers.at(0).second.isError(), qPrintable(bus.answers.at(0).second.message()));
        QCOMPARE(md5Of(dir.path() + QStringLiteral("/r1")), md5);
    }

    void aJobOfAThousandFilesRestoresAndHostileNamesWriteNothing()
    {
        yclock::ScopedClock clock(10.0);
        QTemporaryDir dir;
        const QString dest = dir.path() + QStringLiteral("/restore");
        QList<JobFile> files;
        for (int i = 0; i < 1000; ++i) {
            const QString rel = QStringLiteral("d%1/e%2/f%3.bin").arg(i % 7).arg(i % 3).arg(i);
            // Every tenth file is empty and is not put on the emulator; its checksum is the
            // well-known MD5 of no data. It can only be restored by creating it locally.
            if (i % 10 == 0) {
                files.append({rel, 0, QStringLiteral("d41d8cd98f00b204e9800998ecf8427e")});
                continue;
            }
            const QByteArray body = content(i, 1 + (i * 37) % 3000);
            const QString md5 = m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), rel}, body);
            files.append({rel, body.size(), md5});
        }
        const QString secret = m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), QStringLiteral("secret")}, "x");
        m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), QStringLiteral("secret2")}, "x");
        // The fourth field points at a file that exists, so the download itself could succeed and
        // only the bad name stands in its way. Both secrets hold the same byte, which is why one
        // checksum serves for both.
        files.append({QStringLiteral("../evil"), 1, secret, QStringLiteral("/alice/Laptop/Docs/secret")});
        files.append({dir.path() + QStringLiteral("/abs"), 1, secret, QStringLiteral("/alice/Laptop/Docs/secret2")});
        const DownloadJobDescription d = makeJob(dir.path(), QStringLiteral("dljdb.20.db"), dest, files);
        QCOMPARE(d.total.files, 1002);

        Bus bus(dir.path(), 6);
        QSignalSpy completed(&bus.jm, &Jobmanager::completed_download_queue);
        bus.jm.addDownloadJob(d);
        QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, 120000);
        QCOMPARE(bus.jobs.size(), 1);
        QCOMPARE(bus.jobs.first().first.files, 1000);
        QCOMPARE(bus.jobs.first().second.files, 2);
        for (int i = 0; i < 1000; ++i)
            QCOMPARE(md5Of(dest + QLatin1Char('/') + files.at(i).relative), files.at(i).md5);
        QVERIFY(!QFile::exists(dir.path() + QStringLiteral("/evil")));
        QVERIFY(!QFile::exists(dir.path() + QStringLiteral("/abs")));
        QVERIFY(bus.maxRunning <= 6);
        // The totals shown follow the job's own count.
        bool sawJobTotal = false;
        for (const Count &t : bus.totals)
            sawJobTotal |= t.files == 1002;
        QVERIFY(sawJobTotal);
        QVERIFY(!QFile::exists(d.databasepath));
    }

    void aFolderSwappedForALinkDuringAJobWritesNothingOutside_data()
    {
        QTest::addColumn<QString>("swapped");
        QTest::newRow("a folder below the destination") << QStringLiteral("restore/swap");
        QTest::newRow("the destination itself") << QStringLiteral("restore");
    }

    void aFolderSwappedForALinkDuringAJobWritesNothingOutside()
    {
        QFETCH(QString, swapped);
        yclock::ScopedClock clock(10.0);
        QTemporaryDir dir;
        const QString dest = dir.path() + QStringLiteral("/restore");
        const QString outside = dir.path() + QStringLiteral("/outside");
        QVERIFY(QDir().mkpath(outside));
        QList<JobFile> files;
        for (int i = 0; i < 12; ++i) {
            const QByteArray body = content(i, 200);
            const QString rel = QStringLiteral("swap/s%1").arg(i);
            files.append({rel, body.size(), m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), rel}, body)});
        }
        m_client.emulator().addFault(delay(QStringLiteral("Docs/swap/"), 300));
        const DownloadJobDescription d = makeJob(dir.path(), QStringLiteral("dljdb.23.db"), dest, files);
        Bus bus(dir.path(), 1);
        QSignalSpy completed(&bus.jm, &Jobmanager::completed_download_queue);
        bus.jm.addDownloadJob(d);
        // Once the first file is on its way, its folder (or the destination)
        // becomes a link to a folder outside.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dest + QStringLiteral("/swap/s0")), 20000);
        const QString place = dir.path() + QLatin1Char('/') + swapped;
        QVERIFY(QDir().rename(place, place + QStringLiteral("-moved")));
        QVERIFY(QFile::link(outside, place));
        QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, 60000);
        // Hidden entries are listed too, so a leftover temporary file would also be noticed.
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        // Ten of twelve leaves room for s0 and one more file that was through before the swap.
        QVERIFY(bus.jobs.first().second.files >= 10);
    }

    // Thirty slowed files, two at a time, leave most of the job undone when the abort comes. It
    // must end the job, let the running downloads go and start no new ones.
    void abortOfAJobEndsIt()
    {
        yclock::ScopedClock clock(10.0);
        QTemporaryDir dir;
        QList<JobFile> files;
        for (int i = 0; i < 30; ++i) {
            const QByteArray body = content(i, 100);
            files.append({QStringLiteral("a%1").arg(i), body.size(),
                          m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), QStringLiteral("a%1").arg(i)}, body)});
        }
        m_client.emulator().addFault(delay(QStringLiteral("Docs/a"), 400));
        const DownloadJobDescription d = makeJob(dir.path(), QStringLiteral("dljdb.21.db"), dir.path() + QStringLiteral("/r"), files);
        Bus bus(dir.path(), 2);
        QSignalSpy started(&bus.jm, &Jobmanager::started_download_queue);
        QSignalSpy completed(&bus.jm, &Jobmanager::completed_download_queue);
        bus.jm.addDownloadJob(d);
        QTRY_VERIFY(!started.isEmpty());
        QTRY_VERIFY(!bus.running.isEmpty());
        bus.jm.abortDownloadJob(started.first().at(0).toInt());
        QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, 20000);
        QVERIFY(bus.jobs.first().first.files < 30);
        QTRY_VERIFY_WITH_TIMEOUT(bus.running.isEmpty(), 20000);
        // Requests cut off by the abort end on the service's side in their own
        // time (a loaded machine may take seconds); after that, nothing new
        // comes: a quiet 300 ms window must follow within ten tries.
        bool quiet = false;
        for (int attempt = 0; attempt < 10 && !quiet; ++attempt) {
            m_client.emulator().clearRequests();
            QTest::qWait(300);
            quiet = m_client.emulator().requests().isEmpty();
        }
        QVERIFY(quiet);
    }

    // A child process works on the job until at least 30 of 120 files are recorded as done, then
    // is killed. A second child must finish the job from the database alone, and the emulator's
    // log must show no request for a file already done.
    void aKilledClientFinishesTheJobWithoutFetchingDoneFilesAgain()
    {
        QTemporaryDir dir;
        const QString dest = dir.path() + QStringLiteral("/restore");
        QList<JobFile> files;
        for (int i = 0; i < 120; ++i) {
            const QByteArray body = content(i, 2000 + i);
            const QString rel = QStringLiteral("k/%1/file%2").arg(i % 4).arg(i);
            files.append({rel, body.size(), m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), rel}, body)});
        }
        m_client.emulator().addFault(delay(QStringLiteral("Docs/k/"), 40));
        const DownloadJobDescription d = makeJob(dir.path(), QStringLiteral("dljdb.22.db"), dest, files);

        QProcessEnvironment env = m_client.childEnvironment(QStringLiteral("YELVO_JOB_CHILD"));
        env.insert(QStringLiteral("CHILD_APPDATA"), dir.path());
        QJsonObject job{{QStringLiteral("name"), d.name}, {QStringLiteral("databasepath"), d.databasepath},
                        {QStringLiteral("path"), d.path}, {QStringLiteral("files"), d.total.files},
                        {QStringLiteral("bytes"), double(d.total.bytes)}};
        QProcessEnvironment first = env;
        first.insert(QStringLiteral("CHILD_JOB"), QString::fromUtf8(QJsonDocument(job).toJson(QJsonDocument::Compact)));
        QProcess child;
        QVERIFY(startChild(child, first));
        QTRY_VERIFY_WITH_TIMEOUT(doneFiles(d.databasepath).size() >= 30, 60000);
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // Read again now that the writer is dead, since more files may have been recorded after
        // the wait was met.
        const QSet<QString> done = doneFiles(d.databasepath);
        QVERIFY(done.size() < 120);
        // From here on the log holds the second child's requests only.
        m_client.emulator().clearRequests();

        QProcess again;
        QVERIFY(startChild(again, env));
        QVERIFY(again.waitForFinished(90000));
        QCOMPARE(again.exitStatus(), QProcess::NormalExit);
        QCOMPARE(again.exitCode(), 0);
        for (const JobFile &f : files)
            QCOMPARE(md5Of(dest + QLatin1Char('/') + f.relative), f.md5);
        // Compares from the part below Docs: /alice/Laptop/Docs/k/1/file5 gives /k/1/file5. The
        // slash and the folders in front keep file5 from matching file15.
        for (const yemu::LoggedRequest &r : m_client.emulator().requests()) {
            for (const QString &uri : done)
                QVERIFY2(!r.path.endsWith(uri.mid(QStringLiteral("/alice/Laptop/Docs").size())), qPrintable(r.path));
        }
        QVERIFY(!QFile::exists(d.databasepath));
    }

private:
    // The service paths of the files that the job database records as done.
    static QSet<QString> doneFiles(const QString &path)
    {
        // Stays empty when the database cannot be opened or read, so a caller that polls simply
        // tries again.
        QSet<QString> out;
        {
            // A connection with its own name, in an inner block: db and q must be gone before
            // removeDatabase, which otherwise complains that the connection is still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
            db.setDatabaseName(path);
            // Read-only, so looking does not change the child's database, and ready to wait up to
            // two seconds for a lock it holds.
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec(QStringLiteral("SELECT uri FROM files WHERE status = 3"))) {
                    while (q.next())
                        out.insert(q.value(0).toString());
                }
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("peek"));
        return out;
    }

    EmulatorClient m_client;
};

int main(int argc, char **argv)
{
    // Decided before the application object exists, because childMain makes its own and a process
    // may have only one.
    if (qEnvironmentVariableIsSet("YELVO_JOB_CHILD"))
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestDownloads test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_downloads.moc"
