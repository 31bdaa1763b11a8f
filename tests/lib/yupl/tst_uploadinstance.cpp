// One upload attempt against scripted loopback servers: the outcome of every
// answer, the resume headers, stalls, aborts and where the token may go.

#include "signinfixture.h"

#include "clock.h"
#include "filefixtures.h"
#include "loopbackserver.h"
#include "testca.h"
#include "uploadinstance.h"
#include "uploadobserver.h"
#include "whitelabel.h"
#include "ynetworkaccessmanager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace yupl;
using testsupport::writeFile;

namespace {

// The tests point the client's service hosts at a loopback server, build a request for a 5000-byte
// file and pass one uploadinstance to run(), which turns the completion callback into a returned
// Error. They then compare that error with the requests the server recorded: an allocate POST,
// followed by a data POST to the upload_url of its answer if content is wanted. The service hosts
// are global state that each test sets before its first run. Sign-in, network manager and observer
// are set up once and shared, while the local file is written anew before each test.
const QString kToken = QStringLiteral("upload-test-token");

// The file service lives at these servers: their origins become the client's service hosts.
void useServiceHosts(const QUrl &api, const QUrl &upload)
{
    // Starting from the defaults changes only the two hosts the tests need. The setting is not
    // undone afterwards and holds until the next call.
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.api = api.toString();
    hosts.upload = upload.toString();
    setServiceHosts(hosts);
}

// The resume position is text placed unquoted in the JSON, so numbers that no qint64 can hold,
// such as 1e30, reach the client exactly as written.
QByteArray allocateAnswer(const QUrl &uploadUrl, const QString &resume)
{
    // The two-argument arg() fills both places in one pass, so a percent sequence in the address
    // is not mistaken for a place marker. The 5000 bytes match the length of m_content.
    return QStringLiteral(R"({"name":"f.bin","path":"/alice/Yelvo/Sync/f.bin","state":"INCOMPLETE",)"
                          R"("upload_url":"%1","bytes":5000,"resume_pos":%2})")
        .arg(uploadUrl.toString(), resume)
        .toUtf8();
}

QByteArray allocateAnswer(const QUrl &uploadUrl, qint64 resume)
{
    return allocateAnswer(uploadUrl, QString::number(resume));
}

} // namespace

class TestUploadInstance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void statusTable_data();
    void statusTable();
    void resumeSendsOnlyTheTail_data();
    void resumeSendsOnlyTheTail();
    void oddResumePositionSendsFromZeroOnce_data();
    void oddResumePositionSendsFromZeroOnce();
    void tokenOnlyToServiceHosts_data();
    void tokenOnlyToServiceHosts();
    void localFileGoneOrChanged();
    void stallTimesOut();
    void abortBeforeTokenAndDuringPost();

private:
    std::shared_ptr<uploadrequest> makeRequest(int timeout = 0);
    std::shared_ptr<uploadinstance> makeInstance(std::shared_ptr<uploadrequest> req, const QUrl &allocate);
    // Runs one instance to its completion; the completion must come exactly once.
    Error run(const std::shared_ptr<uploadinstance> &instance, int timeoutMs = 10000);

    QTemporaryDir m_dir;
    QByteArray m_content;
    QString m_file;
    std::shared_ptr<YNetworkAccessManager> m_network;
    std::shared_ptr<uploadobserver> m_observer;
};

void TestUploadInstance::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(startSignInWithToken(kToken));
    // The repeating alphabet makes a wrong offset visible: the tail from 1000 starts with 'm'
    // (1000 % 26 = 12) and the last byte is 'h' (4999 % 26 = 7). A shift by a multiple of 26 still
    // shows in the length.
    for (int i = 0; i < 5000; ++i)
        m_content.append(char('a' + i % 26));
    m_file = m_dir.filePath(QStringLiteral("f.bin"));
    QVERIFY(writeFile(m_file, m_content));
    m_network = std::make_shared<YNetworkAccessManager>();
    m_observer = std::make_shared<uploadobserver>();
}

void TestUploadInstance::init()
{
    // localFileGoneOrChanged() alters and removes the file, and makeRequest() needs it present
    // with its 5000 bytes.
    QVERIFY(writeFile(m_file, m_content));
}

