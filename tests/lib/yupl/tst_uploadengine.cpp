// The upload engine as the client runs it, against the service emulator over
// HTTP and then over HTTPS (the emulator's authority comes in through the
// client's root-bundle setting; certificate checks stay on).

#include "signinfixture.h"
#include "../../tools/service-emulator/emulatorfixture.h"

#include "clock.h"
#include "emulator.h"
#include "filefixtures.h"
#include "ratecontroller.h"
#include "requestcontext.h"
#include "tlssetup.h"
#include "uploader.h"
#include "uploadobserver.h"
#include "whitelabel.h"
#include "yupl.h"
#include "ywsettings.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <set>

using namespace yupl;
using testsupport::writeFile;

namespace {

// Borrowed from the EmulatorFixture in main, which outlives both test passes. It is set before any
// test object exists, so the helpers and tests dereference it without a check.
yemu::Emulator *g_emulator = nullptr;
// Shared with the engine through set_file_system in main. Rules added here take effect on the
// engine's own reads, and init() drops them, so a rule lasts for one test at most.
std::shared_ptr<yfs::FaultyFileSystem> g_fs;

// Lower-case hex, the form the store's revisions are compared in. stubsReportTheirOwn also hands
// it to the engine as a ready checksum.
QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Repeatable pseudo-random bytes: the same size and seed give the same content, and a shorter size
// with the same seed gives a prefix of the longer one. The unsigned arithmetic wraps modulo 2^32
// by design. Bits 16 to 23 are taken because the low bits of such a generator repeat quickly. With
// seed 0, x starts at 1, becomes 1103527590, and the first byte is 0xC6.
QByteArray content(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = char(x >> 16);
    }
    return b;
}

// The service holds each file's data request back for delayMs before it
// answers; the fault's id.
int holdDataPosts(int delayMs)
{
    // The pattern matches the data requests alone, so allocations are still answered at once while
    // a file's bytes are held. The fault applies to every matching request until it is removed by
    // its id or init() clears it.
    yemu::Fault hold;
    hold.kind = yemu::Fault::Delay;
    hold.method = QStringLiteral("POST");
    hold.pathPattern = QStringLiteral("^/files/v1/upload/");
    hold.delayMs = delayMs;
    return g_emulator->addFault(hold);
}

// The uploads of the process, as an observer on the test thread sees them.
struct Watch
{
    // The callbacks below capture this, so a Watch has to stay where it was constructed; a copy
    // would share the observer but its own containers would no longer be filled.
    std::shared_ptr<observer> obs = observer::create();
    QSet<upload_id_t> uploading;
    QHash<upload_id_t, QString> paths;
    QHash<QString, QList<Action>> actions;
    int maxUploading = 0;

    Watch()
    {
        // Updates carry just the id, so the path is remembered here. The tests look histories up
        // by local path, and the action reported on adding is the first entry of the history.
        obs->on_added([this](upload_id_t id, QString path, Action a, qint64) {
            paths.insert(id, path);
            actions[path] << a;
        });
        obs->on_updated([this](upload_id_t id, Action a, qint64, qint64) {
            // Repeated reports of one action, such as progress during a transfer, collapse into
            // one entry: Waiting, Uploading, Uploading, Waiting is kept as Waiting, Uploading,
            // Waiting. For an empty list the index is -1, for which value() returns a default
            // action instead of asserting.
            if (actions.value(paths.value(id)).value(actions.value(paths.value(id)).size() - 1) != a)
                actions[paths.value(id)] << a;
            // The set holds what is transferring now: any other action takes the id out again, so
            // an upload that goes back to waiting stops counting at once.
            if (a == Uploading)
                uploading.insert(id);
            else
                uploading.remove(id);
            // The peak since the last reset. A test may set it to 0 in the middle of a run; the
            // next update then raises it to the number uploading at that moment.
            maxUploading = qMax(maxUploading, int(uploading.size()));
        });
        // An upload can disappear without a further update, for example when it ends while
        // transferring; without this its id would stay in the set and inflate the peak.
        obs->on_removed([this](upload_id_t id) { uploading.remove(id); });
    }
};

} // namespace

// Qt Test runs the private slots in the order of their declaration, with init() before each test
// and each data row. main runs the whole class twice, over HTTP and HTTPS, against one emulator
// whose store keeps its files throughout. Names therefore carry the run's folder prefix, and
// contents mostly take a seed that depends on m_tls, so that one run does not meet the files of
// the other.
class TestUploadEngine : public QObject
{
    Q_OBJECT

public:
    explicit TestUploadEngine(bool tls) : m_tls(tls) {}

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void queuedFromAnotherThreadArriveIntact();
    void parallelUpToTheLimitChangedLive();
    void smallFilesReachTheServiceSideBySide();
    void nextFileAllocatesWhileBytesAreOnTheWire();
    void allocatedFileWaitingForItsPlaceAborts();
    void smallFileTheRateCannotGrantAtOnceStreamsIntact();
    void resumedFromTheServicePosition();
    void uploadWhoseBytesAllArrivedCompletes();
    void outageHoldsUploadsAndTheyResumePromptly_data();
    void outageHoldsUploadsAndTheyResumePromptly();
    void equalContentIsHeldBack();
    void checksumFailuresRetriedWithDelay();
    void abortByIdAndByTag();
    void heldBackUploadsAbortByIdAndByTag();
    void stubsReportTheirOwn();

private:
    std::shared_ptr<uploaddata> file(const QString &name, const QByteArray &bytes, tag_t tag = 1);
    std::optional<yemu::Revision> stored(const QString &name);
    QList<yemu::LoggedRequest> dataPosts();
    QList<yemu::LoggedRequest> allocates();

