// New files in a fresh sync folder until every row is in step, against the
// same number and sizes of files through the upload engine alone, both
// against the service emulator on loopback (HTTP):
//
//     bench_syncupload [folder]
//
// BENCH_MANY_FILES=n sets the number of files (10 000 by default), each of
// 1 to 64 KiB. The engine runs first (BENCH_SYNC_FIRST=1: last), on contents
// of its own (the service would take equal contents without their bytes). Target: the sync within
// 1.3 times the engine's time.

#include "benchsignin.h"
#include "emulator.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "ratecontroller.h"
#include "requestcontext.h"
#include "servicehosts.h"
#include "yauth.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"
#include "yupl.h"
#include "yuploadevent.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// count files of 1 to 64 KiB below folder; the same sizes for the same count, contents by seed.
QStringList writeFiles(const QString &folder, int count, quint32 seed)
{
    QDir().mkpath(folder);
    QStringList paths;
    quint32 x = 2463534242u ^ seed;
    for (int i = 0; i < count; ++i) {
        const int size = 1024 + int((quint32(i) * 2654435761u) % (63 * 1024));
        QByteArray bytes(size, Qt::Uninitialized);
        for (int b = 0; b < size; ++b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes[b] = char(x);
        }
        const QString path = folder + QStringLiteral("/f%1.bin").arg(i);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        paths << path;
    }
    return paths;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir temp(argc > 1 ? QString::fromLocal8Bit(argv[1]) + QStringLiteral("/bench-syncupload-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/bench-syncupload-XXXXXX"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, temp.filePath(QStringLiteral("config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(temp.filePath(QStringLiteral("data"))));
    const int count = qEnvironmentVariableIntValue("BENCH_MANY_FILES") > 0 ? qEnvironmentVariableIntValue("BENCH_MANY_FILES")
                                                                            : 10000;
    yemu::Options options;
    options.dataDir = temp.filePath(QStringLiteral("emulator"));
    options.https = false;
    options.accessTokenSecs = 30LL * 86400;
    yemu::Emulator emulator(options);
    QString why;
    if (!emulator.start(&why) || !emulator.addAccount("alice", "pw")) {
        std::printf("emulator: %s\n", qPrintable(why));
        return 1;
    }
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.api = emulator.httpUrl().toString();
    hosts.upload = emulator.httpUrl().toString();
    setServiceHosts(hosts);
    RateController::create(2, 0);
    if (!signIn(emulator.createAccessToken("alice"))) {
        std::printf("sign-in failed\n");
        return 1;
    }
    QDir().mkpath(temp.filePath("app/db"));
    yupl::initialize(temp.filePath("app/db/reque_"), ClientRequestContext::allocateUrl());

    // The upload engine alone.
    double engineSecs = 0;
    double syncSecs = 0;
    auto enginePhase = [&] {
        const QStringList files = writeFiles(temp.filePath("engine"), count, 1);
        auto stub = yupl::make_stub();
        int finished = 0, failed = 0;
        QObject::connect(stub.get(), &yupl::uploadstub::finished, [&](std::shared_ptr<yupl::uploadrequest>, Error e) {
            ++finished;
            failed += e.isError() ? 1 : 0;
        });
        QElapsedTimer t;
        t.start();
        auto root = yupl::make_root(temp.filePath("engine"), QStringLiteral("/alice/Yelvo/Sync/engine"));
        for (const QString &path : files)
            stub->start(yupl::make_uploaddata(root, path));
        waitFor([&] { return finished >= count; }, 1800000, 20);
        engineSecs = t.elapsed() / 1000.0;
        std::printf("engine: %d files in %.1f s: %.0f files/s, %d failed\n", count, engineSecs, count / engineSecs, failed);
    };

    // The sync manager on a fresh sync folder, the files in one upload event
    // as the change intake folds them.
    auto syncPhase = [&]() -> bool {
        const QString root = temp.filePath("sync/Yelvocloud");
        const QString appdata = temp.filePath("sync/appdata");
        QDir().mkpath(root);
        QDir().mkpath(appdata);
        auto settings = std::make_shared<YSync::syncdata>(QStringLiteral("/alice/Yelvo/Sync"), root, "alice", appdata,
                                                          appdata + QStringLiteral("/sync.db"));
        {
            auto db = std::make_shared<YDao::YSyncDatabase>(settings->databasepath, settings);
            db->isValid();
            YSync::YSyncFolderCache cache(settings, db, std::make_shared<YSync::YIgnoreList>());
            cache.initRoot(YSync::FolderEntry(QFileInfo(root), settings, settings->remote));
            db->close();
        }
        const QStringList files = writeFiles(root + QStringLiteral("/bench"), count, 2);
        YSync::YSyncManager manager{QString(), QString(), QString()};
        const Error started = manager.start(settings);
        if (started.isError()) {
            std::printf("sync start: %s\n", qPrintable(started.message()));
            return false;
        }
        QElapsedTimer t;
        t.start();
        auto *event = new YSync::YUploadEvent(files.first(), false);
        for (const QString &path : files)
            event->addPath(path);
        const double prepared = t.elapsed() / 1000.0;
        manager.queue()->addEvent(event);
        waitFor([&] { return !manager.queue()->isProcessing() && !manager.queue()->hasWaitingEvents(); }, 1800000, 20);
        syncSecs = t.elapsed() / 1000.0;
        int inStep = 0;
        const auto db = manager.context()->database();
        for (const QString &path : files)
            inStep += db->getFileByLocalPath(path).state() == YSyncFile::UpdatedFileState ? 1 : 0;
        std::printf("sync: %d files prepared in %.2f s, in step after %.1f s: %.0f files/s, %d of %d rows in step\n", count,
                    prepared, syncSecs, count / syncSecs, inStep, count);
        manager.stop([] {});
        return true;
    };
    // BENCH_SYNC_FIRST=1 runs the sync first (the service then holds fewer
    // files while the sync runs, more while the engine does).
    const bool syncFirst = qEnvironmentVariableIntValue("BENCH_SYNC_FIRST") != 0;
    if (!syncFirst)
        enginePhase();
    if (!syncPhase())
        return 1;
    if (syncFirst)
        enginePhase();
    std::printf("sync / engine: %.2f (target <= 1.30)\n", syncSecs / engineSecs);
    yupl::shutdown();
    yauth::shutdown();
    return 0;
}
