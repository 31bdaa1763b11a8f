// Opening the main window, what a person waits for after a second start.
//
//   bench_mainwindow [--benchmark_filter=...]
//
// OpenWindow: builds the window over 200 backup folders and 5 000 uploads,
// shows it (offscreen unless a platform is set), lets it lay out and paint
// once, and closes it; target under 300 ms per opening.
// OpenCloseRounds: 50 such rounds; the counters give the resident memory
// and the opening time of the last ten rounds against the first ten, which
// should not grow.

#include "applicationstate.h"
#include "downloadmodel.h"
#include "downloadqueuemodel.h"
#include "mountpointmodel.h"
#include "processmemory.h"
#include "transformmodel.h"
#include "uploaderrormodel.h"
#include "uploadmodel.h"
#include "ywgui.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

namespace {

struct Models
{
    Models()
    {
        for (int i = 0; i < 200; ++i) {
            const QString path = QStringLiteral("/home/user/folder%1").arg(i);
            Mountpoint mp(QStringLiteral("folder%1").arg(i), path, Mountpoint::BackupFolder);
            mp.id = i + 1;
            mp.exists = true;
            mp.status = Mountpoint::AllGood;
            mp.noSchedule = true;
            mountpoints.added(mp, Error());
        }
        for (int i = 0; i < 5000; ++i) {
            UploadData d;
            d.id = i + 1;
            d.path = QStringLiteral("/home/user/folder%1/%2.jpg").arg(i % 200).arg(i);
            d.name = QStringLiteral("%1.jpg").arg(i);
            d.size = 1024 * 1024;
            uploads.add(d);
        }
    }
    UploadModel uploads;
    UploadErrorModel errors;
    MountpointModel mountpoints;
    DownloadModel downloads;
    DownloadQueueModel queues;
    transformmodel transforms;
};

Models *g_models = nullptr;

double openOnce()
{
    QElapsedTimer timer;
    timer.start();
    auto *window = new ywGui(&g_models->uploads, &g_models->errors, &g_models->mountpoints, &g_models->downloads,
                             &g_models->queues, &g_models->transforms);
    window->show();
    window->grab();
    QCoreApplication::processEvents();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    window->hide();
    delete window;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ms;
}

qint64 residentKb()
{
    platform::ProcessMemory m;
    return platform::read_process_memory(&m) ? m.workingSet / 1024 : -1;
}

void BM_OpenWindow(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(openOnce());
}
BENCHMARK(BM_OpenWindow)->Unit(benchmark::kMillisecond);

void BM_OpenCloseRounds(benchmark::State &state)
{
    for (auto _ : state) {
        double first = 0, last = 0;
        qint64 rssAfter10 = 0, rssAfter50 = 0;
        for (int round = 0; round < 50; ++round) {
            const double ms = openOnce();
            if (round < 10)
                first += ms;
            if (round >= 40)
                last += ms;
            if (round == 9)
                rssAfter10 = residentKb();
        }
        rssAfter50 = residentKb();
        state.counters["first10_ms"] = first / 10;
        state.counters["last10_ms"] = last / 10;
        state.counters["rss_growth_kb"] = double(rssAfter50 - rssAfter10);
    }
}
BENCHMARK(BM_OpenCloseRounds)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Yelvo::ApplicationState state;
    Models models;
    g_models = &models;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
