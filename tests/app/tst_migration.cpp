/*
 * Checks that the data of an old installation is carried into the new stores, by building old
 * files on disk, running the migration on them and reading back what it left. A full run goes
 * through runPatch(), which waits for the result; the tests then open mm.db for mount points,
 * excludes and schedules, and sm.db through rows() for folders and files. Smaller tests call the
 * period, schedule and record helpers directly. The tests share the settings singleton and one app
 * directory on disk, so init() has to reset both before each of them.
 */
#include "capturedlog.h"
#include "oldinstallation.h"
#include "migration.h"
#include "mountpoint.h"
#include "mountpointdatabase.h"
#include "olddata.h"
#include "ywsettings.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <algorithm>
#include <functional>

using namespace oldinstallation;

namespace {

// Both days start at 22:30 and run two hours, so each period crosses midnight, and the Sunday one
// also crosses the end of the week. A failing QVERIFY here returns from this helper only; the
// calling test is marked failed but runs on.
void writeSchedule(const QString &path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("<?xml version=\"1.0\"?><schedule><days>Saturday,Sunday</days><start>22:30:00</start>"
            "<maxduration>02:00:00</maxduration></schedule>");
}

// Builds a folder checksum independently of the migration: MD5, as lower-case hex, over the
// streamed name followed by whatever children writes. QDataStream encodes by type, so children
// must use the same order and integer widths as the real checksum; a qint64 in place of a quint32
// adds four bytes and changes the hash.
QString expectedChecksum(const QString &name, const std::function<void(QDataStream &)> &children)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream out(&buffer);
    out << name;
    children(out);
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// One row of either table in sm.db. For folders, size, modified and created stay 0.
struct Row
{
    QString path;
    int state = 0;
    int parent = 0;
    int mountpoint = 0;
    QString checksum;
    qint64 size = 0;
    qint64 modified = 0;
    qint64 created = 0;
};

// Reads a whole table into a hash that holds each row twice, under its path and under "#" plus its
// id. The second key lets a test follow a parent id to its row, and it makes size() twice the
// number of rows. If the query fails, the hash stays empty.
QHash<QString, Row> rows(const QString &smDb, const QString &table)
{
    QHash<QString, Row> out;
    withDb(smDb, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        const bool files = table == QLatin1String("files");
        // The folder query selects three constant zeros so that the id is column 8 for both tables
        // and one loop can read either.
        q.exec(files ? QStringLiteral("SELECT path, state, parent, mountpoint, checksum, size, modified, created, id FROM files")
                     : QStringLiteral("SELECT path, state, parent, mountpoint, checksum, 0, 0, 0, id FROM folders"));
        while (q.next()) {
            Row r{q.value(0).toString(), q.value(1).toInt(), q.value(2).toInt(), q.value(3).toInt(),
                  q.value(4).toString(), q.value(5).toLongLong(), q.value(6).toLongLong(), q.value(7).toLongLong()};
            out.insert(r.path, r);
            out.insert(QStringLiteral("#%1").arg(q.value(8).toInt()), r);
        }
    });
    return out;
}

// Runs one migration to its end and returns the error it reports. The spy is attached before
// start() so that no emission is missed.
Error runPatch()
{
    Patch patch;
    QSignalSpy finished(&patch, &Patch::finished);
    patch.start();
    // wait() runs the event loop and reacts only to an emission that comes after it was called, so
    // the result must arrive after start() has returned. Twenty seconds without one, or more than
    // one, becomes the "no result" error.
    if (!finished.wait(20000) || finished.size() != 1)
        return Error(QStringLiteral("no result"));
    return finished.first().first().value<Error>();
}

} // namespace

class TestMigration : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row.
    void init();

    void periods_data();
    void periods();
    void scheduleFile();
    void records();

    void fullRunCarriesTheOldInstallationOver_data();
    void fullRunCarriesTheOldInstallationOver();
    void missingScheduleDoesNotStopTheMigration();
    void brokenOldDatabaseFailsAndIsTriedAgain();
    void setupNeverCompletedDoesNothing();
    void repairRunAddsWhatIsMissing();
    void repairRunWithoutOldDatabaseEnds();

