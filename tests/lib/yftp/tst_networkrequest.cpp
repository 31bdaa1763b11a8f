/*
 * Runs the request classes against a scripted loopback server and checks both what goes over the
 * wire and what the finished request reports. The server, manager, host table, token fake and fast
 * clock are set up once and shared; the scripted answers, recorded requests and token state are
 * reset before each test. A typical test scripts an answer, starts a request through a factory or
 * a small subclass, waits for finished in the event loop, then reads the task and the recorded
 * request. Others abort, time out or retry a request, or drive it through the worker.
 */
#include "faketokensource.h"
#include "generictasks.h"
#include "linktasks.h"
#include "loopbackserver.h"
#include "requestfactories.h"
#include "yftpstub.h"
#include "yftpworker.h"
#include "ynetworkaccessmanager.h"

#include <QSignalSpy>
#include <QtTest>

using Yftp::QStringHash;

Q_DECLARE_METATYPE(ScriptedAnswer)

namespace {

// Only the code and the cause vary; the other fields are fixed, and the expected texts in
// statusTable_data are put together from them. The cause is inserted unescaped, so it must be
// plain text.
QByteArray errorDocument(int code, const QByteArray &cause = QByteArray())
{
    return "<error><code>" + QByteArray::number(code) + "</code><message>went wrong</message>"
           "<reason>because</reason><hostname>node7</hostname><x-id>123456789012</x-id><cause>" + cause
           + "</cause></error>";
}

// A request kind that keeps its answer and starts itself again on a retry.
class RestartingTask : public Yftp::NetworkRequest
{
public:
    RestartingTask(int retries, YNetworkAccessManager *nam)
        : NetworkRequest(ServerPath(QString(), QString(), QString()), nam)
    {
        setMaxRetries(retries);
    }
    QByteArray data() const override { return m_body; }

protected:
    void parseData(const QByteArray &data) override { m_body = data; }
    // The base clears its state before the new attempt begins. start() is virtual, so the derived
    // class builds its request anew on each attempt.
    void resetForRetry() override
    {
        NetworkRequest::resetForRetry();
        start();
    }

private:
    QByteArray m_body;
};

// A request kind that retries once.
class RetryingTask : public RestartingTask
{
public:
    RetryingTask(QString path, YNetworkAccessManager *nam) : RestartingTask(1, nam), m_path(std::move(path)) {}
    QString description() const override { return QStringLiteral("RETRY %1").arg(m_path); }
    Error start() override
    {
        // The idle time-out is in seconds. It is set inside start(), so it applies to each
        // attempt.
        setTimeout(2);
        return get(createRequest(m_path, true));
    }

private:
    QString m_path;
};

// A request kind that posts a form through the base's encoder, keeps its answer under
// a cap of its own and would retry twice.
class FormTask : public RestartingTask
{
public:
    // A cap of 0 means no limit. The two retries are allowed on purpose, so that bodySizeCap can
    // show they are not used.
    FormTask(FormItems items, qint64 cap, YNetworkAccessManager *nam) : RestartingTask(2, nam), m_items(std::move(items))
    {
        setMaxBodySize(cap);
    }
    QString description() const override { return QStringLiteral("FORM"); }
    Error start() override { return postForm(createRequest(QStringLiteral("/form"), true), m_items); }

private:
    FormItems m_items;
};

} // namespace

class TestNetworkRequest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase() once, and init() before each test function and each of its data
    // rows.
    void initTestCase();
    void init();
    void statusTable_data();
    void statusTable();
    void headersAndEncodingOnTheWire();
    void tokenFailureSendsNothing();
    void abortBeforeTokenSendsNothing();
    void abortWhileRunning();
    void wrapperReleasedFirst();
    void timeoutThenRetrySucceeds();
    void slowAnswerWithinTheRealTimeOut();
    void startFailureReportsAfterFactoryReturns();
    void postKinds_data();
    void postKinds();
    void streamPiecesInOrder();
    void streamOfRelativePathNamedHttpStaysBelowService();
    void workerReportsAndClientDisabled_data();
    void workerReportsAndClientDisabled();
    void workerAbortGet();
    void linkLookupsArePublic_data();
    void linkLookupsArePublic();
    void formBodyOnTheWire();
    void bodySizeCap_data();
    void bodySizeCap();

