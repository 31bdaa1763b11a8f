/*
 * Runs the sign-in library against a scripted HTTP server on the loopback address, an in-memory
 * token storage and a clock sped up fifty times. A typical test scripts the server's answers,
 * starts the library with startLibrary(), attaches its spies and only then calls
 * yauth::initialize(), so that no early report is missed. The manager works on a thread of its
 * own, so its state is read through onSignInThread(), while a store answers on the thread that
 * made it. The tests follow a token through loading, refresh, migration from the legacy form,
 * failure and logout, and check what is stored, reported and logged.
 */
#include "capturedlog.h"
#include "clock.h"
#include "endpoints.h"
#include "patcher.h"
#include "loopbackserver.h"
#include "openidcconfigmaintainer.h"
#include "queuedsignalspy.h"
#include "utils.h"
#include "yauth.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSignalSpy>
#include <QThread>
#include <QUrlQuery>
#include <QtTest>

using namespace yauth;

namespace {

// Thread-safe in-memory storage for the manager.
struct MemoryStore
{
    // The library calls read() and write() through its callbacks while the test thread looks at
    // the same values, so each method takes the lock.
    QMutex lock;
    QHash<QString, QByteArray> values;
    // While set, write() returns as usual but keeps nothing; a caller can notice only by reading
    // the key back.
    bool dropWrites = false;
    // Counts calls of read(), the library's way in. The tests look through value(), which leaves
    // the count alone.
    int reads = 0;

    QByteArray read(const QString &key)
    {
        QMutexLocker guard(&lock);
        ++reads;
        return values.value(key);
    }
    void write(const QString &key, const QByteArray &value)
    {
        QMutexLocker guard(&lock);
        if (!dropWrites)
            values.insert(key, value);
    }
    QByteArray value(const QString &key)
    {
        QMutexLocker guard(&lock);
        return values.value(key);
    }
};

// Collects what a store callback delivers. Tests hold it in a shared_ptr that the callback
// captures too, so an answer that comes after the test has stopped waiting still writes to live
// memory. While calls is 0, tok and err are null; a value above the expected one reveals a
// repeated callback.
struct Answer
{
    int calls = 0;
    std::shared_ptr<token> tok;
    std::shared_ptr<error> err;
};

// A thread with an event loop, and a way to run code on it.
class Worker
{
public:
    // Moving m_context to the thread is what makes run() execute there: a queued call runs on the
    // thread its context object belongs to.
    Worker()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    // The thread must have ended before the members go, because destroying a running QThread
    // aborts the program and m_context belongs to that thread.
    ~Worker()
    {
        m_thread.quit();
        m_thread.wait();
    }
    QThread *thread() { return &m_thread; }
    // Returns only when fn has finished, so fn may capture the caller's locals by reference.
    // Calling it from the worker thread itself would deadlock.
    void run(const std::function<void()> &fn) { QMetaObject::invokeMethod(&m_context, fn, Qt::BlockingQueuedConnection); }

private:
    QThread m_thread;
    QObject m_context;
};

// Reads one field of a form-encoded request body with percent escapes undone. A missing field
// gives an empty string.
QString formValue(const RecordedRequest &request, const QString &key)
{
    return QUrlQuery(QString::fromUtf8(request.body)).queryItemValue(key, QUrl::FullyDecoded);
}

} // namespace

// QtTest calls init() before and cleanup() after each test function, so every test has its own
// server, clock and storage. The library itself is global to the process, which is why cleanup()
// has to stop it and checks that it did.
class TestManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void noStoredToken();
    void storedTokenFromAnyThread();
    void refreshThirtySecondsBeforeExpiry();
    void storageThatDropsWrites();
    void invalidGrantAsksForCredentials();
    void authenticationRequiredForcesRefresh();
    void storesShareReports();
    void accessTokenForAnyThread();
    void renameAndLogoutCallbacksRunOnce();
    void legacyMigration();
    void legacyMigrationCustomerMismatch();
    void refusedTokenCreationIsReportedUntilTheMigrationEnds();
    void failedMigrationRetriesEveryThirtySeconds();
    void startAndShutdown();
    void startUpStoreRelaysReports();
    void storeLearnsUserName();
    void fullSignInLeavesNoSecretsInLog();

private:
    std::shared_ptr<manager> startLibrary(const QByteArray &storedToken = QByteArray());
    QByteArray oidcToken(qint64 createdAt, qint64 expiresIn, const QString &access = "AT-stored",
                         const QString &refresh = "RT-stored") const;
    std::shared_ptr<openidcconfig> config() const;
    template<typename T>
    T onSignInThread(const std::function<T()> &fn);
    Answer getToken(const std::shared_ptr<store> &s);

    std::unique_ptr<yclock::ScopedClock> m_clock;
    std::unique_ptr<LoopbackServer> m_server;
    std::shared_ptr<MemoryStore> m_storage;
    // Set by startLibrary(), or by hand in tests that start the library themselves.
    // onSignInThread() uses it to find the thread to run on, so it must be set first.
    std::shared_ptr<manager> m_manager;
};