private:
    // These three paths are set anew by init(); m_db lies below m_app, while m_sync lies in the
    // home directory, outside the tree that init() removes.
    QString m_app;
    QString m_db;
    QString m_sync;
};

void TestMigration::init()
{
    // Every test starts from an empty installation.
    m_app = YWSettings::instance()->appDir();
    QDir(m_app).removeRecursively();
    QDir().mkpath(m_app);
    // Only the path is set here; the directory does not exist yet.
    m_db = m_app + QStringLiteral("/db");
    m_sync = QDir::homePath() + QStringLiteral("/Yelvocloud");
    auto *s = YWSettings::instance();
    // The settings object outlives a single test, so flags set by an earlier migration would make
    // the next run skip its work. Tests that need another starting point change these values after
    // init().
    s->setupCompleted();
    s->setPatchApplied(false);
    s->setPatchAppliedAgain(false);
    s->setUseScheduledBackup(true);
    s->setSyncLocalLocation(m_sync);
}

// Days count from 1 for Monday to 7 for Sunday, and the end is the start plus the duration.
void TestMigration::periods_data()
{
    QTest::addColumn<QString>("day");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("duration");
    QTest::addColumn<QList<int>>("expected"); // start day, hour, minute, end day, hour, minute
    QTest::newRow("into Sunday") << "Saturday" << "22:30:00" << "02:00:00" << QList<int>{6, 22, 30, 7, 0, 30};
    // 23:00 plus 1:30 is 24:30, so the end is 00:30 on the next day, and day 7 wraps to 1 rather
    // than 8.
    QTest::newRow("Sunday into Monday") << "Sunday" << "23:00:00" << "01:30:00" << QList<int>{7, 23, 0, 1, 0, 30};
    // 20 plus 40 minutes gives 60, which must become minute 0 of the next hour.
    QTest::newRow("minutes carry") << "Friday" << "10:20:00" << "00:40:00" << QList<int>{5, 10, 20, 5, 11, 0};
    // A zero duration means a full day: the end is the same time one day later, not the start
    // itself.
    QTest::newRow("zero duration") << "Saturday" << "08:00:00" << "00:00:00" << QList<int>{6, 8, 0, 7, 8, 0};
    // The empty text parses to an invalid QTime, which counts the same as a zero duration.
    QTest::newRow("no duration") << "Monday" << "08:00:00" << "" << QList<int>{1, 8, 0, 2, 8, 0};
    // Day names are case-sensitive. An unknown one gives day -1 at both ends, while the times are
    // still worked out.
    QTest::newRow("unknown day") << "monday" << "08:00:00" << "01:00:00" << QList<int>{-1, 8, 0, -1, 9, 0};
}

void TestMigration::periods()
{
    QFETCH(QString, day);
    QFETCH(QString, start);
    QFETCH(QString, duration);
    QFETCH(QList<int>, expected);
    const auto p = toPeriod(day, QTime::fromString(start, Qt::TextDate), QTime::fromString(duration, Qt::TextDate));
    QCOMPARE((QList<int>{p.start.day, p.start.hour, p.start.minute, p.end.day, p.end.hour, p.end.minute}), expected);
    // A converted period is bound to no single mount point; the full run later finds its schedules
    // under this same key, -1.
    QCOMPARE(p.mountpoint, -1);
    // Without a valid start time the period is invalid, even with a known day and duration.
    QVERIFY(!toPeriod(QStringLiteral("Monday"), QTime(), QTime(1, 0)).isValid());
}

