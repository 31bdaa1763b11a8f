// The upload engine against the service emulator on loopback (HTTP):
//  big   - one 1 GiB file through the engine, against curl posting the same
//          file to a fresh upload address of the same emulator, best of two each;
//  many  - 10 000 small files queued at once (BENCH_MANY_FILES=n: n): files per
//          second, memory, and the most data requests the service served at once;
//  rate  - at a limit of 1 MB/s, the rate measured over 20 s.
//
//     bench_upload [big|many|rate|all] [folder]
//
// The emulator runs in this process (its own threads), so the memory figures
// include it. BENCH_NAGLE=1 leaves Nagle's algorithm on at the emulator.

#include "clock.h"
#include "benchsignin.h"
#include "emulator.h"
#include "ratecontroller.h"
#include "requestcontext.h"
#include "uploadobserver.h"
#include "whitelabel.h"
#include "yauth.h"
#include "yupl.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Runs up to three upload measurements in one process, with the service emulator as the server.
// main() points the service hosts at the emulator, signs in with a token the emulator issued,
// starts the upload library and hands a Bench the stub it uploads through. The stub's finished
// signal writes each result into Bench::finished by request id, and the measurements wait on that
// map while waitFor() runs the event loop. The map is never cleared, so a later part sees the
// entries of an earlier one. The libraries are shut down in the reverse order of their start.
qint64 statusKiB(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The key includes its colon. A line such as "VmRSS:   20480 kB" is cut after the key, trimmed
    // and split at the space, which leaves 20480. A key that is not found gives -1, as does a file
    // that cannot be opened.
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Fills the file with xorshift output and hashes it in the same pass, so the checksum needs no
// second read. Whole 1 MiB blocks are written, so a size that is not a multiple of 1 MiB is
// rounded up. Equal seeds give equal content.
bool writeBig(const QString &path, qint64 size, QString *md5, quint64 seed = 1)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray block(1 << 20, Qt::Uninitialized);
    // A xorshift state of zero would stay zero for good. The seeds used here, 1 to 6, all give a
    // state other than zero.
    quint64 x = 88172645463325252ull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (qint64 done = 0; done < size; done += block.size()) {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (int i = 0; i < block.size() / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        f.write(block);
        hash.addData(block);
    }
    *md5 = QString::fromLatin1(hash.result().toHex());
    return true;
}

// Holds what the three measurements share. The emulator is borrowed from main() and must outlive
// this object; dir is the temporary folder the test files are written to.
struct Bench
{
    yemu::Emulator *emulator;
    QString token;
    QString dir;
    std::shared_ptr<yupl::uploadstub> stub;
    QHash<upload_id_t, Error> finished;

    // Blocks for up to ten minutes, with the event loop running. waitFor() checks every 50 ms, so
    // a time measured around this call can be up to about that much too long. If no result came,
    // the caller gets a Timeout error made here.
    Error upload(const std::shared_ptr<yupl::uploaddata> &data, bool post)
    {
        const upload_id_t id = post ? stub->post(data) : stub->start(data);
        waitFor([&] { return finished.contains(id); }, 600000);
        return finished.value(id, Error(Error::Timeout, QStringLiteral("no answer")));
    }

    // The remote name is set apart from the local one, which lets the same local big.bin go up
    // under a new name each time. Without an md5 the checksum stays a null string.
    std::shared_ptr<yupl::uploaddata> data(const QString &local, const QString &name, const QString &md5 = QString())
    {
        auto d = yupl::make_uploaddata(yupl::make_root(QFileInfo(local).absolutePath(), "/alice/Yelvo/Sync"), local);
        d->remotepath = QStringLiteral("/alice/Yelvo/Sync/") + name;
        d->checksum = md5;
        return d;
    }

    // A fresh upload address for the file under another name, as the engine would get it.
    QString allocate(const std::shared_ptr<yupl::uploaddata> &d)
    {
        QNetworkAccessManager nam;
        QNetworkRequest r(QUrl(ClientRequestContext::allocateUrl()));
        r.setRawHeader("Authorization", "Bearer " + token.toLatin1());
        r.setRawHeader("Content-Type", "application/json");
        QNetworkReply *reply = nam.post(r, yupl::make_allocate_body(*d));
        waitFor([&] { return reply->isFinished(); }, 30000);
        // An answer that is not JSON or has no upload_url ends as an empty string, as does a
        // request that got no answer within 30 s.
        const QString url = QJsonDocument::fromJson(reply->readAll()).object().value("upload_url").toString();
        delete reply;
        return url;
    }

    void big()
    {
        // The service keeps content by checksum, so every upload gets content of its own.
        const qint64 size = qint64(1) << 30;
        // Starting values above any real time, so the first successful round replaces them. One
        // still at 1e9 in the summary means that no round of that kind succeeded.
        double engineBest = 1e9, curlBest = 1e9, qtBest = 1e9;
        QElapsedTimer t;
        for (int round = 0; round < 2; ++round) {
            // 0 is the engine, 1 is curl and 2 is Qt's own POST. They take turns within a round,
            // so a slow spell of the machine is less likely to hit just one of them.
            for (int who : {0, 1, 2}) {
                const bool engine = who == 0;
                const QString local = dir + QStringLiteral("/big.bin");
                QString md5;
                t.start();
                // The seed runs from 1 to 6 over the two rounds, for example 1 * 3 + 2 + 1 = 6 for
                // Qt in round 1, so no two uploads share content.
                if (!writeBig(local, size, &md5, quint64(round * 3 + who + 1))) {
                    std::printf("big: cannot write the file\n");
                    return;
                }
                const double written = t.elapsed() / 1000.0;
                const QString name = QStringLiteral("big-%1-%2.bin").arg(who).arg(round);
                if (engine) {
                    // Restarted so that writing the file stays out of the upload time; that time
                    // is already kept in written.
                    t.restart();
                    const Error e = upload(data(local, name, md5), true);
                    const double secs = t.elapsed() / 1000.0;
                    std::printf("big: engine round %d: %.2f s (%.0f MB/s) %s [file written in %.1f s]\n", round, secs,
                                size / secs / 1e6, e.isError() ? qPrintable(e.message()) : "ok", written);
                    if (!e.isError())
                        engineBest = qMin(engineBest, secs);
                } else if (who == 2) {
                    // Qt's own network access posting the file, without the engine.
                    t.restart();
                    // The address request is timed here and for curl as well, because the engine's
                    // time also covers getting its address.
                    const QString url = allocate(data(local, name, md5));
                    QNetworkAccessManager nam;
                    QNetworkRequest r{QUrl(url)};
                    r.setRawHeader("Authorization", "Bearer " + token.toLatin1());
                    r.setRawHeader("Content-Type", "application/octet-stream");
                    // Keeps Qt from holding the 1 GiB body in memory. The file is a random-access
                    // device, so Qt can take the content length from it. It has to stay open until
                    // the reply is deleted.
                    r.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
                    QFile file(local);
                    file.open(QIODevice::ReadOnly);
                    QNetworkReply *reply = nam.post(r, &file);
                    waitFor([&] { return reply->isFinished(); }, 600000);
                    const double qsecs = t.elapsed() / 1000.0;
                    // Without an HTTP answer the attribute is empty and the status is 0, so the
                    // round is printed but cannot become the best.
                    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                    delete reply;
                    std::printf("big: Qt POST round %d (allocate + POST): %.2f s (%.0f MB/s) status %d\n", round, qsecs,
                                size / qsecs / 1e6, status);
                    if (status == 200)
                        qtBest = qMin(qtBest, qsecs);
                } else {
                    t.restart();
                    const QString url = allocate(data(local, name, md5));
                    QProcess curl;
                    // -T streams the file from disk but would send a PUT, hence -X POST. The empty
                    // "Expect:" drops the 100-continue handshake, whose wait would count against
                    // curl. The body goes to /dev/null, so standard output holds the status code
                    // alone, which is compared with "200" below.
                    curl.start(QStringLiteral("curl"),
                               {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-T", local, "-H",
                                "Authorization: Bearer " + token, "-H", "Content-Type: application/octet-stream", "-H",
                                "Expect:", url});
                    curl.waitForFinished(600000);
                    const double csecs = t.elapsed() / 1000.0;
                    const QByteArray code = curl.readAllStandardOutput();
                    std::printf("big: curl round %d (allocate + POST): %.2f s (%.0f MB/s) status %s\n", round, csecs,
                                size / csecs / 1e6, code.constData());
                    if (code == "200")
                        curlBest = qMin(curlBest, csecs);
                }
                QFile::remove(local);
            }
        }
        std::printf("big: engine best %.2f s, Qt's bare POST best %.2f s: ratio %.2f (target <= 1.10); curl best %.2f s:"
                    " engine %.2f, Qt %.2f of curl\n",
                    engineBest, qtBest, engineBest / qtBest, curlBest, engineBest / curlBest, qtBest / curlBest);
    }

    void many()
    {
        // An unset, non-numeric, zero or negative value falls back to 10 000.
        const int count = qEnvironmentVariableIntValue("BENCH_MANY_FILES") > 0 ? qEnvironmentVariableIntValue("BENCH_MANY_FILES")
                                                                                : 10000;
        // The emulator's request log is read at the end of this part, so requests of an earlier
        // part must not be in it.
        emulator->clearRequests();
        const QString folder = dir + QStringLiteral("/many");
        QDir().mkpath(folder);
        for (int i = 0; i < count; ++i) {
            QFile f(folder + QStringLiteral("/f%1.txt").arg(i));
            f.open(QIODevice::WriteOnly);
            // The index at the end makes each content unique. File 3001 holds 1001 times "l" and
            // then "3001", 1005 bytes in all.
            f.write(QByteArray(1000 + i % 3000, char('a' + i % 26)) + QByteArray::number(i));
        }
        const qint64 rssBefore = statusKiB("VmRSS:");
        qint64 rssPeak = rssBefore;
        QTimer sampler;
        // The timer needs a running event loop, which this function provides only in waitFor()
        // below. A peak shorter than 100 ms can be missed here; VmHWM covers it.
        QObject::connect(&sampler, &QTimer::timeout, [&] { rssPeak = qMax(rssPeak, statusKiB("VmRSS:")); });
        sampler.start(100);
        QElapsedTimer t;
        t.start();
        QList<upload_id_t> ids;
        // Results of an earlier part are still in the map. With 2 of them and 10 000 files, the
        // wait below ends at 10 002 entries.
        const int already = finished.size();
        for (int i = 0; i < count; ++i)
            ids << stub->start(data(folder + QStringLiteral("/f%1.txt").arg(i), QStringLiteral("many/f%1.txt").arg(i)));
        const double queued = t.elapsed() / 1000.0;
        waitFor([&] { return finished.size() >= already + count; }, 900000);
        const double secs = t.elapsed() / 1000.0;
        int failed = 0;
        for (upload_id_t id : ids)
            failed += finished.value(id, Error(Error::Timeout, QString())).isError() ? 1 : 0;
        std::printf("many: %d files queued in %.2f s, all finished in %.1f s: %.0f files/s, %d failed\n", count,
                    queued, secs, count / secs, failed);
        // The high-water mark belongs to the whole process, so after "big" in the same run it can
        // stem from there.
        std::printf("many: resident memory %lld MiB before, peak %lld MiB (+%lld MiB), process high-water %lld MiB\n",
                    rssBefore / 1024, rssPeak / 1024, (rssPeak - rssBefore) / 1024, statusKiB("VmHWM:") / 1024);
        // How many data requests the service was serving at once, at most.
        std::vector<std::pair<qint64, int>> events;
        for (const auto &r : emulator->requests()) {
            if (r.endpoint == QLatin1String("upload")) {
                events.emplace_back(r.startedMs, 1);
                events.emplace_back(r.endedMs, -1);
            }
        }
        // At the same millisecond the -1 sorts before the +1, so a request that starts just as
        // another ends does not overlap it. Requests at 10-20, 15-30 and 20-40 ms give the running
        // counts 1, 2, 1, 2, 1, 0 and thus a most of 2.
        std::sort(events.begin(), events.end());
        int now = 0, most = 0;
        for (const auto &e : events)
            most = qMax(most, now += e.second);
        std::printf("many: at most %d data requests served at once (%d upload slots)\n", most,
                    RateController::maxUploads());
    }

    void rate()
    {
        const qint64 limit = 1000000;
        const QString local = dir + QStringLiteral("/rate.bin");
        QString md5;
        // 40 MiB take about 42 s at 1 MB/s, so the upload outlasts the 2 s lead-in and the 20 s
        // window.
        writeBig(local, 40 << 20, &md5);
        RateController::instance()->changeRate(limit);
        auto obs = yupl::observer::create();
        qint64 sent = 0;
        // The upload id is ignored, so no other upload may run during this part. The maximum keeps
        // sent from falling if a lower figure is reported later.
        obs->on_updated([&](upload_id_t, yupl::Action a, qint64 done, qint64) {
            if (a == yupl::Uploading)
                sent = qMax(sent, done);
        });
        const upload_id_t id = stub->post(data(local, QStringLiteral("rate.bin"), md5));
        waitFor([&] { return sent > 0; }, 30000);
        waitFor([] { return false; }, 2000); // past the start
        const qint64 from = sent;
        QElapsedTimer t;
        t.start();
        // A condition that never holds turns waitFor() into a plain pause that keeps the event
        // loop, and with it the progress reports, running.
        waitFor([] { return false; }, 20000);
        const qint64 to = sent;
        const double secs = t.elapsed() / 1000.0;
        // Divided by the time really passed, as the pause ends at a 50 ms poll. 20 100 000 bytes
        // in 20.05 s give 1 002 494 B/s, printed as +0.25 %.
        const double measured = (to - from) / secs;
        std::printf("rate: limit %lld B/s, measured %.0f B/s over %.1f s: %+.2f %%\n", limit, measured, secs,
                    (measured - limit) * 100.0 / limit);
        stub->abort(id);
        // Gives the aborted upload up to 10 s to report its end before the limit is lifted and its
        // file removed.
        waitFor([&] { return finished.contains(id); }, 10000);
        RateController::instance()->changeRate(0);
        QFile::remove(local);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString what = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("all");
    QTemporaryDir temp(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/bench-upload-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/bench-upload-XXXXXX"));
    // The settings of the user running the benchmark stay out of it: a host
    // stored there would send the engine elsewhere.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, temp.filePath(QStringLiteral("config")));
    // Set before the libraries start, so that data they place by the XDG folders lands in the
    // temporary folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(temp.filePath(QStringLiteral("data"))));
    yemu::Options options;
    options.dataDir = temp.filePath(QStringLiteral("emulator"));
    options.https = false;
    // 30 days, the same lifetime signIn() states in the stored token, so the token does not run
    // out during a benchmark.
    options.accessTokenSecs = 30LL * 86400;
    // Unset, 0 or non-numeric all read as 0 and turn Nagle's algorithm off.
    options.tcpNoDelay = qEnvironmentVariableIntValue("BENCH_NAGLE") == 0;
    yemu::Emulator emulator(options);
    QString why;
    if (!emulator.start(&why) || !emulator.addAccount("alice", "pw")) {
        std::printf("emulator: %s\n", qPrintable(why));
        return 1;
    }
    yemu::Account details;
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.api = emulator.httpUrl().toString();
    hosts.upload = emulator.httpUrl().toString();
    // Has to come before the sign-in and before allocateUrl() is handed to yupl::initialize(), so
    // that both work with the emulator's address.
    setServiceHosts(hosts);
    const QString token = emulator.createAccessToken("alice");
    // The client's default number of parallel uploads (BENCH_UPLOADS=n: n).
    RateController::create(qEnvironmentVariableIntValue("BENCH_UPLOADS") > 0 ? qEnvironmentVariableIntValue("BENCH_UPLOADS") : 2,
                           0);
    if (!signIn(token)) {
        std::printf("sign-in failed\n");
        return 1;
    }
    // "reque_" is the beginning of a file name, so the folder in front of it has to exist first.
    QDir().mkpath(temp.filePath("app/db"));
    yupl::initialize(temp.filePath("app/db/reque_"), ClientRequestContext::allocateUrl());

    Bench bench{&emulator, token, temp.path(), yupl::make_stub(), {}};
    // Connected before the first upload starts, so no result is lost.
    QObject::connect(bench.stub.get(), &yupl::uploadstub::finished,
                     [&](std::shared_ptr<yupl::uploadrequest> req, Error e) { bench.finished.insert(req->id, e); });
    if (what == "big" || what == "all")
        bench.big();
    if (what == "many" || what == "all")
        bench.many();
    if (what == "rate" || what == "all")
        bench.rate();
    bench.stub.reset();
    yupl::shutdown();
    yauth::shutdown();
    return 0;
}