    bool m_tls;
    QTemporaryDir m_dir;
    QString m_folder; // the remote folder of this run
    std::shared_ptr<uploadstub> m_stub;
};

void TestUploadEngine::initTestCase()
{
    // The temporary directory holds both the engine's database and the files to upload. It belongs
    // to the test object, so the second pass starts with an empty queue database.
    QVERIFY(m_dir.isValid());
    const QUrl base = g_emulator->baseUrl(m_tls);
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.api = base.toString();
    hosts.upload = base.toString();
    setServiceHosts(hosts);
    YWSettings::instance()->setValue(settingkeys::YauthApiHost, base.toString());
    m_folder = m_tls ? QStringLiteral("tls") : QStringLiteral("plain");

    // Starting twice must be refused with AlreadyStarted, and the engine from the first call must
    // keep working, since every later test uses it.
    QCOMPARE(initialize(m_dir.filePath(QStringLiteral("db/reque_")), ClientRequestContext::allocateUrl()).code(), 0);
    QCOMPARE(initialize(m_dir.filePath(QStringLiteral("db/reque_")), ClientRequestContext::allocateUrl()).code(),
             int(Error::AlreadyStarted));
    // queuedFromAnotherThreadArriveIntact expects these two values in the request headers, the
    // device name there as base64. Change them in both places together.
    config cfg;
    cfg.devicename = QStringLiteral("Schreibtisch");
    cfg.useragent = QStringLiteral("yelvo-engine-test");
    update_config(cfg);
    m_stub = make_stub();
    QVERIFY(m_stub);
}

void TestUploadEngine::cleanupTestCase()
{
    // The stub goes before the engine it reports for. The engine has to be fully stopped here, or
    // the second pass would get AlreadyStarted from its first initialize().
    m_stub.reset();
    shutdown();
    QVERIFY(!is_running());
}

void TestUploadEngine::init()
{
    // Faults, the request log, file rules and the rate limits are global, so a test that fails
    // half-way would otherwise leak them into the next. The last two calls restore the values main
    // created the controller with. The store is not cleared: files uploaded by earlier tests stay
    // on the service.
    g_emulator->clearFaults();
    g_emulator->clearRequests();
    g_fs->clearRules();
    RateController::instance()->changeRate(0);
    RateController::instance()->changeMaxUploads(2);
}

std::shared_ptr<uploaddata> TestUploadEngine::file(const QString &name, const QByteArray &bytes, tag_t tag)
{
    // The root maps the temporary directory to /alice/Yelvo/Sync, so "t0.bin" becomes
    // "plain-t0.bin" locally and /alice/Yelvo/Sync/plain-t0.bin on the service. stored() builds
    // the same remote name by hand, so the two must change together.
    const QString local = m_dir.filePath(m_folder + QLatin1Char('-') + name);
    writeFile(local, bytes);
    auto root = make_root(m_dir.path(), QStringLiteral("/alice/Yelvo/Sync"));
    auto data = make_uploaddata(root, local);
    data->tag = tag;
    return data;
}

std::optional<yemu::Revision> TestUploadEngine::stored(const QString &name)
{
    // The revision is copied out while withStore runs the callback, so the caller holds no pointer
    // into the store afterwards. A missing node, a deleted one and one without a current revision
    // all come back as an empty optional.
    std::optional<yemu::Revision> out;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto node = store.node(QStringLiteral("/alice/Yelvo/Sync/") + m_folder + QLatin1Char('-') + name);
        if (node && !node->deleted && node->current())
            out = *node->current();
    });
    return out;
}

QList<yemu::LoggedRequest> TestUploadEngine::dataPosts()
{
    // Counts from the last clearRequests(), which init() calls, and includes requests that failed
    // or were cut. A test that wants completed transfers has to look at the status as well.
    QList<yemu::LoggedRequest> out;
    for (const auto &r : g_emulator->requests()) {
        if (r.endpoint == QLatin1String("upload"))
            out << r;
    }
    return out;
}

QList<yemu::LoggedRequest> TestUploadEngine::allocates()
{
    QList<yemu::LoggedRequest> out;
    for (const auto &r : g_emulator->requests()) {
        if (r.path == QLatin1String("/files/v1/allocate"))
            out << r;
    }
    return out;
}