std::shared_ptr<uploadrequest> TestUploadInstance::makeRequest(int timeout)
{
    auto data = make_uploaddata(make_root(m_dir.path(), QStringLiteral("/alice/Yelvo/Sync")), m_file);
    // No checksum stage runs in these tests, so its result is filled in by hand. It is taken from
    // m_content, which equals the file as init() wrote it.
    data->checksum = QString::fromLatin1(QCryptographicHash::hash(m_content, QCryptographicHash::Md5).toHex());
    data->timeout = timeout;
    auto req = std::make_shared<uploadrequest>(data);
    m_observer->observe(data->localpath, Queued, data->size);
    return req;
}

std::shared_ptr<uploadinstance> TestUploadInstance::makeInstance(std::shared_ptr<uploadrequest> req,
                                                                 const QUrl &allocate)
{
    // resumeSendsOnlyTheTail() looks for these two headers on both the allocate and the data
    // request. The function captures nothing, so it can be kept beyond this call.
    auto decorate = [](QNetworkRequest &r) {
        r.setRawHeader("X-Yfs-DeviceName-Base64", QByteArray("Desk").toBase64());
        r.setRawHeader("User-Agent", "yelvo-test/1.0");
    };
    return std::make_shared<uploadinstance>(req, m_network, m_observer, yauth::make_store(), decorate,
                                            allocate.toString());
}

Error TestUploadInstance::run(const std::shared_ptr<uploadinstance> &instance, int timeoutMs)
{
    int calls = 0;
    Error result;
    instance->start([&](std::shared_ptr<uploadrequest>, Error e) {
        ++calls;
        result = e;
    });
    // qWaitFor() runs the event loop that the instance needs for its network work. The text marks
    // this time-out as the test's own, so that stallTimesOut() can tell it from one reported by
    // the instance.
    if (!QTest::qWaitFor([&] { return calls > 0; }, timeoutMs))
        return Error(Error::Timeout, QStringLiteral("test: no completion"));
    QTest::qWait(50); // a second completion would come now
    // InvalidState is also a code that an instance may return, so tests that expect it check the
    // text as well.
    if (calls != 1)
        return Error(Error::InvalidState, QStringLiteral("test: %1 completions").arg(calls));
    return result;
}

void TestUploadInstance::statusTable_data()
{
    QTest::addColumn<QString>("kind"); // "script", "refused" or "handshake"
    QTest::addColumn<int>("allocStatus");
    QTest::addColumn<QByteArray>("allocBody");
    QTest::addColumn<int>("dataStatus"); // 0: the data request must not be sent
    QTest::addColumn<QByteArray>("dataBody");
    QTest::addColumn<int>("code");
    // The exact error text, or "*" when statusTable() should not compare it.
    QTest::addColumn<QString>("text");

    const QByteArray none;
    auto lockBody = [](int status, const char *cause) {
        return QStringLiteral(R"({"code":%1,"x-id":"x1","message":"locked","cause":"%2"})")
            .arg(status)
            .arg(QLatin1String(cause))
            .toUtf8();
    };
    // With 200 or 201 the attempt succeeds without a data request, and the empty document shows
    // that no upload address is needed. The two differ in already_held, which statusTable()
    // expects to be set for 200 only.
    QTest::newRow("allocate 200: already there") << "script" << 200 << QByteArray("{}") << 0 << none << 0 << "";
    QTest::newRow("allocate 201: content known") << "script" << 201 << QByteArray("{}") << 0 << none << 0 << "";
    // An empty allocate body makes statusTable() send a full allocate answer with an upload
    // address. 202 and 207 both lead on to the data request.
    QTest::newRow("allocate 202, data 200") << "script" << 202 << none << 200 << none << 0 << "";
    QTest::newRow("allocate 207, data 204") << "script" << 207 << none << 204 << none << 0 << "";
    QTest::newRow("401") << "script" << 401 << none << 0 << none << int(Error::AuthenticationError) << "";
    QTest::newRow("409") << "script" << 409 << none << 0 << none << int(Error::ConflictError)
                         << "Constraint violation";
    QTest::newRow("data 420") << "script" << 202 << none << 420 << none << int(Error::DataChanged)
                              << "Incomplete upload. Assume data changed";
    QTest::newRow("460") << "script" << 460 << none << 0 << none << int(Error::CapacityError) << "";
    QTest::newRow("data 507") << "script" << 202 << none << 507 << none << int(Error::CapacityError) << "";
    // The causes are written in different letter cases because matching must ignore case.
    const struct
    {
        const char *cause;
        int write;
        int read;
    } locks[] = {{"payment_lock", Error::WritePaymentLock, Error::ReadPaymentLock},
                 {"EXPIRE_LOCK", Error::WriteExpireLock, Error::ReadExpireLock},
                 {"Business_Lock", Error::WriteBusinessLock, Error::ReadBusinessLock},
                 {"BREACH_LOCK", Error::WriteBreachLock, Error::ReadBrechLock}};
    // Each cause gives two rows, eight in all: the same cause means the write lock under status
    // 480 and the read lock under 481.
    for (const auto &lock : locks) {
        QTest::addRow("480 %s", lock.cause) << "script" << 480 << lockBody(480, lock.cause) << 0 << none
                                            << lock.write << "";
        QTest::addRow("481 %s", lock.cause) << "script" << 481 << lockBody(481, lock.cause) << 0 << none
                                            << lock.read << "";
    }
    // A cause that is not in the table, or an empty one, ends in the general error. Its text is
    // put together from the code, x-id and message of the body, whereas a known lock leaves the
    // text empty.
    QTest::newRow("480 other cause") << "script" << 480 << lockBody(480, "OTHER_LOCK") << 0 << none
                                     << int(Error::UnkownError) << "code:480 xid:x1 message:locked";
    QTest::newRow("481 other cause") << "script" << 481 << lockBody(481, "") << 0 << none
                                     << int(Error::UnkownError) << "code:481 xid:x1 message:locked";
    // The code in the text comes from the document, 77, and not from the HTTP status 500.
    QTest::newRow("500 with a document") << "script" << 500
                                         << QByteArray(R"({"code":77,"x-id":"abc","message":"boom"})") << 0
                                         << none << int(Error::UnkownError) << "code:77 xid:abc message:boom";
    // "oops" is not JSON, so the text falls back to the HTTP status. The next row expects the same
    // of an empty body.
    QTest::newRow("data 500 without a document") << "script" << 202 << none << 500 << QByteArray("oops")
                                                 << int(Error::UnkownError) << "The service answered HTTP 500 without an error record";
    QTest::newRow("data 400") << "script" << 202 << none << 400 << none << int(Error::UnkownError)
                              << "The service answered HTTP 400 without an error record";
    // A refused connection comes back under the HostNotFound code, and only the text names the
    // actual cause.
    QTest::newRow("refused connection") << "refused" << 0 << none << 0 << none << int(Error::HostNotFound)
                                        << "Connection refused";
    QTest::newRow("handshake failure") << "handshake" << 0 << none << 0 << none << int(Error::SSLError) << "*";
}