void TestManager::init()
{
    m_clock = std::make_unique<yclock::ScopedClock>(50.0); // poll 10 ms, migration retry 600 ms
    m_server = std::make_unique<LoopbackServer>();
    QVERIFY(m_server->start());
    // The server's address changes from test to test, so the endpoint is set before the library
    // starts.
    endpoints::set_value(endpoints::ApiHostKey, m_server->baseUrl().toString());
    // The maintainer is a single instance that outlives each test, so it is reset before the next
    // one begins.
    openidcconfigmaintainer::instance()->reset();
    m_storage = std::make_shared<MemoryStore>();
}

void TestManager::cleanup()
{
    // Shutdown comes first, while the server and the scaled clock that the library works with
    // still exist. The clock goes last, after the manager and server.
    yauth::shutdown();
    QVERIFY(!yauth::is_running());
    m_manager.reset();
    m_server.reset();
    endpoints::set_value(endpoints::ApiHostKey, QString());
    m_clock.reset();
}

// Builds a configuration that counts as loaded, with the token and logout addresses filled in, so
// tests using it script no discovery answer. Each call returns a new object. Its client secret and
// code verifier are among the strings fullSignInLeavesNoSecretsInLog() searches the log for.
std::shared_ptr<openidcconfig> TestManager::config() const
{
    const QString realm = m_server->url("/realm").toString();
    auto cfg = std::make_shared<openidcconfig>(realm + "/.well-known/openid-configuration", "/callback", "desktop",
                                               "client-secret-XYZ", 8080);
    cfg->identity = std::make_shared<identityobj>();
    cfg->identity->issuer = realm;
    cfg->identity->token_endpoint = realm + "/token";
    cfg->identity->end_session_endpoint = realm + "/logout";
    cfg->loaded = true;
    cfg->code_verifier = "VERIFIER-secret-abc";
    return cfg;
}

QByteArray TestManager::oidcToken(qint64 createdAt, qint64 expiresIn, const QString &access, const QString &refresh) const
{
    // Each arg() call fills the lowest markers left: the pair goes to %1 and %2, then expiresIn to
    // %3 and createdAt to %4. Swapping the last two calls would swap lifetime and creation time.
    // Both are in seconds, so the token expires at createdAt + expiresIn.
    token t(QStringLiteral(R"({"access_token":"%1","refresh_token":"%2","id_token":"ID","expires_in":%3,"created_at":%4})")
                .arg(access, refresh)
                .arg(expiresIn)
                .arg(createdAt)
                .toUtf8());
    // The configuration and identity are attached before saving, so that the token read back from
    // storage can be refreshed at this server's /realm/token.
    t.set_openidconfig(config());
    t.set_identity(config()->identity);
    return t.to_json();
}

// Puts the given token into storage, or leaves storage as it is when the argument is empty, and
// starts the library without initializing it, so the caller can attach spies first. While the
// library runs, a further start returns the existing manager; a test that wants a second run must
// shut down in between.
std::shared_ptr<manager> TestManager::startLibrary(const QByteArray &storedToken)
{
    if (!storedToken.isEmpty())
        m_storage->write("yauth.token", storedToken);
    // The callbacks hold their own reference. When a test replaces m_storage, an earlier library
    // run still has the storage it was started with.
    auto storage = m_storage;
    yauthconfig cfg;
    cfg.user_agent = "yelvo-test/1.0";
    cfg.api_host = m_server->baseUrl().toString();
    cfg.device_name = "laptop";
    cfg.brand_code = "CUST";
    m_manager = yauth::start(startconfig{
        [storage](const QString &key) { return storage->read(key); },
        [storage](const QString &key, const QByteArray &value) { storage->write(key, value); },
        []() { return std::make_shared<credentials>(credentials{"bob@example.org", QString()}); },
        cfg});
    return m_manager;
}

// Runs fn on the manager's thread and returns its result, so manager state is read without racing
// the code that changes it. It blocks until fn is done, which is why fn may capture locals by
// reference, and it would deadlock if called from the manager's own thread. T needs a default
// constructor.
template<typename T>
T TestManager::onSignInThread(const std::function<T()> &fn)
{
    // Handed back under a lock: the blocking call's own hand-back happens
    // inside Qt, where a thread checker cannot see it.
    QMutex handBack;
    T result{};
    QMetaObject::invokeMethod(m_manager.get(), [&]() {
        // fn runs before the lock is taken; the mutex covers only the hand-over of the result.
        T value = fn();
        QMutexLocker lock(&handBack);
        result = std::move(value);
    }, Qt::BlockingQueuedConnection);
    QMutexLocker lock(&handBack);
    return result;
}