void TestUploadEngine::queuedFromAnotherThreadArriveIntact()
{
    QList<QByteArray> bytes;
    QList<std::shared_ptr<uploaddata>> files;
    for (int i = 0; i < 5; ++i) {
        // Sizes run from 50000 to 81108 bytes. The seed is shifted by 100 for HTTPS because
        // content the service already holds can complete without a data request, and this test
        // needs data requests to inspect their headers.
        bytes << content(50000 + i * 7777, i + (m_tls ? 100 : 0));
        files << file(QStringLiteral("t%1.bin").arg(i), bytes.last());
    }
    files << file(QStringLiteral("empty.txt"), QByteArray());

    // A component on a thread of its own, with its own stub.
    QThread thread;
    thread.start();
    QObject worker;
    worker.moveToThread(&thread);
    QMutex lock;
    QHash<upload_id_t, Error> results;
    QList<upload_id_t> ids;
    std::shared_ptr<uploadstub> stub;
    // The call blocks until the lambda has run on the worker's thread, so capturing the locals by
    // reference is fine and ids is completely filled before this thread reads it. The blocking
    // connection needs the worker on another thread; on the caller's own it would deadlock.
    QMetaObject::invokeMethod(
        &worker,
        [&] {
            stub = make_stub();
            // With the worker as context object the slot runs on the worker's thread, while the
            // test thread polls the same hash below; hence the mutex. The check inside makes sure
            // that an upload is reported once.
            connect(stub.get(), &uploadstub::finished, &worker, [&](std::shared_ptr<uploadrequest> req, Error e) {
                QMutexLocker guard(&lock);
                QVERIFY(!results.contains(req->id));
                results.insert(req->id, e);
            });
            for (const auto &f : files)
                ids << stub->start(f);
        },
        Qt::BlockingQueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT([&] { QMutexLocker guard(&lock); return results.size(); }(), files.size(), 20000);
    // The stub lives on the worker's thread and is destroyed there, while that thread's event loop
    // still runs. Stopping the thread first would leave this blocking call waiting forever.
    QMetaObject::invokeMethod(&worker, [&] { stub.reset(); }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();

    for (upload_id_t id : ids)
        QCOMPARE(results.value(id), Error());
    for (int i = 0; i < bytes.size(); ++i) {
        const auto rev = stored(QStringLiteral("t%1.bin").arg(i));
        QVERIFY(rev);
        QCOMPARE(rev->md5, md5(bytes.at(i)));
        QCOMPARE(rev->size, qint64(bytes.at(i).size()));
    }
    QCOMPARE(stored(QStringLiteral("empty.txt"))->md5, QString::fromLatin1(uploader::EmptyChecksum));
    // The engine's headers reached the service.
    const auto posts = dataPosts();
    QVERIFY(!posts.isEmpty());
    QCOMPARE(posts.first().headers.value(QStringLiteral("user-agent")), QStringLiteral("yelvo-engine-test"));
    QCOMPARE(posts.first().headers.value(QStringLiteral("x-yfs-devicename-base64")),
             QString::fromLatin1(QByteArray("Schreibtisch").toBase64()));
    QCOMPARE(posts.first().tls, m_tls);
}

void TestUploadEngine::parallelUpToTheLimitChangedLive()
{
    Watch watch;
    // The limited rate stretches the transfers, so that they overlap and plenty of the 14 files
    // are still queued when the limit changes.
    RateController::instance()->changeRate(1500000);
    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    for (int i = 0; i < 14; ++i)
        m_stub->start(file(QStringLiteral("p%1.bin").arg(i), content(600000, 200 + i + (m_tls ? 50 : 0))));
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 2, 20000);
    // The peak must be exactly 2: less would mean the uploads never ran in parallel, more would
    // mean the limit was exceeded.
    const int before = watch.maxUploading;
    QCOMPARE(before, 2);
    // Without the reset the peak could not tell what happened after the change. The files still
    // queued must now bring it to 4, and no higher, without a restart of the engine.
    watch.maxUploading = 0;
    RateController::instance()->changeMaxUploads(4);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 14, 40000);
    QCOMPARE(watch.maxUploading, 4);
    for (const auto &args : finished)
        QCOMPARE(args.at(1).value<Error>(), Error());
}

void TestUploadEngine::smallFilesReachTheServiceSideBySide()
{
    // The service holds each data request back a while before it answers: with
    // two uploads allowed, the second file's bytes arrive while the first's
    // answer is still held, so the service serves both at once.
    holdDataPosts(2000);
    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    for (int i = 0; i < 2; ++i)
        m_stub->start(file(QStringLiteral("side%1.txt").arg(i), content(1500 + i, 300 + i + (m_tls ? 10 : 0))));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 30000);
    for (const auto &args : finished)
        QCOMPARE(args.at(1).value<Error>(), Error());
    const auto posts = dataPosts();
    QCOMPARE(posts.size(), 2);
    // Two intervals overlap exactly when the later start lies before the earlier end. Served at
    // 0..2000 and 50..2050 gives 50 < 2000 and passes; one after the other, 0..2000 and
    // 2000..4000, gives 2000 < 2000 and fails.
    const qint64 laterStart = qMax(posts.at(0).startedMs, posts.at(1).startedMs);
    const qint64 earlierEnd = qMin(posts.at(0).endedMs, posts.at(1).endedMs);
    QVERIFY2(laterStart < earlierEnd, qPrintable(QStringLiteral("served %1..%2 and %3..%4")
                                                     .arg(posts.at(0).startedMs)
                                                     .arg(posts.at(0).endedMs)
                                                     .arg(posts.at(1).startedMs)
                                                     .arg(posts.at(1).endedMs)));
}

