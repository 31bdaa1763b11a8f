// The sync folder that is not there, or not the one synced: a volume not
// mounted at the start, a folder moved away, removed, emptied or replaced by
// a link while the client was stopped or while it runs (with another device
// adding a file meanwhile), and a sync-state file that names another folder.
// The engine runs behind its facade on its own thread against the service
// emulator, with the real download manager; it must delete nothing on the
// service, write nothing into or through what stands in the folder's place,
// tell the user, and resume by itself once the folder is back, with nothing
// lost and nothing uploaded twice. Also the sync folder reached through a
// link the user made.

#include "syncfixture.h"

#include "capturedlog.h"
#include "downloadhandover.h"
#include "downloadmanager.h"
#include "filefixtures.h"
#include "smallvolume.h"
#include "syncfacade.h"
#include "syncroot.h"
#include "syncthreadwrapper.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

using namespace YSync;
using namespace syncfixture;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const QByteArray TopText = content(3000, 1);
const QByteArray KeepText = content(7000, 2);
const QByteArray DeepText = content(1200, 3);

// Writes a file, making its folders.
bool put(const QString &path, const QByteArray &data)
{
    return QDir().mkpath(QFileInfo(path).path()) && writeFile(path, data);
}

} // namespace

class TestSyncRoot : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void volumeNotMountedAtStart();
    void rootChangedWhileStopped_data();
    void rootChangedWhileStopped();
    void rootBackIsSeenAtOnce_data();
    void rootBackIsSeenAtOnce();
    void rootGoesAwayWhileRunning_data();
    void rootGoesAwayWhileRunning();
    void rootBackBeforeTheSyncHasStopped();
    void editJustBeforeTheFolderIsClosedGoesUp_data();
    void editJustBeforeTheFolderIsClosedGoesUp();
    void linkedRootIsWalked();
    void foreignStateFileStopsTheSync_data();
    void foreignStateFileStopsTheSync();

private:
    // A set-up sync folder at root (made by the set-up), synced with three
    // files; the engine runs when it returns true.
    bool syncThreeFiles();
    bool start();
    bool stop();
    // Waits for the facade's report that the folder is away (or back).
    bool waitRootState(bool available, int ms = 30000);
    bool waitServiceHas(const QMap<QString, QString> &expected, int ms = 60000);
    // Every file of the first sync is on the service, each uploaded once.
    void verifyServiceKeptEverything();
    // Waits until the folder is reported away or a file of the first sync
    // is gone from the service, whichever comes first; then both are checked.
    void verifyWaitedForWithNothingLost(int ms = 60000);

    std::unique_ptr<QTemporaryDir> m_dir;
    QMap<QString, int> m_revisions;
    QString m_root;
    std::shared_ptr<syncdata> m_settings;
    std::unique_ptr<Sync> m_sync;
    std::unique_ptr<Downloadmanager> m_downloads;
    std::unique_ptr<QSignalSpy> m_rootStates;
    std::unique_ptr<QSignalSpy> m_errors;
    std::unique_ptr<QSignalSpy> m_working;
};

void TestSyncRoot::init()
{
    g_emulator->clearFaults();
    QVERIFY(clearSyncArea());
    m_dir = std::make_unique<QTemporaryDir>(QDir::homePath() + QStringLiteral("/syncroot-XXXXXX"));
    m_root = m_dir->filePath(QStringLiteral("Yelvocloud"));
    const QString appdata = m_dir->filePath(QStringLiteral("appdata"));
    QVERIFY(QDir().mkpath(appdata));
    m_settings = std::make_shared<syncdata>(RemoteRoot, m_root, QStringLiteral("alice"), appdata,
                                            appdata + QStringLiteral("/dlsq.db"));
    m_sync = std::make_unique<Sync>(QString(), QString(), QString());
    m_rootStates = std::make_unique<QSignalSpy>(m_sync.get(), &Sync::root_state);
    m_errors = std::make_unique<QSignalSpy>(m_sync.get(), &Sync::sync_error);
    m_working = std::make_unique<QSignalSpy>(m_sync.get(), &Sync::working);
    m_downloads = std::make_unique<Downloadmanager>(2, 0, m_dir->filePath(QStringLiteral("dl")));
    m_downloads->start();
    Downloadmanager *downloads = m_downloads.get();
    Sync *sync = m_sync.get();
    connect(sync, &Sync::download_please, downloads,
            [downloads](SyncManagerMessage::SyncFile f) { downloads->download_please(toDownloadFile(f)); });
    connect(downloads, &Downloadmanager::download_completed, sync,
            [sync](SyncDownloadFile d, Error e) { sync->download_complete(fromDownloadFile(d), e); });
}

