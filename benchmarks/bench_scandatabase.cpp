// The scan database with 100 000 file rows in 1 111 folders (10 x 10 x 10
// folders below one root, 100 files in each of the deepest), on disk.
//
//   bench_scandatabase [--benchmark_filter=...]
//
// Per-folder reads and writes as the scanner makes them while it compares a
// folder (selectFiles, selectFolders, fileByPath) and records results
// (setFileState, setFolderState, update_checksum), the subtree walks of a
// folder removal (setFolderTreeState over 100 folders and 10 000 files, then
// restoreSubtree back), and the unload reset of a mount point.

#include "scandatabase.h"

#include <QDir>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using Scan::Database;

// Times calls into the scan database against one shared, prefilled set of rows. Each benchmark
// asks fixture() for that set; the first caller builds it before its timed loop starts, and later
// ones get the same object. The loops step through the id and path lists with a running counter,
// so calls move from row to row instead of repeating one. Writes stay in the shared rows, which is
// why the tree benchmark puts back what it removes and the reset benchmark marks a file before
// each turn.
struct Fixture
{
    // Declared ahead of db because members are destroyed in reverse order: the database object
    // goes first, then the directory with the files in it.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/bench-smdb-XXXXXX")};
    std::unique_ptr<Database> db;
    int root = -1;
    QVector<int> top;    // 10 folders below the root
    QVector<int> middle; // 100
    QVector<int> leaves; // 1000, 100 files each
    // Runs parallel to filePaths, filled leaf by leaf: index 12345 is a1/b2/c3/file45.txt in both
    // lists.
    QVector<int> files;
    QStringList filePaths;
};

Fixture &fixture()
{
    static Fixture f;
    if (f.db)
        return f;
    f.db = std::make_unique<Database>(f.dir.path() + QStringLiteral("/db/sm.db"), [] { return false; });
    f.db->initialize();
    QSqlDatabase sql = f.db->database();
    // One transaction spans the whole fill, up to the commit() after the loops, so the rows are
    // not committed one at a time.
    sql.transaction();
    // Returns the new row's id, which the loops pass on as the parent of the next level, so a
    // folder has to be added before anything in it.
    auto folder = [&](const QString &path, int parent) {
        Database::FoldersTableRecord r;
        r.path = path;
        r.parent = parent;
        r.mountpoint = 1;
        const int id = f.db->addFolder(r);
        f.db->setFolderState(id, false);
        return id;
    };
    const QString base = QStringLiteral("/home/user/Documents");
    f.root = folder(base, -1);
    for (int a = 0; a < 10; ++a) {
        const QString pa = base + QStringLiteral("/a%1").arg(a);
        f.top << folder(pa, f.root);
        for (int b = 0; b < 10; ++b) {
            const QString pb = pa + QStringLiteral("/b%1").arg(b);
            f.middle << folder(pb, f.top.last());
            for (int c = 0; c < 10; ++c) {
                const QString pc = pb + QStringLiteral("/c%1").arg(c);
                f.leaves << folder(pc, f.middle.last());
                for (int i = 0; i < 100; ++i) {
                    Database::FilesTableRecord r;
                    r.path = pc + QStringLiteral("/file%1.txt").arg(i);
                    r.parent = f.leaves.last();
                    r.size = 1000 + i;
                    r.modified = 1600000000u + uint(i);
                    r.created = 1600000000u;
                    // The same mount point as the folders, and the one BM_ResetErrorStates passes
                    // to resetErrorStates().
                    r.mountpoint = 1;
                    const int id = f.db->addFile(r);
                    f.db->setFileState(id, QStringLiteral("0123456789abcdef0123456789abcdef"), false);
                    f.files << id;
                    f.filePaths << r.path;
                }
            }
        }
    }
    sql.commit();
    return f;
}

void BM_SelectFilesOfFolder(benchmark::State &state)
{
    Fixture &f = fixture();
    int i = 0;
    qint64 rows = 0;
    for (auto _ : state) {
        rows += f.db->selectFiles(f.leaves.at(i++ % f.leaves.size()), false).size();
    }
    // An average over all turns; the fixture puts 100 files in each leaf.
    state.counters["rows_per_folder"] = double(rows) / double(state.iterations());
}
BENCHMARK(BM_SelectFilesOfFolder)->Unit(benchmark::kMicrosecond);

void BM_SelectFoldersOfFolder(benchmark::State &state)
{
    Fixture &f = fixture();
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.db->selectFolders(f.middle.at(i++ % f.middle.size()), false));
}
BENCHMARK(BM_SelectFoldersOfFolder)->Unit(benchmark::kMicrosecond);

void BM_FileByPath(benchmark::State &state)
{
    Fixture &f = fixture();
    int i = 0;
    // The first 100 000 turns take each path once, as 7919 shares no factor with 100 000, and
    // neighbouring turns land in different folders: index 7919 is a0/b7/c9/file19.txt, 15838 is
    // a1/b5/c8/file38.txt.
    for (auto _ : state)
        benchmark::DoNotOptimize(f.db->fileByPath(f.filePaths.at((i++ * 7919) % f.filePaths.size())));
}
BENCHMARK(BM_FileByPath)->Unit(benchmark::kMicrosecond);

void BM_SetFileState(benchmark::State &state)
{
    Fixture &f = fixture();
    int i = 0;
    for (auto _ : state)
        f.db->setFileState(f.files.at((i++ * 7919) % f.files.size()), QStringLiteral("fedcba9876543210fedcba9876543210"), false);
}
BENCHMARK(BM_SetFileState)->Unit(benchmark::kMicrosecond);

void BM_SetFolderState(benchmark::State &state)
{
    Fixture &f = fixture();
    int i = 0;
    for (auto _ : state)
        f.db->setFolderState(f.leaves.at(i++ % f.leaves.size()), false);
}
BENCHMARK(BM_SetFolderState)->Unit(benchmark::kMicrosecond);

void BM_UpdateChecksum(benchmark::State &state)
{
    Fixture &f = fixture();
    int i = 0;
    for (auto _ : state) {
        // A leaf comes round again after 1000 turns with another fill byte: the first one gets 0,
        // then 232, the remainder of 1000 by 256.
        f.db->update_checksum(QByteArray(16, char(i)), f.leaves.at(i % f.leaves.size()));
        ++i;
    }
}
BENCHMARK(BM_UpdateChecksum)->Unit(benchmark::kMicrosecond);

// A removal of one top folder (100 folders, 10 000 files) and its restore.
void BM_FolderTreeStateAndRestore(benchmark::State &state)
{
    Fixture &f = fixture();
    int i = 0;
    qint64 files = 0;
    for (auto _ : state) {
        const int top = f.top.at(i++ % f.top.size());
        files += f.db->setFolderTreeState(top).total.files;
        // Timed together with the removal, and needed so that later benchmarks find the subtree's
        // rows restored.
        f.db->restoreSubtree(top);
    }
    state.counters["files_per_walk"] = double(files) / double(state.iterations());
}
BENCHMARK(BM_FolderTreeStateAndRestore)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ResetErrorStates(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        // Marked with the clock stopped, so each reset has a newly marked file and only the reset
        // is measured.
        f.db->markFileDeleted(f.files.at(5));
        state.ResumeTiming();
        f.db->resetErrorStates(1);
    }
}
BENCHMARK(BM_ResetErrorStates)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