private:
    // Runs a request to its finished(id) and returns it (owned by the caller).
    template <typename Task>
    Task *runToEnd(Task *task)
    {
        // The spy sees only signals sent from here on. Requests already started by a factory still
        // work because finished comes from the event loop. After 5 s without it there is just a
        // warning, and the caller's own checks have to fail.
        QSignalSpy spy(task, &Yftp::NetworkRequest::finished);
        if (!spy.wait(5000))
            qWarning("request did not finish");
        return task;
    }

    // Members are destroyed in reverse order, so the manager goes before the server it talks to,
    // and the clock outlasts both.
    std::unique_ptr<yclock::ScopedClock> m_clock;
    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<YNetworkAccessManager> m_nam;
    FakeTokenSource m_tokens;
};

void TestNetworkRequest::initTestCase()
{
    m_server = std::make_unique<LoopbackServer>();
    QVERIFY(m_server->start());
    // The single default entry sends service paths to the loopback server, where "item" arrives as
    // /yfs/item.
    Yftp::HostTable hosts;
    hosts["default"]["default"] = m_server->baseUrl().toString();
    Yftp::setHostTable(hosts);
    Yftp::setUserAgent("Desktop_Yelvo_Test/1.0");
    Yftp::setDefaultDeviceName("Test PC");
    // The clock runs 50 times faster but the time-out limits stay real. timeoutThenRetrySucceeds
    // asks for scaled limits itself.
    m_clock = std::make_unique<yclock::ScopedClock>(50.0);
    m_nam = std::make_unique<YNetworkAccessManager>();
    m_tokens.install();
}

void TestNetworkRequest::init()
{
    // Request counts in the tests are absolute, so they rely on starting from zero here.
    m_server->clearAnswers();
    m_server->clearRequests();
    // The fake's fields are changed under its mutex. Without the reset, an error set by one test
    // would make the requests of the next ones fail.
    QMutexLocker lock(&m_tokens.mutex);
    m_tokens.hold = false;
    m_tokens.error = Error();
    m_tokens.asks = 0;
}

