// The download job parser over a large folder: the emulator (a process of
// its own) holds BENCH_FILES files (100 000 by default) below one backed-up
// folder; the parser lists it in the changelog form into a job database, as
// the download wizard runs it. Prints the rows per second from the start of
// the listing to the announced job and the process's peak memory before and
// after (the reply is read 1024 bytes at a time, so the growth should not
// follow the folder's size: compare BENCH_FILES=20000 with 100000).
//
//   bench_changelog [folder for the temporary files]

#include "accountuser.h"
#include "downloadjobdatabase.h"
#include "emulator.h"
#include "servicehosts.h"
#include "store.h"
#include "utils.h"
#include "ydownloadparser.h"
#include "yftpstub.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

// Runs this thread's event loop in slices of up to 50 ms until the condition holds or the time is
// up. Queued signals from the parser's thread are delivered here, so the flags they set can change
// between two checks. The condition is tested once more at the end, so one that came true in the
// last slice still counts as success.
bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

double mib(qint64 bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The lookup gives 0 for an unset or non-numeric variable, so those, zero and negative numbers
    // all fall back to 100000.
    const int files = qEnvironmentVariableIntValue("BENCH_FILES") > 0 ? qEnvironmentVariableIntValue("BENCH_FILES") : 100000;
    QTemporaryDir temp(argc > 1 ? QString::fromLocal8Bit(argv[1]) + QStringLiteral("/bench-changelog-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/bench-changelog-XXXXXX"));
    // Settings and data are redirected before the first use of YWSettings below, so the run works
    // in the temporary folder and not in the user's own.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, temp.filePath(QStringLiteral("config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(temp.filePath(QStringLiteral("data"))));

    yemu::Options options;
    options.dataDir = temp.filePath(QStringLiteral("emulator"));
    options.https = false;
    // 30 days, 2592000 seconds. One token is made during set-up and handed out unchanged for the
    // whole run, so it must not expire on the way.
    options.accessTokenSecs = 30LL * 86400;
    QString token;
    {
        // This emulator lives just for the block: it fills the data folder and is destroyed before
        // the separate process opens the same folder. The token is what is carried out of the
        // block.
        yemu::Emulator emulator(options);
        QString why;
        if (!emulator.start(&why) || !emulator.addAccount(QStringLiteral("alice"), QStringLiteral("pw"))) {
            std::printf("emulator: %s\n", qPrintable(why));
            return 1;
        }
        token = emulator.createAccessToken(QStringLiteral("alice"));
        QElapsedTimer setup;
        setup.start();
        bool ok = true;
        emulator.withStore([&](yemu::Store &store) {
            yemu::Node node;
            ok &= store.createDevice(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("WORKSTATION"),
                                     QStringLiteral("cid"), QStringLiteral("PC"), &node);
            ok &= store.createMountpoint(QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("Docs"), &node);
            // Spreads the files over 100 subfolders by the last two digits: i = 12345 becomes
            // d45/file-12345.txt with size 100 + 345 = 445. The loop stops at the first revision
            // that fails.
            for (int i = 0; i < files && ok; ++i) {
                QString failed;
                const QString md5 = QString::fromLatin1(QByteArray::number(i).toHex().rightJustified(32, '0'));
                ok &= store.addRevision(QStringLiteral("alice"),
                                        {QStringLiteral("alice"), QStringLiteral("PC"), QStringLiteral("Docs"),
                                         QStringLiteral("d%1").arg(i % 100), QStringLiteral("file-%1.txt").arg(i)},
                                        md5, 100 + i % 1000, 1600000000, 1600000000 + i, &node, &failed,
                                        QStringLiteral("PC"));
            }
        });
        if (!ok) {
            std::printf("set-up failed\n");
            return 1;
        }
        std::printf("set-up: %d files in %.1f s\n", files, setup.elapsed() / 1000.0);
    }

    // The service in a process of its own on that state.
    QProcess service;
    const QString program =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../tools/service-emulator/yelvo-emulator");
    // Errors of the service go straight to our stderr, while its standard output stays readable
    // for the start-up lines below.
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(program, {QStringLiteral("--data"), options.dataDir});
    QString base;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000 && service.state() != QProcess::NotRunning) {
        // One read can bring several lines, so buffered lines are taken first; waiting right away
        // would wait for new data although a line is already here.
        if (!service.canReadLine() && !service.waitForReadyRead(1000))
            continue;
        const QByteArray line = service.readLine().trimmed();
        // The prefix is six characters long, so mid(6) leaves the bare address that becomes the
        // host table's entry.
        if (line.startsWith("http: "))
            base = QString::fromUtf8(line.mid(6));
        if (line == "ready")
            break;
    }
    if (base.isEmpty()) {
        std::printf("emulator process: %s did not start\n", qPrintable(program));
        return 1;
    }
    Yftp::HostTable hosts;
    hosts["default"]["default"] = base;
    Yftp::initialize("Desktop_Yelvo_Bench/1.0", "PC", hosts, [token](Yftp::TokenAnswer answer) { answer(token, Error()); });
    Yftp::setUserNameSource([] { return QStringLiteral("alice"); });
    YWSettings::instance()->setUname(QStringLiteral("alice"));

    // A peak does not fall again, so it already contains the set-up done in this process; the
    // difference printed at the end shows only growth beyond that.
    const qint64 peakBefore = MemoryInfo::current()->peakWorkingSet;
    auto *parser = new YDownload::YDownloadParser(QStringLiteral("alice"), QString(), YWSettings::instance()->appDir());
    parser->addRequest(QStringLiteral("/alice/PC/Docs"));
    auto *thread = new QThread;
    QObject::connect(parser, &QObject::destroyed, thread, &QThread::quit);
    thread->start();
    parser->moveToThread(thread);
    DownloadJobDescription job;
    bool announced = false;
    bool committed = false;
    // With the application as context object, both lambdas run on the main thread, inside waitFor,
    // so job and the two flags need no lock.
    QObject::connect(parser, &YDownload::YDownloadParser::startedQueue, &app, [&](DownloadJobDescription d) {
        job = d;
        announced = true;
    });
    QObject::connect(parser, &YDownload::YDownloadParser::committed, &app, [&](bool) { committed = true; });
    QElapsedTimer timer;
    timer.start();
    // Called by name and queued, so it runs on the parser's thread and returns here at once; the
    // clock is already running.
    QMetaObject::invokeMethod(parser, "startLoading", Qt::QueuedConnection);
    if (!waitFor([&] { return announced; }, 1800000)) {
        std::printf("the job was not announced\n");
        return 1;
    }
    // Both times come from the same timer, so the stored time includes the listing time.
    const double listed = timer.elapsed() / 1000.0;
    QMetaObject::invokeMethod(parser, "stoprightnow", Qt::QueuedConnection, Q_ARG(bool, true));
    // Waits up to ten minutes. The result is not tested here, because the row count read from the
    // database decides the exit code.
    waitFor([&] { return committed; }, 600000);
    const double stored = timer.elapsed() / 1000.0;
    thread->wait(60000);
    delete thread;
    // Taken before the database is opened for counting, so that the count does not add to the
    // figure.
    const qint64 peakAfter = MemoryInfo::current()->peakWorkingSet;

    DownloadJobDatabase db(QStringLiteral("count"), job.databasepath);
    db.open();
    // Counts what is really in the database rather than trusting the job's announced total, which
    // is used for the listing rate alone.
    const int rows = db.countAll().count.files;
    db.close();
    // The lower bound of 0.001 s keeps the rates from dividing by zero. 100000 files listed in 4 s
    // print as 25000 rows/s.
    std::printf("rows: %d of %d; listed in %.2f s (%.0f rows/s), all stored after %.2f s (%.0f rows/s)\n", rows,
                files, listed, job.total.files / qMax(0.001, listed), stored, rows / qMax(0.001, stored));
    std::printf("peak memory: %.1f MiB before, %.1f MiB after (+%.1f MiB)\n", mib(peakBefore), mib(peakAfter),
                mib(peakAfter - peakBefore));
    service.terminate();
    service.waitForFinished(10000);
    Yftp::stub::shutdown();
    // Succeeds only if the database holds exactly as many rows as files were set up.
    return rows == files ? 0 : 1;
}
