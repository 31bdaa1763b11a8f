// A full reconciliation of an unchanged sync folder that is in step with the
// service emulator (in process, HTTP on loopback), against its floor: one
// `find -printf` over the folder plus one bare QXmlStreamReader pass over the
// same listing bytes (fetched once, read from memory):
//
//     bench_reconcile [folder]
//
// BENCH_KEEP=<folder> sets up in that folder and keeps it; a later run on
// the same folder (and the same sizes) skips the set-up, so that it measures
// in a process the set-up has not left its memory to.
//
// BENCH_FILES=n sets the number of files (100 000 by default), spread over
// BENCH_FOLDERS folders (1 000 by default). Target: the reconciliation within
// 3 times the floor, and a peak resident set under 150 MB while it runs (the
// process's peak is reset just before; the emulator's answer is made in the
// same process and counts too).
//
// BENCH_EMULATOR_PROCESS=1 runs the emulator in a process of its own
// (yelvo-emulator on the same state, started once the set-up is written), so
// that the reconciliation's time, processor time and peak resident set are
// the client's alone; the emulator's processor time is printed beside them.
//
// BENCH_EMULATOR_CPUS=<list> starts that process under `taskset -c <list>`,
// so that the service's making of the listing, which a real service does on
// a machine of its own, does not take the processors the client and its
// floor are pinned to.
//
// BENCH_LISTING_OUT=<file> writes the listing's bytes, as the floor's pass
// read them, to that file (to compare the emulator's answers of two builds).
//
// BENCH_PERF_CTL=<fifo> names the control fifo of a
// `perf record -D -1 --control fifo:<fifo>`, which is then enabled for the
// reconciliation only.

#include "accountuser.h"
#include "allocatorlimits.h"
#include "benchperf.h"
#include "emulator.h"
#include "foldercache.h"
#include "folderentry.h"
#include "ignorelist.h"
#include "logging.h"
#include "requestcontext.h"
#include "servicehosts.h"
#include "store.h"
#include "yconfirmstateevent.h"
#include "yftpstub.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || t.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start(5);
    if (!done())
        loop.exec();
    return done();
}