void TestUploadInstance::statusTable()
{
    QFETCH(QString, kind);
    QFETCH(int, allocStatus);
    QFETCH(QByteArray, allocBody);
    QFETCH(int, dataStatus);
    QFETCH(QByteArray, dataBody);
    QFETCH(int, code);
    QFETCH(QString, text);

    QUrl allocate;
    std::unique_ptr<LoopbackServer> server;
    if (kind == QLatin1String("refused")) {
        // Listening for a moment yields a free port, and closing it again makes connections to it
        // fail. The address is built before close() because serverPort() returns 0 once the server
        // no longer listens.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        allocate = QUrl(QStringLiteral("http://127.0.0.1:%1/files/v1/allocate").arg(probe.serverPort()));
        probe.close();
    } else if (kind == QLatin1String("handshake")) {
        // A server whose authority the client does not trust.
        server = std::make_unique<LoopbackServer>(LoopbackServer::Transport::Tls);
        QVERIFY(server->start());
        // Should the handshake succeed after all, this answer would give code 0 and the row would
        // fail on the missing SSLError.
        server->setFallback(ScriptedAnswer::json("{}", 200));
        allocate = server->url(QStringLiteral("/files/v1/allocate"));
    } else {
        server = std::make_unique<LoopbackServer>();
        QVERIFY(server->start());
        const QUrl uploadUrl = server->url(QStringLiteral("/files/v1/upload/u1"));
        server->on("POST", "/files/v1/allocate",
                   ScriptedAnswer::json(allocBody.isEmpty() ? allocateAnswer(uploadUrl, 0) : allocBody, allocStatus));
        // With a dataStatus of 0 the data address gets no answer, and the request count below
        // checks that it was not asked for one.
        if (dataStatus)
            server->on("POST", "/files/v1/upload/u1", ScriptedAnswer::json(dataBody, dataStatus));
        allocate = server->url(QStringLiteral("/files/v1/allocate"));
    }
    // Removing the path leaves scheme, host and port. The refused and handshake rows need this
    // too, since otherwise the instance would refuse to send the token before it ever reached the
    // network.
    useServiceHosts(allocate.adjusted(QUrl::RemovePath), allocate.adjusted(QUrl::RemovePath));

    const auto request = makeRequest();
    const Error e = run(makeInstance(request, allocate));
    QCOMPARE(e.code(), code);
    if (text != QLatin1String("*"))
        QCOMPARE(e.text, text);
    // Only a 200 says the service changed nothing, so that no change is announced.
    QCOMPARE(request->already_held, allocStatus == 200);
    // For the refused kind there is no server object, so the recorded requests can be looked at
    // only for scripted rows.
    if (kind == QLatin1String("script")) {
        QCOMPARE(server->requests("POST", "/files/v1/upload/u1").size(), dataStatus ? 1 : 0);
        QCOMPARE(server->requests("POST", "/files/v1/allocate").first().header("Authorization"),
                 QByteArray("Bearer " + kToken.toLatin1()));
    }
}

