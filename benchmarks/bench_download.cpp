// A large download from the service emulator on loopback: our download
// request (MD5 verification included) against curl fetching the same URL in
// the same run, as `curl -s URL | tee FILE | md5sum` (the same work: the
// file written and its checksum taken), in interleaved pairs.
//
//     bench_download [--emulator-process] [size-in-MiB]    (1024 by default)
//
// The peak resident memory of each of our runs is reported (the process's
// high-water mark, reset before the run). The emulator serving the file runs
// in this process and counts with it, or with --emulator-process in a
// process of its own (this program again), so that the figure is the
// client's alone. Everything lives below a temporary folder in /tmp and is
// removed afterwards.

#include "accountuser.h"
#include "allocatorlimits.h"
#include "emulator.h"
#include "requestfactories.h"
#include "tokensource.h"
#include "ynetworkaccessmanager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <random>

namespace {

// Writes and hashes the same blocks in one pass, so the source need not be read again. Returns an
// empty string on success and a message if the file cannot be opened. The fixed seed gives the
// same content, and so the same MD5, for a given size on each run.
QString writeContent(const QString &path, qint64 size, QString *md5)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write %1").arg(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    std::mt19937_64 random(42);
    QByteArray block(4 * 1024 * 1024, Qt::Uninitialized);
    for (qint64 done = 0; done < size;) {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (int i = 0; i < block.size() / 8; ++i)
            words[i] = random();
        // The last block is cut to what is left: 5 MiB are written as 4 MiB and 1 MiB.
        const int n = int(qMin<qint64>(block.size(), size - done));
        f.write(block.constData(), n);
        hash.addData(block.constData(), n);
        done += n;
    }
    *md5 = QString::fromLatin1(hash.result().toHex());
    return QString();
}

// Finds the line starting with the key and takes its first number: "VmRSS:   2048 kB" gives 2048.
// The key needs its colon, or the colon would stay in front of the number. Returns -1 if the file
// cannot be opened or has no such line.
qint64 statusKiB(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts the peak resident memory (VmHWM) afresh from the current one.
void resetPeakMemory()
{
    // Linux takes a written 5 as the order to reset the high-water mark. The buffered write goes
    // out when f closes on return. If the file cannot be opened nothing happens, and VmHWM then
    // still covers the process from its start.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// Downloads once and waits for the finished signal in a local event loop. The expected size and
// MD5 go in with the metadata, and a failure comes back through outcome, not through the returned
// seconds. The manager is declared before the task, so the task is destroyed first, while its
// manager still exists.
double ours(const QString &local, qint64 size, const QString &md5, Error *outcome)
{
    YNetworkAccessManager nam;
    Yftp::FileMetaData meta;
    meta.localPath = local;
    meta.size = size;
    meta.checksum = md5;
    meta.revision = 1;
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<Yftp::DownloadTask> task(
        Yftp::makeDownloadTask(QStringLiteral("/alice/Bench/Data/big.bin"), meta, &nam, nullptr, 0));
    bool done = false;
    QEventLoop loop;
    QObject::connect(task.get(), &Yftp::NetworkRequest::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    // A quit() before exec() has no effect, so the flag keeps the loop from being entered after
    // the signal has already come.
    if (!done)
        loop.exec();
    *outcome = task->error();
    return timer.nsecsElapsed() / 1e9;
}

double curl(const QUrl &url, const QString &token, const QString &out, const QString &md5, bool *ok)
{
    QElapsedTimer timer;
    timer.start();
    QProcess shell;
    // Token, URL and file are passed as $1 to $3 ("bench" fills $0), so the shell does not
    // interpret their characters. Without pipefail the pipeline's status would be that of md5sum,
    // and a failed curl would go unnoticed.
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("set -o pipefail; curl -s -f -H \"Authorization: Bearer $1\" \"$2\" | tee \"$3\" | md5sum"),
                 QStringLiteral("bench"), token, url.toString(), out});
    shell.waitForFinished(-1);
    // Taken before the output is checked; the time includes starting bash and the three tools.
    const double secs = timer.nsecsElapsed() / 1e9;
    *ok = shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0
          && shell.readAllStandardOutput().startsWith(md5.toLatin1());
    return secs;
}

} // namespace

