// The scanner over 100 000 files in 1 000 folders (10 x 10 x 10 folders, 100
// files in each of the deepest) against `find -printf` with size and times
// over the same tree, page cache warm for both:
//
//   bench_scan [files-per-folder]
//   bench_scan --process [files-per-folder]
//
// Prints the best of three find runs, the forced first scan (every file a new
// row and an upload handed to a recording engine), an unforced rescan of the
// unchanged tree after every upload completed, their ratios to find, and the
// growth of the process's peak memory during the first scan (the recorded
// upload data included, as the engine holds it too).
//
// BENCH_SCAN_RESCANS=n runs n rescans (for profiles); BENCH_SCAN_FIRST_ONLY=1
// stops after the first scan. BENCH_PERF_CTL=<fifo> names the control fifo of
// a `perf record -D -1 --control fifo:<fifo>`, which is then enabled for the
// first scan only (BENCH_SCAN_PROFILE_RESCANS=1: the rescans only). A first
// scan spends its time on three things of about the same size: the listing's
// status calls (what find does too), adding the rows to the scan database,
// and the rest (exclusions, findings, upload records). The listing runs a few
// folders ahead on a helper thread, so the wall time is about the other two
// while the processor time is all three.
//
// --process runs every scan as a fresh process of its own (this program
// again), timed from outside, start-up and exit included: the first scan on
// a new database, then (after an untimed process that marks every upload
// done) unchanged rescans on the existing one, each against find in
// interleaved pairs. Each line gives the processor time of both as well. A
// process's first scan compares every folder's rows, the store having cleared
// the folders' listing checksums as it opened: on its two threads it takes
// more processor time than find, and beside busy programs that leave it one
// core its wall time follows its processor time.

#include "allocatorlimits.h"
#include "benchperf.h"
#include "clock.h"
#include "logging.h"
#include "processexit.h"
#include "scanmanagerworker.h"
#include "utils.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

#include <sys/resource.h>