// A code of 0 means success. Rows with a null textPart leave the text unchecked, because each
// string contains the empty one.
void TestNetworkRequest::statusTable_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("textPart");

    QTest::newRow("200") << 200 << QByteArray("<ok/>") << 0 << QString();
    QTest::newRow("201") << 201 << QByteArray("<ok/>") << 0 << QString();
    QTest::newRow("206") << 206 << QByteArray("<ok/>") << 0 << QString();
    QTest::newRow("401") << 401 << QByteArray() << int(Error::AuthenticationError) << QString();
    QTest::newRow("404") << 404 << QByteArray() << int(Error::DoesNotExist) << QString();
    QTest::newRow("409") << 409 << QByteArray() << int(Error::UnkownError) << "Constraint violation";
    QTest::newRow("460") << 460 << QByteArray() << int(Error::CapacityError) << QString();
    QTest::newRow("507") << 507 << QByteArray() << int(Error::CapacityError) << QString();
    // The cause, not the code 7 in the document, selects the lock error. Status 480 yields the
    // write locks and 481 the read locks for the same four causes.
    QTest::newRow("480 payment") << 480 << errorDocument(7, "PAYMENT_LOCK") << int(Error::WritePaymentLock) << QString();
    QTest::newRow("480 expire") << 480 << errorDocument(7, "EXPIRE_LOCK") << int(Error::WriteExpireLock) << QString();
    QTest::newRow("480 business") << 480 << errorDocument(7, "BUSINESS_LOCK") << int(Error::WriteBusinessLock) << QString();
    QTest::newRow("480 breach") << 480 << errorDocument(7, "BREACH_LOCK") << int(Error::WriteBreachLock) << QString();
    QTest::newRow("481 payment") << 481 << errorDocument(7, "PAYMENT_LOCK") << int(Error::ReadPaymentLock) << QString();
    QTest::newRow("481 expire") << 481 << errorDocument(7, "EXPIRE_LOCK") << int(Error::ReadExpireLock) << QString();
    QTest::newRow("481 business") << 481 << errorDocument(7, "BUSINESS_LOCK") << int(Error::ReadBusinessLock) << QString();
    QTest::newRow("481 breach") << 481 << errorDocument(7, "BREACH_LOCK") << int(Error::ReadBrechLock) << QString();
    // Causes are matched with their case. An unknown one must still give an error, the general
    // Locked, with the cause quoted in the text.
    QTest::newRow("481 lower-case cause is no success") << 481 << errorDocument(7, "payment_lock") << int(Error::Locked)
                                                         << "payment_lock";
    QTest::newRow("480 without cause is no success") << 480 << QByteArray() << int(Error::Locked) << "writing";
    // The text is laid out as code and host name in brackets, then reason, then message.
    QTest::newRow("500 error document") << 500 << errorDocument(1234) << int(Error::YfsError)
                                        << "[1234 : node7]because : went wrong  ";
    // A body that is no error document falls back to a text with just the HTTP status.
    QTest::newRow("500 plain") << 500 << QByteArray("oops") << int(Error::UnkownError) << "Http error 500 : ";
    QTest::newRow("482") << 482 << QByteArray() << int(Error::UnkownError) << "Http error 482";
}

void TestNetworkRequest::statusTable()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    QFETCH(QString, textPart);
    m_server->on("GET", "/yfs/item", ScriptedAnswer::xml(body, status));
    std::unique_ptr<Yftp::GetTask> task(runToEnd(Yftp::makeGetTask("item", m_nam.get())));
    QCOMPARE(task->httpStatus(), status);
    QCOMPARE(task->error().code(), code);
    QVERIFY2(task->error().text.contains(textPart), qPrintable(task->error().text));
    // A failed request keeps no data, even when the server sent a body with the error.
    if (code == 0)
        QCOMPARE(task->data(), body);
    else
        QVERIFY(task->data().isEmpty());
}

void TestNetworkRequest::headersAndEncodingOnTheWire()
{
    m_server->setFallback(ScriptedAnswer::xml("<ok/>"));
    // Both parts hold characters that need escaping. In the path the space and the two UTF-8 bytes
    // C3 B6 are escaped while the slashes stay. In the query the plus has to become %2B, since
    // many servers read a bare plus as a space.
    std::unique_ptr<Yftp::GetTask> task(
        runToEnd(Yftp::makeGetTask(QString::fromUtf8("/a b/\xc3\xb6"), m_nam.get(), {{"q", "a+b?c%"}})));
    QCOMPARE(task->error().code(), 0);
    const RecordedRequest r = m_server->lastRequest();
    QCOMPARE(r.rawPath, QByteArray("/yfs/a%20b/%C3%B6"));
    QVERIFY2(r.target.endsWith("?q=a%2Bb%3Fc%25"), r.target.constData());
    QCOMPARE(r.queryValue("q"), QString("a+b?c%"));
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer access-1"));
    QCOMPARE(r.header("User-Agent"), QByteArray("Desktop_Yelvo_Test/1.0"));
    QCOMPARE(r.header("x-yftp-version"), QByteArray("2.4"));
    QCOMPARE(QByteArray::fromBase64(r.header("X-Yfs-DeviceName-Base64")), QByteArray("Test PC"));
    QCOMPARE(r.header("X-ID").size(), 12);
    // The id on the wire is the one the task reports, so a request can be matched with the
    // server's side.
    QCOMPARE(QString::fromLatin1(r.header("X-ID")), task->xId());
    QCOMPARE(task->description(), QString::fromUtf8("GET /a b/\xc3\xb6"));
}