void TestMigration::scheduleFile()
{
    Old::Schedule s = Old::Schedule::parse("<s><days>Monday,,Friday</days><start>07:15:00</start></s>");
    // The empty entry between the commas is kept, and the description below counts it as one of
    // the 3 days.
    QCOMPARE(s.days, (QStringList{"Monday", "", "Friday"}));
    QCOMPARE(s.start, QTime(7, 15));
    QVERIFY(!s.maxDuration.isValid());
    QCOMPARE(s.description(), QStringLiteral("3 days (Monday,,Friday) - Start @ '07:15:00'"));
    // Broken XML keeps what came before the fault.
    s = Old::Schedule::parse("<s><days>Tuesday</days><start>09:00:00</start><maxduration>01:00:00<</s>");
    QCOMPARE(s.days, QStringList{"Tuesday"});
    QCOMPARE(s.start, QTime(9, 0));
    // With a duration the text also names the run time and drops the quotes around the start, so
    // the two forms differ in more than their ending.
    QCOMPARE(s.description(), QStringLiteral("1 days (Tuesday) - Start @ 09:00:00 , run for 01:00:00"));

    Old::Schedule loaded;
    QCOMPARE(loaded.load(m_app + QStringLiteral("/none.xml")).code(), int(Error::DoesNotExist));
    // A directory passes the check for existence but cannot be opened as a file, which separates
    // NotOpen from DoesNotExist.
    QVERIFY(QDir().mkpath(m_app + QStringLiteral("/dir.xml")));
    QCOMPARE(loaded.load(m_app + QStringLiteral("/dir.xml")).code(), int(Error::NotOpen));
}

void TestMigration::records()
{
    Old::Mountpoint m;
    m.path = QStringLiteral("D:/Photos");
    // The parent of a folder directly below a drive keeps its slash, as "D:" alone would not be
    // the root. Deeper paths lose theirs.
    QCOMPARE(m.parentPath(), QStringLiteral("D:/"));
    m.path = QStringLiteral("C:/Users/user/Docs");
    QCOMPARE(m.parentPath(), QStringLiteral("C:/Users/user"));
    Old::Folder f;
    f.path = QStringLiteral("D:/");
    f.name = QStringLiteral("Photos");
    // A path that already ends in a slash must not get a second one before the name.
    QCOMPARE(f.fullPath(), QStringLiteral("D:/Photos"));
    QCOMPARE(mountpointType(QStringLiteral("network")), 3);
    // The type text is compared with its case; anything but a known spelling, the empty text
    // included, falls back to 1.
    QCOMPARE(mountpointType(QStringLiteral("Network")), 1);
    QCOMPARE(mountpointType(QString()), 1);
    QCOMPARE(folderListingChecksum(QStringLiteral("Empty"), {}),
             expectedChecksum(QStringLiteral("Empty"), [](QDataStream &) {}));
}

void TestMigration::fullRunCarriesTheOldInstallationOver_data()
{
    QTest::addColumn<bool>("cyclic");
    QTest::addColumn<bool>("stray");
    QTest::newRow("plain tree") << false << false;
    QTest::newRow("root listed below its own child") << true << false;
    QTest::newRow("rows outside their folder are left out") << false << true;
}