void TestUploadEngine::nextFileAllocatesWhileBytesAreOnTheWire()
{
    // One upload at a time, each file's data request held a while by the
    // service: the next file is allocated while the bytes before it are on
    // the wire, yet only one file's bytes are ever sent at once.
    Watch watch;
    RateController::instance()->changeMaxUploads(1);
    holdDataPosts(1000);
    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    QList<QByteArray> bytes;
    for (int i = 0; i < 3; ++i) {
        bytes << content(2000 + i, 500 + i + (m_tls ? 10 : 0));
        m_stub->start(file(QStringLiteral("ahead%1.txt").arg(i), bytes.last()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 30000);
    for (const auto &args : finished)
        QCOMPARE(args.at(1).value<Error>(), Error());
    for (int i = 0; i < bytes.size(); ++i)
        QCOMPARE(stored(QStringLiteral("ahead%1.txt").arg(i))->md5, md5(bytes.at(i)));
    auto posts = dataPosts();
    // These stay in the order of the log, and the last check takes entry 1 as the second
    // allocation. The data requests are sorted by start time before they are compared.
    const auto allocs = allocates();
    QCOMPARE(posts.size(), 3);
    QCOMPARE(allocs.size(), 3);
    std::sort(posts.begin(), posts.end(), [](const auto &a, const auto &b) { return a.startedMs < b.startedMs; });
    // Neighbouring requests may touch but not overlap. This is the service's view; the peak of 1
    // below says the same from the client's side.
    for (int i = 1; i < posts.size(); ++i)
        QVERIFY2(posts.at(i).startedMs >= posts.at(i - 1).endedMs, "two files' bytes were sent at once");
    QCOMPARE(watch.maxUploading, 1);
    // The second allocation was answered before the first file's bytes were.
    QVERIFY2(allocs.at(1).endedMs < posts.at(0).endedMs,
             qPrintable(QStringLiteral("second allocate %1..%2, first data %3..%4")
                            .arg(allocs.at(1).startedMs)
                            .arg(allocs.at(1).endedMs)
                            .arg(posts.at(0).startedMs)
                            .arg(posts.at(0).endedMs)));
}

void TestUploadEngine::allocatedFileWaitingForItsPlaceAborts()
{
    Watch watch;
    RateController::instance()->changeMaxUploads(1);
    const int holdId = holdDataPosts(3000);
    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    // Which of the two files gets the single place depends on whose allocation returns first, so
    // everything about a file is kept together and the roles are assigned once the engine has
    // decided.
    struct Placed
    {
        QString name;
        QByteArray bytes;
        std::shared_ptr<uploaddata> data;
        upload_id_t id;
    };
    Placed a{QStringLiteral("place-a.txt"), content(1500, m_tls ? 61 : 62), nullptr, 0};
    Placed b{QStringLiteral("place-b.txt"), content(1600, m_tls ? 63 : 64), nullptr, 0};
    for (Placed *p : {&a, &b}) {
        p->data = file(p->name, p->bytes);
        p->id = m_stub->start(p->data);
    }
    // Both files are allocated while the bytes of the one whose allocation
    // came back first are held; the other waits for the one place.
    QTRY_VERIFY_WITH_TIMEOUT(allocates().size() == 2 && dataPosts().isEmpty(), 10000);
    // Looks at the whole history, not the present state, so the same lambda can pick the sender
    // now and prove at the end that the aborted file never entered Uploading.
    const auto sends = [&watch](const Placed &p) { return watch.actions.value(p.data->localpath).contains(Uploading); };
    QTRY_VERIFY_WITH_TIMEOUT(sends(a) || sends(b), 10000);
    const Placed &sending = sends(a) ? a : b;
    const Placed &waiting = sends(a) ? b : a;
    m_stub->abort(waiting.id);
    // The 2000 ms allowed here are shorter than the 3000 ms hold: the abort has to be reported on
    // its own, not when the sending file makes room. The id check that follows confirms which file
    // it was.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 2000);
    QCOMPARE(finished.at(0).at(0).value<std::shared_ptr<uploadrequest>>()->id, waiting.id);
    QCOMPARE(finished.at(0).at(1).value<Error>().code(), int(Error::Cancelled));
    g_emulator->removeFault(holdId);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
    QCOMPARE(finished.at(1).at(0).value<std::shared_ptr<uploadrequest>>()->id, sending.id);
    QCOMPARE(finished.at(1).at(1).value<Error>(), Error());
    // The aborted file never sent a byte (the network layer may have sent
    // the other file's request twice over a connection the service closed).
    QVERIFY(!sends(waiting));
    int answered = 0;
    for (const auto &post : dataPosts())
        answered += post.status == 200 ? 1 : 0;
    QCOMPARE(answered, 1);
    QCOMPARE(stored(sending.name)->md5, md5(sending.bytes));
    QVERIFY(!stored(waiting.name));
}

void TestUploadEngine::smallFileTheRateCannotGrantAtOnceStreamsIntact()
{
    // Far less than the file per tick: its bytes cannot go in one piece and
    // stream from the start, paced, as a large file's do.
    RateController::instance()->changeRate(4000);
    const QByteArray bytes = content(3000, m_tls ? 71 : 72);
    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    m_stub->start(file(QStringLiteral("paced-small.txt"), bytes));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QCOMPARE(finished.at(0).at(1).value<Error>(), Error());
    QCOMPARE(stored(QStringLiteral("paced-small.txt"))->md5, md5(bytes));
    QCOMPARE(dataPosts().size(), 1);
    QCOMPARE(dataPosts().at(0).received, qint64(bytes.size()));
}

void TestUploadEngine::resumedFromTheServicePosition()
{
    const QByteArray bytes = content(400000, m_tls ? 7 : 8);
    // The connection breaks after the service has kept 150000 bytes.
    yemu::Fault cut;
    cut.kind = yemu::Fault::ShortBody;
    cut.method = QStringLiteral("POST");
    cut.pathPattern = QStringLiteral("^/files/v1/upload/");
    cut.afterBytes = 150000;
    // Every time: the network layer itself resends a request whose connection
    // closed before any answer.
    const int cutId = g_emulator->addFault(cut);

    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    m_stub->start(file(QStringLiteral("resume.bin"), bytes));
    // A reset connection holds the upload until the service answers again.
    QTRY_VERIFY_WITH_TIMEOUT(!dataPosts().isEmpty(), 20000);
    // The cut stays on until a data request has been logged; after that the next attempt can get
    // through.
    g_emulator->removeFault(cutId);
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1, 20000);
    // Two courses are valid. Either the engine held the upload and resumed it, giving one result,
    // or the first result is the final network error and the test starts the file again, giving
    // two. The checks after this block use finished.last() so that they fit both.
    if (finished.at(0).at(1).value<Error>().isError()) {
        // A connection lost mid-body can also read as another network error
        // (code 4), depending on when the socket notices; that one is final.
        const Error first = finished.at(0).at(1).value<Error>();
        QVERIFY2(first.code() == int(Error::UnkownError), qPrintable(QString::number(first.code()) + " " + first.text));
        m_stub->start(file(QStringLiteral("resume.bin"), bytes));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
    }
    QCOMPARE(finished.last().at(1).value<Error>(), Error());
    const auto posts = dataPosts();
    QVERIFY(posts.size() >= 2);
    QCOMPARE(posts.last().status, 200);
    // The engine's own retry sends only the tail; the network layer may also
    // have resent the first request whole once the service took it again.
    if (!posts.last().headers.value(QStringLiteral("range")).isEmpty()) {
        // The end of a range is inclusive: 150000 to 399999 is 399999 - 150000 + 1 = 250000 bytes,
        // the same as 400000 - 150000.
        QCOMPARE(posts.last().headers.value(QStringLiteral("range")), QStringLiteral("bytes=150000-399999"));
        QCOMPARE(posts.last().received, qint64(400000 - 150000));
    }
    QCOMPARE(stored(QStringLiteral("resume.bin"))->md5, md5(bytes));
}

void TestUploadEngine::uploadWhoseBytesAllArrivedCompletes()
{
    const QByteArray bytes = content(300000, m_tls ? 41 : 42);
    QSignalSpy finished(m_stub.get(), &uploadstub::finished);

    // Every byte arrives, the answer is cut: the service has the file all the same.
    yemu::Fault cut;
    cut.kind = yemu::Fault::ShortBody;
    cut.method = QStringLiteral("POST");
    cut.pathPattern = QStringLiteral("^/files/v1/upload/");
    // Cutting at the full size lets the whole body through and loses just the answer. The result
    // of this first attempt is not compared; what matters is that the service has the file.
    cut.afterBytes = bytes.size();
    const int cutId = g_emulator->addFault(cut);
    m_stub->start(file(QStringLiteral("cut-answer.bin"), bytes));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    g_emulator->removeFault(cutId);
    QVERIFY(stored(QStringLiteral("cut-answer.bin")));
    QCOMPARE(stored(QStringLiteral("cut-answer.bin"))->md5, md5(bytes));
    // Empties the log so that the check for no data requests speaks of the second start alone,
    // which must succeed on the allocation by itself.
    g_emulator->clearRequests();
    m_stub->start(file(QStringLiteral("cut-answer.bin"), bytes));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
    QCOMPARE(finished.at(1).at(1).value<Error>(), Error());
    QVERIFY(dataPosts().isEmpty());

    // A service that holds every byte of an upload it never completed answers
    // resume_pos equal to the size: the file is sent again from 0 and completes.
    const QByteArray heldBytes = content(300000, m_tls ? 43 : 44);
    const QString remote = QStringLiteral("/alice/Yelvo/Sync/") + m_folder + QStringLiteral("-held.bin");
    // Builds the unfinished upload directly in the store: a record with the path, checksum and
    // size that file("held.bin") will have, a partial file with all the bytes, and the received
    // count set to the full size. The QFile is flushed and closed when the lambda ends, before the
    // upload is started.
    g_emulator->withStore([&](yemu::Store &store) {
        const yemu::Upload held = store.createUpload(QStringLiteral("alice"), remote, md5(heldBytes), heldBytes.size(), 0, 0);
        QFile partial(store.partialPath(held.id));
        QVERIFY(partial.open(QIODevice::WriteOnly));
        partial.write(heldBytes);
        store.setReceived(held.id, heldBytes.size());
    });
    m_stub->start(file(QStringLiteral("held.bin"), heldBytes));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 20000);
    const Error held = finished.at(2).at(1).value<Error>();
    QVERIFY2(held.code() == 0, qPrintable(held.text));
    QVERIFY(!dataPosts().isEmpty());
    // No range header means the file was sent whole, not as an empty tail starting at 300000.
    QCOMPARE(dataPosts().last().headers.value(QStringLiteral("range")), QString());
    QCOMPARE(stored(QStringLiteral("held.bin"))->md5, md5(heldBytes));
}