// Asks the store for a token and waits up to 300 × 10 ms = 3 s. qWait() keeps the event loop
// running, which the answer needs to reach this thread. On a timeout the copy returned has calls
// at 0 and null pointers, so check calls before using tok or err.
Answer TestManager::getToken(const std::shared_ptr<store> &s)
{
    auto answer = std::make_shared<Answer>();
    s->get([answer](std::shared_ptr<token> t, std::shared_ptr<error> e) {
        ++answer->calls;
        answer->tok = t;
        answer->err = e;
    });
    for (int i = 0; i < 300 && answer->calls == 0; ++i)
        QTest::qWait(10);
    return *answer;
}

void TestManager::noStoredToken()
{
    auto m = startLibrary();
    QueuedSignalSpy loaded(m.get(), &manager::initial_token_loaded);
    yauth::initialize();
    QTRY_COMPARE(loaded.count(), 1);
    QCOMPARE(loaded.at(0).at(0).toBool(), false);
    // The report of the initial load has arrived by now, so the flag already reflects the empty
    // storage.
    QVERIFY(onSignInThread<bool>([&]() { return m->credentials_needed(); }));
    QCOMPARE(m_storage->reads, 2); // read once, retried once

    // A get waits for the first token.
    auto s = yauth::make_store();
    auto answer = std::make_shared<Answer>();
    s->get([answer](std::shared_ptr<token> t, std::shared_ptr<error> e) { ++answer->calls; answer->tok = t; answer->err = e; });
    // An early answer, even an error, would be delivered during this wait: with no token the
    // request has to stay open, not fail.
    QTest::qWait(50);
    QCOMPARE(answer->calls, 0);

    m_server->on("POST", "/realm/token", ScriptedAnswer::json(R"({"access_token":"AT-1","refresh_token":"RT-1",
        "id_token":"ID-1","expires_in":300})"));
    // The token made from this code answers the request that has been waiting since before it
    // existed.
    s->create_new_token(config(), "CODE-1");
    QTRY_COMPARE(answer->calls, 1);
    QVERIFY(answer->err->ok());
    QCOMPARE(answer->tok->access_token(), QStringLiteral("AT-1"));
    // The server's answer carries no user name; this one comes from the credentials callback in
    // startLibrary().
    QCOMPARE(answer->tok->username(), QStringLiteral("bob@example.org"));
    QCOMPARE(make_token(m_storage->value("yauth.token"))->access_token(), QStringLiteral("AT-1"));
    QVERIFY(!onSignInThread<bool>([&]() { return m->credentials_needed(); }));
}

void TestManager::storedTokenFromAnyThread()
{
    // The token has an hour left and no server answer is scripted, so everything below must be
    // served from storage.
    auto m = startLibrary(oidcToken(current_time_s(), 3600));
    QueuedSignalSpy loaded(m.get(), &manager::initial_token_loaded);
    yauth::initialize();
    QTRY_COMPARE(loaded.count(), 1);
    QVERIFY(loaded.at(0).at(0).toBool());

    const Answer answer = getToken(yauth::make_store());
    QCOMPARE(answer.calls, 1);
    QVERIFY(answer.err->ok());
    QNetworkRequest request;
    answer.tok->authorize(request);
    // The same token without a round trip, from the thread that asks.
    const auto usable = yauth::make_store()->usable_token();
    QVERIFY(usable);
    QCOMPARE(usable->access_token(), answer.tok->access_token());
    QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer AT-stored"));

    // A store made on another thread gets its answer there.
    Worker worker;
    QAtomicInt calls;
    QThread *answeredOn = nullptr;
    QString accessToken;
    std::shared_ptr<store> workerStore;
    worker.run([&]() {
        workerStore = yauth::make_store();
        workerStore->get([&](std::shared_ptr<token> t, std::shared_ptr<error> e) {
            answeredOn = QThread::currentThread();
            accessToken = e->ok() ? t->access_token() : QString();
            // Counted last: the test thread reads the counter with loadAcquire(), and once it sees
            // 1 it also sees the thread and token written before.
            calls.ref();
        });
    });
    QTRY_COMPARE(calls.loadAcquire(), 1);
    QCOMPARE(answeredOn, worker.thread());
    QCOMPARE(accessToken, QStringLiteral("AT-stored"));
    // The store is released on the thread that made it, while that thread still runs. Left to the
    // end of the function, it would be destroyed on the test thread.
    worker.run([&]() { workerStore.reset(); });
}

