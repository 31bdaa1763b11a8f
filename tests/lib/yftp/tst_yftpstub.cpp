/*
 * Drives Yftp::stub end to end against a loopback HTTP server with scripted answers, with a fake
 * token source behind the credentials. The stub layer is started once for the whole run, and a
 * test then sends requests through its own stub and spins the event loop until the callbacks have
 * set its local variables. It checks both what the callbacks received and what the server
 * recorded. The host table is shared by the whole process, so a test that changes it puts the
 * saved copy back on exit.
 */
#include "faketokensource.h"
#include "loopbackserver.h"
#include "ratecontroller.h"
#include "sslverify.h"
#include "testca.h"
#include "yftpstub.h"
#include "yftpworker.h"

#include <QSignalSpy>
#include <QThread>
#include <QXmlStreamReader>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <set>

using Yftp::QStringHash;

namespace {

// Runs fn on thread's event loop and waits for it.
template <typename Fn>
void runOn(QObject *context, Fn fn)
{
    // The caller blocks until fn returns, so fn may capture the caller's locals by reference.
    // Calling this from the context's own thread would deadlock, and so would a target thread
    // whose event loop is not running.
    QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

} // namespace

// Qt Test runs the private slots in declaration order: initTestCase once, then init before each
// test function and each data row, and cleanupTestCase at the end. A slot ending in _data supplies
// the rows for the test of the same name.
class TestYftpStub : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void getFromCallerThread();
    void idsAreUniqueAcrossStubs();
    void cancelAbortsAndNeverCalls();
    void streamStopsWhenCallbackSaysNo();
    void streamDeliversPiecesThenLast();
    void postKindsReachTheirCallbacks();
    void fileOverloadDeliversDefaultOnFailure();
    void cancellableMergeAndDoubleCancel();
    void clientDisabledReachesStubs();
    void tlsPeersArePinned();
    void tokenGoesOnlyToServiceHosts_data();
    void tokenGoesOnlyToServiceHosts();

private:
    std::unique_ptr<LoopbackServer> m_server;
    FakeTokenSource m_tokens;
};

void TestYftpStub::initTestCase()
{
    m_server = std::make_unique<LoopbackServer>();
    QVERIFY(m_server->start());
    Yftp::HostTable hosts;
    // Relative paths resolve against this entry, so a request for "files/a" reaches the server as
    // /yfs/files/a.
    hosts["default"]["default"] = m_server->baseUrl().toString();
    // The application made the rate controller from its settings first; set-up keeps it.
    RateController::create(3, 100000);
    QCOMPARE(Yftp::initialize("Desktop_Yelvo_Test/1.0", "Test PC", hosts).code(), 0);
    m_tokens.install();
    QCOMPARE(RateController::maxUploads(), 3);
    QCOMPARE(RateController::instance()->rate(), qint64(100000));
    Yftp::stub::initialize();
    Yftp::stub::initialize(); // a second call changes nothing
    QVERIFY(Yftp::stub::isRunning());
}

void TestYftpStub::cleanupTestCase()
{
    // The stub layer stops while m_server still exists, because the member is destroyed only with
    // the test object.
    Yftp::stub::shutdown();
}

void TestYftpStub::init()
{
    // Without this, answers scripted by one test could match in the next, and lastRequest() or the
    // request counts could refer to old traffic.
    m_server->clearAnswers();
    m_server->clearRequests();
}