void TestUploadEngine::outageHoldsUploadsAndTheyResumePromptly_data()
{
    // The number selects the fault in the test body: 0 keeps the plain 503, 1 drops the
    // connection, 2 answers 480 with a cause. A new row needs a branch there, or it repeats the
    // 503 case.
    QTest::addColumn<int>("kind");
    QTest::newRow("503") << 0;
    QTest::newRow("connection dropped") << 1;
    QTest::newRow("account write-locked") << 2;
}

void TestUploadEngine::outageHoldsUploadsAndTheyResumePromptly()
{
    QFETCH(int, kind);
    yclock::ScopedClock clock(10.0); // the probes' back-off is what the test waits for
    yemu::Fault outage = yemu::Fault::withStatus(QStringLiteral("^/files/v1/allocate"), 503);
    if (kind == 1)
        outage.kind = yemu::Fault::DropConnection;
    if (kind == 2) {
        outage.status = 480;
        outage.cause = QStringLiteral("PAYMENT_LOCK");
    }
    const int outageId = g_emulator->addFault(outage);
    // Hides the member function of the same name and returns a count in place of the list.
    const auto allocates = [] {
        int n = 0;
        for (const auto &r : g_emulator->requests())
            n += r.path == QLatin1String("/files/v1/allocate") ? 1 : 0;
        return n;
    };
    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    QList<QByteArray> bytes;
    for (int i = 0; i < 5; ++i) {
        // The seeds keep all rows and both passes apart: kind 1 uses 310 to 314 over HTTP and 315
        // to 319 over HTTPS. Repeated content could finish without a transfer.
        bytes << content(20000 + i, 300 + kind * 10 + i + (m_tls ? 5 : 0));
        m_stub->start(file(QStringLiteral("outage%1-%2.bin").arg(kind).arg(i), bytes.last()));
    }
    // While the service refuses, one probe at a time asks it; no file fails.
    QTRY_VERIFY_WITH_TIMEOUT(allocates() >= 5, 20000);
    QCOMPARE(finished.count(), 0);
    g_emulator->removeFault(outageId);
    // Taken from the scaled clock, the one ProbeMaxMs is compared with below. The QTRY timeouts
    // count real time instead, so the two kinds of milliseconds must not be mixed.
    const qint64 back = yclock::steadyMs();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 5, 30000);
    // Within the longest probe interval of the service's return, not after the quiet time of failed files.
    QVERIFY2(yclock::steadyMs() - back <= uploader::ProbeMaxMs + 10000, qPrintable(QString::number(yclock::steadyMs() - back)));
    for (const auto &args : finished)
        QCOMPARE(args.at(1).value<Error>(), Error());
    for (int i = 0; i < bytes.size(); ++i)
        QCOMPARE(stored(QStringLiteral("outage%1-%2.bin").arg(kind).arg(i))->md5, md5(bytes.at(i)));
}

