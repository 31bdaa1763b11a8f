// Overlay questions of a file manager through the extension's core to the
// client's end of the link, answering at once.
//
//   bench_overlay_ext [files]
//
// The core works only inside a file manager: the program copies itself to a
// private bin/nautilus and runs the copy. There the core listens, the
// client's shell manager (with its worker, as in the client) connects and
// sends a backed-up folder and the sync folder; the sync engine answers from
// a table and the scanner's seat on the bus answers each query at once.
// Four "file manager" threads then ask for 10 000 files (by default) of each
// folder, every file by all four overlays in turn, blocking as the
// overlays' blocking form does. The first overlay's question goes to the
// client; the other three find its answer in the core's cache. Prints p50,
// p99 and the largest time of both kinds in microseconds.

#include "areamap.h"
#include "connectionstate.h"
#include "extutil.h"
#include "overlaybench.h"
#include "overlays.h"
#include "servicethread.h"
#include "shellmanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace shellext::net;
using namespace overlaybench;

namespace {

const int Threads = 4;

struct Run
{
    std::vector<qint64> asked;  // the first overlay's question: to the client
    std::vector<qint64> cached; // the other three: from the cache
    int updated = 0;
};

// Four threads, each with its share of the paths; each path asked by the four overlays in turn.
Run askAll(const std::vector<std::unique_ptr<shellext::YShellOverlay>> &overlays, const QStringList &paths)
{
    std::vector<Run> runs(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            Run &run = runs[size_t(t)];
            QElapsedTimer timer;
            for (int i = t; i < paths.size(); i += Threads) {
                for (size_t o = 0; o < overlays.size(); ++o) {
                    timer.start();
                    const bool member = overlays[o]->isMemberOf(paths.at(i));
                    const qint64 us = timer.nsecsElapsed() / 1000;
                    (o == 0 ? run.asked : run.cached).push_back(us);
                    if (member && overlays[o]->type() == shellext::UpdatedOverlay)
                        ++run.updated;
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    Run all;
    for (const Run &r : runs) {
        all.asked.insert(all.asked.end(), r.asked.begin(), r.asked.end());
        all.cached.insert(all.cached.end(), r.cached.begin(), r.cached.end());
        all.updated += r.updated;
    }
    return all;
}

void report(const char *what, const Run &run)
{
    const Figures a = figures(run.asked);
    const Figures c = figures(run.cached);
    std::printf("%s: %zu questions to the client: p50 %lld us, p99 %lld us, max %lld us; "
                "%zu from the cache: p50 %lld us, p99 %lld us, max %lld us; %d Updated\n",
                what, size_t(a.count), a.p50, a.p99, a.max, size_t(c.count), c.p50, c.p99, c.max, run.updated);
}

// Outside a file manager: run a copy named like one.
int runAsFileManager(int argc, char **argv)
{
    QTemporaryDir dir;
    const QString copy = dir.path() + QStringLiteral("/bin/nautilus");
    QDir().mkpath(dir.path() + QStringLiteral("/bin"));
    if (!QFile::copy(shellext::host_executable_path(), copy)) {
        std::fprintf(stderr, "cannot copy the program to %s\n", qPrintable(copy));
        return 1;
    }
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return QProcess::execute(copy, args);
}

} // namespace

int main(int argc, char **argv)
{
    if (!shellext::is_allowed_host())
        return runAsFileManager(argc, argv);

    // Private folders of its own: nothing of the user's is read or written.
    QTemporaryDir root;
    for (const char *var : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
        const QString dir = root.path() + QLatin1Char('/') + QLatin1String(var);
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(var, dir.toLocal8Bit());
    }
    qunsetenv("YELVO_OVERLAY_SOCKET_DIR");
    // A Qt file manager: the host has its own application.
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const QString syncRoot = root.path() + QStringLiteral("/Yelvo Sync");
    const QString backupRoot = root.path() + QStringLiteral("/Documents");

    std::vector<std::unique_ptr<shellext::YShellOverlay>> overlays;
    overlays.push_back(shellext::create_updated_overlay());
    overlays.push_back(shellext::create_working_overlay());
    overlays.push_back(shellext::create_error_overlay());
    overlays.push_back(shellext::create_excluded_overlay());

    auto engine = std::make_shared<TableEngine>(syncRoot, files);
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

    // The client connects and sends both folders.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000
           && !(shellext::YConnectionState::instance()->isConnected()
                && shellext::YAreaMap::instance()->is_in_sync(syncRoot)
                && shellext::YAreaMap::instance()->is_in_backup(backupRoot)))
        QThread::msleep(10);
    if (!shellext::YConnectionState::instance()->isConnected()) {
        std::fprintf(stderr, "the client did not connect\n");
        return 1;
    }

    QStringList syncPaths;
    QStringList backupPaths;
    for (int i = 0; i < files; ++i) {
        syncPaths << filePath(syncRoot, i);
        backupPaths << filePath(backupRoot, i);
    }
    askAll(overlays, backupPaths.mid(0, 200)); // warm-up, not counted
    const Run backup = askAll(overlays, backupPaths);
    const Run sync = askAll(overlays, syncPaths);
    report("backed-up folder", backup);
    report("sync folder", sync);

    overlays.clear();
    QMetaObject::invokeMethod(&context, [&] {
        manager->stop(0);
        delete manager;
        delete scanner;
        delete mounts;
    }, Qt::BlockingQueuedConnection);
    owner.quit();
    owner.wait();
    std::fflush(stdout);
    std::_Exit(0); // the extension's link thread lives as long as the process
}