void TestUploadInstance::resumeSendsOnlyTheTail_data()
{
    QTest::addColumn<qint64>("resume");
    QTest::newRow("from the start") << qint64(0);
    QTest::newRow("from 1000") << qint64(1000);
    // 4999 is the highest position that still leaves something to send. 5000 belongs to
    // oddResumePositionSendsFromZeroOnce().
    QTest::newRow("last byte") << qint64(4999);
}

void TestUploadInstance::resumeSendsOnlyTheTail()
{
    QFETCH(qint64, resume);
    LoopbackServer server;
    QVERIFY(server.start());
    const QUrl uploadUrl = server.url(QStringLiteral("/files/v1/upload/u1"));
    server.on("POST", "/files/v1/allocate", ScriptedAnswer::json(allocateAnswer(uploadUrl, resume), 202));
    server.on("POST", "/files/v1/upload/u1", ScriptedAnswer::json("{}", 200));
    useServiceHosts(server.baseUrl(), server.baseUrl());

    auto first = makeInstance(makeRequest(), server.url(QStringLiteral("/files/v1/allocate")));
    QCOMPARE(run(first).code(), 0);
    // value(0) gives an empty record if no request came, so the comparisons below fail instead of
    // reading past the end of the list.
    const RecordedRequest alloc = server.requests("POST", "/files/v1/allocate").value(0);
    const RecordedRequest data = server.requests("POST", "/files/v1/upload/u1").value(0);
    QCOMPARE(data.body, m_content.mid(int(resume)));
    QCOMPARE(data.header("Content-Length"), QByteArray::number(5000 - resume));
    // Resuming at 1000 sends 4000 bytes with "bytes=1000-4999", and resuming at 4999 sends one
    // byte with "bytes=4999-4999". From 0 the whole file goes out and there must be no Range
    // header.
    QCOMPARE(data.header("Range"), resume ? QStringLiteral("bytes=%1-4999").arg(resume).toLatin1() : QByteArray());
    QCOMPARE(data.header("Content-Type"), QByteArray("application/octet-stream"));
    // One request id for both requests of an attempt, and the engine's headers on both.
    QCOMPARE(alloc.header("X-ID").size(), 12);
    QCOMPARE(data.header("X-ID"), alloc.header("X-ID"));
    for (const RecordedRequest &r : {alloc, data}) {
        QCOMPARE(r.header("User-Agent"), QByteArray("yelvo-test/1.0"));
        QCOMPARE(r.header("X-Yfs-DeviceName-Base64"), QByteArray("Desk").toBase64());
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer " + kToken.toLatin1()));
        QCOMPARE(r.header("Accept"), QByteArray("application/json"));
    }
    const QJsonObject body = QJsonDocument::fromJson(alloc.body).object();
    QCOMPARE(body.value("path").toString(), QStringLiteral("/alice/Yelvo/Sync/f.bin"));
    QCOMPARE(body.value("bytes").toInt(), 5000);

    // A new attempt draws a new id.
    server.clearRequests();
    QCOMPARE(run(makeInstance(makeRequest(), server.url(QStringLiteral("/files/v1/allocate")))).code(), 0);
    QVERIFY(server.requests("POST", "/files/v1/allocate").value(0).header("X-ID") != alloc.header("X-ID"));
}