void TestNetworkRequest::tokenFailureSendsNothing()
{
    {
        QMutexLocker lock(&m_tokens.mutex);
        m_tokens.error = Error(Error::AuthenticationError, "signed out");
    }
    std::unique_ptr<Yftp::GetTask> task(runToEnd(Yftp::makeGetTask("item", m_nam.get())));
    // The token source's own error code is not passed on: AuthenticationError becomes UnkownError
    // and only the text survives.
    QCOMPARE(task->error().code(), int(Error::UnkownError));
    QCOMPARE(task->error().text, QString("signed out"));
    QCOMPARE(m_server->requestCount(), 0);
}

void TestNetworkRequest::abortBeforeTokenSendsNothing()
{
    {
        QMutexLocker lock(&m_tokens.mutex);
        // While hold is set the request waits for its token, so abort() hits it before anything
        // was sent.
        m_tokens.hold = true;
    }
    m_server->setFallback(ScriptedAnswer::xml("<ok/>"));
    std::unique_ptr<Yftp::GetTask> task(Yftp::makeGetTask("item", m_nam.get()));
    QSignalSpy spy(task.get(), &Yftp::NetworkRequest::finished);
    task->abort();
    QVERIFY(spy.wait(2000));
    QCOMPARE(task->error().code(), int(Error::Cancelled));
    // The token arrives after the request has ended. It must neither send the request nor cause a
    // second finished, and the 100 ms give either one time to show up.
    m_tokens.release();
    QTest::qWait(100);
    QCOMPARE(m_server->requestCount(), 0);
    QCOMPARE(spy.count(), 1);
}

void TestNetworkRequest::abortWhileRunning()
{
    // The answer stops after 10 of its 4096 bytes, so the request cannot complete by itself before
    // the abort.
    m_server->on("GET", "/yfs/slow", ScriptedAnswer::xml(QByteArray(4096, 'x')).stalledAfter(10));
    std::unique_ptr<Yftp::GetTask> task(Yftp::makeGetTask("slow", m_nam.get()));
    QSignalSpy spy(task.get(), &Yftp::NetworkRequest::finished);
    QVERIFY(m_server->waitForRequests(1));
    task->abort();
    task->abort(); // a second abort is only logged
    QVERIFY(spy.wait(2000));
    QCOMPARE(task->error().code(), int(Error::Cancelled));
    QCOMPARE(spy.count(), 1);
}

// Nothing is compared after the manager is gone. The test passes if abort(), the time-out ticks
// and the task's destructor cope with a reply that no longer exists.
void TestNetworkRequest::wrapperReleasedFirst()
{
    // An owner that releases its wrapper before its requests takes their replies with it.
    m_server->on("GET", "/yfs/held", ScriptedAnswer::xml(QByteArray(4096, 'x')).slow(16, 50));
    auto nam = std::make_unique<YNetworkAccessManager>();
    std::unique_ptr<Yftp::GetTask> task(Yftp::makeGetTask("held", nam.get()));
    QVERIFY(m_server->waitForRequests(1));
    nam.reset();
    task->abort();
    QTest::qWait(100); // time-out ticks run meanwhile
    task.reset();
}

