// The client's side of the kill-and-restart test, as a process of its own:
// starts the sign-in library and the upload engine the way the client does,
// reports what it finds of an earlier run, queues one file and reports the
// upload's progress and outcome on standard output, one line each.
//
//     uploadchild <app folder> <file> <root folder> <access token> <CA file> <rate>
//
// rate: the upload rate limit in bytes per second (0: none).
//
// The service hosts come from the environment (YELVO_*_HOST).

#include "signinfixture.h"

#include "ratecontroller.h"
#include "requestcontext.h"
#include "tlssetup.h"
#include "uploader.h"
#include "uploadobserver.h"
#include "yupl.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTextStream>

#include <cstdio>

namespace {

void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

// "ok" when SQLite finds the file sound.
QString integrity(const QString &path)
{
    QString answer = QStringLiteral("unreadable");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("PRAGMA integrity_check")) && q.next())
                answer = q.value(0).toString();
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return answer;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 7) {
        say(QStringLiteral("USAGE uploadchild <app folder> <file> <root folder> <token> <CA file> <rate>"));
        return 2;
    }
    const QString appDir = args.at(1);
    const QString prefix = appDir + QStringLiteral("/db/reque_");
    QDir().mkpath(appDir + QStringLiteral("/db"));

    // What an earlier run left behind.
    for (const QString &suffix : {QStringLiteral("c"), QStringLiteral("u")}) {
        if (QFileInfo::exists(prefix + suffix))
            say(QStringLiteral("FOUND %1 %2").arg(suffix, integrity(prefix + suffix)));
    }

    YWSettings::instance()->setRootBundleFile(args.at(5));
    Yftp::setup_tls();
    RateController::create(6, args.at(6).toLongLong());
    if (!startSignInWithToken(args.at(4))) {
        say(QStringLiteral("NOTOKEN"));
        return 3;
    }
    if (yupl::initialize(prefix, ClientRequestContext::allocateUrl()).isError())
        return 4;
    auto engine = yupl::current_uploader();
    int checksumWait = -1, uploadWait = -1;
    QMetaObject::invokeMethod(
        engine.get(),
        [&] {
            engine->initialize(); // already queued; a second call does nothing
            checksumWait = engine->checksum_wait_size();
            uploadWait = engine->upload_wait_size();
        },
        Qt::BlockingQueuedConnection);
    say(QStringLiteral("QUEUE %1 %2").arg(checksumWait).arg(uploadWait));
    for (const QString &suffix : {QStringLiteral("c"), QStringLiteral("u")})
        say(QStringLiteral("STORE %1 %2").arg(suffix, integrity(prefix + suffix)));

    auto watch = yupl::observer::create();
    watch->on_updated([](upload_id_t, yupl::Action a, qint64 done, qint64 total) {
        if (a == yupl::Uploading)
            say(QStringLiteral("PROGRESS %1 %2").arg(done).arg(total));
    });
    auto stub = yupl::make_stub();
    QObject::connect(stub.get(), &yupl::uploadstub::finished, &app,
                     [&](std::shared_ptr<yupl::uploadrequest>, Error e) {
                         say(QStringLiteral("DONE %1 %2").arg(e.code()).arg(e.text));
                         app.quit();
                     });
    stub->start(yupl::make_uploaddata(yupl::make_root(args.at(3), QStringLiteral("/alice/Yelvo/Sync")), args.at(2)));
    const int status = app.exec();
    stub.reset();
    watch.reset();
    yupl::shutdown();
    yauth::shutdown();
    return status;
}
