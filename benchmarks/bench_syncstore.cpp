// The sync database with 100 000 file rows in 1 010 folders (10 folders below
// the sync root, 100 below each of them, 100 files in each of those), on disk.
//
//   bench_syncstore [--benchmark_filter=...]
//
// Inserting all rows (folders and files, in one transaction and row by row),
// looking a file up by its local and by its remote path, renaming one of
// the ten top folders, a subtree of 100 folders and 10 000 files, and
// opening the filled file again (SQLite's quick check runs at every open).
// The database size after the inserts is the counter db_bytes.

#include "syncdata.h"
#include "ysyncdatabase.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Times inserts, lookups, a subtree rename and opening on the sync database. A Store owns a
// temporary directory, the settings and a database, and fill() writes the rows while noting each
// file's local and remote path. The insert benchmark makes a new Store per turn; the others share
// the one from filled(), so what one of them leaves behind is what the next one finds. That is why
// the rename has to end on the names it began with.
const QString LocalRoot = QStringLiteral("/home/user/Yelvo Sync");
const QString RemoteRoot = QStringLiteral("/user/Yelvo/Sync");

struct Store
{
    // First member, so it is destroyed last: the database file's directory is still there when
    // ~Store() closes the database.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/bench-syncdb-XXXXXX")};
    std::shared_ptr<YSync::syncdata> data;
    std::unique_ptr<YDao::YSyncDatabase> db;
    QStringList localPaths;
    QStringList remotePaths;

    Store()
    {
        data = std::make_shared<YSync::syncdata>(RemoteRoot, LocalRoot, QStringLiteral("user"), dir.path(),
                                                 dir.path() + QStringLiteral("/sync.db"));
        db = std::make_unique<YDao::YSyncDatabase>(data->databasepath, data);
        // Called for its effect, as the answer is dropped, and before the first row is inserted.
        db->isValid();
    }
    ~Store() { db->close(); }

    // Returns the very entry that was inserted, because fill() reads its id() to link the next
    // level. The parent id has to be set before insertFolder(). Nothing is created on disk below
    // LocalRoot; the paths serve as row contents.
    YSync::FolderEntry folder(const QString &rest, qint64 parent)
    {
        YSync::FolderEntry f(QFileInfo(LocalRoot + rest), data, RemoteRoot + rest);
        f.setParentId(parent);
        db->insertFolder(f);
        return f;
    }

    // Every folder and file row; one transaction unless told otherwise.
    void fill(bool oneTransaction)
    {
        if (oneTransaction)
            db->transaction();
        const YSync::FolderEntry root = folder(QString(), -1);
        for (int t = 0; t < 10; ++t) {
            const QString top = QStringLiteral("/t%1").arg(t);
            const YSync::FolderEntry topRow = folder(top, root.id());
            for (int l = 0; l < 100; ++l) {
                const QString leaf = top + QStringLiteral("/folder %1").arg(l);
                const YSync::FolderEntry leafRow = folder(leaf, topRow.id());
                for (int i = 0; i < 100; ++i) {
                    const QString rest = leaf + QStringLiteral("/file %1.txt").arg(i);
                    YSyncFile file = YSyncFile::fromFileInfo(QFileInfo(LocalRoot + rest));
                    file.setRemotePath(RemoteRoot + rest);
                    // The file's running number padded with zeros to 32 digits, so no two files
                    // share a checksum: t 3, l 7, i 5 gives 30705 behind 27 zeros.
                    file.setChecksum(QStringLiteral("%1").arg(t * 10000 + l * 100 + i, 32, 10, QLatin1Char('0')));
                    file.setLocalSize(1000 + i);
                    file.setRemoteSize(1000 + i);
                    file.setModified(1700000000 + i);
                    file.setCreated(1600000000);
                    file.setFolderId(leafRow.id());
                    file.setState(YSyncFile::UpdatedFileState);
                    file.setUuid(QUuid::createUuid());
                    db->insertFile(file);
                    // Both lists grow in step, so one index names the same file in each. They are
                    // never cleared; a second fill() of the same Store would append to them.
                    localPaths << file.localPath();
                    remotePaths << file.remotePath();
                }
            }
        }
        if (oneTransaction)
            db->endTransaction(true);
    }
};

Store &filled()
{
    static Store s;
    // A new Store has no rows, and an empty path list tells that fill() has not run yet. Callers
    // come here before their timed loop, so the fill is not measured.
    if (s.localPaths.isEmpty())
        s.fill(true);
    return s;
}