void TestUploadEngine::equalContentIsHeldBack()
{
    Watch watch;
    // The first transfer has to last long enough for the second file to be found equal and held
    // back while it still runs.
    RateController::instance()->changeRate(1000000);
    const QByteArray bytes = content(1200000, m_tls ? 31 : 32);
    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    auto a = file(QStringLiteral("same-a.bin"), bytes);
    auto b = file(QStringLiteral("same-b.bin"), bytes);
    m_stub->start(a);
    m_stub->start(b);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
    for (const auto &args : finished)
        QCOMPARE(args.at(1).value<Error>(), Error());
    // The second waited, then found the content on the service: one data request in all.
    QVERIFY(watch.actions.value(b->localpath).contains(Waiting));
    QCOMPARE(dataPosts().size(), 1);
    QCOMPARE(stored(QStringLiteral("same-a.bin"))->md5, md5(bytes));
    QCOMPARE(stored(QStringLiteral("same-b.bin"))->md5, md5(bytes));
}

void TestUploadEngine::checksumFailuresRetriedWithDelay()
{
    yclock::ScopedClock clock(50.0);
    Watch watch;
    // Byte for byte the content of cut-answer.bin, which the service already stores from an
    // earlier test. The appended tail makes the final file new to it.
    const QByteArray grows = content(300000, m_tls ? 41 : 42);
    const QByteArray stuck = content(20000, m_tls ? 43 : 44);
    auto changing = file(QStringLiteral("changing.bin"), grows);
    auto silent = file(QStringLiteral("silent.bin"), stuck);
    const QString changingPath = changing->localpath;

    // The first read of one file finds it growing; the first read of the other hangs.
    g_fs->addRule(testsupport::onceWhenRead(QStringLiteral("changing.bin"), 65536, [changingPath](const QString &) {
        testsupport::appendTo(changingPath, "tail");
    }));
    // The callback keeps its own reference, so the semaphore survives even if the test returns
    // early while the read still hangs. The 20000 ms limit ends the hang by itself in that case.
    auto release = std::make_shared<QSemaphore>();
    g_fs->addRule(testsupport::onceWhenRead(QStringLiteral("silent.bin"), 0, [release](const QString &) {
        release->tryAcquire(1, 20000);
    }));

    // Per path, the time of the first Waiting and of the first Checksummed after it. Their
    // difference contains the retry delay plus the new checksum run, so it can be checked against
    // a lower bound only.
    QHash<QString, qint64> waitingAt, checksummedAt;
    auto obs = observer::create();
    QHash<upload_id_t, QString> paths;
    obs->on_added([&](upload_id_t id, QString path, Action, qint64) { paths.insert(id, path); });
    obs->on_updated([&](upload_id_t id, Action a, qint64, qint64) {
        const QString p = paths.value(id);
        if (a == Waiting && !waitingAt.contains(p))
            waitingAt.insert(p, yclock::nowMs());
        if (a == Checksummed && waitingAt.contains(p) && !checksummedAt.contains(p))
            checksummedAt.insert(p, yclock::nowMs());
    });

    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    m_stub->start(changing);
    m_stub->start(silent);
    // The silent job gives up its slot after two minutes and waits for its
    // retry; the hung read then comes back.
    QTRY_VERIFY_WITH_TIMEOUT(waitingAt.contains(silent->localpath), 15000);
    // The read returns after its job has been given up. Its late result must not count: each file
    // still ends with one report and exactly one further attempt.
    release->release();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 30000);
    for (const auto &args : finished) {
        QCOMPARE(args.at(1).value<Error>(), Error());
        QCOMPARE(args.at(0).value<std::shared_ptr<uploadrequest>>()->attempts, 1);
    }
    // DataChanged waits 10 s before the retry, Timeout 5 s (nominal).
    QVERIFY(checksummedAt.contains(changing->localpath) && checksummedAt.contains(silent->localpath));
    // Both times come from the scaled clock, so the bounds are the nominal delays although much
    // less real time passes.
    QVERIFY(checksummedAt.value(changing->localpath) - waitingAt.value(changing->localpath) >= 10000);
    QVERIFY(checksummedAt.value(silent->localpath) - waitingAt.value(silent->localpath) >= 5000);
    // The checksum includes the tail, which shows that the retry read the file afresh and did not
    // send the content as it was before the growth.
    QCOMPARE(stored(QStringLiteral("changing.bin"))->md5, md5(grows + "tail"));
    QCOMPARE(stored(QStringLiteral("silent.bin"))->md5, md5(stuck));
}