void TestSyncRoot::cleanup()
{
    if (m_sync && m_sync->isBusy())
        stop();
    m_sync.reset();
    if (m_downloads)
        m_downloads->stop(1);
    m_downloads.reset();
    m_rootStates.reset();
    m_errors.reset();
    m_working.reset();
    if (m_dir) {
        // What a test made unreadable or moved is taken away all the same.
        QFile::setPermissions(m_root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    m_dir.reset();
}

bool TestSyncRoot::start()
{
    if (!m_sync->useSettings(m_settings))
        return false;
    bool done = false;
    Error err;
    m_sync->start([&](Error e) {
        done = true;
        err = e;
    });
    if (!QTest::qWaitFor([&] { return done; }, 30000))
        return false;
    if (err.isError())
        qWarning("start: %s", qPrintable(err.message()));
    return !err.isError() && m_sync->isRunning();
}

bool TestSyncRoot::stop()
{
    bool done = false;
    m_sync->stop([&](Error) { done = true; });
    return QTest::qWaitFor([&] { return done; }, 60000) && !m_sync->isBusy();
}

bool TestSyncRoot::waitRootState(bool available, int ms)
{
    return QTest::qWaitFor(
        [&] {
            return !m_rootStates->isEmpty() && m_rootStates->last().at(0).toBool() == available;
        },
        ms);
}

bool TestSyncRoot::waitServiceHas(const QMap<QString, QString> &expected, int ms)
{
    const bool same = QTest::qWaitFor([&] { return serviceTree() == expected; }, ms);
    if (!same)
        qWarning("service: %s\nexpected: %s", qPrintable(treeLines(serviceTree()).join(QLatin1Char('\n'))),
                 qPrintable(treeLines(expected).join(QLatin1Char('\n'))));
    return same;
}

bool TestSyncRoot::syncThreeFiles()
{
    if (m_sync->setup(m_settings).isError())
        return false;
    if (!put(m_root + QStringLiteral("/top.txt"), TopText)
        || !put(m_root + QStringLiteral("/Keep/a.txt"), KeepText)
        || !put(m_root + QStringLiteral("/Keep/Deeper/b.txt"), DeepText))
        return false;
    if (!start())
        return false;
    if (!waitServiceHas({{QStringLiteral("top.txt"), md5(TopText)},
                         {QStringLiteral("Keep/"), QString()},
                         {QStringLiteral("Keep/a.txt"), md5(KeepText)},
                         {QStringLiteral("Keep/Deeper/"), QString()},
                         {QStringLiteral("Keep/Deeper/b.txt"), md5(DeepText)}}))
        return false;
    // The rows are written once the work has ended: the engine goes idle.
    if (!QTest::qWaitFor([&] { return !m_working->isEmpty() && !m_working->last().at(0).toBool(); }, 30000))
        return false;
    // The service keeps the revisions of earlier tests' files at the same paths.
    for (const QString &path : {QStringLiteral("top.txt"), QStringLiteral("Keep/a.txt"), QStringLiteral("Keep/Deeper/b.txt")})
        m_revisions.insert(path, serviceRevisionMd5s(path).size());
    return true;
}

void TestSyncRoot::verifyServiceKeptEverything()
{
    QCOMPARE(serviceMd5(QStringLiteral("top.txt")), md5(TopText));
    QCOMPARE(serviceMd5(QStringLiteral("Keep/a.txt")), md5(KeepText));
    QCOMPARE(serviceMd5(QStringLiteral("Keep/Deeper/b.txt")), md5(DeepText));
    for (auto it = m_revisions.cbegin(); it != m_revisions.cend(); ++it)
        QCOMPARE(serviceRevisionMd5s(it.key()).size(), it.value());
}

void TestSyncRoot::verifyWaitedForWithNothingLost(int ms)
{
    const auto away = [&] { return !m_rootStates->isEmpty() && !m_rootStates->last().at(0).toBool(); };
    const auto lost = [&] {
        return serviceMd5(QStringLiteral("top.txt")).isEmpty() || serviceMd5(QStringLiteral("Keep/a.txt")).isEmpty()
               || serviceMd5(QStringLiteral("Keep/Deeper/b.txt")).isEmpty();
    };
    const bool ended = QTest::qWaitFor([&] { return away() || lost(); }, ms);
    verifyServiceKeptEverything();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(ended && away(), "the sync folder was not seen away in time");
    QVERIFY(!m_errors->isEmpty());
}

void TestSyncRoot::volumeNotMountedAtStart()
{
    // The sync folder is the mount point of a volume; the client starts
    // while the volume is away, so the folder is an empty folder.
    testsupport::SmallVolume volume(m_dir->filePath(QStringLiteral("volume")), 32 * 1024 * 1024);
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why()));
    QVERIFY(volume.bindTo(m_root));
    QVERIFY(syncThreeFiles());
    QVERIFY(stop());
    QVERIFY(volume.unbind());
    QVERIFY(QDir(m_root).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));

    QVERIFY(start());
    verifyWaitedForWithNothingLost();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_rootStates->last().at(1).toString().contains(QStringLiteral("another volume")));
    // Meanwhile another device adds a file: nothing comes into the mount point.
    QVERIFY(asDevice(QStringLiteral("put"), QStringLiteral("phone.txt"), content(900, 4)));
    verifyServiceKeptEverything();
    QVERIFY(QDir(m_root).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));

    // The volume comes back, with a file written on another machine: the
    // sync resumes by itself, the file goes up, the phone's comes down.
    QVERIFY(put(volume.folder() + QStringLiteral("/elsewhere.txt"), content(500, 5)));
    QVERIFY(volume.bindTo(m_root));
    m_sync->lookAgain();
    QVERIFY(waitRootState(true));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("elsewhere.txt")), md5(content(500, 5)), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_root + QStringLiteral("/phone.txt")), content(900, 4), 60000);
    verifyServiceKeptEverything();
    QVERIFY(stop());
    QVERIFY(volume.unbind());
}

