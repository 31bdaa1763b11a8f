// Round trips of overlay queries over the file-manager link.
//
//   bench_overlay [queries]
//
// A test extension on the link's socket asks the states of 10 000 paths (by
// default) of a sync folder of 100 000 files, then of as many paths of a
// backed-up folder, one after another, each query waiting for its answer.
// The shell manager runs with its worker as in the client. The sync paths
// are answered as the client answers them: by the sync engine's live path
// states, over a path watcher on a sync database of the 100 000 file rows
// in step and the folder cache (BENCH_OVERLAY_TABLE=1: from a table of the
// paths instead). The backed-up paths are answered as the client answers
// them too: by the scanner's path states, over a scan database of 100 000
// file rows in 50 folders, half of them active as during a backup; the
// scanner's seat on the bus answers at once whatever reaches it (none does
// while the path states can answer). Prints p50, p99 and the largest round
// trip of each kind in microseconds.
//
// BENCH_OVERLAY_GAP_US=N leaves N microseconds between an answer and the
// next query, as a file manager does between the files it draws; without it
// the queries follow each other at once, and the asking and the answering
// threads together keep one core busy.

#include "foldercache.h"
#include "folderentry.h"
#include "ignorelist.h"
#include "overlaybench.h"
#include "scandatabase.h"
#include "scanpathstates.h"
#include "servicethread.h"
#include "shellmanager.h"
#include "syncdata.h"
#include "syncthreadwrapper.h"
#include "testextension.h"
#include "ysyncdatabase.h"
#include "ysyncpathwatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

using namespace shellext::net;
using namespace overlaybench;

namespace {

const int FolderCount = 100;

// The sync engine's answer as the client's facade gives it: from the live
// path states, on the asking thread.
class LiveEngine : public ::SyncPathStates
{
public:
    explicit LiveEngine(std::shared_ptr<YSync::LivePathStates> live) : m_live(std::move(live)) {}
    void query_path_state(const QString &path, Answer answer) override
    {
        shellext::net::PathState state = shellext::net::NoState;
        answer(m_live->pathState(path, &state) ? state : shellext::net::NoState);
    }

private:
    std::shared_ptr<YSync::LivePathStates> m_live;
};

// A sync of `files` files in step: its database rows, its folder cache and
// the path watcher over them, behind live path states.
struct SyncState
{
    std::shared_ptr<YSync::syncdata> settings;
    std::shared_ptr<YDao::YSyncDatabase> database;
    std::shared_ptr<YSync::YSyncFolderCache> cache;
    std::shared_ptr<YSync::LivePathStates> live = std::make_shared<YSync::LivePathStates>();