// Creates and uses a stub on a second thread and checks that the callback runs on that same
// thread, not on the network thread or the main one.
void TestYftpStub::getFromCallerThread()
{
    m_server->on("GET", "/yfs/files/a", ScriptedAnswer::xml("<file name=\"a\"/>"));
    QThread caller;
    caller.start();
    QObject context;
    context.moveToThread(&caller);

    std::shared_ptr<Yftp::stub> stub;
    // Set last in the callback: once this thread reads true, the earlier plain writes to body,
    // error and callbackThread are visible here too.
    std::atomic<bool> done{false};
    QByteArray body;
    Error error(Error::UnkownError, "not called");
    QThread *callbackThread = nullptr;
    runOn(&context, [&] {
        stub = Yftp::stub::create();
        stub->get_and_process("files/a", [&](const QByteArray &b, const Error &e) {
            body = b;
            error = e;
            callbackThread = QThread::currentThread();
            done = true;
        });
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
    QCOMPARE(callbackThread, &caller);
    QCOMPARE(body, QByteArray("<file name=\"a\"/>"));
    QCOMPARE(error.code(), 0);
    QCOMPARE(m_server->lastRequest().header("Authorization"), QByteArray("Bearer access-1"));
    // The stub is released on the thread that created it, and before quit(), since runOn would
    // wait forever once that event loop has ended.
    runOn(&context, [&] { stub.reset(); });
    caller.quit();
    caller.wait();
}

// Two stubs on different threads send five requests each at about the same time. If ids were
// unique only within one stub, an answer could be matched to the wrong one.
void TestYftpStub::idsAreUniqueAcrossStubs()
{
    m_server->setFallback(ScriptedAnswer::xml("<ok/>"));
    QThread other;
    other.start();
    QObject context;
    context.moveToThread(&other);

    auto here = Yftp::stub::create();
    std::shared_ptr<Yftp::stub> there;
    std::atomic<int> hereCalls{0}, thereCalls{0};
    // Needs no lock although two threads fill it: runOn returns only after the other thread has
    // pushed its five ids.
    std::vector<Yftp::yftp_worker_id> ids;
    runOn(&context, [&] {
        there = Yftp::stub::create();
        for (int i = 0; i < 5; ++i) {
            auto c = there->get_and_process("x", [&](const QByteArray &, const Error &) { ++thereCalls; });
            ids.push_back(c->ids().front());
        }
    });
    for (int i = 0; i < 5; ++i) {
        auto c = here->get_and_process("x", [&](const QByteArray &, const Error &) { ++hereCalls; });
        ids.push_back(c->ids().front());
    }
    QTRY_COMPARE_WITH_TIMEOUT(hereCalls.load(), 5, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(thereCalls.load(), 5, 5000);
    // The set drops duplicates, so 5 + 5 ids give a size of 10 only if no two are equal.
    QCOMPARE(int(std::set<Yftp::yftp_worker_id>(ids.begin(), ids.end()).size()), 10);
    // Leaves time for a stray extra callback to show up before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(hereCalls.load(), 5); // answers of the other stub call nothing here
    runOn(&context, [&] { there.reset(); });
    other.quit();
    other.wait();
}

void TestYftpStub::cancelAbortsAndNeverCalls()
{
    // The stalled answer keeps the transfer in flight, so there is something left to cancel.
    m_server->on("GET", "/yfs/slow", ScriptedAnswer::xml(QByteArray(4096, 'x')).stalledAfter(10));
    auto stub = Yftp::stub::create();
    // What the worker reports for the cancelled id, seen from here.
    QHash<int, int> workerAnswers;
    QObject receiver;
    // Using receiver as the context brings the signal to this thread, so workerAnswers is touched
    // only here. It is declared after the hash and so destroyed first, which cuts the connection
    // before the hash goes away.
    connect(Yftp::stub::networkWorker().get(), &Yftp::worker::finished, &receiver,
            [&](Yftp::yftp_worker_id id, const QByteArray &, const Error &err) { workerAnswers.insert(id, err.code()); });
    bool called = false;
    auto handle = stub->get_and_process("slow", [&](const QByteArray &, const Error &) { called = true; });
    const Yftp::yftp_worker_id id = handle->ids().front();
    // Waits until the server has the request, so that cancel() meets a running transfer and not
    // one still waiting to be sent.
    QVERIFY(m_server->waitForRequests(1));
    QCOMPARE(stub->pendingCount(), 1);
    handle->cancel();
    // The stub forgets the request inside cancel() itself, without waiting for the worker. The
    // worker's later report for this id therefore finds no callback to run.
    QCOMPARE(stub->pendingCount(), 0);
    // The transfer is aborted on the network thread: a fresh request still gets through.
    bool next = false;
    m_server->on("GET", "/yfs/next", ScriptedAnswer::xml("<ok/>"));
    stub->get_and_process("next", [&](const QByteArray &, const Error &e) { next = e.code() == 0; });
    QTRY_VERIFY_WITH_TIMEOUT(next, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(workerAnswers.contains(id), 5000);
    QCOMPARE(workerAnswers.value(id), int(Error::Cancelled)); // the transfer was aborted
    QTest::qWait(50);
    QVERIFY(!called);
}

void TestYftpStub::streamStopsWhenCallbackSaysNo()
{
    const QByteArray body = QByteArray(2000, 'a') + QByteArray(2000, 'b') + QByteArray(2000, 'c');
    m_server->on("GET", "/yfs/list", ScriptedAnswer::xml(body).chunked(2000, 80));
    auto stub = Yftp::stub::create();
    struct Call
    {
        QByteArray chunk;
        bool last;
        Error err;
    };
    std::vector<Call> calls;
    // Returning false at the first piece ends the stream, yet the callback is still run once more
    // with an empty chunk, last set and the Cancelled error. That makes exactly two calls, and the
    // false returned from the closing one has no further effect.
    stub->stream_and_process("list", [&](const QByteArray &chunk, bool last, const Error &err) {
        calls.push_back({chunk, last, err});
        return false;
    });
    QTRY_COMPARE_WITH_TIMEOUT(int(calls.size()), 2, 5000);
    // Gives the remaining pieces of the body time to arrive, which must not lead to a third call.
    QTest::qWait(300);
    QCOMPARE(int(calls.size()), 2);
    QVERIFY(!calls[0].chunk.isEmpty());
    QVERIFY(!calls[0].last);
    QVERIFY(calls[1].chunk.isEmpty());
    QVERIFY(calls[1].last);
    QCOMPARE(calls[1].err.code(), int(Error::Cancelled));
}

void TestYftpStub::streamDeliversPiecesThenLast()
{
    const QByteArray body = QByteArray(2000, 'a') + QByteArray(2000, 'b') + QByteArray(2000, 'c');
    m_server->on("GET", "/yfs/list", ScriptedAnswer::xml(body).chunked(2000, 30));
    auto stub = Yftp::stub::create();
    QByteArray received;
    bool last = false;
    // Starts out as an error, so a final call that never came cannot pass for success.
    Error final(Error::UnkownError, "not called");
    stub->stream_and_process("list", {{"mode", "liststream2"}}, [&](const QByteArray &chunk, bool isLast, const Error &err) {
        // Appends on the last call as well, so the comparison holds however the 6000 bytes are
        // split and whether or not the last call carries data.
        received += chunk;
        if (isLast) {
            last = true;
            final = err;
        }
        return true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(last, 5000);
    QCOMPARE(final.code(), 0);
    QCOMPARE(received, body);
    QCOMPARE(m_server->lastRequest().queryValue("mode"), QString("liststream2"));
}

void TestYftpStub::postKindsReachTheirCallbacks()
{
    m_server->on("POST", "/yfs/form", ScriptedAnswer::xml("<form/>"));
    m_server->on("POST", "/yfs/data", ScriptedAnswer::xml("<data/>"));
    auto stub = Yftp::stub::create();
    QByteArray form, data;
    stub->post_and_process("form", [&](const QByteArray &b, const Error &) { form = b; }, {{"a", "1"}});
    // Sends the given bytes as the body unchanged, with the content type named by the caller,
    // whereas the form variant above takes key and value pairs. Both requests are open together,
    // so each answer must find its own callback.
    stub->post_and_process_data("data", "k=v", "application/x-www-form-urlencoded",
                                [&](const QByteArray &b, const Error &) { data = b; });
    QTRY_VERIFY_WITH_TIMEOUT(!form.isEmpty() && !data.isEmpty(), 5000);
    QCOMPARE(form, QByteArray("<form/>"));
    QCOMPARE(data, QByteArray("<data/>"));
    QCOMPARE(m_server->requests("POST", "/yfs/data").first().body, QByteArray("k=v"));
}

void TestYftpStub::fileOverloadDeliversDefaultOnFailure()
{
    m_server->on("GET", "/yfs/missing", ScriptedAnswer::status(404));
    auto stub = Yftp::stub::create();
    bool called = false;
    Error error;
    // The parameter type of the lambda selects the overload that hands over a parsed File. On a
    // 404 the callback still runs, with a default File and the error, so callers must look at the
    // error first.
    stub->get_and_process("missing", [&](const Yftp::File &file, const Error &e) {
        called = true;
        error = e;
        // QVERIFY returns only from the lambda here, so called and error are set before it.
        QVERIFY(file.name.isEmpty());
    });
    QTRY_VERIFY_WITH_TIMEOUT(called, 5000);
    QCOMPARE(error.code(), int(Error::DoesNotExist));
}

void TestYftpStub::cancellableMergeAndDoubleCancel()
{
    m_server->on("GET", "/yfs/slow", ScriptedAnswer::xml(QByteArray(4096, 'x')).stalledAfter(10));
    auto stub = Yftp::stub::create();
    int calls = 0;
    auto a = stub->get_and_process("slow", [&](const QByteArray &, const Error &) { ++calls; });
    auto b = stub->stream_and_process("slow", [&](const QByteArray &, bool, const Error &) { ++calls; return true; });
    const auto ownId = a->ids().front();
    // Copies the id of b into a and leaves b as it was: a then holds its own id followed by that
    // of b, while b still holds one.
    a->merge(b);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(a->ids(), (std::vector<Yftp::yftp_worker_id>{ownId, b->ids().front()}));
    QCOMPARE(b->ids().size(), size_t(1));
    // One cancel through the merged handle drops both requests, the plain one and the stream.
    a->cancel();
    QCOMPARE(stub->pendingCount(), 0);
    // Must come before the second cancel. It also makes the test fail if the warning is not
    // printed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Double cancel: .* object is invalidated"));
    a->cancel();
    QTest::qWait(100);
    QCOMPARE(calls, 0);
}

void TestYftpStub::clientDisabledReachesStubs()
{
    // Status 482 makes the stub emit client_disabled once, and the request's own callback still
    // gets an error.
    m_server->on("GET", "/yfs/me", ScriptedAnswer::status(482));
    auto stub = Yftp::stub::create();
    QSignalSpy disabled(stub.get(), &Yftp::stub::client_disabled);
    Error error;
    bool called = false;
    stub->get_and_process("me", [&](const QByteArray &, const Error &e) {
        error = e;
        called = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(called, 5000);
    QCOMPARE(disabled.count(), 1);
    QVERIFY(error.code() != 0);
}

void TestYftpStub::tlsPeersArePinned()
{
    LoopbackServer trusted(LoopbackServer::Transport::Tls);
    LoopbackServer stranger(LoopbackServer::Transport::Tls);
    QVERIFY(trusted.start());
    QVERIFY(stranger.start());
    trustCaForQt(trusted.ca()->caCertificate());
    // Only the CA of the first server is made known, both to Qt and to sslverify. The second
    // server is left out, so its handshake has to fail.
    sslverify::add_certificates({trusted.ca()->caCertificate()});
    trusted.on("GET", "/yfs/secure", ScriptedAnswer::xml("<ok/>"));
    stranger.on("GET", "/yfs/secure", ScriptedAnswer::xml("<ok/>"));
    // Both are hosts of the service, so that only the pinning tells them apart.
    const Yftp::HostTable saved = Yftp::hostTable();
    Yftp::HostTable hosts = saved;
    hosts[QStringLiteral("secure")][QStringLiteral("trusted")] = trusted.baseUrl().toString();
    hosts[QStringLiteral("secure")][QStringLiteral("stranger")] = stranger.baseUrl().toString();
    Yftp::setHostTable(hosts);
    // Runs on every way out, including the early return of a failed QVERIFY or QCOMPARE, so later
    // tests see the original table.
    auto restore = qScopeGuard([&] { Yftp::setHostTable(saved); });

    auto stub = Yftp::stub::create();
    QByteArray body;
    Error good(Error::UnkownError, "not called"), bad;
    bool badCalled = false;
    stub->get_and_process(trusted.url("/yfs/secure").toString(), [&](const QByteArray &b, const Error &e) {
        body = b;
        good = e;
    });
    stub->get_and_process(stranger.url("/yfs/secure").toString(), [&](const QByteArray &, const Error &e) {
        bad = e;
        badCalled = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(!body.isEmpty() && badCalled, 10000);
    QCOMPARE(good.code(), 0);
    QCOMPARE(trusted.lastRequest().header("Authorization"), QByteArray("Bearer access-1"));
    QCOMPARE(bad.code(), int(Error::SSLError));
    // The connection is dropped before any HTTP request is sent, so the token never reaches this
    // peer.
    QCOMPARE(stranger.requestCount(), 0);
}

void TestYftpStub::tokenGoesOnlyToServiceHosts_data()
{
    // The number picks the case in the test's switch, which builds the target address for that
    // row.
    QTest::addColumn<int>("kind");
    QTest::newRow("host outside the service") << 0;
    QTest::newRow("address taken from a service answer") << 1;
    QTest::newRow("plain http off loopback") << 2;
}

void TestYftpStub::tokenGoesOnlyToServiceHosts()
{
    QFETCH(int, kind);
    LoopbackServer elsewhere;
    QVERIFY(elsewhere.start());
    elsewhere.setFallback(ScriptedAnswer::xml("<ok/>"));
    const Yftp::HostTable saved = Yftp::hostTable();
    auto restore = qScopeGuard([&] { Yftp::setHostTable(saved); });

    auto stub = Yftp::stub::create();
    QString target;
    switch (kind) {
    case 0:
        // A loopback address alone is not enough: this server is missing from the host table, so
        // the request is refused.
        target = elsewhere.url("/yfs/me").toString();
        break;
    case 1: {
        // The service names a download address on a host that is not its own.
        m_server->on("GET", "/yfs/link", ScriptedAnswer::xml("<link href=\"" + elsewhere.url("/yfs/file").toString().toUtf8() + "\"/>"));
        QByteArray answer;
        bool called = false;
        stub->get_and_process("link", [&](const QByteArray &b, const Error &) {
            answer = b;
            called = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(called, 5000);
        QXmlStreamReader xml(answer);
        // Stops with the reader on the link element, so attributes() below belongs to it. A parse
        // error also ends the loop through atEnd(), and the empty target is then caught by the
        // check after it.
        while (!xml.atEnd() && !(xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("link"))) {
        }
        target = xml.attributes().value(QStringLiteral("href")).toString();
        QVERIFY(!target.isEmpty());
        break;
    }
    case 2: {
        // Even a host of the table is refused over plain http when it is not on loopback.
        Yftp::HostTable hosts = saved;
        // The .invalid domain is reserved and never resolves, so the expected InvalidRequest has
        // to come from the refusal and not from a network attempt.
        hosts[QStringLiteral("plain")][QStringLiteral("plain")] = QStringLiteral("http://files.example.invalid");
        Yftp::setHostTable(hosts);
        target = QStringLiteral("http://files.example.invalid/yfs/me");
        break;
    }
    }
    Error error;
    bool called = false;
    stub->get_and_process(target, [&](const QByteArray &, const Error &e) {
        error = e;
        called = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(called, 5000);
    QCOMPARE(error.code(), int(Error::InvalidRequest));
    QVERIFY2(error.text.startsWith(QLatin1String("Refused to send credentials")), qPrintable(error.text));
    // The request is refused as a whole; it is not sent on without the token.
    QCOMPARE(elsewhere.requestCount(), 0);

    // The same request to a host of the service carries the token.
    m_server->on("GET", "/yfs/me", ScriptedAnswer::xml("<ok/>"));
    // Reset so that the wait below is for the second answer, not satisfied by the first.
    called = false;
    stub->get_and_process(m_server->url("/yfs/me").toString(), [&](const QByteArray &, const Error &e) {
        error = e;
        called = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(called, 5000);
    QCOMPARE(error.code(), 0);
    QCOMPARE(m_server->lastRequest().header("Authorization"), QByteArray("Bearer access-1"));
}

QTEST_MAIN(TestYftpStub)
#include "tst_yftpstub.moc"