void TestSyncRoot::rootChangedWhileStopped_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("moved away") << "moved";
    QTest::newRow("emptied: a new empty folder in its place") << "replaced";
    QTest::newRow("emptied: its files and state file gone") << "emptied";
    QTest::newRow("replaced by a link to an empty folder") << "link";
}

void TestSyncRoot::rootChangedWhileStopped()
{
    QFETCH(QString, change);
    QVERIFY(syncThreeFiles());
    QVERIFY(stop());
    const QString away = m_dir->filePath(QStringLiteral("away"));
    const QString empty = m_dir->filePath(QStringLiteral("empty"));
    QVERIFY(QDir().mkpath(empty));
    if (change == QLatin1String("emptied")) {
        // What an "rm -rf" of the content leaves; the content is kept aside.
        QVERIFY(QDir().mkpath(away));
        for (const QString &name : QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            QVERIFY(QFile::rename(m_root + QLatin1Char('/') + name, away + QLatin1Char('/') + name));
    } else {
        QVERIFY(QFile::rename(m_root, away));
        if (change == QLatin1String("replaced"))
            QVERIFY(QDir().mkpath(m_root));
        else if (change == QLatin1String("link"))
            QVERIFY(QFile::link(empty, m_root));
    }

    QVERIFY(start());
    verifyWaitedForWithNothingLost();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(asDevice(QStringLiteral("put"), QStringLiteral("phone.txt"), content(900, 4)));
    // Looked at again (as every minute): still away, still nothing done.
    m_sync->lookAgain();
    verifyServiceKeptEverything();
    QCOMPARE(QFileInfo::exists(m_root), change != QLatin1String("moved"));
    QVERIFY(QDir(empty).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    if (change != QLatin1String("moved") && change != QLatin1String("link"))
        QVERIFY(!QFileInfo::exists(syncdata::stateFilePathOf(m_root)));

    // The user puts the folder back, with a file added meanwhile.
    QVERIFY(put(away + QStringLiteral("/Keep/added.txt"), content(600, 6)));
    if (change == QLatin1String("emptied")) {
        for (const QString &name : QDir(away).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            QVERIFY(QFile::rename(away + QLatin1Char('/') + name, m_root + QLatin1Char('/') + name));
    } else {
        if (change == QLatin1String("replaced"))
            QVERIFY(QDir(m_root).removeRecursively());
        else if (change == QLatin1String("link"))
            QVERIFY(QFile::remove(m_root));
        QVERIFY(QFile::rename(away, m_root));
    }
    QVERIFY(waitRootState(true, 60000)); // the minute's look, twenty times as fast
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Keep/added.txt")), md5(content(600, 6)), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_root + QStringLiteral("/phone.txt")), content(900, 4), 60000);
    verifyServiceKeptEverything();
}

// The user gives the folder back: the sync resumes moments later, not at the
// next look of the minute.
void TestSyncRoot::rootBackIsSeenAtOnce_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("its rights taken away and given back") << "rights";
    QTest::newRow("moved away and back") << "moved";
    QTest::newRow("its content moved away and back") << "emptied";
}

void TestSyncRoot::rootBackIsSeenAtOnce()
{
    QFETCH(QString, change);
    if (change == QLatin1String("rights") && !testsupport::fileRightsApply())
        QSKIP("a folder closed with chmod is open to this process");
    QVERIFY(syncThreeFiles());
    QVERIFY(stop());
    // In real time the look of the minute comes long after this test's waits.
    yclock::ScopedClock realTime(1.0);
    const QString away = m_dir->filePath(QStringLiteral("away"));
    const auto entries = [](const QString &folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    if (change == QLatin1String("rights")) {
        QVERIFY(QFile::setPermissions(m_root, QFileDevice::Permissions()));
    } else if (change == QLatin1String("moved")) {
        QVERIFY(QFile::rename(m_root, away));
    } else {
        QVERIFY(QDir().mkpath(away));
        for (const QString &name : entries(m_root))
            QVERIFY(QFile::rename(m_root + QLatin1Char('/') + name, away + QLatin1Char('/') + name));
    }
    QVERIFY(start());
    verifyWaitedForWithNothingLost();
    if (QTest::currentTestFailed())
        return;

    if (change == QLatin1String("rights")) {
        QVERIFY(QFile::setPermissions(m_root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(put(m_root + QStringLiteral("/later.txt"), content(400, 8)));
    } else {
        QVERIFY(put(away + QStringLiteral("/later.txt"), content(400, 8)));
        if (change == QLatin1String("moved")) {
            QVERIFY(QFile::rename(away, m_root));
        } else {
            for (const QString &name : entries(away))
                QVERIFY(QFile::rename(away + QLatin1Char('/') + name, m_root + QLatin1Char('/') + name));
        }
    }
    QVERIFY(waitRootState(true, 20000));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("later.txt")), md5(content(400, 8)), 30000);
    verifyServiceKeptEverything();
}

void TestSyncRoot::rootGoesAwayWhileRunning_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("moved away") << "moved";
    QTest::newRow("replaced by a link") << "link";
    QTest::newRow("replaced by an empty folder") << "replaced";
}

void TestSyncRoot::rootGoesAwayWhileRunning()
{
    QFETCH(QString, change);
    QVERIFY(syncThreeFiles());
    const QString away = m_dir->filePath(QStringLiteral("away"));
    const QString target = m_dir->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QFile::rename(m_root, away));
    if (change == QLatin1String("link"))
        QVERIFY(QFile::link(target, m_root));
    else if (change == QLatin1String("replaced"))
        QVERIFY(QDir().mkpath(m_root));

    // Another device adds a file, in the root and in a folder.
    QVERIFY(asDevice(QStringLiteral("put"), QStringLiteral("phone.txt"), content(900, 4)));
    QVERIFY(asDevice(QStringLiteral("put"), QStringLiteral("Keep/Deeper/phone2.txt"), content(800, 7)));
    verifyWaitedForWithNothingLost();
    if (QTest::currentTestFailed())
        return;
    verifyServiceKeptEverything();
    QCOMPARE(QFileInfo::exists(m_root), change != QLatin1String("moved"));
    QVERIFY(QDir(target).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    if (change == QLatin1String("replaced"))
        QVERIFY(QDir(m_root).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));

    // Back: the sync resumes by itself; the phone's files come down, a
    // file made meanwhile goes up, nothing else moves.
    QVERIFY(put(away + QStringLiteral("/later.txt"), content(400, 8)));
    if (change == QLatin1String("link"))
        QVERIFY(QFile::remove(m_root));
    else if (change == QLatin1String("replaced"))
        QVERIFY(QDir(m_root).removeRecursively());
    QVERIFY(QFile::rename(away, m_root));
    QVERIFY(waitRootState(true, 60000));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("later.txt")), md5(content(400, 8)), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_root + QStringLiteral("/phone.txt")), content(900, 4), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_root + QStringLiteral("/Keep/Deeper/phone2.txt")), content(800, 7), 60000);
    verifyServiceKeptEverything();
    QVERIFY(QDir(target).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
}