// Declared ahead because main calls measure, which is defined after it; a reference needs no
// complete type.
struct Served;
int measure(const Served &served, const QString &folder, qint64 mib, qint64 size, const QString &where);

// The emulator with the file stored; in a process of its own, it prints
// what the client needs and serves until its standard input closes.
struct Served
{
    QString url;
    QString token;
    // Printed last by the serving process, so once it is filled the other two have been read as
    // well.
    QString md5;
};

// The first argument picks the role: --serve stores the file and serves it, --emulator-process
// starts this program again in that role and measures against it, and otherwise both happen in one
// process. The role is removed from the list, which leaves the size as first argument.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool serveOnly = args.value(0) == QLatin1String("--serve");
    const bool separate = args.value(0) == QLatin1String("--emulator-process");
    if (serveOnly || separate)
        args.removeFirst();
    // The measuring process keeps its freed memory as the client does.
    if (!serveOnly)
        allocatorlimits::boundFreedMemory();
    const qint64 mib = !args.isEmpty() ? args.value(0).toLongLong() : 1024;
    const qint64 size = mib * 1024 * 1024;
    if (!serveOnly && QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "curl is missing\n");
        return 2;
    }
    QTemporaryDir dir(QStringLiteral("/tmp/bench_download-XXXXXX"));
    if (separate) {
        QProcess server;
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The child gets the same size, as the metadata used by ours() is built from this
        // process's own figure.
        server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), QString::number(mib)});
        Served served;
        // The wait is long, ten minutes at a time, because the child writes, hashes and stores the
        // whole file before it prints. An incomplete line stays buffered until its rest arrives.
        while (served.md5.isEmpty() && server.waitForReadyRead(600000)) {
            while (server.canReadLine()) {
                const QString line = QString::fromUtf8(server.readLine()).trimmed();
                if (line.startsWith(QLatin1String("url ")))
                    served.url = line.mid(4);
                else if (line.startsWith(QLatin1String("token ")))
                    served.token = line.mid(6);
                else if (line.startsWith(QLatin1String("md5 ")))
                    served.md5 = line.mid(4);
            }
        }
        if (served.md5.isEmpty()) {
            std::fprintf(stderr, "the emulator process did not start\n");
            return 2;
        }
        const int rc = measure(served, dir.path(), mib, size, QStringLiteral("emulator in its own process"));
        // Ends the child's input, so its getchar() returns and it stops its emulator. This must
        // come before the wait, which would otherwise run into its 30 seconds.
        server.closeWriteChannel();
        server.waitForFinished(30000);
        return rc;
    }
    yemu::Options options;
    options.dataDir = dir.path() + QStringLiteral("/emulator");
    options.https = false;
    yemu::Emulator emulator(options);
    QString why;
    if (!emulator.start(&why) || !emulator.addAccount(QStringLiteral("alice"), QStringLiteral("pw"))) {
        std::fprintf(stderr, "emulator: %s\n", qPrintable(why));
        return 2;
    }
    QString md5;
    const QString source = dir.path() + QStringLiteral("/source.bin");
    why = writeContent(source, size, &md5);
    bool stored = false;
    emulator.withStore([&](yemu::Store &store) {
        yemu::Node node;
        QString reason;
        // Each step runs only if the one before succeeded, so stored is true just when the whole
        // chain worked. The names have to match the path in ours() and the URL in measure().
        stored = store.createDevice(QStringLiteral("alice"), QStringLiteral("Bench"), QStringLiteral("LINUX"), QString(),
                                    QStringLiteral("Bench"), &node)
                 && store.createMountpoint(QStringLiteral("alice"), QStringLiteral("Bench"), QStringLiteral("Data"), &node)
                 && store.adoptBlob(md5, source)
                 && store.addRevision(QStringLiteral("alice"),
                                      {QStringLiteral("alice"), QStringLiteral("Bench"), QStringLiteral("Data"),
                                       QStringLiteral("big.bin")},
                                      md5, size, 0, 0, &node, &reason, QStringLiteral("Bench"));
    });
    if (!why.isEmpty() || !stored) {
        std::fprintf(stderr, "setting up the content failed %s\n", qPrintable(why));
        return 2;
    }

    const Served served{emulator.httpUrl().toString(), emulator.createAccessToken(QStringLiteral("alice")), md5};
    if (serveOnly) {
        // The md5 line comes last because the reading side stops waiting as soon as it has it.
        std::printf("url %s\ntoken %s\nmd5 %s\n", qPrintable(served.url), qPrintable(served.token),
                    qPrintable(served.md5));
        // Standard output is a pipe here and fully buffered; without the flush the lines would
        // stay in this process while it blocks on its input, and the other side would keep
        // waiting.
        std::fflush(stdout);
        // Serves on its own threads until the measuring process closes our input.
        std::getchar();
        emulator.stop();
        return 0;
    }
    const int rc = measure(served, dir.path(), mib, size, QStringLiteral("emulator in this process, counted too"));
    emulator.stop();
    return rc;
}

