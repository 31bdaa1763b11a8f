// The windows' item models under the loads of a large sync folder and many
// uploads at once.
//
//   bench_models [--benchmark_filter=...]
//
// BlockedOperations: 10 000 blocked operations with distinct paths reach the
// name-repair list one by one, then 1 000 that repeat a path (each replaces
// its row); the whole run should stay under 0.5 s on one core.
// UploadTick: one 250 ms tick of the upload list with 2 000 uploads sending
// (the speed meter's samples and the repaint of every row's cells); it
// should stay under 5 ms.

#include "blockerror.h"
#include "transformmodel.h"
#include "uploadmodel.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

QString blockedPath(int i)
{
    return QStringLiteral("/home/user/Yelvocloud/folder%1/sub%2/file%3.txt").arg(i % 97).arg(i % 13).arg(i);
}

void BM_BlockedOperations(benchmark::State &state)
{
    const int distinct = int(state.range(0));
    const int repeats = int(state.range(1));
    std::vector<transforms::blockerror_ptr> records;
    records.reserve(size_t(distinct + repeats));
    for (int i = 0; i < distinct; ++i)
        records.push_back(transforms::make_blockerror(3, i, 0, blockedPath(i), QString()));
    for (int i = 0; i < repeats; ++i)
        records.push_back(transforms::make_blockerror(5, i, 0, blockedPath((i * 7919) % distinct), QString()));
    for (auto _ : state) {
        transformmodel model;
        model.setBlockTexts([](blockitem::block_action) { return QStringLiteral("short"); },
                            [](blockitem::block_action) { return QStringLiteral("long"); });
        for (const auto &record : records)
            model.added_block(record);
        if (model.rowCount() != distinct)
            state.SkipWithError("a repeated path did not replace its row");
        benchmark::DoNotOptimize(model.rowCount());
    }
}
BENCHMARK(BM_BlockedOperations)->Args({10000, 1000})->Unit(benchmark::kMillisecond);

void BM_UploadTick(benchmark::State &state)
{
    const int uploads = int(state.range(0));
    UploadModel model;
    for (int i = 0; i < uploads; ++i) {
        UploadData d;
        d.id = i + 1;
        d.path = QStringLiteral("/home/user/Pictures/%1.jpg").arg(i);
        d.name = QStringLiteral("%1.jpg").arg(i);
        d.size = 10 * 1024 * 1024;
        model.add(d);
        model.updatedStatus(d.id, UploadData::Uploading);
    }
    qint64 sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sent += 4096;
        for (int i = 0; i < uploads; ++i)
            model.updatedProgress(i + 1, sent, 10 * 1024 * 1024);
        state.ResumeTiming();
        QMetaObject::invokeMethod(&model, "tick", Qt::DirectConnection);
    }
}
BENCHMARK(BM_UploadTick)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