// The folder is back as soon as the sync has found it gone, while the sync
// stops for it: the sync resumes within moments, not at the look of the
// minute, and a file made meanwhile goes up.
void TestSyncRoot::rootBackBeforeTheSyncHasStopped()
{
    QVERIFY(syncThreeFiles());
    // In real time the look of the minute comes long after this test's waits.
    yclock::ScopedClock realTime(1.0);
    CapturedLog log;
    const QString away = m_dir->filePath(QStringLiteral("away"));
    QVERIFY(QFile::rename(m_root, away));
    QVERIFY(put(away + QStringLiteral("/later.txt"), content(400, 8)));
    // Back as soon as the sync has found it gone.
    QVERIFY(QTest::qWaitFor([&] { return log.contains(QStringLiteral("The sync stops until its folder is back")); },
                            60000));
    QVERIFY(QFile::rename(away, m_root));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("later.txt")), md5(content(400, 8)), 20000);
    verifyServiceKeptEverything();
}

// The user edits a file, and the sync folder or the file's folder is closed
// to the client (its rights taken away) before the engine has taken the edit
// in. The folder is opened again once the engine has met the closed folder:
// the edit goes up all the same, with nothing else changing.
void TestSyncRoot::editJustBeforeTheFolderIsClosedGoesUp_data()
{
    QTest::addColumn<QString>("closed");
    QTest::addColumn<bool>("downloaded");
    QTest::newRow("the sync folder") << QString() << false;
    QTest::newRow("the file's folder") << QStringLiteral("/Keep") << false;
    // The engine's own write of the file has just ended: the edit is not
    // the echo of that write, which the engine cannot tell while closed.
    QTest::newRow("the sync folder, the file just downloaded") << QString() << true;
}