void TestManager::refreshThirtySecondsBeforeExpiry()
{
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(R"({"access_token":"AT-fresh","refresh_token":"RT-fresh",
        "id_token":"ID-2","expires_in":300})"));

    // Due in 40 s: outside the 30 s margin, so no refresh.
    auto m = startLibrary(oidcToken(current_time_s() - 60, 100));
    QueuedSignalSpy created(m.get(), &manager::token_created);
    yauth::initialize();
    QTest::qWait(150); // many poll ticks
    QCOMPARE(m_server->requestCount(), 0);
    // Without this shutdown the next startLibrary() would return the running manager and the
    // second token would not be loaded.
    yauth::shutdown();

    // Due in 29 s: inside the margin, refreshed by the poll.
    m_storage = std::make_shared<MemoryStore>();
    // 100 - 71 = 29 s left, one second inside the margin.
    m = startLibrary(oidcToken(current_time_s() - 71, 100));
    QueuedSignalSpy created2(m.get(), &manager::token_created);
    yauth::initialize();
    QTRY_COMPARE(created2.count(), 1);
    // A total of one also confirms that the first half of the test sent nothing.
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(formValue(m_server->lastRequest(), "refresh_token"), QStringLiteral("RT-stored"));
    QCOMPARE(created2.at(0).at(0).value<std::shared_ptr<token>>()->access_token(), QStringLiteral("AT-fresh"));
    QCOMPARE(make_token(m_storage->value("yauth.token"))->refresh_token(), QStringLiteral("RT-fresh"));

    const Answer answer = getToken(yauth::make_store());
    QCOMPARE(answer.tok->access_token(), QStringLiteral("AT-fresh"));
    // The refreshed token is handed out as it is; asking for it costs no further request.
    QCOMPARE(m_server->requestCount(), 1);
}

void TestManager::storageThatDropsWrites()
{
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(R"({"access_token":"AT-new","refresh_token":"RT-new",
        "id_token":"ID","expires_in":300})"));
    auto m = startLibrary(oidcToken(current_time_s(), 3600));
    yauth::initialize();
    // Set after the stored token was put in place, so only the refreshed token is lost. The server
    // grants AT-new, but it cannot be persisted.
    m_storage->dropWrites = true;

    auto s = yauth::make_store();
    auto answer = std::make_shared<Answer>();
    s->authentication_required([answer](std::shared_ptr<token> t, std::shared_ptr<error> e) { ++answer->calls; answer->tok = t; answer->err = e; });
    QTRY_COMPARE(answer->calls, 1);
    QCOMPARE(answer->err->code(), 3);
    QCOMPARE(answer->err->message(), QStringLiteral("Unable to persist token."));
    // The error comes together with the earlier token, which also remains the current one: a token
    // that could not be saved is not taken into use.
    QCOMPARE(answer->tok->access_token(), QStringLiteral("AT-stored"));
    QCOMPARE(onSignInThread<QString>([&]() { return m->current_token()->access_token(); }), QStringLiteral("AT-stored"));
}

void TestManager::invalidGrantAsksForCredentials()
{
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(R"({"error":"invalid_grant","error_description":"Token is not active"})", 400));
    // Created 3600 s ago with a life of 300 s, so it ran out 55 minutes ago and a refresh is due
    // at once.
    auto m = startLibrary(oidcToken(current_time_s() - 3600, 300));
    QueuedSignalSpy authError(m.get(), &manager::authentication_error);
    QueuedSignalSpy created(m.get(), &manager::token_created);
    yauth::initialize();
    QTRY_COMPARE(created.count(), 1);
    QCOMPARE(authError.count(), 1);
    // The refusal is reported through token_created as well, with error code 2 and an incomplete
    // token in place of a new one.
    QCOMPARE(created.at(0).at(1).value<std::shared_ptr<error>>()->code(), 2);
    QVERIFY(!created.at(0).at(0).value<std::shared_ptr<token>>()->is_complete());
    QVERIFY(onSignInThread<bool>([&]() { return m->credentials_needed(); }));
    // An expired token is never handed out without the manager.
    QVERIFY(!yauth::make_store()->usable_token());
    // The stored token is held again, and nothing is refreshed while credentials are needed.
    QCOMPARE(onSignInThread<QString>([&]() { return m->current_token()->access_token(); }), QStringLiteral("AT-stored"));
    // About ten polls of 10 ms: the expired token would trigger another request in each of them if
    // polling did not hold back.
    QTest::qWait(100);
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(authError.count(), 1);

    // A new request is not answered with the old failure; it waits until there is a new token.
    auto s = yauth::make_store();
    auto answer = std::make_shared<Answer>();
    s->get([answer](std::shared_ptr<token>, std::shared_ptr<error>) { ++answer->calls; });
    QTest::qWait(50);
    QCOMPARE(answer->calls, 0);
}