    bool make(const QString &root, const QString &appdata, int files)
    {
        QDir().mkpath(appdata);
        settings = std::make_shared<YSync::syncdata>(QStringLiteral("/alice/Yelvo/Sync"), root, QStringLiteral("alice"),
                                                     appdata, appdata + QStringLiteral("/sync.db"));
        database = std::make_shared<YDao::YSyncDatabase>(settings->databasepath, settings);
        if (!database->isValid())
            return false;
        cache = std::make_shared<YSync::YSyncFolderCache>(settings, database, std::make_shared<YSync::YIgnoreList>());
        QDir().mkpath(root);
        cache->initRoot(YSync::FolderEntry(QFileInfo(root), settings, settings->remote));
        for (int d = 0; d < FolderCount; ++d) {
            const QString folder = QStringLiteral("%1/folder %2").arg(root).arg(d);
            QDir().mkpath(folder);
            cache->createFolder(folder);
        }
        database->transaction();
        for (int i = 0; i < files; ++i) {
            const QString local = overlaybench::filePath(root, i);
            YSyncFile row;
            row.setLocalPath(local);
            row.setRemotePath(settings->remote + local.mid(root.size()));
            row.setChecksum(QStringLiteral("0123456789abcdef0123456789abcdef"));
            row.setFolderId(cache->parentId(local));
            row.setState(YSyncFile::UpdatedFileState);
            if (!database->insertFile(row, true))
                return false;
        }
        database->endTransaction(true);
        cache->resetFolderStates();
        live->set(std::make_shared<YSync::YSyncPathWatcher>(database, cache));
        return true;
    }
};

const int BackupFolders = 50;
const int BackupRows = 100000;

QString backupFile(const QString &root, int i)
{
    return QStringLiteral("%1/folder %2/file %3.txt").arg(root).arg(i % BackupFolders).arg(i);
}

// The scanner's store of a backed-up folder whose files are all stored:
// the root (row 1) and its folders (rows 2 on), `files` file rows.
bool makeScanStore(const QString &store, const QString &root, int files)
{
    {
        Scan::Database database(store, [] { return false; });
        if (!database.initialize())
            return false;
        database.close();
    }
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-rows"));
        db.setDatabaseName(store);
        ok = db.open() && db.transaction();
        QSqlQuery q(db);
        ok = ok && q.prepare(QStringLiteral("INSERT INTO folders (id, path, state, parent, mountpoint) VALUES (?, ?, 6, ?, 1)"));
        for (int d = -1; ok && d < BackupFolders; ++d) {
            q.addBindValue(d + 2);
            q.addBindValue(d < 0 ? root : QStringLiteral("%1/folder %2").arg(root).arg(d));
            q.addBindValue(d < 0 ? -1 : 1);
            ok = q.exec();
        }
        ok = ok && q.prepare(QStringLiteral("INSERT INTO files (path, parent, state, mountpoint) VALUES (?, ?, 6, 1)"));
        for (int i = 0; ok && i < files; ++i) {
            q.addBindValue(backupFile(root, i));
            q.addBindValue(i % BackupFolders + 2);
            ok = q.exec();
        }
        ok = ok && db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-rows"));
    return ok;
}

// Asks the paths one after another; the round trip of each in microseconds.
std::vector<qint64> ask(testsupport::TestExtension &ext, const QStringList &paths, QueryType type, int *working)
{
    static const int gapUs = qEnvironmentVariableIntValue("BENCH_OVERLAY_GAP_US");
    std::vector<qint64> out;
    out.reserve(paths.size());
    for (const QString &path : paths) {
        if (gapUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
        const int before = ext.answers.size();
        QEventLoop loop;
        QObject::connect(&ext, &testsupport::TestExtension::answered, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        ext.query(path, type);
        if (ext.answers.size() == before)
            loop.exec();
        if (ext.answers.size() == before) {
            std::fprintf(stderr, "no answer for %s\n", qPrintable(path));
            continue;
        }
        const auto &a = ext.answers.last();
        if (a.state == Working)
            ++*working;
        out.push_back(a.afterUs);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    // Private folders of its own: nothing of the user's is read or written.
    QTemporaryDir root;
    for (const char *var : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        const QString dir = root.path() + QLatin1Char('/') + QLatin1String(var);
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(var, dir.toLocal8Bit());
    }
    QCoreApplication app(argc, argv);
    const int queries = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const QString syncRoot = root.path() + QStringLiteral("/Yelvo Sync");
    const QString backupRoot = root.path() + QStringLiteral("/Documents");

    std::shared_ptr<::SyncPathStates> engine;
    SyncState state;
    if (qEnvironmentVariableIntValue("BENCH_OVERLAY_TABLE") > 0) {
        engine = std::make_shared<TableEngine>(syncRoot, FolderCount * FilesPerFolder);
    } else {
        if (!state.make(syncRoot, root.path() + QStringLiteral("/appdata"), FolderCount * FilesPerFolder)) {
            std::fprintf(stderr, "the sync database could not be made\n");
            return 1;
        }
        engine = std::make_shared<LiveEngine>(state.live);
    }
    const QString scanStore = root.path() + QStringLiteral("/sm.db");
    if (!makeScanStore(scanStore, backupRoot, std::max(queries, BackupRows))) {
        std::fprintf(stderr, "the scan database could not be made\n");
        return 1;
    }
    auto backupStates = std::make_shared<ScanPathStates>();
    backupStates->open(scanStore);
    QSet<int> active;
    for (int d = 0; d < BackupFolders; d += 2)
        active.insert(d + 2);
    backupStates->setActiveFolders(active);
    testsupport::TestExtension ext(qEnvironmentVariable("XDG_RUNTIME_DIR"));

    ServiceThread owner(QStringLiteral("bench-owner"));
    owner.start();
    ShellManager *manager = nullptr;
    InstantScanner *scanner = nullptr;
    MountpointSeat *mounts = nullptr;
    QObject context;
    context.moveToThread(&owner);
    QMetaObject::invokeMethod(&context, [&] {
        manager = new ShellManager(QStringLiteral("PC"), QStringLiteral("bench"));
        manager->setSyncPathStates(engine);
        manager->setBackupPathStates(backupStates);
        scanner = new InstantScanner;
        mounts = new MountpointSeat;
        for (PublishSubscribe *p : {static_cast<PublishSubscribe *>(scanner), static_cast<PublishSubscribe *>(mounts)}) {
            manager->subscribe(p);
            p->subscribe(manager);
        }
        Mountpoint m(QStringLiteral("Documents"), backupRoot, Mountpoint::BackupFolder);
        m.id = 1;
        mounts->send(new MountpointMessage(QList<Mountpoint>{m}));
        manager->set_sync_mountpoint(syncRoot);
        manager->start();
    }, Qt::BlockingQueuedConnection);

    QEventLoop wait;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        if (ext.isConnected() && !ext.rootLists.isEmpty())
            wait.quit();
    });
    poll.start(10);
    QTimer::singleShot(15000, &wait, &QEventLoop::quit);
    wait.exec();
    // The asking thread wakes for the answers only, as the extension's does.
    poll.stop();
    if (!ext.isConnected()) {
        std::fprintf(stderr, "the client did not connect\n");
        return 1;
    }

    std::mt19937 random(42);
    QStringList syncPaths;
    QStringList backupPaths;
    for (int i = 0; i < queries; ++i) {
        syncPaths << filePath(syncRoot, int(random() % (FolderCount * FilesPerFolder)));
        backupPaths << backupFile(backupRoot, i);
    }
    int working = 0;
    // A short warm-up, not counted.
    ask(ext, syncPaths.mid(0, 100), SyncQuery, &working);
    working = 0;
    const Figures sync = figures(ask(ext, syncPaths, SyncQuery, &working));
    const int syncWorking = working;
    working = 0;
    const Figures backup = figures(ask(ext, backupPaths, BackupQuery, &working));

    std::printf("%s, ", engine.use_count() && std::dynamic_pointer_cast<LiveEngine>(engine) ? "live path states"
                                                                                            : "table");
    std::printf("sync folder of %d files, %d queries: p50 %lld us, p99 %lld us, max %lld us, %d answered Working\n",
                FolderCount * FilesPerFolder, sync.count, sync.p50, sync.p99, sync.max, syncWorking);
    std::printf("backed-up folder of %d files, %d queries: p50 %lld us, p99 %lld us, max %lld us, %d answered "
                "Working, %d by the scanner\n",
                std::max(queries, BackupRows), backup.count, backup.p50, backup.p99, backup.max, working,
                scanner->asked.load());

    QMetaObject::invokeMethod(&context, [&] {
        manager->stop(0);
        delete manager;
        delete scanner;
        delete mounts;
    }, Qt::BlockingQueuedConnection);
    owner.quit();
    owner.wait();
    state.live->set(nullptr);
    if (state.database)
        state.database->close();
    return 0;
}
