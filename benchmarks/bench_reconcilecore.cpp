// The reconciliation's comparison and queueing rules alone, in memory.
//
//   bench_reconcilecore [--benchmark_filter=...]
//
// Property runs: random sync folders changed on both sides, each seed run
// round after round until the three views agree (the model of
// tests/sync/reconcile). Counters: seeds run, faults (a seed that did not
// come into step, lost a file or queued contradicting work; each is printed
// with its seed, which RECONCILE_SEED replays in tst_reconcileproperty), the
// most and the mean rounds needed. RECONCILE_SEEDS sets the seeds per size
// (200 000 by default).
//
// Comparison: 100 000 files in 1 000 folders, all three views in step, and
// the same with 1 000 files changed on each side; the time is that of one
// reconcile() over the loaded sets.

#include "reconcilemodel.h"

#include <QtGlobal>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

void propertyRun(benchmark::State &state)
{
    qSetGlobalQHashSeed(0);
    const int files = int(state.range(0));
    const int changes = int(state.range(1));
    quint32 seed = 1;
    qint64 faults = 0;
    int maxRounds = 0;
    qint64 rounds = 0;
    for (auto _ : state) {
        const recmodel::Outcome outcome = recmodel::runSeed(seed, files, changes);
        if (!outcome.fault.isEmpty()) {
            ++faults;
            std::fprintf(stderr, "seed %u (files %d, changes %d): %s\n", seed, files, changes,
                         qPrintable(outcome.fault));
        }
        maxRounds = qMax(maxRounds, outcome.rounds);
        rounds += outcome.rounds;
        ++seed;
    }
    state.counters["seeds"] = double(seed - 1);
    state.counters["faults"] = double(faults);
    state.counters["max_rounds"] = maxRounds;
    state.counters["mean_rounds"] = double(rounds) / double(qMax<quint32>(1, seed - 1));
}

qint64 seedsPerSize()
{
    const QByteArray env = qgetenv("RECONCILE_SEEDS");
    return env.isEmpty() ? 200000 : env.toLongLong();
}

// 100 000 files in 1 000 folders (10 top folders of 100 each), in step.
recmodel::World bigWorld(int changedEachSide)
{
    recmodel::World w;
    for (int t = 0; t < 10; ++t) {
        for (int f = 0; f < 100; ++f) {
            const QString folder = QStringLiteral("top%1/folder%2").arg(t).arg(f);
            recmodel::Node n;
            n.folder = true;
            recmodel::ensureParents(w.disk, folder);
            w.disk.insert(folder, n);
            for (int i = 0; i < 100; ++i) {
                recmodel::Node file;
                file.content = QStringLiteral("c-%1-%2-%3").arg(t).arg(f).arg(i);
                file.mtime = ++w.clock;
                file.revision = 1;
                w.disk.insert(folder + QStringLiteral("/file%1.bin").arg(i), file);
            }
        }
    }
    w.service = w.disk;
    for (auto it = w.disk.cbegin(); it != w.disk.cend(); ++it) {
        if (it->folder) {
            w.folders.insert(it.key(), true);
        } else {
            recmodel::Row row;
            row.size = it->content.toUtf8().size();
            row.modified = it->mtime;
            row.checksum = recmodel::checksumOf(it->content);
            row.revision = 1;
            w.rows.insert(it.key(), row);
        }
    }
    int changed = 0;
    for (auto it = w.disk.begin(); it != w.disk.end() && changed < changedEachSide; ++it) {
        if (!it->folder && (++changed % 1) == 0) {
            it->content += QStringLiteral("-local");
            it->mtime = ++w.clock;
        }
    }
    changed = 0;
    for (auto it = w.service.end(); it != w.service.begin() && changed < changedEachSide;) {
        --it;
        if (!it->folder) {
            ++changed;
            it->content += QStringLiteral("-remote");
            ++it->revision;
        }
    }
    return w;
}

void comparison(benchmark::State &state)
{
    qSetGlobalQHashSeed(0);
    recmodel::World w = bigWorld(int(state.range(0)));
    const YSync::ReconcileInputs inputs = recmodel::inputsOf(w);
    int queued = 0;
    // Nothing is new on disk, so the comparison changes nothing in the views
    // and every iteration starts from the same state.
    for (auto _ : state) {
        recmodel::Environment env(w);
        const YSync::ReconcileQueues q = YSync::reconcile(inputs, env);
        queued = q.eventCount();
        benchmark::DoNotOptimize(queued);
    }
    state.counters["files"] = double(inputs.filesystemFiles.size());
    state.counters["queued_events"] = queued;
}

// Every file gone from one side (0 the disk, 1 the service): 100 000
// deletes to queue, each checked against the others.
void wipedSide(benchmark::State &state)
{
    qSetGlobalQHashSeed(0);
    recmodel::World w = bigWorld(0);
    for (auto it = (state.range(0) == 0 ? w.disk : w.service).begin();
         it != (state.range(0) == 0 ? w.disk : w.service).end();) {
        it = it->folder && it.key().contains(QLatin1Char('/')) ? std::next(it)
                                                               : (state.range(0) == 0 ? w.disk : w.service).erase(it);
    }
    const YSync::ReconcileInputs inputs = recmodel::inputsOf(w);
    int queued = 0;
    for (auto _ : state) {
        recmodel::Environment env(w);
        const YSync::ReconcileQueues q = YSync::reconcile(inputs, env);
        queued = q.eventCount();
    }
    state.counters["queued_events"] = queued;
}

} // namespace

BENCHMARK(wipedSide)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(propertyRun)->Args({6, 3})->Iterations(seedsPerSize())->Unit(benchmark::kMillisecond);
BENCHMARK(propertyRun)->Args({25, 8})->Iterations(seedsPerSize())->Unit(benchmark::kMillisecond);
BENCHMARK(propertyRun)->Args({60, 20})->Iterations(seedsPerSize() / 4)->Unit(benchmark::kMillisecond);
BENCHMARK(comparison)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(comparison)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