// A value of /proc/self/status in kB ("VmHWM", "VmRSS").
qint64 statusKb(const char *name)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// User and system time of this process, in ms.
qint64 cpuMs()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (qint64(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// User and system time of another process, in ms; -1 when it cannot be read.
qint64 processCpuMs(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The fields after the command name, which is in parentheses.
    const QByteArray line = f.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

qint64 barePass(const QByteArray &doc)
{
    QXmlStreamReader reader;
    qint64 tokens = 0;
    constexpr int Piece = 64 * 1024;
    for (int at = 0; at < doc.size(); at += Piece) {
        reader.addData(doc.mid(at, Piece));
        while (!reader.atEnd()) {
            reader.readNext();
            if (reader.hasError())
                break;
            ++tokens;
        }
    }
    return tokens;
}

} // namespace

int main(int argc, char **argv)
{
    // The measuring process keeps its freed memory as the client does.
    allocatorlimits::boundFreedMemory();
    QCoreApplication app(argc, argv);
    // BENCH_LOG=1 prints the full check's own lines (its phases' times) on
    // standard error, and only those.
    if (qEnvironmentVariableIntValue("BENCH_LOG") > 0) {
        init_logging(0, 0, QString(), LogLevel::Warn, LogToConsole);
        log4cxx::Logger::getLogger("YCONF")->setLevel(to_log4cxx_level(LogLevel::Debug));
    }
    const int files = qEnvironmentVariableIntValue("BENCH_FILES") > 0 ? qEnvironmentVariableIntValue("BENCH_FILES") : 100000;
    const int folders = qEnvironmentVariableIntValue("BENCH_FOLDERS") > 0 ? qEnvironmentVariableIntValue("BENCH_FOLDERS") : 1000;
    // A kept folder holds a finished set-up of the same size: it is used as
    // it is, and this process measures without the set-up's leftovers.
    const QString keep = qEnvironmentVariable("BENCH_KEEP");
    std::unique_ptr<QTemporaryDir> made;
    if (keep.isEmpty())
        made = std::make_unique<QTemporaryDir>(argc > 1 ? QString::fromLocal8Bit(argv[1]) + QStringLiteral("/bench-reconcile-XXXXXX")
                                                         : QDir::tempPath() + QStringLiteral("/bench-reconcile-XXXXXX"));
    else
        QDir().mkpath(keep);
    const QDir temp(keep.isEmpty() ? made->path() : keep);
    const QString setUpMarker = temp.filePath(QStringLiteral("set-up"));
    const QByteArray setUpSize = QByteArray::number(files) + ' ' + QByteArray::number(folders);
    bool reuse = false;
    {
        QFile marker(setUpMarker);
        reuse = !keep.isEmpty() && marker.open(QIODevice::ReadOnly) && marker.readAll() == setUpSize;
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, temp.filePath(QStringLiteral("config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(temp.filePath(QStringLiteral("data"))));

    const bool emulatorProcess = qEnvironmentVariableIntValue("BENCH_EMULATOR_PROCESS") > 0;

    yemu::Options options;
    options.dataDir = temp.filePath(QStringLiteral("emulator"));
    options.https = false;
    options.accessTokenSecs = 30LL * 86400;
    auto emulator = std::make_unique<yemu::Emulator>(options);
    QString why;
    if (!emulator->start(&why) || (!reuse && !emulator->addAccount(QStringLiteral("alice"), QStringLiteral("pw")))) {
        std::printf("emulator: %s\n", qPrintable(why));
        return 1;
    }
    QString base = emulator->baseUrl(false).toString();
    const QString token = emulator->createAccessToken(QStringLiteral("alice"));

    // The sync folder, the service and the database, in step.
    const QString root = temp.filePath(QStringLiteral("sync/Yelvocloud"));
    const QString appdata = temp.filePath(QStringLiteral("sync/appdata"));
    QDir().mkpath(root);
    QDir().mkpath(appdata);
    auto settings = std::make_shared<YSync::syncdata>(QStringLiteral("/alice/Yelvo/Sync"), root, QStringLiteral("alice"),
                                                      appdata, appdata + QStringLiteral("/sync.db"));
    QElapsedTimer setup;
    setup.start();
    if (!reuse) {
        auto db = std::make_shared<YDao::YSyncDatabase>(settings->databasepath, settings);
        db->isValid();
        YSync::YSyncFolderCache cache(settings, db, std::make_shared<YSync::YIgnoreList>());
        cache.initRoot(YSync::FolderEntry(QFileInfo(root), settings, settings->remote));
        QStringList folderNames;
        for (int d = 0; d < folders; ++d) {
            const QString name = QStringLiteral("d%1").arg(d);
            QDir().mkpath(root + QLatin1Char('/') + name);
            cache.createFolder(root + QLatin1Char('/') + name);
            folderNames << name;
        }
        db->transaction();
        for (int i = 0; i < files; ++i) {
            const QString folder = folderNames.at(i % folders);
            const QString name = QStringLiteral("f%1.txt").arg(i);
            const QString local = root + QLatin1Char('/') + folder + QLatin1Char('/') + name;
            const QByteArray bytes = QByteArray::number(i) + QByteArray(i % 200, 'x');
            QFile f(local);
            f.open(QIODevice::WriteOnly);
            f.write(bytes);
            f.close();
            const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
            const qint64 modified = QFileInfo(local).lastModified().toSecsSinceEpoch();
            yemu::Node node;
            QString failed;
            bool added = false;
            emulator->withStore([&](yemu::Store &store) {
                added = store.addRevision(QStringLiteral("alice"),
                                          {QStringLiteral("alice"), QStringLiteral("Yelvo"), QStringLiteral("Sync"), folder, name},
                                          md5, bytes.size(), modified, modified, &node, &failed, QStringLiteral("PC"));
            });
            if (!added) {
                std::printf("service: %s\n", qPrintable(failed));
                return 1;
            }
            SyncManagerMessage::SyncFile record;
            record.size = bytes.size();
            record.revision = node.current() ? node.current()->number : 1;
            record.checksum = md5;
            record.modified = modified;
            record.created = modified;
            record.localPath = local;
            record.remotePath = settings->remote + QLatin1Char('/') + folder + QLatin1Char('/') + name;
            YSyncFile row(record);
            row.setFolderId(cache.parentId(local));
            row.setState(YSyncFile::UpdatedFileState);
            db->insertFile(row, true);
        }
        db->endTransaction(true);
        // In step, as a settled sync leaves its folders, with the marker
        // its start checks the folder by.
        cache.resetFolderStates();
        db->close();
        if (!settings->save(settings->stateFilePath())) {
            std::printf("set-up: cannot write %s\n", qPrintable(settings->stateFilePath()));
            return 1;
        }
    }
    if (reuse) {
        std::printf("set-up: %d files in %d folders kept in %s\n", files, folders, qPrintable(keep));
    } else {
        std::printf("set-up: %d files in %d folders in %.1f s\n", files, folders, setup.elapsed() / 1000.0);
        QFile marker(setUpMarker);
        if (!keep.isEmpty() && marker.open(QIODevice::WriteOnly))
            marker.write(setUpSize);
    }

    // The service, in this process or in one of its own on the same state.
    QProcess service;
    if (emulatorProcess) {
        emulator.reset();
        const QString program = QCoreApplication::applicationDirPath()
                                + QStringLiteral("/../tools/service-emulator/yelvo-emulator");
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString cpus = qEnvironmentVariable("BENCH_EMULATOR_CPUS");
        if (cpus.isEmpty())
            service.start(program, {QStringLiteral("--data"), options.dataDir});
        else
            service.start(QStringLiteral("taskset"),
                          {QStringLiteral("-c"), cpus, program, QStringLiteral("--data"), options.dataDir});
        base.clear();
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 60000 && service.state() != QProcess::NotRunning) {
            if (!service.canReadLine() && !service.waitForReadyRead(1000))
                continue;
            const QByteArray line = service.readLine().trimmed();
            if (line.startsWith("http: "))
                base = QString::fromUtf8(line.mid(6));
            if (line == "ready")
                break;
        }
        if (base.isEmpty()) {
            std::printf("emulator process: %s did not start\n", qPrintable(program));
            return 1;
        }
    }
    Yftp::HostTable hosts;
    hosts["default"]["default"] = base;
    Yftp::initialize("Desktop_Yelvo_Bench/1.0", "PC", hosts, [token](Yftp::TokenAnswer answer) { answer(token, Error()); });
    Yftp::setUserNameSource([] { return QStringLiteral("alice"); });
    ServiceHosts serviceHosts = ServiceHosts::defaults();
    serviceHosts.api = base;
    setServiceHosts(serviceHosts);
    Yftp::stub::initialize();

    // The floor: find over the folder, and a bare pass over the listing bytes.
    // Each the best of three runs, as the machine may be busy.
    QElapsedTimer t;
    double findSecs = 1e9;
    qint64 findBytes = 0;
    for (int run = 0; run < 3; ++run) {
        t.restart();
        QProcess find;
        find.start(QStringLiteral("find"), {root, QStringLiteral("-printf"), QStringLiteral("%s %T@ %p\\n")});
        find.waitForFinished(600000);
        findBytes = find.readAllStandardOutput().size();
        findSecs = qMin(findSecs, t.elapsed() / 1000.0);
    }

    auto stub = Yftp::stub::create();
    QByteArray listing;
    bool fetched = false;
    stub->stream_and_process(
        QStringLiteral("/alice/Yelvo/Sync"),
        [&](QByteArray chunk, bool last, Error err) {
            listing += chunk;
            if (last) {
                fetched = true;
                if (err.isError())
                    std::printf("listing: %s\n", qPrintable(err.message()));
            }
            return true;
        },
        {{QStringLiteral("mode"), QStringLiteral("liststream")}});
    waitFor([&] { return fetched; }, 600000);
    double bareSecs = 1e9;
    qint64 tokens = 0;
    for (int run = 0; run < 3; ++run) {
        t.restart();
        tokens = barePass(listing);
        bareSecs = qMin(bareSecs, t.elapsed() / 1000.0);
    }
    std::printf("floor: find %.3f s (%lld bytes), bare XML pass %.3f s (%.1f MB, %lld tokens)\n", findSecs,
                static_cast<long long>(findBytes), bareSecs, listing.size() / 1e6, static_cast<long long>(tokens));
    const QString listingOut = qEnvironmentVariable("BENCH_LISTING_OUT");
    if (!listingOut.isEmpty()) {
        QFile out(listingOut);
        if (!out.open(QIODevice::WriteOnly) || out.write(listing) != listing.size())
            std::printf("listing: cannot write %s\n", qPrintable(listingOut));
    }
    listing.clear();
    listing.squeeze();

    // The reconciliation through the real sync manager.
    YSync::YSyncManager manager{QString(), QString(), QString()};
    t.restart();
    const Error started = manager.start(settings);
    std::printf("sync manager start (its stores read, before the reconciliation): %.3f s\n", t.elapsed() / 1000.0);
    if (started.isError()) {
        std::printf("sync start: %s\n", qPrintable(started.message()));
        return 1;
    }
    bool done = false;
    bool succeeded = false;
    int queued = -1;
    QObject::connect(manager.queue().get(), &YSync::YSyncEventQueue::eventFinished, [&](YSync::YAbstractEvent *e) {
        if (e->type() != YSync::ConfirmStateEventType)
            return;
        succeeded = e->succeeded();
        queued = static_cast<YSync::YConfirmStateEvent *>(e)->queued().eventCount();
        done = true;
    });
    // What the set-up freed goes back to the system first, so that the peak
    // is what the reconciliation needs.
    malloc_trim(0);
    const qint64 rssBefore = statusKb("VmRSS");
    resetPeak();
    perfControl("enable");
    const qint64 cpuBefore = cpuMs();
    const qint64 serviceCpuBefore = emulatorProcess ? processCpuMs(service.processId()) : 0;
    t.restart();
    manager.queue()->addEvent(new YSync::YConfirmStateEvent(YUuid()));
    waitFor([&] { return done; }, 1800000);
    const double reconcileSecs = t.elapsed() / 1000.0;
    const double reconcileCpuSecs = (cpuMs() - cpuBefore) / 1000.0;
    const double serviceCpuSecs = emulatorProcess ? (processCpuMs(service.processId()) - serviceCpuBefore) / 1000.0 : 0;
    perfControl("disable");
    const qint64 peak = statusKb("VmHWM");
    std::printf("reconciliation: %.3f s (processor %.3f s), %s, %d internal events queued\n", reconcileSecs,
                reconcileCpuSecs, succeeded ? "succeeded" : "FAILED", queued);
    if (emulatorProcess)
        std::printf("emulator process: processor %.3f s meanwhile (not in the figures of this process)\n",
                    serviceCpuSecs);
    else
        std::printf("emulator in this process: its listing's making is in the figures\n");
    std::printf("reconciliation / floor: %.2f (target <= 3.00)\n", reconcileSecs / (findSecs + bareSecs));
    std::printf("peak resident set: %.1f MB (%.1f MB before it started; target < 150 MB)\n", peak / 1024.0,
                rssBefore / 1024.0);
    bool stopped = false;
    manager.stop([&] { stopped = true; });
    waitFor([&] { return stopped; }, 60000);
    Yftp::stub::shutdown();
    if (emulatorProcess) {
        service.terminate();
        if (!service.waitForFinished(10000))
            service.kill();
    }
    return succeeded && queued == 0 ? 0 : 1;
}