void BM_Insert100k(benchmark::State &state)
{
    // Argument 1 wraps the whole fill in one transaction, 0 leaves each insert on its own.
    const bool oneTransaction = state.range(0) != 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        Store s;
        s.fill(oneTransaction);
        state.PauseTiming();
        // The size has to be read while s lives, since its directory goes with it. The destructor
        // of s runs after ResumeTiming(), so closing and deleting count towards the time, as does
        // the constructor.
        bytes = QFileInfo(s.data->databasepath).size();
        state.ResumeTiming();
    }
    state.counters["rows"] = 100000;
    state.counters["db_bytes"] = double(bytes);
}
BENCHMARK(BM_Insert100k)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LookupByLocalPath(benchmark::State &state)
{
    Store &s = filled();
    int i = 0;
    for (auto _ : state) {
        // The step is added before the lookup, so the first file is index 7919, /t0/folder 79/file
        // 19.txt.
        const YSyncFile f = s.db->getFileByLocalPath(s.localPaths.at((i += 7919) % s.localPaths.size()));
        if (!f.isValid())
            state.SkipWithError("row not found");
    }
    state.counters["db_bytes"] = double(QFileInfo(s.data->databasepath).size());
}
BENCHMARK(BM_LookupByLocalPath)->Unit(benchmark::kMicrosecond);

void BM_LookupByRemotePath(benchmark::State &state)
{
    Store &s = filled();
    int i = 0;
    for (auto _ : state) {
        const YSyncFile f = s.db->getFileByRemotePath(s.remotePaths.at((i += 7919) % s.remotePaths.size()));
        if (!f.isValid())
            state.SkipWithError("row not found");
    }
}
BENCHMARK(BM_LookupByRemotePath)->Unit(benchmark::kMicrosecond);

void BM_FolderByLocalPath(benchmark::State &state)
{
    Store &s = filled();
    int i = 0;
    for (auto _ : state) {
        // The last digit of i picks the top folder, the digits above it the leaf: 237 gives
        // /t7/folder 23. All 1000 leaves come up before one repeats.
        const QString path = LocalRoot + QStringLiteral("/t%1/folder %2").arg(i % 10).arg((i / 10) % 100);
        ++i;
        if (!s.db->getFolderByLocalPath(path).isValid())
            state.SkipWithError("folder not found");
    }
}
BENCHMARK(BM_FolderByLocalPath)->Unit(benchmark::kMicrosecond);

// Renames /t0 to /t0 renamed and back, alternately: 101 folder and 10 000 file rows each time.
void BM_RenameSubtree10k(benchmark::State &state)
{
    Store &s = filled();
    const bool oneTransaction = state.range(0) != 0;
    bool renamed = false;
    for (auto _ : state) {
        const QString from = LocalRoot + (renamed ? QStringLiteral("/t0 renamed") : QStringLiteral("/t0"));
        const QString to = LocalRoot + (renamed ? QStringLiteral("/t0") : QStringLiteral("/t0 renamed"));
        if (oneTransaction)
            s.db->transaction();
        const bool ok = s.db->startRename(from, to, s.data->toRemotePath(from), s.data->toRemotePath(to));
        if (oneTransaction)
            s.db->endTransaction(true);
        if (!ok)
            state.SkipWithError("rename failed");
        renamed = !renamed;
    }
    state.counters["file_rows"] = 10000;
}
// The iteration count has to stay even: four renames end on /t0 again, which the second argument's
// run starts from and the paths noted by fill() expect.
BENCHMARK(BM_RenameSubtree10k)->Arg(1)->Arg(0)->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace

void BM_OpenFilled100k(benchmark::State &state)
{
    Store &s = filled();
    // The shared database is closed first, so that each turn opens the file through an object of
    // its own.
    s.db->close();
    for (auto _ : state) {
        YDao::YSyncDatabase db(s.data->databasepath, s.data);
        // rebuilt() is asked only after isValid() has succeeded; a store that was rebuilt would
        // not measure opening the filled one.
        if (!db.isValid() || db.rebuilt())
            state.SkipWithError("the filled store did not open as it was");
        db.close();
    }
    s.db->isValid();
    state.counters["db_bytes"] = double(QFileInfo(s.data->databasepath).size());
}
BENCHMARK(BM_OpenFilled100k)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