void TestSyncRoot::editJustBeforeTheFolderIsClosedGoesUp()
{
    QFETCH(QString, closed);
    QFETCH(bool, downloaded);
    if (!testsupport::fileRightsApply())
        QSKIP("a folder closed with chmod is open to this process");
    QVERIFY(syncThreeFiles());
    const QString path = m_root + QStringLiteral("/Keep/a.txt");
    const QString folder = m_root + closed;
    QByteArray edited = content(5000, 11);
    if (downloaded) {
        const QByteArray theirs = content(6000, 12);
        QVERIFY(asDevice(QStringLiteral("put"), QStringLiteral("Keep/a.txt"), theirs));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(path), theirs, 60000);
        edited = theirs + content(700, 13);
    }
    CapturedLog log;
    QVERIFY(writeFile(path, edited));
    QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions()));
    // The sync folder: the engine meets the edit, or its own look at the
    // folder comes first and stops the sync until the folder is open again.
    // A folder in it: a check found it closed and left it out.
    const bool met = QTest::qWaitFor(
        [&] {
            if (!closed.isEmpty())
                return log.contains(QStringLiteral("Cannot read "));
            return log.contains(QStringLiteral("LOCAL Updated file [") + path)
                   || (!m_rootStates->isEmpty() && !m_rootStates->last().at(0).toBool());
        },
        30000);
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(met);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("Keep/a.txt")), md5(edited), 60000);
    QCOMPARE(serviceMd5(QStringLiteral("top.txt")), md5(TopText));
    QCOMPARE(serviceMd5(QStringLiteral("Keep/Deeper/b.txt")), md5(DeepText));
    QCOMPARE(readFile(path), edited);
}

