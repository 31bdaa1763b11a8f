// The change watcher over a tree of 100 000 files in 1 000 folders.
//
//   bench_changewatch [--benchmark_filter=...]
//
// BM_WatchStartup: from watch() until every folder of the tree has its watch.
//   Counters: watches (kernel watches held), rss_delta_MB (resident memory of
//   the process after the start minus before it; the kernel's own memory per
//   watch is not in it).
// BM_ChangeToEvent: from writing a new file until its Event reaches the
//   watch's thread (real clock, the watcher's 250 ms polling included;
//   changes are made at spread-out moments of the polling period).

#include "filesystemwatcher.h"
#include "filesystemwatcher_p.h"
#include "inotifytree.h"
#include "processmemory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

// 10 x 10 x 10 folders, 100 small files in each of the deepest.
QString tree()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/bench-tree-XXXXXX"));
    static bool made = false;
    if (!made) {
        made = true;
        for (int f = 0; f < kFolders; ++f) {
            const QString folder = dir.path() + QStringLiteral("/a%1/b%2/c%3").arg(f / 100).arg((f / 10) % 10).arg(f % 10);
            QDir().mkpath(folder);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                QFile file(folder + QStringLiteral("/file%1.txt").arg(i));
                file.open(QIODevice::WriteOnly);
                file.write("x");
            }
        }
    }
    return dir.path();
}

qint64 rss()
{
    platform::ProcessMemory memory;
    platform::read_process_memory(&memory);
    return memory.workingSet;
}

void BM_WatchStartup(benchmark::State &state)
{
    const QString root = tree();
    int watches = 0;
    double rssDelta = 0;
    for (auto _ : state) {
        const qint64 before = rss();
        QElapsedTimer timer;
        timer.start();
        FilesystemWatcher watcher;
        auto result = watcher.watch(root, 1);
        if (!result.watch) {
            state.SkipWithError("watch failed");
            return;
        }
        // Queued behind the start: answers once the whole tree is watched.
        QMetaObject::invokeMethod(watcher.platformWatcher(), "watchCount", Qt::BlockingQueuedConnection,
                                  Q_RETURN_ARG(int, watches));
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        rssDelta = double(rss() - before) / (1024.0 * 1024.0);
    }
    state.counters["watches"] = watches;
    state.counters["rss_delta_MB"] = rssDelta;
    state.counters["max_user_watches"] = platform::InotifyTree::maxUserWatches();
}
BENCHMARK(BM_WatchStartup)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ChangeToEvent(benchmark::State &state)
{
    const QString root = tree();
    FilesystemWatcher watcher;
    auto result = watcher.watch(root, 1);
    if (!result.watch) {
        state.SkipWithError("watch failed");
        return;
    }
    int dummy = 0;
    QMetaObject::invokeMethod(watcher.platformWatcher(), "watchCount", Qt::BlockingQueuedConnection,
                              Q_RETURN_ARG(int, dummy));
    QString expected;
    bool seen = false;
    QObject::connect(result.watch, &Watch::changed, [&](Event e) {
        if (e.type == Event::Added && e.path == expected)
            seen = true;
    });
    int n = 0;
    qint64 worst = 0;
    for (auto _ : state) {
        expected = root + QStringLiteral("/a%1/b%2/c%3/new%4.txt").arg(n % 10).arg((n / 10) % 10).arg(n % 7).arg(n);
        ++n;
        seen = false;
        // Out of step with the watcher's polling, as real changes are.
        QThread::msleep(quint32((n * 97) % 250));
        QElapsedTimer timer;
        timer.start();
        QFile file(expected);
        file.open(QIODevice::WriteOnly);
        file.close();
        while (!seen && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        worst = qMax(worst, timer.elapsed());
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
    state.counters["worst_ms"] = double(worst);
}
BENCHMARK(BM_ChangeToEvent)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