void TestUploadEngine::abortByIdAndByTag()
{
    Watch watch;
    RateController::instance()->changeRate(300000);
    RateController::instance()->changeMaxUploads(2);
    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    QList<upload_id_t> tagged;
    for (int i = 0; i < 4; ++i)
        tagged << m_stub->start(file(QStringLiteral("tag5-%1.bin").arg(i), content(400000, 300 + i), 5));
    // Shares tag 6 with keep.bin, so that aborting this one by id also shows that its tag
    // neighbour is left alone and completes.
    const upload_id_t single = m_stub->start(file(QStringLiteral("one.bin"), content(400000, 400), 6));
    const upload_id_t keep = m_stub->start(file(QStringLiteral("keep.bin"), content(1000, 401), 6));
    // Two transfers run, the rest wait in the queues.
    QTRY_COMPARE_WITH_TIMEOUT(watch.uploading.size(), 2, 10000);
    // With two transfers running and the others queued, the aborts have to reach uploads in both
    // states. Six files were started, so six results are due: five cancelled and one success.
    m_stub->abort(single);
    m_stub->aborttag(5);
    m_stub->abort(upload_id_t(999999)); // nowhere: nothing is reported
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 6, 20000);
    // Gives a stray second report, or one for the unknown id, time to arrive before the count is
    // checked again.
    QTest::qWait(300);
    QCOMPARE(finished.count(), 6);
    QHash<upload_id_t, int> codes;
    for (const auto &args : finished) {
        const auto id = args.at(0).value<std::shared_ptr<uploadrequest>>()->id;
        QVERIFY(!codes.contains(id));
        codes.insert(id, args.at(1).value<Error>().code());
    }
    for (upload_id_t id : tagged)
        QCOMPARE(codes.value(id), int(Error::Cancelled));
    QCOMPARE(codes.value(single), int(Error::Cancelled));
    QCOMPARE(codes.value(keep), 0);
    QVERIFY(!stored(QStringLiteral("tag5-0.bin")));
}