void TestManager::authenticationRequiredForcesRefresh()
{
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(R"({"access_token":"AT-forced","refresh_token":"RT-2",
        "id_token":"ID","expires_in":300})"));
    // With an hour left the poll has no reason to refresh, so the single request counted below
    // comes from authentication_required().
    startLibrary(oidcToken(current_time_s(), 3600));
    yauth::initialize();
    auto s = yauth::make_store();
    auto answer = std::make_shared<Answer>();
    s->authentication_required([answer](std::shared_ptr<token> t, std::shared_ptr<error> e) { ++answer->calls; answer->tok = t; answer->err = e; });
    QTRY_COMPARE(answer->calls, 1);
    QVERIFY(answer->err->ok());
    QCOMPARE(answer->tok->access_token(), QStringLiteral("AT-forced"));
    QCOMPARE(m_server->requestCount(), 1);
}

// Shows how one report serves several stores: requests open at that moment are answered in the
// order they were made, while a request made inside a callback waits for the following report.
void TestManager::storesShareReports()
{
    startLibrary(oidcToken(current_time_s(), 3600));
    yauth::initialize();
    auto a = yauth::make_store();
    auto b = yauth::make_store();
    QStringList order;
    b->authentication_required([&](std::shared_ptr<token>, std::shared_ptr<error>) { order << "b"; });
    // The delay keeps the refresh open long enough for a1 and a2 to be answered by the report of
    // the stored token first.
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(R"({"access_token":"x","refresh_token":"y","expires_in":300,"id_token":"i"})").delayed(200));
    a->get([&](std::shared_ptr<token>, std::shared_ptr<error>) {
        order << "a1";
        // Asks again while the store is still delivering. If this joined the current round,
        // "again" could come before a2.
        a->get([&](std::shared_ptr<token>, std::shared_ptr<error>) { order << "again"; });
    });
    a->get([&](std::shared_ptr<token>, std::shared_ptr<error>) { order << "a2"; });
    QTRY_VERIFY(order.contains("a1"));
    QCOMPARE(order.mid(0, 2), QStringList({"a1", "a2"}));
    // The forced refresh answers b, and the request made during delivery, with the next report.
    QTRY_COMPARE(order.size(), 4);
    // Both come with the same later report but from different stores, so their order is left open.
    QVERIFY(order.contains("b"));
    QVERIFY(order.contains("again"));
    QCOMPARE(a->pending_requests(), 0);
    QCOMPARE(b->pending_requests(), 0);
}

void TestManager::accessTokenForAnyThread()
{
    QString seen;
    // Starts as an error the library would not give here, so NotSetup can come only from the
    // callback having run.
    Error seenError(Error::UnkownError, "not called");
    yauth::request_access_token([&](const QString &access, const Error &err) { seen = access; seenError = err; });
    QCOMPARE(seenError.code(), int(Error::NotSetup)); // answered at once before any start

    startLibrary(oidcToken(current_time_s(), 3600));
    yauth::initialize();
    Worker worker;
    QAtomicInt calls;
    QThread *answeredOn = nullptr;
    worker.run([&]() {
        yauth::request_access_token([&](const QString &access, const Error &err) {
            seen = access;
            seenError = err;
            answeredOn = QThread::currentThread();
            calls.ref();
        });
    });
    QTRY_COMPARE(calls.loadAcquire(), 1);
    QCOMPARE(answeredOn, worker.thread());
    QCOMPARE(seen, QStringLiteral("AT-stored"));
    QVERIFY(!seenError.isError());
}

void TestManager::renameAndLogoutCallbacksRunOnce()
{
    m_server->on("POST", "/usersessions/v1/sessions", ScriptedAnswer::json("{}"));
    m_server->on("POST", "/realm/logout", ScriptedAnswer::status(204));
    startLibrary(oidcToken(current_time_s(), 3600));
    yauth::initialize();
    auto s = yauth::make_store();

    int renames = 0;
    QThread *renamedOn = nullptr;
    s->rename_session("laptop", [&](Error e) { ++renames; renamedOn = QThread::currentThread(); QVERIFY(!e.isError()); });
    QTRY_COMPARE(renames, 1);
    QCOMPARE(renamedOn, QThread::currentThread());
    int second = 0;
    s->rename_session("desk", [&](Error) { ++second; });
    QTRY_COMPARE(second, 1);
    // Gives a stray repeat time to arrive: the callback of the first rename must not run again
    // when the second completes.
    QTest::qWait(30);
    QCOMPARE(renames, 1);

    int logouts = 0;
    s->logout([&]() { ++logouts; });
    QTRY_COMPARE(logouts, 1);
    QCOMPARE(m_server->requests("POST", "/realm/logout").size(), 1);
    int later = 0;
    // A logout after the session has ended still calls back, and the callback of the first one
    // stays at a single run.
    s->logout([&]() { ++later; });
    QTRY_COMPARE(later, 1);
    QTest::qWait(30);
    QCOMPARE(logouts, 1);
}