namespace {

class Scanner : public ScanManagerWorker
{
public:
    using ScanManagerWorker::ScanManagerWorker;
    std::vector<std::pair<upload_id_t, std::shared_ptr<yupl::uploaddata>>> started;

protected:
    upload_id_t startUpload(const std::shared_ptr<yupl::uploaddata> &data) override
    {
        started.emplace_back(upload_id_t(started.size() + 1), data);
        return upload_id_t(started.size());
    }
    void abortUpload(upload_id_t) override {}
    void abortTag(tag_t) override {}
};

qint64 peakRss()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// User and system time, in ms, of this process or of its waited-for children.
qint64 cpuMs(int who)
{
    struct rusage u;
    getrusage(who, &u);
    return (qint64(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// Best wall time of three runs; *cpu: the best processor time. On a busy
// machine the processor times compare more steadily than the wall times.
qint64 timeFind(const QString &root, qint64 *cpu = nullptr)
{
    qint64 best = -1, bestCpu = -1;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        const qint64 cpuBefore = cpuMs(RUSAGE_CHILDREN);
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(QStringLiteral("find"), {root, QStringLiteral("-printf"), QStringLiteral("%p %s %T@ %C@\\n")});
        p.waitForFinished(-1);
        const qint64 ms = t.elapsed();
        const qint64 used = cpuMs(RUSAGE_CHILDREN) - cpuBefore;
        best = best < 0 ? ms : qMin(best, ms);
        bestCpu = bestCpu < 0 ? used : qMin(bestCpu, used);
    }
    if (cpu)
        *cpu = bestCpu;
    return best;
}

// One scan in this process: "first" (forced, on a new database), "settle"
// (untimed: the rows as the uploads of the first scan leave them once done,
// which that scan's process did not live to see) or "rescan" (unforced).
int childScan(const QString &what, const QString &root, const QString &dbPath)
{
    Scanner scanner(false, dbPath);
    if (!scanner.openDatabase())
        return 1;
    if (what == QLatin1String("settle")) {
        QSqlDatabase db = scanner.scanDatabase().database();
        QSqlQuery files(db);
        files.prepare(QStringLiteral("UPDATE files SET state = :state, checksum = :checksum"));
        files.bindValue(QStringLiteral(":state"), int(Scan::Database::Persisted));
        files.bindValue(QStringLiteral(":checksum"), QStringLiteral("0123456789abcdef0123456789abcdef"));
        QSqlQuery folders(db);
        folders.prepare(QStringLiteral("UPDATE folders SET state = :state"));
        folders.bindValue(QStringLiteral(":state"), int(Scan::Database::Persisted));
        if (!files.exec() || !folders.exec())
            return 1;
        std::printf("0\n");
        return 0;
    }
    Mountpoint m(QStringLiteral("Tree"), root, Mountpoint::BackupFolder);
    m.id = 1;
    m.device = QStringLiteral("PC");
    scanner.loadMountpoint(m);
    scanner.runScan(1, Scan::MountpointScan, root, what == QLatin1String("first"));
    std::printf("%zu\n", scanner.started.size());
    // Ends as the client does: the scanner's tables are left to the exit.
    mark_process_ending();
    return 0;
}

// Wall time of one run of program with args, in ms; *out: what it printed,
// *cpu: the processor time it took.
qint64 timeProcess(const QString &program, const QStringList &args, QByteArray *out = nullptr, qint64 *cpu = nullptr)
{
    const qint64 cpuBefore = cpuMs(RUSAGE_CHILDREN);
    QElapsedTimer t;
    t.start();
    QProcess p;
    if (!out)
        p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    p.waitForFinished(-1);
    const qint64 ms = t.elapsed();
    if (out)
        *out = p.readAllStandardOutput().trimmed();
    if (cpu)
        *cpu = cpuMs(RUSAGE_CHILDREN) - cpuBefore;
    return ms;
}

int wholeProcesses(const QString &root, const QString &dir)
{
    const QString self = QCoreApplication::applicationFilePath();
    const QStringList find{root, QStringLiteral("-printf"), QStringLiteral("%p %s %T@ %C@\\n")};
    timeProcess(QStringLiteral("find"), find); // warms the page cache
    const auto load = [] {
        QFile f(QStringLiteral("/proc/loadavg"));
        f.open(QIODevice::ReadOnly);
        return f.readAll().trimmed();
    };
    for (int round = 0; round < 3; ++round) {
        const QString db = QStringLiteral("%1/db/whole-%2.db").arg(dir).arg(round);
        QByteArray uploads;
        qint64 findCpu = 0, scanCpu = 0;
        const qint64 findMs = timeProcess(QStringLiteral("find"), find, nullptr, &findCpu);
        const qint64 firstMs =
            timeProcess(self, {QStringLiteral("--child"), QStringLiteral("first"), root, db}, &uploads, &scanCpu);
        std::printf("process round %d: find %lld ms, first scan (new database, %s uploads) %lld ms = %.2fx; "
                    "processor %lld / %lld ms = %.2fx  [load %s]\n",
                    round, findMs, uploads.constData(), firstMs, double(firstMs) / qMax<qint64>(1, findMs), scanCpu,
                    findCpu, double(scanCpu) / qMax<qint64>(1, findCpu), load().constData());
        timeProcess(self, {QStringLiteral("--child"), QStringLiteral("settle"), root, db});
        const qint64 findAgainMs = timeProcess(QStringLiteral("find"), find, nullptr, &findCpu);
        const qint64 rescanMs =
            timeProcess(self, {QStringLiteral("--child"), QStringLiteral("rescan"), root, db}, &uploads, &scanCpu);
        std::printf("process round %d: find %lld ms, unchanged rescan (existing database, %s new uploads) %lld ms ="
                    " %.2fx; processor %lld / %lld ms = %.2fx  [load %s]\n",
                    round, findAgainMs, uploads.constData(), rescanMs, double(rescanMs) / qMax<qint64>(1, findAgainMs),
                    scanCpu, findCpu, double(scanCpu) / qMax<qint64>(1, findCpu), load().constData());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Every scanning process keeps its freed memory as the client does.
    allocatorlimits::boundFreedMemory();
    QCoreApplication app(argc, argv);
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    if (argc == 5 && qstrcmp(argv[1], "--child") == 0)
        return childScan(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                         QString::fromLocal8Bit(argv[4]));
    const bool processes = argc > 1 && qstrcmp(argv[1], "--process") == 0;
    const int argAt = processes ? 2 : 1;
    const int perFolder = argc > argAt ? QByteArray(argv[argAt]).toInt() : 100;

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/bench-scan-XXXXXX"));
    const QString root = dir.path() + QStringLiteral("/tree");
    QByteArray content(64, 'x');
    int files = 0;
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            for (int c = 0; c < 10; ++c) {
                const QString folder = QStringLiteral("%1/a%2/b%3/c%4").arg(root).arg(a).arg(b).arg(c);
                QDir().mkpath(folder);
                for (int i = 0; i < perFolder; ++i) {
                    QFile f(folder + QStringLiteral("/file-%1.txt").arg(i));
                    f.open(QIODevice::WriteOnly);
                    f.write(content);
                    ++files;
                }
            }
        }
    }
    std::printf("tree: %d files in 1000 folders (1111 with the upper levels)\n", files);
    QDir().mkpath(dir.path() + QStringLiteral("/db"));
    if (processes)
        return wholeProcesses(root, dir.path());

    timeFind(root); // warms the page cache
    qint64 findCpuMs = 0;
    const qint64 findMs = timeFind(root, &findCpuMs);
    std::printf("find -printf:           %6lld ms (best of 3; processor %lld ms)\n", findMs, findCpuMs);

    QDir().mkpath(dir.path() + QStringLiteral("/db"));
    Scanner scanner(false, dir.path() + QStringLiteral("/db/sm.db"));
    if (!scanner.openDatabase()) {
        std::printf("cannot open the scan database\n");
        return 1;
    }
    Mountpoint m(QStringLiteral("Tree"), root, Mountpoint::BackupFolder);
    m.id = 1;
    m.device = QStringLiteral("PC");
    scanner.loadMountpoint(m);

    const qint64 peakBefore = peakRss();
    QElapsedTimer t;
    const bool profileRescans = qEnvironmentVariableIsSet("BENCH_SCAN_PROFILE_RESCANS");
    if (!profileRescans)
        perfControl("enable");
    const qint64 cpuBefore = cpuMs(RUSAGE_SELF);
    t.start();
    scanner.runScan(1, Scan::MountpointScan, root, true);
    const qint64 firstMs = t.elapsed();
    const qint64 firstCpuMs = cpuMs(RUSAGE_SELF) - cpuBefore;
    if (!profileRescans)
        perfControl("disable");
    const qint64 peakAfter = peakRss();
    std::printf("first scan (forced):    %6lld ms  = %.2fx find  (%zu uploads handed over; processor %lld ms = %.2fx)\n",
                firstMs, double(firstMs) / qMax<qint64>(1, findMs), scanner.started.size(), firstCpuMs,
                double(firstCpuMs) / qMax<qint64>(1, findCpuMs));

    if (qEnvironmentVariableIsSet("BENCH_SCAN_FIRST_ONLY"))
        return 0;
    // The engine reports every upload back (not timed).
    QSqlDatabase db = scanner.scanDatabase().database();
    db.transaction();
    for (const auto &s : scanner.started) {
        auto req = std::make_shared<yupl::uploadrequest>(s.second);
        req->id = s.first;
        s.second->checksum = QStringLiteral("0123456789abcdef0123456789abcdef");
        scanner.finished_upload(req, Error());
    }
    db.commit();
    const std::size_t uploads = scanner.started.size();

    qint64 rescanMs = -1;
    qint64 rescanCpuMs = -1;
    const int rescans = qMax(3, qEnvironmentVariableIntValue("BENCH_SCAN_RESCANS"));
    if (profileRescans)
        perfControl("enable");
    for (int i = 0; i < rescans; ++i) {
        const qint64 cpuAt = cpuMs(RUSAGE_SELF);
        t.restart();
        scanner.runScan(1, Scan::MountpointScan, root, false);
        const qint64 ms = t.elapsed();
        const qint64 cpu = cpuMs(RUSAGE_SELF) - cpuAt;
        rescanMs = rescanMs < 0 ? ms : qMin(rescanMs, ms);
        rescanCpuMs = rescanCpuMs < 0 ? cpu : qMin(rescanCpuMs, cpu);
    }
    if (profileRescans)
        perfControl("disable");
    std::printf("unchanged rescan:       %6lld ms  = %.2fx find  (%zu new uploads; best of %d; processor %lld ms = "
                "%.2fx)\n",
                rescanMs, double(rescanMs) / qMax<qint64>(1, findMs), scanner.started.size() - uploads, rescans,
                rescanCpuMs, double(rescanCpuMs) / qMax<qint64>(1, findCpuMs));
    std::printf("peak memory: %s before the first scan, %s after (+%s)\n", qPrintable(format_size(peakBefore)),
                qPrintable(format_size(peakAfter)), qPrintable(format_size(peakAfter - peakBefore)));
    return 0;
}
