/*
 * Runs YNetworkAccessManager against a server in the same process and checks what a caller gets to
 * see: the reply's error, the Error that ssl_error() gives for it, and the number of replies still
 * tracked. Three test authorities, made once in initTestCase, supply the TLS identities; they
 * differ in whether Qt trusts them and whether they are pinned. The tests own their replies
 * through Reply, and deleting a reply is what lowers the tracked count. The watchdog test needs no
 * TLS: it feeds the wrapper a manager that refuses every request and watches when it is replaced.
 */
#include "capturedlog.h"
#include "loopbackserver.h"
#include "sslverify.h"
#include "testca.h"
#include "ynetworkaccessmanager.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Deletes at once instead of through deleteLater(), so a trackedCount() read straight after
// reset() already sees the reply gone.
struct ReplyDeleter
{
    void operator()(QObject *o) const { delete o; }
};
using Reply = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Runs the event loop until the reply is finished, and returns false after 5 seconds. It polls the
// state instead of waiting for the signal, so a reply that finished before the call does not make
// it wait in vain.
bool waitFinished(QNetworkReply *reply)
{
    return QTest::qWaitFor([reply] { return reply->isFinished(); }, 5000);
}

// A manager in Qt's "Network access is disabled" state: every request fails at once.
class DisabledManager : public QNetworkAccessManager
{
protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *) override
    {
        // The manager becomes the parent, so a reply nobody deletes goes away with it.
        auto *reply = new FailedReply(this);
        reply->fail(op, request);
        return reply;
    }

private:
    class FailedReply : public QNetworkReply
    {
    public:
        explicit FailedReply(QObject *parent) : QNetworkReply(parent) {}
        // Puts the reply in its final, failed state before the caller receives it; only the
        // signals come later.
        void fail(Operation op, const QNetworkRequest &request)
        {
            setRequest(request);
            setUrl(request.url());
            setOperation(op);
            open(QIODevice::ReadOnly);
            setError(UnknownNetworkError, QStringLiteral("Network access is disabled."));
            setFinished(true);
            // The caller cannot connect to the reply until createRequest() has returned, so
            // signals emitted here directly would be lost. With the reply as context object, the
            // timer does nothing if the reply is deleted first.
            QTimer::singleShot(0, this, [this] {
                emit errorOccurred(UnknownNetworkError);
                emit finished();
            });
        }
        // Pure virtual in QNetworkReply, so it must be defined; there is nothing to stop, as the
        // reply is finished from the start.
        void abort() override {}

    protected:
        qint64 readData(char *, qint64) override { return -1; }
    };
};

} // namespace

// The wrapper against the loopback server: pinned-bundle check, TLS failures
// as SSLError, the stuck-manager watchdog and tracked posts.
class TestYNetworkAccessManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void trustedTls();
    void tlsFailures_data();
    void tlsFailures();
    void chainCheck();
    void crashReportHost();
    void trackedPost();
    void trackedPostKeepsTlsErrors();
    void stuckManagerReplacedWhenRepliesAreGone();
    void replyDeletedBeforeItFinished();
    void replyKey();

private:
    std::unique_ptr<TestCa> m_pinnedCa;  // trusted by Qt and pinned
    std::unique_ptr<TestCa> m_qtOnlyCa;  // trusted by Qt, not pinned
    std::unique_ptr<TestCa> m_strangerCa; // trusted by nobody
};

// Qt Test calls this before the other slots. Only the first authority goes into both lists: the
// second passes Qt's own check and can fail just on the pin, and the third fails both.
void TestYNetworkAccessManager::initTestCase()
{
    m_pinnedCa = std::make_unique<TestCa>("Pinned CA");
    m_qtOnlyCa = std::make_unique<TestCa>("Qt only CA");
    m_strangerCa = std::make_unique<TestCa>("Stranger CA");
    QVERIFY(m_pinnedCa->isValid() && m_qtOnlyCa->isValid() && m_strangerCa->isValid());
    trustCaForQt(m_pinnedCa->caCertificate());
    trustCaForQt(m_qtOnlyCa->caCertificate());
    sslverify::add_certificates({m_pinnedCa->caCertificate()});
}