void TestNetworkRequest::timeoutThenRetrySucceeds()
{
    yclock::ScopedClock limits(50.0, yclock::Limits::Scaled); // a time-out second lasts 20 ms
    // The first request gets the stalled answer and later ones get the good one. The 2 s idle
    // time-out lasts 40 ms at this scale; then resetForRetry() starts the second attempt, which
    // succeeds.
    m_server->once("GET", "/yfs/flaky", ScriptedAnswer::xml(QByteArray(4096, 'x')).stalledAfter(10));
    m_server->on("GET", "/yfs/flaky", ScriptedAnswer::xml("<ok/>"));
    RetryingTask task("/flaky", m_nam.get());
    QSignalSpy spy(&task, &Yftp::NetworkRequest::finished);
    QCOMPARE(task.startAndReport().code(), 0);
    QVERIFY(spy.wait(5000));
    QCOMPARE(task.error().code(), 0);
    // attempts() counts the retries, not the requests: one retry makes two requests at the server.
    QCOMPARE(task.attempts(), 1);
    QCOMPARE(task.data(), QByteArray("<ok/>"));
    QCOMPARE(m_server->requestCount(), 2);
}

void TestNetworkRequest::slowAnswerWithinTheRealTimeOut()
{
    // The clock runs 50 times faster, the 2 s idle time-out does not: real work takes its time.
    m_server->on("GET", "/yfs/slow-ok", ScriptedAnswer::xml("<ok/>").delayed(300));
    RetryingTask task("/slow-ok", m_nam.get());
    QSignalSpy spy(&task, &Yftp::NetworkRequest::finished);
    QCOMPARE(task.startAndReport().code(), 0);
    QVERIFY(spy.wait(10000));
    QCOMPARE(task.error().code(), 0);
    QCOMPARE(task.attempts(), 0);
    QCOMPARE(m_server->requestCount(), 1);
}

void TestNetworkRequest::startFailureReportsAfterFactoryReturns()
{
    // The four bytes F0 9F 98 80 encode an emoji, which is refused before anything is sent. The
    // error can be read as soon as the factory returns, but finished follows later, so a caller
    // still has time to connect.
    std::unique_ptr<Yftp::GetTask> task(Yftp::makeGetTask(QString::fromUtf8("pics/\xf0\x9f\x98\x80.jpg"), m_nam.get()));
    QCOMPARE(task->error().code(), int(Error::EmojiiInUrl));
    QSignalSpy spy(task.get(), &Yftp::NetworkRequest::finished); // connected after the factory returned
    QVERIFY(spy.wait(2000));
    QCOMPARE(spy.first().first().toInt(), task->id());
    // A short wait to catch a second finished, which must not come.
    QTest::qWait(20);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(m_server->requestCount(), 0);
}

// An empty body selects the form overload of the factory in postKinds(). The rows also cover a
// relative path and one with a leading slash; both end up below /yfs.
void TestNetworkRequest::postKinds_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("sentPath");
    QTest::addColumn<QByteArray>("sentType");
    QTest::newRow("form, relative") << "folder/new" << QByteArray() << QByteArray() << QByteArray("/yfs/folder/new")
                                    << QByteArray("application/x-www-form-urlencoded");
    QTest::newRow("json body") << "/api/x" << QByteArray("{\"a\":1}") << QByteArray("application/json")
                               << QByteArray("/yfs/api/x") << QByteArray("application/json");
}

void TestNetworkRequest::postKinds()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, sentPath);
    QFETCH(QByteArray, sentType);
    m_server->setFallback(ScriptedAnswer::xml("<done/>"));
    std::unique_ptr<Yftp::PostTask> task(
        runToEnd(body.isEmpty() ? Yftp::makePostTask(path, m_nam.get(), {{"name", "x y"}})
                                : Yftp::makePostTask(path, m_nam.get(), body, contentType, {{"name", "x y"}})));
    QCOMPARE(task->error().code(), 0);
    QCOMPARE(task->data(), QByteArray("<done/>"));
    const RecordedRequest r = m_server->lastRequest();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.rawPath, sentPath);
    QCOMPARE(r.header("Content-Type"), sentType);
    // In both kinds the parameters travel in the query. The form request therefore has an empty
    // body despite its form content type.
    QCOMPARE(r.body, body);
    QCOMPARE(r.queryValue("name"), QString("x y"));
}

