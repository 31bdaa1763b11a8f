// A large download from the service emulator on loopback: our download
// request (MD5 verification included) against curl fetching the same URL in
// the same run.
//
//     bench_download [size-in-MiB]    (1024 by default)
//
// Everything lives below a temporary folder in /tmp and is removed afterwards.

#include "accountuser.h"
#include "emulator.h"
#include "requestfactories.h"
#include "tokensource.h"
#include "ynetworkaccessmanager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <random>

namespace {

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
        const int n = int(qMin<qint64>(block.size(), size - done));
        f.write(block.constData(), n);
        hash.addData(block.constData(), n);
        done += n;
    }
    *md5 = QString::fromLatin1(hash.result().toHex());
    return QString();
}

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
    QObject::connect(task.get(), &Yftp::NetworkRequest::finished, [&] { done = true; });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    *outcome = task->error();
    return timer.nsecsElapsed() / 1e9;
}

double curl(const QUrl &url, const QString &token, const QString &out, bool *ok)
{
    QElapsedTimer timer;
    timer.start();
    const int status = QProcess::execute(QStringLiteral("curl"),
                                         {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), out,
                                          QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + token,
                                          url.toString()});
    *ok = status == 0;
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const qint64 size = mib * 1024 * 1024;
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "curl is missing\n");
        return 2;
    }
    QTemporaryDir dir(QStringLiteral("/tmp/bench_download-XXXXXX"));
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

    const QString token = emulator.createAccessToken(QStringLiteral("alice"));
    Yftp::HostTable hosts;
    hosts["default"]["default"] = emulator.httpUrl().toString();
    Yftp::setHostTable(hosts);
    Yftp::setUserAgent("bench_download/1.0");
    Yftp::setTokenSource([token](Yftp::TokenAnswer answer) { answer(token, Error()); });
    Yftp::setUserNameSource([] { return QStringLiteral("alice"); });
    const QUrl url(emulator.httpUrl().toString() + QStringLiteral("/yfs/alice/Bench/Data/big.bin?mode=bin&revision=1"));

    double bestOurs = 1e9, bestCurl = 1e9;
    for (int round = 0; round < 3; ++round) {
        bool curlOk = false;
        const QString curlOut = dir.path() + QStringLiteral("/curl.bin");
        const double c = curl(url, token, curlOut, &curlOk);
        QFile::remove(curlOut);
        Error outcome;
        const QString ourOut = dir.path() + QStringLiteral("/ours.bin");
        const double o = ours(ourOut, size, md5, &outcome);
        QFile::remove(ourOut);
        if (!curlOk || outcome.isError()) {
            std::fprintf(stderr, "round %d failed: curl %s, ours %s\n", round, curlOk ? "ok" : "failed",
                         qPrintable(outcome.message()));
            return 1;
        }
        std::printf("round %d: curl %.2f s (%.0f MiB/s), ours with MD5 %.2f s (%.0f MiB/s)\n", round, c, mib / c, o,
                    mib / o);
        bestCurl = qMin(bestCurl, c);
        bestOurs = qMin(bestOurs, o);
    }
    std::printf("%lld MiB: best curl %.2f s, best ours %.2f s, ratio %.2fx (target 1.3x)\n", mib, bestCurl, bestOurs,
                bestOurs / bestCurl);
    emulator.stop();
    return 0;
}