void TestUploadEngine::heldBackUploadsAbortByIdAndByTag()
{
    Watch watch;
    RateController::instance()->changeRate(300000);
    const QByteArray bytes = content(600000, m_tls ? 33 : 34);
    QSignalSpy finished(m_stub.get(), &uploadstub::finished);
    // Equal content but three different tags, so aborttag(13) can hit the third file alone while
    // the second is aborted by its id.
    auto a = file(QStringLiteral("held-a.bin"), bytes, 11);
    auto b = file(QStringLiteral("held-b.bin"), bytes, 12);
    auto c = file(QStringLiteral("held-c.bin"), bytes, 13);
    const upload_id_t first = m_stub->start(a);
    const upload_id_t byId = m_stub->start(b);
    const upload_id_t byTag = m_stub->start(c);
    // Both wait for the first upload of the same content.
    QTRY_VERIFY_WITH_TIMEOUT(watch.actions.value(b->localpath).contains(Waiting)
                                 && watch.actions.value(c->localpath).contains(Waiting),
                             10000);
    m_stub->abort(byId);
    m_stub->aborttag(13);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 20000);
    QHash<upload_id_t, int> codes;
    for (const auto &args : finished)
        codes.insert(args.at(0).value<std::shared_ptr<uploadrequest>>()->id, args.at(1).value<Error>().code());
    // The default of -1 makes a missing result fail; a plain value() would return 0 and look like
    // success.
    QCOMPARE(codes.value(first, -1), 0);
    QCOMPARE(codes.value(byId, -1), int(Error::Cancelled));
    QCOMPARE(codes.value(byTag, -1), int(Error::Cancelled));
}

void TestUploadEngine::stubsReportTheirOwn()
{
    auto other = make_stub();
    auto all = make_stub();
    // This stub also hears of uploads started through other stubs, so it should see both valid
    // ones, a and b, while having started none itself.
    all->report_all = true;
    QSignalSpy mine(m_stub.get(), &uploadstub::finished);
    QSignalSpy theirs(other.get(), &uploadstub::finished);
    QSignalSpy every(all.get(), &uploadstub::finished);
    const upload_id_t a = m_stub->start(file(QStringLiteral("s-a.txt"), "stub a"));
    // Goes in through post() with the checksum already filled in, where the other files go through
    // start() without one.
    const upload_id_t b = other->post([&] {
        auto d = file(QStringLiteral("s-b.txt"), "stub b");
        d->checksum = md5("stub b");
        return d;
    }());

    // Invalid data is refused at the stub, after the call has returned.
    auto invalid = std::make_shared<uploaddata>();
    invalid->localpath = QStringLiteral("/tmp/x");
    const upload_id_t bad = m_stub->start(invalid);
    // The refusal must not be signalled from inside start(), because the caller would not yet know
    // the id it belongs to. It arrives later as the second of the two results counted in mine.
    QCOMPARE(mine.count(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(mine.count(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(theirs.count(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(every.count(), 2, 10000);
    QTest::qWait(200);
    QCOMPARE(mine.count(), 2);
    QCOMPARE(theirs.count(), 1);
    QCOMPARE(every.count(), 2); // the refused one never reached the engine
    QHash<upload_id_t, Error> got;
    for (const auto &args : mine)
        got.insert(args.at(0).value<std::shared_ptr<uploadrequest>>()->id, args.at(1).value<Error>());
    QCOMPARE(got.value(a), Error());
    QCOMPARE(got.value(bad).code(), int(Error::InvalidRequest));
    QCOMPARE(got.value(bad).text,
             QStringLiteral("yupl::uploaddata is invalid. probably created with an invalid root object"));
    QCOMPARE(theirs.at(0).at(0).value<std::shared_ptr<uploadrequest>>()->id, b);
    QCOMPARE(theirs.at(0).at(1).value<Error>(), Error());
    QCOMPARE(stored(QStringLiteral("s-b.txt"))->md5, md5("stub b"));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The emulator's authority is trusted through the client's own root-bundle setting.
    EmulatorFixture emu;
    yemu::Options options;
    // 30 × 86400 = 2592000 seconds. The tests run the clock up to 50 times faster, and the token
    // has to outlast that in both passes.
    options.accessTokenSecs = 30LL * 86400;
    if (!emu.start(options))
        return 1;
    yemu::Emulator &emulator = *emu.emulator;
    g_emulator = &emulator;
    // Has to exist before the first init(), which reaches it through instance().
    RateController::create(2, 0);
    g_fs = std::make_shared<yfs::FaultyFileSystem>();
    // Installed before initTestCase() starts the engine, so all the engine's file reads can be
    // given rules. The account signed in next is alice, the owner of the remote folder that file()
    // and stored() use.
    set_file_system(g_fs);
    if (!startSignInWithToken(emulator.createAccessToken(QStringLiteral("alice"))))
        return 1;

    int status = 0;
    for (bool tls : {false, true}) {
        TestUploadEngine test(tls);
        // Each pass gets a fresh object, and with it a new directory, database and stub. qExec
        // returns a failure count; combining with OR keeps the exit code non-zero if either pass
        // failed, but it is no longer a count: 1 and 1 give 1.
        status |= QTest::qExec(&test, argc, argv);
    }
    yauth::shutdown();
    return status;
}

#include "tst_uploadengine.moc"