void TestNetworkRequest::streamPiecesInOrder()
{
    // Three different letters make a swapped or lost piece visible. The server sends them as three
    // chunks with a pause of 50 ms between them.
    const QByteArray body = QByteArray(3000, 'a') + QByteArray(3000, 'b') + QByteArray(3000, 'c');
    m_server->on("GET", "/yfs/list", ScriptedAnswer::xml(body).chunked(3000, 50));
    std::unique_ptr<Yftp::StreamTask> task(Yftp::makeStreamTask("list", m_nam.get()));
    QByteArray received;
    int pieces = 0;
    // Connected before the event loop runs, so the first piece cannot be missed.
    connect(task.get(), &Yftp::NetworkRequest::streamed, this, [&](const QByteArray &piece) {
        received += piece;
        ++pieces;
    });
    runToEnd(task.get());
    QCOMPARE(task->error().code(), 0);
    QCOMPARE(received, body);
    // The network may join chunks, so the exact number of pieces is not fixed; two are enough to
    // show streaming.
    QVERIFY2(pieces >= 2, qPrintable(QString::number(pieces))); // delivered while arriving, not at the end
}

// The path starts with "http" but is no absolute URL. A mere prefix test would take it for one and
// leave the service's base path.
void TestNetworkRequest::streamOfRelativePathNamedHttpStaysBelowService()
{
    m_server->on("GET", "/yfs/httpdocs/list", ScriptedAnswer::xml("<x/>"));
    std::unique_ptr<Yftp::StreamTask> task(Yftp::makeStreamTask("httpdocs/list", m_nam.get()));
    runToEnd(task.get());
    QCOMPARE(task->error().code(), 0);
    QCOMPARE(m_server->lastRequest().rawPath, QByteArray("/yfs/httpdocs/list"));
}

// Status 482 makes the worker emit client_disabled for a plain get, but not for a stream.
void TestNetworkRequest::workerReportsAndClientDisabled_data()
{
    QTest::addColumn<bool>("stream");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("disabledSignals");
    QTest::newRow("get 482") << false << 482 << 1;
    QTest::newRow("stream 482") << true << 482 << 0;
    QTest::newRow("get 200") << false << 200 << 0;
}

void TestNetworkRequest::workerReportsAndClientDisabled()
{
    QFETCH(bool, stream);
    QFETCH(int, status);
    QFETCH(int, disabledSignals);
    // The signals carry the project's own types, which QSignalSpy can record only once they are
    // registered with the meta-type system.
    Yftp::registerRequestMetaTypes();
    m_server->on("GET", "/yfs/x", ScriptedAnswer::xml("<x/>", status));
    Yftp::worker w;
    w.initialize();
    QSignalSpy finished(&w, &Yftp::worker::finished);
    QSignalSpy disabled(&w, &Yftp::worker::client_disabled);
    if (stream)
        w.stream_and_process(41, "x", {});
    else
        w.get_and_process(41, "x", {});
    QVERIFY(finished.wait(5000));
    QCOMPARE(disabled.count(), disabledSignals);
    QCOMPARE(finished.first().at(0).toInt(), 41);
    // A stream's finished carries no data, even on success, and neither does a failed get.
    QCOMPARE(finished.first().at(1).toByteArray(), (status == 200 && !stream) ? QByteArray("<x/>") : QByteArray());
    QCOMPARE(finished.first().at(2).value<Error>().code() == 0, status == 200);
    // The worker has already dropped the request by the time the waiting caller continues.
    QCOMPARE(w.runningCount(), 0);
}