void TestMigration::fullRunCarriesTheOldInstallationOver()
{
    QFETCH(bool, cyclic);
    QFETCH(bool, stray);
    writeOldDatabase(m_db + QStringLiteral("/main.db"), cyclic, stray);
    writeSchedule(m_app + QStringLiteral("/schedule.xml"));
    QVERIFY(QDir().mkpath(m_app + QStringLiteral("/log")));
    QFile(m_app + QStringLiteral("/log/minidump_12.dmp")).open(QIODevice::WriteOnly);
    QFile(m_app + QStringLiteral("/log/yelvocloud.log")).open(QIODevice::WriteOnly);
    // An empty main.db.old stands in the way on purpose. The later check that its size is above 0
    // proves that the migrated database took its place.
    QFile(m_db + QStringLiteral("/main.db.old")).open(QIODevice::WriteOnly);

    // Starts from a different mode, so that the value checked after the run must have been set by
    // it.
    YWSettings::instance()->setStartupMode(StartupMode::Connecting);
    {
        CapturedLog log;
        QCOMPARE(runPatch(), Error());
        QCOMPARE(log.count(QStringLiteral("does not lie inside D:/Photos")), stray ? 2 : 0);
    }
    auto *s = YWSettings::instance();
    QCOMPARE(int(s->startupMode()), 1); // "Patching client..." while the run worked
    QVERIFY(s->patchApplied());
    // A full run sets both flags. With only the first one set, the next start would go into the
    // repair run.
    QVERIFY(s->patchAppliedAgain());
    QVERIFY(!QFile::exists(m_db + QStringLiteral("/main.db")));
    QVERIFY(QFile::exists(m_db + QStringLiteral("/main.db.old")));
    QVERIFY(QFileInfo(m_db + QStringLiteral("/main.db.old")).size() > 0);
    // The old client's crash dumps are gone; its logs stay.
    QVERIFY(!QFile::exists(m_app + QStringLiteral("/log/minidump_12.dmp")));
    QVERIFY(QFile::exists(m_app + QStringLiteral("/log/yelvocloud.log")));

    // The mount point store.
    QHash<QString, Mountpoint> byPath;
    YExcluder::YExcludes excludes;
    QMultiHash<int, YScheduler::YSchedulerPeriod> schedules;
    {
        MountpointDatabase store(m_db + QStringLiteral("/mm.db"), QStringLiteral("verify"));
        QCOMPARE(store.open(), Error());
        const QList<Mountpoint *> list = store.list();
        // The list holds heap objects that the test frees, so they are copied by value before
        // qDeleteAll().
        for (Mountpoint *m : list)
            byPath.insert(m->path, *m);
        qDeleteAll(list);
        excludes = store.loadExcludes();
        schedules = store.loadSchedules();
    }
    QCOMPARE(byPath.size(), 3);
    QCOMPARE(byPath.value(m_sync).name, QStringLiteral("Sync"));
    QCOMPARE(byPath.value(m_sync).type, int(Mountpoint::SyncFolder));
    QCOMPARE(byPath.value(m_sync).device, QStringLiteral("Yelvo"));
    const Mountpoint photos = byPath.value(QStringLiteral("D:/Photos"));
    QCOMPARE(photos.name, QStringLiteral("Photos"));
    QCOMPARE(photos.location, 3);
    QCOMPARE(photos.ip, QStringLiteral("10.0.0.2"));
    QCOMPARE(photos.device, QStringLiteral("PC"));
    const Mountpoint docs = byPath.value(QStringLiteral("C:/Users/u/Docs"));
    QCOMPARE(docs.location, 1);
    // Docs has the lower old id, so it is moved first.
    QVERIFY(docs.id < photos.id);

    QStringList patterns = excludes.values(-1);
    QVERIFY(patterns.contains(QStringLiteral("*.tmp")));
    QVERIFY(!patterns.contains(QStringLiteral("*.bak")));
    for (const QString &fixed : Old::fixedExcludes())
        QVERIFY2(patterns.contains(fixed), qPrintable(fixed));

    QList<QList<int>> periods;
    for (const auto &p : schedules.values(-1))
        periods << QList<int>{p.start.day, p.start.hour, p.start.minute, p.end.day, p.end.hour, p.end.minute};
    // Values under one key of a QMultiHash come in no useful order for this check, so they are
    // sorted before the comparison.
    std::sort(periods.begin(), periods.end());
    QCOMPARE(periods, (QList<QList<int>>{{6, 22, 30, 7, 0, 30}, {7, 22, 30, 1, 0, 30}}));

    // The scan store.
    const QString sm = m_db + QStringLiteral("/sm.db");
    const auto folders = rows(sm, QStringLiteral("folders"));
    const auto files = rows(sm, QStringLiteral("files"));
    const Row root = folders.value(QStringLiteral("D:/Photos"));
    const Row year = folders.value(QStringLiteral("D:/Photos/2019"));
    QCOMPARE(root.state, 6);
    QCOMPARE(root.mountpoint, photos.id);
    QCOMPARE(root.parent, cyclic ? 11 : 0);
    // Follows the stored parent id through the "#" key, so the test does not depend on which id
    // the folder received.
    QCOMPARE(folders.value(QStringLiteral("#%1").arg(year.parent)).path, QStringLiteral("D:/Photos"));
    QCOMPARE(year.mountpoint, photos.id);
    if (!cyclic)
        QCOMPARE(year.checksum, expectedChecksum(QStringLiteral("2019"), [](QDataStream &out) {
                 out << QStringLiteral("a.jpg") << quint32(901) << quint32(1001) << qint64(20);
                 // A file adds its name, created and modified times as quint32 and size as qint64.
                 // The modified time 3000000000 is above 2147483647, so it would turn negative if
                 // it passed through a signed 32-bit value.
                 out << QStringLiteral("b.jpg") << quint32(2000000000) << quint32(3000000000u) << qint64(4000000000LL);
             }));
    // A subfolder adds only its name to its parent's checksum, not its own checksum or times.
    if (!cyclic)
        QCOMPARE(root.checksum, expectedChecksum(QStringLiteral("Photos"), [](QDataStream &out) { out << QStringLiteral("2019"); }));
    QCOMPARE(folders.value(QStringLiteral("C:/Users/u/Docs/Empty")).checksum,
             expectedChecksum(QStringLiteral("Empty"), [](QDataStream &) {}));

    const Row a = files.value(QStringLiteral("D:/Photos/2019/a.jpg"));
    const Row b = files.value(QStringLiteral("D:/Photos/2019/b.jpg"));
    QCOMPARE(a.state, 1); // never uploaded
    QCOMPARE(b.state, 6);
    QCOMPARE(b.size, qint64(4000000000LL));
    QCOMPARE(b.modified, qint64(3000000000LL));
    QCOMPARE(b.created, qint64(2000000000LL));
    QCOMPARE(b.checksum, QStringLiteral("c-a"));
    QCOMPARE(folders.value(QStringLiteral("#%1").arg(b.parent)).path, QStringLiteral("D:/Photos/2019"));
    QCOMPARE(files.value(QStringLiteral("C:/Users/u/Docs/x.txt")).mountpoint, docs.id);
    // The counts are the same for each data row of this test, so a stray row that got into the
    // store would show up here.
    QCOMPARE(files.size(), 6);   // three rows, each under its path and its id
    QCOMPARE(folders.size(), 8); // four folders

    // A second start does nothing.
    CapturedLog log;
    // Even with nothing to do the run has to report its end, otherwise runPatch() would time out.
    QCOMPARE(runPatch(), Error());
    QVERIFY(!log.contains(QStringLiteral("Patch starting")));
    QCOMPARE(rows(sm, QStringLiteral("files")).size(), 6);
}