void TestUploadInstance::oddResumePositionSendsFromZeroOnce_data()
{
    QTest::addColumn<QString>("resume");
    QTest::addColumn<bool>("sendsFromZero"); // else refused at once
    // The service claims to hold all 5000 bytes yet answers 202, so there is no tail to send and
    // the file goes again from the start.
    QTest::newRow("every byte held") << "5000" << true;
    QTest::newRow("negative") << "-7" << true;
    QTest::newRow("past the end") << "5001" << true;
    QTest::newRow("beyond 64 bits") << "1e30" << false;
    QTest::newRow("beyond 64 bits, negative") << "-1e30" << false;
    // This is 2^63, one more than the largest qint64. As a double it equals that limit after
    // rounding, so a range check has to exclude the limit itself.
    QTest::newRow("just past 64 bits") << "9223372036854775808" << false;
}

void TestUploadInstance::oddResumePositionSendsFromZeroOnce()
{
    QFETCH(QString, resume);
    QFETCH(bool, sendsFromZero);
    LoopbackServer server;
    QVERIFY(server.start());
    const QUrl uploadUrl = server.url(QStringLiteral("/files/v1/upload/u1"));
    server.on("POST", "/files/v1/allocate", ScriptedAnswer::json(allocateAnswer(uploadUrl, resume), 202));
    server.on("POST", "/files/v1/upload/u1", ScriptedAnswer::json("{}", 200));
    useServiceHosts(server.baseUrl(), server.baseUrl());

    // Both attempts share this one request. Each attempt has its own instance, so what makes the
    // second one fail has to outlive the first.
    const auto request = makeRequest();
    const Error first = run(makeInstance(request, server.url(QStringLiteral("/files/v1/allocate"))));
    if (!sendsFromZero) {
        QCOMPARE(first.code(), int(Error::InvalidState));
        QVERIFY2(first.text.contains(QStringLiteral("64-bit")), qPrintable(first.text));
        QVERIFY(server.requests("POST", "/files/v1/upload/u1").isEmpty());
        return;
    }
    QCOMPARE(first.code(), 0);
    const RecordedRequest data = server.requests("POST", "/files/v1/upload/u1").value(0);
    QCOMPARE(data.body, m_content);
    QCOMPARE(data.header("Range"), QByteArray());

    // The same answer again for the same file: it fails with a clear error instead of going round.
    const Error again = run(makeInstance(request, server.url(QStringLiteral("/files/v1/allocate"))));
    QCOMPARE(again.code(), int(Error::InvalidState));
    QVERIFY2(again.text.contains(QStringLiteral("resume at")), qPrintable(again.text));
    // Still the one data request of the first attempt: the second one ended after its allocate
    // answer.
    QCOMPARE(server.requests("POST", "/files/v1/upload/u1").size(), 1);
}

void TestUploadInstance::tokenOnlyToServiceHosts_data()
{
    QTest::addColumn<QString>("uploadUrl");
    QTest::newRow("foreign https host") << "https://uploads.evil.test/files/v1/upload/u1";
    QTest::newRow("plain http off loopback") << "http://files.example.com/files/v1/upload/u1";
    // Same host as the test server but another port, so the port has to be part of the comparison.
    // Nothing needs to listen there, as a connection attempt would give a different code from the
    // InvalidRequest expected.
    QTest::newRow("loopback, not a service port") << "http://127.0.0.1:1/files/v1/upload/u1";
    QTest::newRow("empty") << "";
}

void TestUploadInstance::tokenOnlyToServiceHosts()
{
    QFETCH(QString, uploadUrl);
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("POST", "/files/v1/allocate",
              ScriptedAnswer::json(QStringLiteral(R"({"upload_url":"%1","resume_pos":0})").arg(uploadUrl).toUtf8(),
                                   202));
    useServiceHosts(server.baseUrl(), server.baseUrl());
    const Error e = run(makeInstance(makeRequest(), server.url(QStringLiteral("/files/v1/allocate"))));
    QCOMPARE(e.code(), int(Error::InvalidRequest));
    QVERIFY2(e.text.startsWith(QLatin1String("Refused to send credentials")), qPrintable(e.text));
    // Only the allocate request arrived, so the refusal came before any data was sent.
    QCOMPARE(server.requestCount(), 1);

    // The allocate address itself is checked the same way.
    useServiceHosts(QUrl(QStringLiteral("https://api.example.com")), QUrl(QStringLiteral("https://up.example.com")));
    server.clearRequests();
    QCOMPARE(run(makeInstance(makeRequest(), server.url(QStringLiteral("/files/v1/allocate")))).code(),
             int(Error::InvalidRequest));
    QCOMPARE(server.requestCount(), 0);
}