void TestNetworkRequest::workerAbortGet()
{
    Yftp::registerRequestMetaTypes();
    m_server->on("GET", "/yfs/slow", ScriptedAnswer::xml(QByteArray(4096, 'x')).stalledAfter(10));
    Yftp::worker w;
    w.initialize();
    QSignalSpy finished(&w, &Yftp::worker::finished);
    w.abort_get(99); // unknown: nothing
    w.stream_and_process(7, "slow", {});
    QVERIFY(m_server->waitForRequests(1));
    // The caller's id is the only handle to a request in the worker. The abort is reported through
    // the same finished signal, with id 7, no data and Cancelled.
    w.abort_get(7);
    QVERIFY(finished.wait(3000));
    QCOMPARE(finished.first().at(0).toInt(), 7);
    QCOMPARE(finished.first().at(1).toByteArray(), QByteArray());
    QCOMPARE(finished.first().at(2).value<Error>().code(), int(Error::Cancelled));
    w.abort_get(7); // finished already: nothing
    QTest::qWait(20);
    QCOMPARE(finished.count(), 1);
}

// An empty sentPath marks a name that must be refused without sending anything.
void TestNetworkRequest::linkLookupsArePublic_data()
{
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("sentPath");
    QTest::newRow("user") << true << "alice" << QByteArray("/rest/info/linksByUsername/alice");
    // The slashes, the question mark and the hash are escaped, so the name stays a single path
    // segment and cannot start a query or a fragment.
    QTest::newRow("user with path characters") << true << "a/../b?c#d"
                                               << QByteArray("/rest/info/linksByUsername/a%2F..%2Fb%3Fc%23d");
    // Dots are not changed by percent-encoding, so a name of just two dots would still mean the
    // parent folder. It is rejected instead.
    QTest::newRow("dot dot") << true << ".." << QByteArray();
    QTest::newRow("customer group") << false << "CUST" << QByteArray("/rest/info/linksByBrand/CUST");
    QTest::newRow("failure text keeps the key out") << true << "broken" << QByteArray("/rest/info/linksByUsername/broken");
}

void TestNetworkRequest::linkLookupsArePublic()
{
    QFETCH(bool, byUser);
    QFETCH(QString, name);
    QFETCH(QByteArray, sentPath);
    m_server->setFallback(ScriptedAnswer::xml("<links><supportLink>https://help.example</supportLink></links>"));
    // This exact path takes precedence over the fallback answer, so only the name "broken" gets
    // the 500.
    m_server->on("GET", "/rest/info/linksByUsername/broken", ScriptedAnswer::status(500, "oops"));
    std::unique_ptr<Yftp::NetworkRequest> task;
    if (byUser) {
        task.reset(Yftp::makeGetLinksByUsernameTask(name, m_nam.get()));
    } else {
        // The username factory returns a request that is already started; this class is created
        // directly and has to be started by hand.
        auto *group = new Yftp::GetLinksByCustomerGroupTask(name, m_nam.get());
        group->startAndReport();
        task.reset(group);
    }
    runToEnd(task.get());
    if (sentPath.isEmpty()) {
        QCOMPARE(task->error().code(), int(Error::InvalidRequest));
        QCOMPARE(m_server->requestCount(), 0);
        return;
    }
    const RecordedRequest r = m_server->lastRequest();
    if (name == "broken") {
        QCOMPARE(task->error().code(), int(Error::UnkownError));
        QVERIFY2(task->error().text.contains("Http error 500"), qPrintable(task->error().text));
        // The key is part of the query, and Qt's own error texts can quote the request URL, so the
        // text shown to the user is checked for it.
        QVERIFY2(!task->error().text.contains(Yftp::linksApiKey()), qPrintable(task->error().text));
        QVERIFY(!static_cast<Yftp::GetLinksByUsernameTask *>(task.get())->links().ok);
        return;
    }
    QCOMPARE(task->error().code(), 0);
    QCOMPARE(r.rawPath, sentPath);
    // A public lookup needs no sign-in: it sends no token and, as the ask count below shows, does
    // not even request one.
    QVERIFY(!r.hasHeader("Authorization"));
    QCOMPARE(r.header("Accept"), QByteArray("application/xml"));
    QCOMPARE(r.queryValue("APIKEY"), Yftp::linksApiKey());
    QCOMPARE(m_tokens.askCount(), 0);
    // links() is reached through the concrete classes, so the cast must follow byUser, which
    // decided the type created above.
    const YelvoLinks links = byUser ? static_cast<Yftp::GetLinksByUsernameTask *>(task.get())->links()
                                    : static_cast<Yftp::GetLinksByCustomerGroupTask *>(task.get())->links();
    QVERIFY(links.ok);
    QCOMPARE(links.link(YelvoLinks::Support), QString("https://help.example"));
}

