// The checksummer on a large file against the system's MD5 tools on the
// same file in the same run.
//
//     bench_checksum [file] [size-in-MiB]
//
// Without a file a temporary one of the given size (1024 MiB by default) is
// written in /tmp and removed afterwards.

#include "checksummer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cstdio>
#include <random>

namespace {

double hashWithChecksummer(const QString &path, QString *sum)
{
    Yftp::Checksummer cs;
    QElapsedTimer timer;
    QEventLoop loop;
    bool done = false;
    timer.start();
    cs.checksum(path, [&](Yftp::ChecksumResult r) {
        *sum = r.error.isError() ? r.error.message() : r.checksum;
        done = true;
        loop.quit();
    });
    // Sleeps in the event loop until the result comes (the callback runs on this thread).
    if (!done)
        loop.exec();
    return timer.nsecsElapsed() / 1e9;
}

double hashWithTool(const QString &program, const QStringList &args, QString *sum)
{
    if (QStandardPaths::findExecutable(program).isEmpty())
        return -1;
    QProcess p;
    QElapsedTimer timer;
    timer.start();
    p.start(program, args);
    if (!p.waitForFinished(600000) || p.exitCode() != 0)
        return -1;
    const double seconds = timer.nsecsElapsed() / 1e9;
    const QString out = QString::fromLatin1(p.readAllStandardOutput()).trimmed();
    // "d41d...  file" (md5sum) or "MD5(file)= d41d..." (openssl)
    *sum = out.contains(QLatin1String("= ")) ? out.section(QLatin1String("= "), -1) : out.section(QLatin1Char(' '), 0, 0);
    return seconds;
}

bool writeFile(const QString &path, qint64 mib)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::mt19937_64 rng(42);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 i = 0; i < mib; ++i) {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (int w = 0; w < block.size() / 8; ++w)
            words[w] = rng();
        if (f.write(block) != block.size())
            return false;
    }
    return f.flush();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString path = args.value(1);
    const qint64 mib = args.value(2, QStringLiteral("1024")).toLongLong();
    bool temporary = false;
    if (path.isEmpty()) {
        path = QStringLiteral("/tmp/bench_checksum_%1.bin").arg(QCoreApplication::applicationPid());
        temporary = true;
        std::printf("writing %lld MiB to %s\n", static_cast<long long>(mib), qPrintable(path));
        if (!writeFile(path, mib)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    const double size = double(QFile(path).size());

    // Warm the page cache once, so that every contender reads from memory.
    QString warm;
    hashWithTool(QStringLiteral("cat"), {path}, &warm);

    struct Run
    {
        const char *name;
        double seconds;
        QString sum;
    };
    // Rounds take turns, so that a busy machine slows every contender alike;
    // each keeps its best round.
    QList<Run> runs = {{"checksummer", -1, QString()}, {"openssl md5", -1, QString()}, {"md5sum", -1, QString()}};
    const auto keepBest = [](Run &run, double seconds, const QString &sum) {
        if (seconds >= 0 && (run.seconds < 0 || seconds < run.seconds)) {
            run.seconds = seconds;
            run.sum = sum;
        }
    };
    for (int round = 0; round < 3; ++round) {
        QString sum;
        double seconds = hashWithChecksummer(path, &sum);
        keepBest(runs[0], seconds, sum);
        seconds = hashWithTool(QStringLiteral("openssl"), {QStringLiteral("md5"), path}, &sum);
        keepBest(runs[1], seconds, sum);
        seconds = hashWithTool(QStringLiteral("md5sum"), {path}, &sum);
        keepBest(runs[2], seconds, sum);
    }

    double fastestTool = 0;
    for (const Run &r : runs) {
        if (r.seconds < 0) {
            std::printf("%-12s not available\n", r.name);
            continue;
        }
        std::printf("%-12s %7.3f s  %7.1f MiB/s  %s\n", r.name, r.seconds, size / r.seconds / (1 << 20), qPrintable(r.sum));
        if (&r != &runs.first() && (fastestTool == 0 || r.seconds < fastestTool))
            fastestTool = r.seconds;
    }
    int rc = 0;
    if (fastestTool > 0) {
        const double ratio = runs.first().seconds / fastestTool;
        std::printf("checksummer / fastest tool: %.2fx (target 1.20x)\n", ratio);
        for (int i = 1; i < runs.size(); ++i) {
            if (runs[i].seconds >= 0 && runs[i].sum != runs.first().sum) {
                std::printf("checksums differ!\n");
                rc = 2;
            }
        }
    }
    if (temporary)
        QFile::remove(path);
    return rc;
}