// Follows the whole migration. The brand link gives the realm, whose discovery document names the
// token endpoint; the customer lookup gives brand and user name; createToken returns a one-time
// token, which is then sent as the password to obtain the new tokens.
void TestManager::legacyMigration()
{
    const QString realm = m_server->url("/auth/realms/yelvocloud").toString();
    m_server->on("GET", "/rest/info/linksByBrand/CUST", ScriptedAnswer::json(QJsonDocument(QJsonObject{{"realmUrl", realm}}).toJson()));
    m_server->on("GET", "/auth/realms/yelvocloud/.well-known/openid-configuration",
                 ScriptedAnswer::json(QJsonDocument(QJsonObject{{"issuer", realm}, {"token_endpoint", realm + "/token"}}).toJson()));
    m_server->on("GET", "/account/v1/customer", ScriptedAnswer::json(R"({"brand_code":"CUST","username":"bob@example.org"})"));
    m_server->on("GET", "/rest/token/bob@example.org/createToken", ScriptedAnswer::xml("<t><authToken>OTT</authToken></t>"));
    m_server->on("POST", "/auth/realms/yelvocloud/token", ScriptedAnswer::json(R"({"access_token":"AT-oidc",
        "refresh_token":"RT-oidc","id_token":"ID-oidc","expires_in":300})"));

    // A token without id_token and without a configuration is the legacy form that sets off the
    // migration.
    auto m = startLibrary(QByteArray(R"({"access_token":"AT-legacy","refresh_token":"RT-legacy","expires_in":3600})"));
    QueuedSignalSpy loaded(m.get(), &manager::initial_token_loaded);
    QueuedSignalSpy created(m.get(), &manager::token_created);
    yauth::initialize();
    QTRY_COMPARE(loaded.count(), 1);
    QVERIFY(loaded.at(0).at(0).toBool());
    QTRY_COMPARE(created.count(), 1);
    QVERIFY(created.at(0).at(1).value<std::shared_ptr<error>>()->ok());
    QVERIFY(!onSignInThread<bool>([&]() { return m->migration_pending(); }));
    const auto stored = make_token(m_storage->value("yauth.token"));
    QCOMPARE(stored->access_token(), QStringLiteral("AT-oidc"));
    QVERIFY(stored->has_id_token());
    // The last request is the token request, and its password field must hold the one-time token
    // from the XML answer.
    QCOMPARE(formValue(m_server->lastRequest(), "password"), QStringLiteral("OTT"));
}

// The service refuses the one-time token of the migration once: the failure
// and the wait before the next attempt reach every store (the sign-in repair
// window's road), and the next attempt's success ends it there.
void TestManager::refusedTokenCreationIsReportedUntilTheMigrationEnds()
{
    const QString realm = m_server->url("/auth/realms/yelvocloud").toString();
    m_server->on("GET", "/rest/info/linksByBrand/CUST", ScriptedAnswer::json(QJsonDocument(QJsonObject{{"realmUrl", realm}}).toJson()));
    m_server->on("GET", "/auth/realms/yelvocloud/.well-known/openid-configuration",
                 ScriptedAnswer::json(QJsonDocument(QJsonObject{{"issuer", realm}, {"token_endpoint", realm + "/token"}}).toJson()));
    m_server->on("GET", "/account/v1/customer", ScriptedAnswer::json(R"({"brand_code":"CUST","username":"bob@example.org"})"));
    // The single answer is used up first, then the standing one applies: the first attempt gets
    // the 500, the second the token.
    m_server->once("GET", "/rest/token/bob@example.org/createToken", ScriptedAnswer::status(500, "token service down"));
    m_server->on("GET", "/rest/token/bob@example.org/createToken", ScriptedAnswer::xml("<t><authToken>OTT</authToken></t>"));
    m_server->on("POST", "/auth/realms/yelvocloud/token", ScriptedAnswer::json(R"({"access_token":"AT-oidc",
        "refresh_token":"RT-oidc","id_token":"ID-oidc","expires_in":300})"));

    auto m = startLibrary(QByteArray(R"({"access_token":"AT-legacy","refresh_token":"RT-legacy","expires_in":3600})"));
    auto s = yauth::make_store();
    // A plain QSignalSpy is enough because the store emits on this thread; signals of the manager
    // come from another thread and are watched with QueuedSignalSpy.
    QSignalSpy results(s.get(), &store::patch_result);
    yauth::initialize();
    QTRY_VERIFY(!results.isEmpty());
    const auto failure = results.at(0).at(0).value<std::shared_ptr<error>>();
    QVERIFY(failure && !failure->ok());
    // Has to be read before the next attempt, which is only about 600 ms of real time away. The
    // constant is in milliseconds, the reported delay in seconds.
    QCOMPARE(pending_patch_retry_delay_s(), manager::migration_retry_ms / 1000);

    QTRY_COMPARE(results.count(), 2);
    QVERIFY(results.at(1).at(0).value<std::shared_ptr<error>>()->ok());
    QVERIFY(make_token(m_storage->value("yauth.token"))->has_id_token());
    QCOMPARE(m_server->requests("GET", "/rest/token/bob@example.org/createToken").size(), 2);
}