void TestSyncRoot::linkedRootIsWalked()
{
    // The sync folder is a link the user made to the real folder; changes
    // made while the client was stopped are found at the next start.
    const QString real = m_dir->filePath(QStringLiteral("real"));
    QVERIFY(QDir().mkpath(real));
    QVERIFY(QFile::link(real, m_root));
    QVERIFY(syncThreeFiles());
    QVERIFY(stop());
    QVERIFY(put(real + QStringLiteral("/added.txt"), content(700, 9)));
    QVERIFY(put(real + QStringLiteral("/Keep/a.txt"), content(7100, 10)));
    QVERIFY(QFile::remove(real + QStringLiteral("/top.txt")));
    QVERIFY(start());
    QVERIFY(waitServiceHas({{QStringLiteral("added.txt"), md5(content(700, 9))},
                            {QStringLiteral("Keep/"), QString()},
                            {QStringLiteral("Keep/a.txt"), md5(content(7100, 10))},
                            {QStringLiteral("Keep/Deeper/"), QString()},
                            {QStringLiteral("Keep/Deeper/b.txt"), md5(DeepText)}}));
    // Another device's files come down into it, at its root and below.
    QVERIFY(asDevice(QStringLiteral("put"), QStringLiteral("phone.txt"), content(900, 4)));
    QVERIFY(asDevice(QStringLiteral("put"), QStringLiteral("Keep/phone2.txt"), content(800, 7)));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(real + QStringLiteral("/phone.txt")), content(900, 4), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(real + QStringLiteral("/Keep/phone2.txt")), content(800, 7), 60000);
    QVERIFY(m_rootStates->isEmpty());
}

void TestSyncRoot::foreignStateFileStopsTheSync_data()
{
    QTest::addColumn<QString>("member");
    QTest::newRow("another folder") << "local";
    QTest::newRow("another database") << "databasepath";
    QTest::newRow("not a sync-state file") << "garbage";
}

void TestSyncRoot::foreignStateFileStopsTheSync()
{
    // Another device (or anyone) left a sync-state file in the folder that
    // names another folder or database, while the client was away.
    QFETCH(QString, member);
    QVERIFY(syncThreeFiles());
    QVERIFY(stop());
    const QString other = m_dir->filePath(QStringLiteral("Other"));
    QVERIFY(put(other + QStringLiteral("/secret.txt"), content(300, 11)));
    const QString otherDb = m_dir->filePath(QStringLiteral("other.db"));
    syncdata hostile = *m_settings;
    if (member == QLatin1String("local"))
        hostile.local = other;
    else if (member == QLatin1String("databasepath"))
        hostile.databasepath = otherDb;
    if (member == QLatin1String("garbage"))
        QVERIFY(put(m_settings->stateFilePath(), QByteArray(R"({"local":7})")));
    else
        QVERIFY(hostile.save(m_settings->stateFilePath()));

    QVERIFY(start());
    verifyWaitedForWithNothingLost();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_rootStates->last().at(1).toString().contains(QStringLiteral("sync-state file")));
    verifyServiceKeptEverything();
    QVERIFY(serviceMd5(QStringLiteral("secret.txt")).isEmpty());
    QVERIFY(!QFileInfo::exists(otherDb));
    QVERIFY(!QFileInfo::exists(other + QStringLiteral("/desktop.ini")));
    QVERIFY(!QFileInfo::exists(syncdata::stateFilePathOf(other)));

    // The user puts the right file back (the set-up's roads do): sync resumes.
    QVERIFY(m_settings->save(m_settings->stateFilePath()));
    m_sync->lookAgain();
    QVERIFY(waitRootState(true));
    QVERIFY(put(m_root + QStringLiteral("/after.txt"), content(200, 12)));
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("after.txt")), md5(content(200, 12)), 60000);
    verifyServiceKeptEverything();
}

int main(int argc, char **argv)
{
    testsupport::obeyFileRights();
    QCoreApplication app(argc, argv);
    return syncfixture::runAgainstEmulator(QStringLiteral("yelvo-sync-root-test"), [&] {
        TestSyncRoot test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_syncroot.moc"