// Sets up the client once, then runs three rounds of curl followed by our download, so that both
// halves of a pair see similar machine load. A failed half ends the measurement with 1; the
// printed targets do not affect the exit code.
int measure(const Served &served, const QString &folder, qint64 mib, qint64 size, const QString &where)
{
    const QString token = served.token;
    const QString md5 = served.md5;
    Yftp::HostTable hosts;
    hosts["default"]["default"] = served.url;
    Yftp::setHostTable(hosts);
    Yftp::setUserAgent("bench_download/1.0");
    Yftp::setTokenSource([token](Yftp::TokenAnswer answer) { answer(token, Error()); });
    Yftp::setUserNameSource([] { return QStringLiteral("alice"); });
    const QUrl url(served.url + QStringLiteral("/yfs/alice/Bench/Data/big.bin?mode=bin&revision=1"));

    // Larger than a real run's seconds, so the first round replaces both.
    double bestOurs = 1e9, bestCurl = 1e9;
    qint64 peakKiB = 0;
    std::vector<double> ratios;
    for (int round = 0; round < 3; ++round) {
        bool curlOk = false;
        const QString curlOut = folder + QStringLiteral("/curl.bin");
        const double c = curl(url, token, curlOut, md5, &curlOk);
        // Each copy is deleted before the next download, so at most one lies beside the stored
        // file.
        QFile::remove(curlOut);
        Error outcome;
        const QString ourOut = folder + QStringLiteral("/ours.bin");
        // The order matters: the current size is read, the mark reset, and the peak read right
        // after our run, so that it leaves out earlier rounds.
        const qint64 before = statusKiB("VmRSS:");
        resetPeakMemory();
        const double o = ours(ourOut, size, md5, &outcome);
        const qint64 peak = statusKiB("VmHWM:");
        peakKiB = qMax(peakKiB, peak);
        QFile::remove(ourOut);
        if (!curlOk || outcome.isError()) {
            std::fprintf(stderr, "round %d failed: curl %s, ours %s\n", round, curlOk ? "ok" : "failed",
                         qPrintable(outcome.message()));
            return 1;
        }
        std::printf("round %d: curl|tee|md5sum %.2f s (%.0f MiB/s), ours with MD5 %.2f s (%.0f MiB/s), ratio %.2f;"
                    " resident %lld MiB before, peak %lld MiB\n",
                    round, c, mib / c, o, mib / o, o / c, before / 1024, peak / 1024);
        bestCurl = qMin(bestCurl, c);
        bestOurs = qMin(bestOurs, o);
        // Relates the two times of the same round: 2.6 s against 2.0 s gives 1.30.
        ratios.push_back(o / c);
    }
    // Sorted so that the middle one can be picked: with three ratios the index is 3 / 2 = 1, so
    // 1.1, 1.4 and 1.2 give 1.2. The ratio of bests, in contrast, may combine times from different
    // rounds.
    std::sort(ratios.begin(), ratios.end());
    std::printf("%lld MiB: best curl|tee|md5sum %.2f s, best ours %.2f s, ratio of bests %.2fx, median pair ratio"
                " %.2fx (target 1.3x); peak resident %lld MiB (target 64; %s)\n",
                mib, bestCurl, bestOurs, bestOurs / bestCurl, ratios[ratios.size() / 2], peakKiB / 1024,
                qPrintable(where));
    return 0;
}