void TestManager::legacyMigrationCustomerMismatch()
{
    const QString realm = m_server->url("/auth/realms/yelvocloud").toString();
    m_server->on("GET", "/rest/info/linksByBrand/CUST", ScriptedAnswer::json(QJsonDocument(QJsonObject{{"realmUrl", realm}}).toJson()));
    m_server->on("GET", "/auth/realms/yelvocloud/.well-known/openid-configuration",
                 ScriptedAnswer::json(QJsonDocument(QJsonObject{{"issuer", realm}, {"token_endpoint", realm + "/token"}}).toJson()));
    m_server->on("GET", "/account/v1/customer", ScriptedAnswer::json(R"({"brand_code":"PELTO","username":"bob"})"));

    // The library is started for brand CUST, but the customer lookup answers PELTO, so this token
    // belongs to another customer and must not be migrated.
    auto m = startLibrary(QByteArray(R"({"access_token":"AT-legacy","refresh_token":"RT-legacy","expires_in":3600})"));
    QueuedSignalSpy mismatch(m.get(), &manager::customer_group_mismatch);
    yauth::initialize();
    QTRY_COMPARE(mismatch.count(), 1);
    QCOMPARE(mismatch.at(0).at(0).toString(), QStringLiteral("CUST"));
    QCOMPARE(mismatch.at(0).at(1).toString(), QStringLiteral("PELTO"));
    // Unlike a failed attempt, a mismatch stops the polling; the single lookup and single signal
    // after the wait show that nothing is tried again.
    QVERIFY(!onSignInThread<bool>([&]() { return m->polling(); }));
    QTest::qWait(800); // longer than the scaled 30 s migration retry
    QCOMPARE(m_server->requests("GET", "/account/v1/customer").size(), 1);
    QCOMPARE(mismatch.count(), 1);
}

void TestManager::failedMigrationRetriesEveryThirtySeconds()
{
    m_server->on("GET", "/rest/info/linksByBrand/CUST", ScriptedAnswer::status(503, "down"));
    yclock::Stopwatch clock;
    // Started before the library, so the elapsed time covers every attempt counted below.
    clock.start();
    auto m = startLibrary(QByteArray(R"({"access_token":"AT-legacy","refresh_token":"RT-legacy","expires_in":3600})"));
    yauth::initialize();
    // A failed attempt is retried 30 s later (600 ms here), again and again, no faster.
    QTRY_VERIFY(m_server->requests("GET", "/rest/info/linksByBrand/CUST").size() >= 2);
    // Shorter than the 600 ms between attempts: retries that come too fast would pile up here and
    // break the bound.
    QTest::qWait(400);
    const int lookups = m_server->requests("GET", "/rest/info/linksByBrand/CUST").size();
    // Allows one lookup per elapsed interval plus two: one for the attempt made at the start and
    // one as slack. With two intervals elapsed, up to four lookups pass.
    QVERIFY2(lookups <= clock.elapsed() / manager::migration_retry_ms + 2, qPrintable(QString::number(lookups)));
    QVERIFY(onSignInThread<bool>([&]() { return m->migration_timer_running() && m->migration_pending(); }));
}

void TestManager::startAndShutdown()
{
    auto first = startLibrary();
    QVERIFY(yauth::is_running());
    // Even an empty configuration is accepted while the library runs, because the existing manager
    // is returned.
    auto again = yauth::start(startconfig{});
    QCOMPARE(again, first);
    yauth::shutdown();
    QVERIFY(!yauth::is_running());
    yauth::shutdown(); // nothing to do
    auto second = startLibrary();
    // The variable first still holds the old manager, so a new one cannot be given the same
    // address and the comparison means something.
    QVERIFY(second != first);
    QVERIFY(yauth::is_running());
}

// The client's start-up form: the library's own store relays the start-up reports.
void TestManager::startUpStoreRelaysReports()
{
    // Written by hand because this test does not go through startLibrary(), which would do it.
    m_storage->write("yauth.token", oidcToken(current_time_s(), 3600));
    auto storage = m_storage;
    yauthconfig cfg;
    cfg.brand_code = "CUST";
    store *library = yauth::start(
        cfg, [storage](const QString &key) { return storage->read(key); },
        [storage](const QString &key, const QByteArray &value) { storage->write(key, value); },
        []() { return std::make_shared<credentials>(credentials{"dave@example.org", QString()}); });
    QVERIFY(library);
    QVERIFY(yauth::is_running());
    QCOMPARE(yauth::start(cfg, {}, {}, {}), library); // running: the same store
    // This form returns a store, not the manager, so the handle is fetched for cleanup() to
    // release.
    m_manager = library->manager_handle();
    QCOMPARE(m_manager, yauth::current_manager());

    QSignalSpy loaded(library, SIGNAL(initial_token_loaded(bool)));
    library->initialize();
    QTRY_COMPARE(loaded.count(), 1);
    QCOMPARE(loaded.at(0).at(0).toBool(), true);
    // A name other than the one in startLibrary() shows that it came from the callback passed
    // here.
    QCOMPARE(library->username(), QStringLiteral("dave@example.org"));
}