void TestNetworkRequest::formBodyOnTheWire()
{
    m_server->on("POST", "/yfs/form", ScriptedAnswer::xml("<ok/>"));
    // Sent raw, the first value would decode as a second field, admin with the value 1. The other
    // value has a plus, an equals sign, a space and a percent sign, each with a meaning of its own
    // in form encoding.
    const FormItems items{{QStringLiteral("name"), QStringLiteral("a&admin=1")},
                          {QStringLiteral("sum"), QStringLiteral("1+2=3 %")}};
    FormTask task(items, 0, m_nam.get());
    QCOMPARE(task.startAndReport().code(), 0);
    runToEnd(&task);
    QCOMPARE(task.error().code(), 0);
    const RecordedRequest r = m_server->lastRequest();
    QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    // A space is sent as %20 and not as a plus, while a real plus becomes %2B, so the two cannot
    // be confused.
    QCOMPARE(r.body, QByteArray("name=a%26admin%3D1&sum=1%2B2%3D3%20%25"));
    QCOMPARE(decodeFormBody(r.body), items);
}

// An answer with a length announces its size up front, while a chunked one has to be counted as it
// arrives. With chunks of 8192 bytes the cap of 100000 is passed in the 13th, as 12 chunks make
// 98304 bytes and 13 make 106496.
void TestNetworkRequest::bodySizeCap_data()
{
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<bool>("fits");
    const QByteArray big(200000, 'x');
    QTest::newRow("with length, above") << ScriptedAnswer::xml(big) << qint64(100000) << false;
    QTest::newRow("chunked, above") << ScriptedAnswer::xml(big).chunked(8192) << qint64(100000) << false;
    // The cap is inclusive: 200000 bytes fit a cap of 200000.
    QTest::newRow("with length, at the cap") << ScriptedAnswer::xml(big) << qint64(200000) << true;
    QTest::newRow("chunked, no cap") << ScriptedAnswer::xml(big).chunked(8192) << qint64(0) << true;
}

void TestNetworkRequest::bodySizeCap()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(qint64, cap);
    QFETCH(bool, fits);
    m_server->on("POST", "/yfs/form", answer);
    FormTask task(FormItems{{QStringLiteral("a"), QStringLiteral("1")}}, cap, m_nam.get());
    QCOMPARE(task.maxBodySize(), cap);
    QCOMPARE(task.startAndReport().code(), 0);
    runToEnd(&task);
    if (fits) {
        QCOMPARE(task.error().code(), 0);
        QCOMPARE(task.data().size(), answer.body.size());
    } else {
        // Too large an answer is final. FormTask would allow two retries, so the single request
        // counted below shows that none was made.
        QCOMPARE(task.error().code(), int(Error::UnkownError));
        QVERIFY2(task.error().text.contains(QStringLiteral("larger than %1 bytes").arg(cap)),
                 qPrintable(task.error().text));
        QVERIFY(task.data().isEmpty());
    }
    QCOMPARE(m_server->requestCount(), 1); // never retried
    // Kinds that read the answer whole are capped unless they say otherwise.
    std::unique_ptr<Yftp::GetTask> get(Yftp::makeGetTask("x", m_nam.get()));
    QCOMPARE(get->maxBodySize(), Yftp::NetworkRequest::DefaultMaxBodySize);
}

QTEST_MAIN(TestNetworkRequest)
#include "tst_networkrequest.moc"