void TestUploadInstance::localFileGoneOrChanged()
{
    LoopbackServer server;
    QVERIFY(server.start());
    const QUrl uploadUrl = server.url(QStringLiteral("/files/v1/upload/u1"));
    // The delay of 200 ms leaves a gap in which the timers at 50 ms can touch the file, after the
    // request has described it and before the data request would read it.
    server.on("POST", "/files/v1/allocate", ScriptedAnswer::json(allocateAnswer(uploadUrl, 0), 202).delayed(200));
    server.on("POST", "/files/v1/upload/u1", ScriptedAnswer::json("{}", 200));
    useServiceHosts(server.baseUrl(), server.baseUrl());
    const QUrl allocate = server.url(QStringLiteral("/files/v1/allocate"));

    // Changed while the allocate request was out.
    auto req = makeRequest();
    auto instance = makeInstance(req, allocate);
    // The timer is set before run(), which blocks in its own event loop. Growing the file from
    // 5000 to 5004 bytes makes the change visible by size, even if the modification time stays
    // within the same second.
    QTimer::singleShot(50, [this] { QVERIFY(writeFile(m_file, m_content + "more")); });
    QCOMPARE(run(instance).code(), int(Error::DataChanged));

    // Gone meanwhile.
    QVERIFY(writeFile(m_file, m_content));
    instance = makeInstance(makeRequest(), allocate);
    QTimer::singleShot(50, [this] { QFile::remove(m_file); });
    QCOMPARE(run(instance).code(), int(Error::DoesNotExist));
    QCOMPARE(server.requests("POST", "/files/v1/upload/u1").size(), 0);
}

void TestUploadInstance::stallTimesOut()
{
    yclock::ScopedClock clock(8.0);
    LoopbackServer server;
    QVERIFY(server.start());
    server.on("POST", "/files/v1/allocate", ScriptedAnswer::json("{}", 201).delayed(8000));
    useServiceHosts(server.baseUrl(), server.baseUrl());
    // A timeout of 2 s: the idle check runs every 2 s nominal (a quarter of a
    // second here), and the idle time is real time, which a faster process
    // clock does not shorten.
    auto instance = makeInstance(makeRequest(2), server.url(QStringLiteral("/files/v1/allocate")));
    QCOMPARE(instance->timeout_secs(), qint64(2));
    // The limit of 7 s is shorter than the 8 s for which the answer is held back. If the idle
    // check did not work, run() would return its own time-out.
    const Error e = run(instance, 7000);
    QCOMPARE(e.code(), int(Error::Timeout));
    // The empty text shows that the time-out came from the instance, since the one from run()
    // carries a text.
    QCOMPARE(e.text, QString());
}

void TestUploadInstance::abortBeforeTokenAndDuringPost()
{
    LoopbackServer server;
    QVERIFY(server.start());
    const QUrl uploadUrl = server.url(QStringLiteral("/files/v1/upload/u1"));
    server.on("POST", "/files/v1/allocate", ScriptedAnswer::json(allocateAnswer(uploadUrl, 0), 202));
    server.on("POST", "/files/v1/upload/u1", ScriptedAnswer::json("{}", 200).delayed(3000));
    useServiceHosts(server.baseUrl(), server.baseUrl());
    const QUrl allocate = server.url(QStringLiteral("/files/v1/allocate"));

    // Before the token: nothing is sent.
    auto instance = makeInstance(makeRequest(), allocate);
    // This abort fires on the first turn of the event loop inside run(), after start(), while the
    // direct call below comes before it. Since run() accepts exactly one completion, two aborts
    // must not report twice.
    QTimer::singleShot(0, [instance] { instance->abort(); });
    instance->abort();
    QCOMPARE(run(instance).code(), int(Error::Cancelled));
    QCOMPARE(server.requestCount(), 0);

    // During the data request.
    instance = makeInstance(makeRequest(), allocate);
    // After 300 ms the allocate answer, sent without delay, is in, while the data answer is held
    // back for 3 s. The abort therefore lands while the data request is open.
    QTimer::singleShot(300, [instance] { instance->abort(); });
    const Error e = run(instance);
    QCOMPARE(e.code(), int(Error::Cancelled));
    // The first part sent nothing, so this single request belongs to the second part, and the
    // abort did not start another attempt.
    QCOMPARE(server.requests("POST", "/files/v1/allocate").size(), 1);
}

QTEST_GUILESS_MAIN(TestUploadInstance)
#include "tst_uploadinstance.moc"