void TestYNetworkAccessManager::trustedTls()
{
    LoopbackServer server(m_pinnedCa->serverCertificatePem(), m_pinnedCa->serverKeyPem());
    QVERIFY(server.start());
    server.on("GET", "/yfs/me", ScriptedAnswer::xml("<user/>"));
    YNetworkAccessManager nam;
    Reply reply(nam.get(QNetworkRequest(server.url("/yfs/me"))));
    QVERIFY(reply);
    QVERIFY(waitFinished(reply.get()));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray("<user/>"));
    QCOMPARE(YNetworkAccessManager::ssl_error(reply.get()).code(), 0);
    QVERIFY(server.lastRequest().tls);
    // A finished reply still counts as tracked; it leaves the count when its owner deletes it.
    QCOMPARE(nam.trackedCount(), 1);
    reply.reset();
    QCOMPARE(nam.trackedCount(), 0);
}

// The number selects the server's identity in the switch of tlsFailures(), so a new row needs a
// case there too, or the server would start with an empty identity.
void TestYNetworkAccessManager::tlsFailures_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("unknown authority") << 0;
    QTest::newRow("wrong host") << 1;
    QTest::newRow("expired") << 2;
    QTest::newRow("trusted by Qt but not pinned") << 3;
}

void TestYNetworkAccessManager::tlsFailures()
{
    QFETCH(int, kind);
    TestCa::Issued identity;
    switch (kind) {
    case 0:
        identity = {m_strangerCa->serverCertificatePem(), m_strangerCa->serverKeyPem()};
        break;
    case 1:
        // The authority is pinned and trusted by Qt, so the name alone is wrong: the client
        // connects to 127.0.0.1.
        identity = m_pinnedCa->issue("other.example", {"other.example"});
        break;
    case 2:
        // Name and authority are both right here, which leaves the validity period as the one
        // reason to refuse.
        identity = m_pinnedCa->issue("127.0.0.1", {"127.0.0.1"}, -1);
        break;
    case 3:
        identity = {m_qtOnlyCa->serverCertificatePem(), m_qtOnlyCa->serverKeyPem()};
        break;
    }
    LoopbackServer server(identity.certificatePem, identity.keyPem);
    QVERIFY(server.start());
    // Answers any method and path, so a request that slipped through would bring back a body and
    // be noticed by the checks below.
    server.on("*", "/*", ScriptedAnswer::xml("<secret/>"));

    YNetworkAccessManager nam;
    QNetworkRequest request(server.url("/yfs/upload"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    request.setRawHeader("Authorization", "Bearer token");
    Reply reply(nam.post(request, "file contents"));
    QVERIFY(waitFinished(reply.get()));
    QVERIFY(reply->error() != QNetworkReply::NoError);
    // A failed reply may already be closed, and reading a closed device only produces a warning,
    // so the state is asked first.
    QVERIFY(!reply->isOpen() || reply->readAll().isEmpty());
    const Error error = YNetworkAccessManager::ssl_error(reply.get());
    QCOMPARE(error.code(), int(Error::SSLError));
    QVERIFY(!error.text.isEmpty());
    // Nothing reached the server: no token, no body.
    QCOMPARE(server.requestCount(), 0);
}

void TestYNetworkAccessManager::chainCheck()
{
    // Any certificate of the chain that verifies (or verified before) accepts it.
    const QSslCertificate pinnedServer = m_pinnedCa->serverCertificate();
    const QSslCertificate stranger = m_strangerCa->serverCertificate();
    QVERIFY(!sslverify::check_chain({}));
    QVERIFY(!sslverify::check_chain({stranger}));
    // At least one, not exactly one, because the count belongs to the whole process and earlier
    // tests may have raised it.
    QVERIFY(sslverify::untrusted_chain_seen() >= 1);
    QVERIFY(sslverify::check_chain({pinnedServer}));
    // Accepting the chain also records its server certificate as verified.
    QVERIFY(sslverify::instance().is_verified(pinnedServer));
    // The stranger's certificate fails by itself, but the pinned authority next to it carries the
    // chain. With the authority that only Qt trusts in its place, the same chain is refused.
    QVERIFY(sslverify::check_chain({stranger, m_pinnedCa->caCertificate()}));
    QVERIFY(!sslverify::check_chain({stranger, m_qtOnlyCa->caCertificate()}));
    QVERIFY(sslverify::pinned_certificates().contains(m_pinnedCa->caCertificate()));
}

void TestYNetworkAccessManager::crashReportHost()
{
    // Trusted by Qt, not pinned: only an exempt host goes through.
    const TestCa::Issued identity = m_qtOnlyCa->issue("localhost", {"localhost"});
    LoopbackServer server(identity.certificatePem, identity.keyPem);
    QVERIFY(server.start());
    server.on("POST", "/diagnostics/upload/1", ScriptedAnswer::status(200, "ok"));
    QUrl url(QStringLiteral("https://localhost:%1/diagnostics/upload/1").arg(server.port()));

    // The comparison ignores case but needs the whole domain: "calhost" and "host" are both
    // endings of "localhost" and still must not exempt it. An empty domain exempts nothing.
    const struct { const char *domain; bool passes; } rows[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"calhost", false},  // a substring of the host is not its domain
        {"host", false},
        {"", false},
    };
    for (const auto &row : rows) {
        YNetworkAccessManager::setCrashReportDomain(QString::fromLatin1(row.domain));
        // Each row gets its own manager, since a connection kept alive from an accepted row could
        // be used again and skip the handshake under test.
        YNetworkAccessManager nam;
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
        Reply reply(nam.post(request, "report"));
        QVERIFY(waitFinished(reply.get()));
        QVERIFY2((reply->error() == QNetworkReply::NoError) == row.passes, row.domain);
        QCOMPARE(YNetworkAccessManager::ssl_error(reply.get()).isError(), !row.passes);
    }
    // The domain is a static setting shared by all managers, so it is cleared for the tests that
    // follow.
    YNetworkAccessManager::setCrashReportDomain(QString());
}

void TestYNetworkAccessManager::trackedPost()
{
    LoopbackServer server(m_pinnedCa->serverCertificatePem(), m_pinnedCa->serverKeyPem());
    QVERIFY(server.start());
    server.on("POST", "/files/v1/upload", ScriptedAnswer::json("{\"ok\":true}", 201));
    YNetworkAccessManager nam;
    QNetworkRequest request(server.url("/files/v1/upload"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    const QByteArray body(200000, 'z');
    std::unique_ptr<YNetworkReply> tracked(nam.post_tracked(request, body));
    // Both spies are attached before the event loop runs, so no report of the upload is missed.
    QSignalSpy progress(tracked.get(), &YNetworkReply::uploadProgress);
    QSignalSpy finished(tracked.get(), &YNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(tracked->reply->error(), QNetworkReply::NoError);
    QCOMPARE(tracked->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
    QCOMPARE(tracked->reply->readAll(), QByteArray("{\"ok\":true}"));
    QCOMPARE(tracked->url, request.url().toString());
    // Takes the largest amount reported rather than the last, so the order of the progress signals
    // does not matter.
    qint64 sent = 0;
    for (const QList<QVariant> &signal : qAsConst(progress))
        sent = std::max(sent, signal.at(0).toLongLong());
    QCOMPARE(sent, qint64(body.size()));
    QCOMPARE(server.lastRequest().body.size(), body.size());

    // The pointer turns null when the reply is destroyed, which shows that deleting the wrapper
    // also deletes the reply. That may happen in a later turn of the event loop, hence the wait.
    QPointer<QNetworkReply> inner = tracked->reply;
    tracked.reset();
    QVERIFY(QTest::qWaitFor([&] { return inner.isNull(); }, 2000));
    QCOMPARE(nam.trackedCount(), 0);

    // A tracked post that outlives its wrapper finds its reply gone, and says so.
    auto shortLived = std::make_unique<YNetworkAccessManager>();
    tracked.reset(shortLived->post_tracked(request, body));
    // The reply goes with its manager, but the wrapper belongs to the caller and stays valid with
    // a null reply. Code holding a tracked post must therefore check the reply before using it.
    shortLived.reset();
    QVERIFY(tracked->reply.isNull());
    tracked.reset();
}

void TestYNetworkAccessManager::trackedPostKeepsTlsErrors()
{
    LoopbackServer server(m_strangerCa->serverCertificatePem(), m_strangerCa->serverKeyPem());
    QVERIFY(server.start());
    server.on("POST", "/*", ScriptedAnswer::status(200));
    YNetworkAccessManager nam;
    QNetworkRequest request(server.url("/files/v1/upload"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    std::unique_ptr<YNetworkReply> tracked(nam.post_tracked(request, "secret file"));
    QSignalSpy finished(tracked.get(), &YNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(tracked->reply->error(), QNetworkReply::SslHandshakeFailedError);
    // The failure can still be looked up through the inner reply after the wrapper has emitted
    // finished().
    QCOMPARE(YNetworkAccessManager::ssl_error(tracked->reply).code(), int(Error::SSLError));
    QCOMPARE(server.requestCount(), 0);
}

void TestYNetworkAccessManager::stuckManagerReplacedWhenRepliesAreGone()
{
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("GET", "/ping", ScriptedAnswer::data("pong"));
    // The first manager falls into the disabled state; its replacements work.
    int made = 0;
    // The wrapper calls this whenever it needs a manager: the first call gives the disabled one,
    // later calls give working ones. The counter is declared before the wrapper and so outlives
    // it.
    YNetworkAccessManager nam([&made]() -> QNetworkAccessManager * {
        return made++ == 0 ? new DisabledManager : new QNetworkAccessManager;
    });
    QNetworkAccessManager *const stuckManager = nam.manager();
    const QUrl away = server.url("/ping");

    CapturedLog log;
    Reply first(nam.get(QNetworkRequest(server.url("/ping?token=s3cr3t"))));
    // The failure is signalled from the event loop, so the state is polled instead of being read
    // right after get().
    QTRY_VERIFY(nam.isStuck());
    QVERIFY(log.contains("Detected stuck qnam on : http://127.0.0.1"));
    QVERIFY2(!log.contains("s3cr3t"), "a token in the address is never logged");
    QVERIFY2(first->errorString().contains("network access is disabled", Qt::CaseInsensitive), qPrintable(first->errorString()));
    QVERIFY(nam.isStuck());

    // While a tracked reply is alive, requests stay on the stuck manager.
    Reply second(nam.get(QNetworkRequest(away)));
    QCOMPARE(nam.manager(), stuckManager);
    QVERIFY(waitFinished(second.get()));
    QVERIFY(second->error() != QNetworkReply::NoError);
    // The second reply is still alive, so the third request must not switch managers either.
    first.reset();
    Reply third(nam.get(QNetworkRequest(away)));
    QCOMPARE(nam.manager(), stuckManager);
    QVERIFY(waitFinished(third.get()));
    QCOMPARE(nam.trackedCount(), 2);

    // A finished reply that its owner never deletes keeps the manager in place.
    second.reset();
    Reply fourth(nam.get(QNetworkRequest(away)));
    QCOMPARE(nam.manager(), stuckManager);
    QVERIFY(waitFinished(fourth.get()));

    third.reset();
    fourth.reset();
    QCOMPARE(nam.trackedCount(), 0);
    // The count is zero now, so this request is the first that may move to a new manager, and the
    // stuck flag is cleared with the change.
    Reply fresh(nam.get(QNetworkRequest(server.url("/ping"))));
    QVERIFY(nam.manager() != stuckManager);
    QVERIFY(!nam.isStuck());
    QVERIFY(waitFinished(fresh.get()));
    QCOMPARE(fresh->error(), QNetworkReply::NoError);
    QCOMPARE(fresh->readAll(), QByteArray("pong"));
    // Only the last request arrived; the four sent through the disabled manager never left the
    // process.
    QCOMPARE(server.requestCount(), 1);
}

void TestYNetworkAccessManager::replyDeletedBeforeItFinished()
{
    LoopbackServer server;
    QVERIFY(server.start());
    // The server stalls after a part of the 10000 bytes, so the reply cannot finish while the test
    // runs.
    server.on("GET", "/slow", ScriptedAnswer::data(QByteArray(10000, 'x')).stalledAfter(100));
    YNetworkAccessManager nam;
    Reply reply(nam.get(QNetworkRequest(server.url("/slow"))));
    QVERIFY(server.waitForRequests(1));
    QVERIFY(!reply->isFinished());
    QCOMPARE(nam.trackedCount(), 1);
    // No finished signal has come by now, so tracking has to end on the deletion itself.
    reply.reset();
    QCOMPARE(nam.trackedCount(), 0);
}

void TestYNetworkAccessManager::replyKey()
{
    YNetworkAccessManager nam;
    QNetworkRequest request(QUrl("http://127.0.0.1:1/a?b=c"));
    Reply reply(nam.get(request));
    const QByteArray key = YNetworkAccessManager::reply_key(reply.get());
    // The key is a part starting with 0x, a colon, and the full address including its query.
    QVERIFY(key.endsWith(":http://127.0.0.1:1/a?b=c"));
    QVERIFY(key.startsWith("0x"));
    // The answer does not matter here, so the request is ended without waiting for it.
    reply->abort();
}

QTEST_GUILESS_MAIN(TestYNetworkAccessManager)
#include "tst_ynetworkaccessmanager.moc"