void TestManager::storeLearnsUserName()
{
    yauthconfig cfg;
    // Storage and credentials both come back empty, so the library has no source for a user name
    // until setUsername() is called.
    m_manager = yauth::start(startconfig{[](const QString &) { return QByteArray(); }, [](const QString &, const QByteArray &) {},
                                         []() { return std::make_shared<credentials>(); }, cfg});
    QueuedSignalSpy loaded(m_manager.get(), &manager::initial_token_loaded);
    yauth::initialize();
    QTRY_COMPARE(loaded.count(), 1);
    auto s = yauth::make_store();
    QVERIFY(s->username().isEmpty());
    yauth::setUsername("carol@example.org");
    // The name reaches the store through the event loop, so it has to be waited for.
    QTRY_COMPARE(s->username(), QStringLiteral("carol@example.org"));
    yauth::setUsername("someone-else");
    QTest::qWait(30);
    QCOMPARE(s->username(), QStringLiteral("carol@example.org")); // kept once known
}

// Walks through sign-in by code, forced refresh, sign-in by password, rename and logout with
// recognizable secrets in every step, then searches the captured log for them.
void TestManager::fullSignInLeavesNoSecretsInLog()
{
    // Created before the library starts, so that start-up lines are captured too.
    CapturedLog log;
    m_server->once("POST", "/realm/token", ScriptedAnswer::json(R"({"access_token":"AT-SECRET-1","refresh_token":"RT-SECRET-1",
        "id_token":"ID-SECRET-1","expires_in":300})"));
    m_server->once("POST", "/realm/token", ScriptedAnswer::json(R"({"access_token":"AT-SECRET-2","refresh_token":"RT-SECRET-2",
        "id_token":"ID-SECRET-2","expires_in":300})"));
    // Answers token requests once the two single answers above are used up, so the error path gets
    // its share of the log as well.
    m_server->on("POST", "/realm/token", ScriptedAnswer::json(R"({"error":"invalid_grant"})", 400));
    m_server->on("POST", "/usersessions/v1/sessions", ScriptedAnswer::json("{}"));
    m_server->on("POST", "/realm/logout", ScriptedAnswer::status(204));

    startLibrary();
    yauth::initialize();
    auto s = yauth::make_store();
    auto answer = std::make_shared<Answer>();
    auto remember = [answer](std::shared_ptr<token> t, std::shared_ptr<error> e) { ++answer->calls; answer->tok = t; answer->err = e; };
    s->get(remember);
    s->create_new_token(config(), "CODE-SECRET-1");
    QTRY_COMPARE(answer->calls, 1);
    QVERIFY(answer->err->ok());
    s->authentication_required(remember);
    QTRY_COMPARE(answer->calls, 2);
    QCOMPARE(answer->tok->access_token(), QStringLiteral("AT-SECRET-2"));
    s->auto_setup_create_token("bob@example.org", "PASSWORD-SECRET-1", config());
    // Only the arrival of this answer is checked, not its outcome; it marks the point where the
    // test can go on.
    s->get(remember);
    QTRY_COMPARE(answer->calls, 3);
    bool renamed = false;
    s->rename_session("laptop", [&](Error) { renamed = true; });
    QTRY_VERIFY(renamed);
    bool out = false;
    s->logout([&]() { out = true; });
    QTRY_VERIFY(out);

    // Guards against a hollow pass: an empty log would contain no secrets either. The POST entries
    // show that requests are really logged.
    QVERIFY(log.lines().size() > 10);
    QVERIFY(log.contains("POST "));
    // The prefixes cover both numbered variants of a token, and "Bearer " catches a logged
    // authorization header whatever token it carries.
    for (const char *secret : {"AT-SECRET", "RT-SECRET", "ID-SECRET", "CODE-SECRET", "PASSWORD-SECRET", "VERIFIER-secret",
                               "client-secret-XYZ", "Bearer "}) {
        const QStringList lines = log.lines().filter(QLatin1String(secret));
        // value(0) gives an empty string when nothing matched, where first() would fail on an
        // empty list.
        QVERIFY2(lines.isEmpty(), qPrintable(QStringLiteral("%1 in: %2").arg(secret, lines.value(0))));
    }
}

QTEST_GUILESS_MAIN(TestManager)
#include "tst_manager.moc"
