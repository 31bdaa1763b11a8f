// The download queue database (dl.db) on disk, as the download worker uses it.
//
//   bench_downloadqueue [--benchmark_filter=...]
//
// Queueing a batch of requests (one add with its duplicate checks, in one
// transaction), and working a queue of 1 000 rows off the way the worker
// does: windows of 50 taken with takeNext, their state written, their rows
// deleted, until nothing is left.

#include "downloaddatabase.h"

#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QList<DownloadDatabase::Record> batch(int count, int offset)
{
    QList<DownloadDatabase::Record> out;
    for (int i = 0; i < count; ++i) {
        auto r = std::make_shared<DownloadDatabase::DownloadRecord>();
        r->localpath = QStringLiteral("/home/user/restore/folder%1/file%2.bin").arg((offset + i) % 37).arg(offset + i);
        r->remotepath = QStringLiteral("/alice/Laptop/Docs") + r->localpath;
        r->queue = 5;
        r->size = 4096;
        r->checksum = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
        out.append(r);
    }
    return out;
}

void BM_AddBatch(benchmark::State &state)
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/bench-dldb-XXXXXX"));
    DownloadDatabase db(dir.path());
    if (db.open().isError()) {
        state.SkipWithError("open failed");
        return;
    }
    const int size = int(state.range(0));
    int offset = 0;
    for (auto _ : state) {
        QList<DownloadDatabase::Record> list = batch(size, offset);
        offset += size;
        benchmark::DoNotOptimize(db.add(list).total.files);
    }
    state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_AddBatch)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_WorkOffThousand(benchmark::State &state)
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/bench-dldb-XXXXXX"));
    DownloadDatabase db(dir.path());
    if (db.open().isError()) {
        state.SkipWithError("open failed");
        return;
    }
    int offset = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<DownloadDatabase::Record> list = batch(1000, offset);
        offset += 1000;
        db.add(list);
        db.setState();
        state.ResumeTiming();
        for (;;) {
            const DownloadDatabase::SelectResult taken = db.takeNext(50);
            if (taken.records.isEmpty())
                break;
            for (const auto &r : taken.records) {
                db.queueState(r);
                db.queueRemove(r->id);
            }
            db.setState();
            db.remove();
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WorkOffThousand)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