void TestMigration::missingScheduleDoesNotStopTheMigration()
{
    writeOldDatabase(m_db + QStringLiteral("/main.db"));
    CapturedLog log;
    QCOMPARE(runPatch(), Error());
    // No schedule.xml was written. The run only logs this, still ends without error and stores the
    // mount points, with no schedule.
    QVERIFY(log.contains(QStringLiteral("no schedule carried over")));
    QVERIFY(YWSettings::instance()->patchApplied());
    MountpointDatabase store(m_db + QStringLiteral("/mm.db"), QStringLiteral("verify2"));
    QCOMPARE(store.open(), Error());
    QVERIFY(store.contains(QStringLiteral("D:/Photos")));
    QVERIFY(store.contains(m_sync));
    QVERIFY(store.loadSchedules().isEmpty());
}

void TestMigration::brokenOldDatabaseFailsAndIsTriedAgain()
{
    QDir().mkpath(m_db);
    QFile broken(m_db + QStringLiteral("/main.db"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write(QByteArray(4096, 'x'));
    // Closing writes the buffered bytes to disk before the migration reads the file.
    broken.close();
    const Error e = runPatch();
    QCOMPARE(e.code(), int(Error::DatabaseError));
    QVERIFY(e.message().startsWith(QStringLiteral("Unable to get version information from database")));
    // Both flags stay unset and the old database stays in place after a failure, which is what
    // lets a later start try again.
    QVERIFY(!YWSettings::instance()->patchApplied());
    QVERIFY(!YWSettings::instance()->patchAppliedAgain());
    QVERIFY(QFile::exists(m_db + QStringLiteral("/main.db")));
}

void TestMigration::setupNeverCompletedDoesNothing()
{
    writeOldDatabase(m_db + QStringLiteral("/main.db"));
    // Undoes what init() set. The run then reports success but leaves no trace: the new store is
    // not even created.
    YWSettings::instance()->setupIncomplete();
    QCOMPARE(runPatch(), Error());
    QVERIFY(!YWSettings::instance()->patchApplied());
    QVERIFY(QFile::exists(m_db + QStringLiteral("/main.db")));
    QVERIFY(!QFile::exists(m_db + QStringLiteral("/mm.db")));
}

void TestMigration::repairRunAddsWhatIsMissing()
{
    // An earlier migration set only the first flag and carried Photos alone.
    writeOldDatabase(m_db + QStringLiteral("/main.db.old"));
    {
        MountpointDatabase store(m_db + QStringLiteral("/mm.db"), QStringLiteral("seed"));
        QCOMPARE(store.open(), Error());
        Mountpoint photos(QStringLiteral("Photos"), QStringLiteral("D:/Photos"), Mountpoint::BackupFolder);
        QCOMPARE(store.add(photos), Error());
    }
    // The first flag set and the second unset is the state that selects the repair run, which
    // reads main.db.old.
    YWSettings::instance()->setPatchApplied(true);
    {
        Patcher probe(m_app, m_sync);
        const auto missing = probe.missingMountpoints();
        // The seeded store lacks the sync folder too, yet only the backup folder from the old
        // database is reported as missing.
        QCOMPARE(missing.keys(), QStringList{"C:/Users/u/Docs"});
    }

    CapturedLog log;
    QCOMPARE(runPatch(), Error());
    QVERIFY(log.contains(QStringLiteral("Patch restarting...")));
    QVERIFY(YWSettings::instance()->patchAppliedAgain());
    MountpointDatabase store(m_db + QStringLiteral("/mm.db"), QStringLiteral("verify3"));
    QCOMPARE(store.open(), Error());
    const Mountpoint docs = store.byPath(QStringLiteral("C:/Users/u/Docs"));
    QCOMPARE(docs.name, QStringLiteral("Docs"));
    QCOMPARE(docs.location, 1);
    QVERIFY(docs.device.isEmpty());
    const auto files = rows(m_db + QStringLiteral("/sm.db"), QStringLiteral("files"));
    QCOMPARE(files.value(QStringLiteral("C:/Users/u/Docs/x.txt")).mountpoint, docs.id);
    // Photos was already in the store, so the repair run leaves its files out and scans in only
    // those of the added mount point.
    QVERIFY(!files.contains(QStringLiteral("D:/Photos/2019/a.jpg")));
    QVERIFY(QFile::exists(m_db + QStringLiteral("/main.db.old")));
}

void TestMigration::repairRunWithoutOldDatabaseEnds()
{
    Patcher patcher(m_app, m_sync);
    // The spy stores signal arguments as QVariant and looks up their types when it is built, so
    // this registration must come before it.
    qRegisterMetaType<Patcher::PatchStats>("Patcher::PatchStats");
    QSignalSpy finished(&patcher, &Patcher::finished);
    patcher.start_windows_patch_patch();
    // The slot is called directly and has emitted its signal by the time it returns, so no event
    // loop is needed here. The error is the second argument of this signal, unlike that of Patch,
    // where it is the first.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(1).value<Error>(), Error());
}

// Creates a core application without a GUI, whose event loop the waiting in runPatch() relies on.
QTEST_GUILESS_MAIN(TestMigration)
#include "tst_migration.moc"
