// Fault injection, account locks, the admin path and the request log of the
// emulator, seen through the client's request classes where they exist.

#include "emulatorfixture.h"

#include "bodystream.h"

#include "yftpstub.h"
#include "yftpxml.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QXmlStreamReader>

// Sets faults and account locks on one running emulator and checks what a caller gets back. The
// Yftp stub makes the requests where the client's own mapping of errors matters; plain exchange()
// calls make them where the HTTP status, the headers or a broken connection must be seen.
// initTestCase() builds the tree that the tests below share, /alice/Laptop/C:/big.bin, and init()
// takes away the faults and the lock left by the test before. Fault patterns are matched against
// the path as the emulator sees it, with its /yfs or /files/v1 prefix.
class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void statusFaultsReachTheClient_data();
    void statusFaultsReachTheClient();
    void accountLocks();
    void faultsHitOnlyTheirPathAndCount();
    void delayedAnswer();
    void stalledBodyWaitsForRelease();
    void shortBodyAndDroppedConnection();
    void rewriteOfABodyInPieces_data();
    void rewriteOfABodyInPieces();
    void wrongMd5();
    void uploadCutShortResumes();
    void adminPathNeedsItsKey();
    void requestLogAndCounters();

private:
    // What the stub's callback delivered. done tells an answer without an error from one that has
    // not come yet, since err holds a default Error in both cases.
    struct Answer
    {
        bool done = false;
        QByteArray body;
        Error err;
    };
    Answer get(const QString &uri, const Yftp::QStringHash &params = {});
    Answer post(const QString &uri, const Yftp::QStringHash &params = {});
    Answer send(bool post, const QString &uri, const Yftp::QStringHash &params);
    // Gives an address on the plain HTTP port, while the stub is set up with the HTTPS one. The
    // text is joined before it is parsed, so a "?mode=bin" at its end becomes the query.
    QUrl url(const QString &pathAndQuery) const { return QUrl(m_fx.emulator->httpUrl().toString() + pathAndQuery); }

    EmulatorFixture m_fx;
    QString m_token;
    // Made once in initTestCase() and dropped in cleanupTestCase() before Yftp::stub::shutdown(),
    // not left to the destructor of the test class.
    std::shared_ptr<Yftp::stub> m_stub;
    QByteArray m_content;
};

void TestFaults::initTestCase()
{
    // The emulator starts first: the token, the host table and the addresses used below are taken
    // from the running instance.
    QVERIFY(m_fx.start());
    m_token = m_fx.emulator->createAccessToken("alice");
    Yftp::HostTable hosts;
    hosts["default"]["default"] = m_fx.emulator->httpsUrl().toString();
    const QString token = m_token;
    // The token callback captures a copy of the token and answers at once with an empty Error, so
    // the stub's requests go out as alice without any login step.
    QCOMPARE(Yftp::initialize("Desktop_Yelvo_Test/1.0", "Test PC", hosts,
                              [token](Yftp::TokenAnswer answer) { answer(token, Error()); })
                 .code(),
             0);
    Yftp::stub::initialize();
    m_stub = Yftp::stub::create();
    // The device and its mount point C: are created over HTTP before the store is given a file
    // beneath them.
    QCOMPARE(exchange("POST", url("/yfs/alice/Laptop"), "cid=1&type=PC", {bearer(m_token)}).status, 200);
    QCOMPARE(exchange("POST", url("/yfs/alice/Laptop/C:"), "x", {bearer(m_token)}).status, 200);
    // 40000 bytes, well above the 1000 and 5000 bytes after which the tests cut or stall a body,
    // so that those points fall inside it.
    m_content = QByteArray(20000, 'a') + QByteArray(20000, 'b');
    QString md5;
    // The file is put straight into the store, content first and then a revision that names it by
    // the MD5 putBlob() returned. A QVERIFY that fails in here leaves only the lambda, but the
    // failure is still recorded.
    m_fx.emulator->withStore([&](yemu::Store &store) {
        QVERIFY(store.putBlob(m_content, &md5));
        yemu::Node file;
        QString why;
        QVERIFY(store.addRevision("alice", {"alice", "Laptop", "C:", "big.bin"}, md5, m_content.size(), 0, 0, &file,
                                  &why, "Laptop"));
    });
}

void TestFaults::cleanupTestCase()
{
    m_stub.reset();
    Yftp::stub::shutdown();
}

// Qt Test calls this before each test function and each data row, so a fault that a test leaves
// set, such as the delay or the dropped connection, does not reach the next one. Other account
// settings are not put back here.
void TestFaults::init()
{
    m_fx.emulator->clearFaults();
    m_fx.emulator->lockAccount("alice", yemu::LockKind::None, QString());
}

// Takes the path without the service prefix: get("/alice") arrives at the emulator as /yfs/alice,
// and that is the text a fault pattern has to match.
TestFaults::Answer TestFaults::get(const QString &uri, const Yftp::QStringHash &params)
{
    return send(false, uri, params);
}

TestFaults::Answer TestFaults::post(const QString &uri, const Yftp::QStringHash &params)
{
    return send(true, uri, params);
}

// Makes the stub's callback interface look synchronous: it issues the request, runs the event loop
// until the callback has set done, and returns a copy of what was recorded. After 20 seconds
// without a callback the test is marked as failed and the empty answer is returned.
TestFaults::Answer TestFaults::send(bool post, const QString &uri, const Yftp::QStringHash &params)
{
    // Owned jointly by this function and the callback. Should the callback come after the timeout,
    // it still writes to live memory and not to a stack frame that is gone.
    auto answer = std::make_shared<Answer>();
    auto record = [answer](const QByteArray &body, const Error &err) {
        answer->body = body;
        answer->err = err;
        answer->done = true;
    };
    if (post)
        m_stub->post_and_process(uri, record, params);
    else
        m_stub->get_and_process(uri, record, params);
    // The QTRY macro leaves its function with a plain return, which does not compile in a function
    // that returns an Answer; the lambda gives it a void function to leave.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->done, 20000); }();
    return *answer;
}

void TestFaults::statusFaultsReachTheClient_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("cause");
    // The expected client error as an int. For 480 and 481 the status decides between the write
    // and the read family and the cause picks the member, so PAYMENT_LOCK gives WritePaymentLock
    // with 480 and ReadPaymentLock with 481.
    QTest::addColumn<int>("code");
    QTest::newRow("401") << 401 << "" << int(Error::AuthenticationError);
    QTest::newRow("404") << 404 << "" << int(Error::DoesNotExist);
    QTest::newRow("409") << 409 << "" << int(Error::UnkownError);
    QTest::newRow("420") << 420 << "" << int(Error::YfsError);
    QTest::newRow("460") << 460 << "" << int(Error::CapacityError);
    QTest::newRow("480 payment") << 480 << "PAYMENT_LOCK" << int(Error::WritePaymentLock);
    QTest::newRow("480 expire") << 480 << "EXPIRE_LOCK" << int(Error::WriteExpireLock);
    QTest::newRow("480 business") << 480 << "BUSINESS_LOCK" << int(Error::WriteBusinessLock);
    QTest::newRow("480 breach") << 480 << "BREACH_LOCK" << int(Error::WriteBreachLock);
    QTest::newRow("481 payment") << 481 << "PAYMENT_LOCK" << int(Error::ReadPaymentLock);
    QTest::newRow("481 expire") << 481 << "EXPIRE_LOCK" << int(Error::ReadExpireLock);
    QTest::newRow("481 business") << 481 << "BUSINESS_LOCK" << int(Error::ReadBusinessLock);
    QTest::newRow("481 breach") << 481 << "BREACH_LOCK" << int(Error::ReadBrechLock);
    // Without a cause of its own kind, 482 ends in the same general YfsError as 420 and 500, while
    // 460 and 507 share CapacityError.
    QTest::newRow("482") << 482 << "" << int(Error::YfsError);
    QTest::newRow("500") << 500 << "" << int(Error::YfsError);
    QTest::newRow("507") << 507 << "" << int(Error::CapacityError);
}

void TestFaults::statusFaultsReachTheClient()
{
    QFETCH(int, status);
    QFETCH(QString, cause);
    QFETCH(int, code);
    // The pattern is anchored at both ends. Without the "$" it would match /yfs/alice/Laptop as
    // well, and the second request below would fail too. The request is a GET even in the rows for
    // write locks: the client goes by status and cause, not by the method.
    m_fx.emulator->addFault(yemu::Fault::withStatus("^/yfs/alice$", status, cause));
    QCOMPARE(get("/alice").err.code(), code);
    // Other paths answer as before.
    QCOMPARE(get("/alice/Laptop").err.code(), 0);
}

void TestFaults::accountLocks()
{
    QVERIFY(m_fx.emulator->lockAccount("alice", yemu::LockKind::Write, "PAYMENT_LOCK"));
    QCOMPARE(post("/alice/Laptop/C:/new", {{"mkDir", "true"}}).err.code(), int(Error::WritePaymentLock));
    const Answer user = get("/alice"); // reading still works, and the record tells why writing does not
    QCOMPARE(user.err.code(), 0);
    // The body is read with the client's own reader, so this checks that the emulator's XML
    // carries the lock in the form the client understands, both the flag and the cause.
    QXmlStreamReader reader(user.body);
    const Yftp::User record(reader);
    QVERIFY(record.writeLocked);
    QCOMPARE(record.lockError.code(), int(Error::WritePaymentLock));
    // The upload service is asked directly, since it reports the lock differently: status 480 with
    // the cause as a JSON field.
    const Exchange allocate = exchange("POST", url("/files/v1/allocate"),
                                       "{\"path\":\"/alice/Laptop/C:/x\",\"bytes\":1,\"md5\":\"0cc175b9c0f1b6a831c399e269772661\"}",
                                       {bearer(m_token), {"Content-Type", "application/json"}});
    QCOMPARE(allocate.status, 480);
    QCOMPARE(allocate.json().value("cause").toString(), QStringLiteral("PAYMENT_LOCK"));

    QVERIFY(m_fx.emulator->lockAccount("alice", yemu::LockKind::Read, "EXPIRE_LOCK"));
    // Asks for the folder and not for /alice, because the user record can still be read under a
    // read lock and would not show the refusal.
    QCOMPARE(get("/alice/Laptop").err.code(), int(Error::ReadExpireLock));
}

void TestFaults::faultsHitOnlyTheirPathAndCount()
{
    // Path, method and count have to work together. The mkDir request matches neither the pattern
    // nor the method and must not use up one of the two hits; if it did, the second GET would
    // already succeed. The count then covers exactly two GETs, and the third is answered normally.
    yemu::Fault once = yemu::Fault::withStatus("/Laptop$", 500);
    once.times = 2;
    once.method = "GET";
    m_fx.emulator->addFault(once);
    QCOMPARE(post("/alice/Laptop/C:/m", {{"mkDir", "true"}}).err.code(), 0); // another path and method
    QCOMPARE(get("/alice/Laptop").err.code(), int(Error::YfsError));
    QCOMPARE(get("/alice/Laptop").err.code(), int(Error::YfsError));
    QCOMPARE(get("/alice/Laptop").err.code(), 0); // spent
}

void TestFaults::delayedAnswer()
{
    yemu::Fault delay;
    delay.kind = yemu::Fault::Delay;
    delay.pathPattern = "^/yfs/alice/Laptop$";
    delay.delayMs = 300;
    m_fx.emulator->addFault(delay);
    QElapsedTimer timer;
    // Started before the request, so that the elapsed time includes the whole delay. Only the
    // lower bound is checked, as a busy machine may take any amount longer.
    timer.start();
    QCOMPARE(get("/alice/Laptop").err.code(), 0);
    QVERIFY(timer.elapsed() >= 300);
}

void TestFaults::stalledBodyWaitsForRelease()
{
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.pathPattern = "big.bin$";
    stall.afterBytes = 1000;
    m_fx.emulator->addFault(stall);
    // The reply is handled here and not through exchange(), because the test has to look at the
    // body while it is still under way.
    QNetworkAccessManager nam;
    QNetworkRequest request(url("/yfs/alice/Laptop/C:/big.bin?mode=bin"));
    request.setRawHeader("Authorization", "Bearer " + m_token.toLatin1());
    QNetworkReply *reply = nam.get(request);
    QByteArray received;
    connect(reply, &QNetworkReply::readyRead, [&] { received += reply->readAll(); });
    // Exactly the 1000 bytes set in afterBytes must come through before the stall.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1000, 5000);
    // Time for a body that does not really stall to run on to its end; only after this wait does
    // an unfinished reply mean something.
    QTest::qWait(200);
    QVERIFY(!reply->isFinished());
    m_fx.emulator->releaseStalled();
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
    // Picks up what readyRead has not handed over yet. The comparison then shows that the stall
    // neither lost nor repeated bytes around position 1000.
    received += reply->readAll();
    QCOMPARE(received, m_content);
    delete reply;
}

void TestFaults::shortBodyAndDroppedConnection()
{
    yemu::Fault cut;
    cut.kind = yemu::Fault::ShortBody;
    cut.pathPattern = "big.bin$";
    cut.afterBytes = 5000;
    // For the whole exchange: Qt sends a request again on its own when a
    // reused connection ends early, and that second answer must be cut too.
    const int cutId = m_fx.emulator->addFault(cut);
    const Exchange shortened = exchange("GET", url("/yfs/alice/Laptop/C:/big.bin?mode=bin"), {}, {bearer(m_token)});
    m_fx.emulator->removeFault(cutId);
    QVERIFY(shortened.error != QNetworkReply::NoError);
    // An upper bound only: the client sees an error, and how much of the cut body it hands over
    // before that is left open.
    QVERIFY(shortened.body.size() <= 5000);

    yemu::Fault drop;
    drop.kind = yemu::Fault::DropConnection;
    drop.pathPattern = "^/yfs/alice$";
    m_fx.emulator->addFault(drop);
    const Exchange dropped = exchange("GET", url("/yfs/alice"), {}, {bearer(m_token)});
    // Status 0 means that no HTTP answer arrived at all, unlike the short body above, where the
    // answer had begun.
    QCOMPARE(dropped.status, 0);
    QVERIFY(dropped.error != QNetworkReply::NoError);
    QVERIFY(get("/alice").err.code() != 0); // the client's request sees the failure too
    // The last entry belongs to the client's request just above. The log keeps a dropped request
    // too, with 0 in place of a status.
    QCOMPARE(m_fx.emulator->requests().last().status, 0);
}

void TestFaults::rewriteOfABodyInPieces_data()
{
    using Rules = QList<QPair<QByteArray, QByteArray>>;
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Rules>("rules");
    const QByteArray listing = "<file><md5>ab</md5></file><stats><files>4</files><folders>3</folders></stats>";
    QTest::newRow("a tag") << listing << Rules{{"</md5>", "</md6>"}};
    QTest::newRow("a total") << listing << Rules{{"<files>4</files>", "<files>5</files>"}};
    // One rule makes the body longer and the other replaces its match with nothing, so positions
    // in the output drift away from those in the input in both directions.
    QTest::newRow("longer and shorter") << listing << Rules{{"<md5>", "<md5><x/>"}, {"</stats>", ""}};
    // The second rule's text exists only once the first has turned "ab" into "cd", so the rules
    // must run in order, each on the output of the one before.
    QTest::newRow("one rule's output for the next") << listing << Rules{{"ab", "cd"}, {"cd</md5>", "ef</md5>"}};
    // Matches are taken from the left and do not overlap. The first rule turns "aaaaabaaab" into
    // "aaabaab", and the second turns that into "aabab". Text that a rule has put in is not
    // searched again by the same rule.
    QTest::newRow("repeats and overlaps") << QByteArray("aaaaabaaab") << Rules{{"aa", "a"}, {"ab", "b"}};
    QTest::newRow("at both ends") << QByteArray("xyzmidxyz") << Rules{{"xyz", "-"}};
    // "</md5>" starts like "</md7>", so a possible match begins again and again without
    // completing, and the bytes involved must still come out unchanged.
    QTest::newRow("nothing found") << listing << Rules{{"</md7>", "?"}};
}

// Whatever the pieces a streamed body comes in, the rewrites make of it what
// they make of the whole.
void TestFaults::rewriteOfABodyInPieces()
{
    using Rules = QList<QPair<QByteArray, QByteArray>>;
    QFETCH(QByteArray, body);
    // The alias is needed here: the commas of the full type would split it into several macro
    // arguments.
    QFETCH(Rules, rules);
    QByteArray whole = body;
    for (const auto &r : rules)
        whole.replace(r.first, r.second);
    // Tries each piece size from single bytes, which puts a cut inside any match longer than one
    // byte, up to the whole body at once. With 10 bytes and a size of 3 the pieces are 3, 3, 3 and
    // 1; qMin() trims the last.
    for (int piece = 1; piece <= body.size(); ++piece) {
        QByteArray out;
        yemu::BodyRewriter rewriter(rules, [&out](const char *data, qint64 size) {
            out.append(data, int(size));
            return true;
        });
        for (int at = 0; at < body.size(); at += piece)
            QVERIFY(rewriter.write(body.constData() + at, qMin(piece, body.size() - at)));
        // Has to come before the comparison: bytes at the end that might still begin a match can
        // only be settled once it is known that nothing follows.
        QVERIFY(rewriter.finish());
        QCOMPARE(out, whole);
    }
}

void TestFaults::wrongMd5()
{
    yemu::Fault wrong;
    wrong.kind = yemu::Fault::WrongMd5;
    wrong.pathPattern = "big.bin$";
    m_fx.emulator->addFault(wrong);
    const Exchange download = exchange("GET", url("/yfs/alice/Laptop/C:/big.bin?mode=bin"), {}, {bearer(m_token)});
    // Status and size are those of a good download, so a caller can notice the changed content
    // only by its checksum.
    QCOMPARE(download.status, 200);
    QCOMPARE(download.body.size(), m_content.size());
    QVERIFY(download.body != m_content);

    // An upload checked under the fault is refused and not stored.
    m_fx.emulator->addFault([] {
        yemu::Fault f;
        f.kind = yemu::Fault::WrongMd5;
        f.pathPattern = "^/files/v1/upload/";
        return f;
    }());
    const QByteArray data = "hello";
    // The announcement carries the true size and MD5 of "hello". The 400 for the upload below
    // therefore comes from the fault and not from a mismatch in the request.
    const Exchange a = exchange("POST", url("/files/v1/allocate"),
                                QJsonDocument(QJsonObject{{"path", "/alice/Laptop/C:/hello.txt"},
                                                          {"bytes", data.size()},
                                                          {"md5", QString::fromLatin1(QCryptographicHash::hash(
                                                                      data, QCryptographicHash::Md5).toHex())}})
                                    .toJson(),
                                {bearer(m_token), {"Content-Type", "application/json"}});
    QCOMPARE(a.status, 202);
    QCOMPARE(exchange("POST", QUrl(a.json().value("upload_url").toString()), data,
                      {bearer(m_token), {"Content-Type", "application/octet-stream"}})
                 .status,
             400);
    QCOMPARE(exchange("GET", url("/yfs/alice/Laptop/C:/hello.txt"), {}, {bearer(m_token)}).status, 404);
}

void TestFaults::uploadCutShortResumes()
{
    yemu::Fault cut;
    cut.kind = yemu::Fault::ShortBody;
    cut.pathPattern = "^/files/v1/upload/";
    cut.afterBytes = 1000;
    // Every attempt is cut: the network stack sends a POST again by itself
    // when the connection closes before any answer.
    const int id = m_fx.emulator->addFault(cut);
    const QByteArray data(5000, 'z');
    // Sent twice without change. The same path, size and MD5 let the second allocate find the
    // upload that the first one began.
    const QByteArray announce = QJsonDocument(QJsonObject{{"path", "/alice/Laptop/C:/cut.bin"},
                                                          {"bytes", data.size()},
                                                          {"md5", QString::fromLatin1(QCryptographicHash::hash(
                                                                      data, QCryptographicHash::Md5).toHex())}})
                                    .toJson();
    const QList<QPair<QByteArray, QByteArray>> json{bearer(m_token), {"Content-Type", "application/json"}};
    const QList<QPair<QByteArray, QByteArray>> octets{bearer(m_token), {"Content-Type", "application/octet-stream"}};
    const Exchange first = exchange("POST", url("/files/v1/allocate"), announce, json);
    QCOMPARE(first.status, 202);
    const Exchange lost = exchange("POST", QUrl(first.json().value("upload_url").toString()), data, octets);
    QCOMPARE(lost.status, 0);
    QVERIFY(lost.error != QNetworkReply::NoError);
    // Removed before the second attempt, as its remaining 4000 bytes would otherwise be cut after
    // 1000 again.
    m_fx.emulator->removeFault(id);
    const Exchange second = exchange("POST", url("/files/v1/allocate"), announce, json);
    // The bytes that arrived before the cut are kept, so the client has to send only positions
    // 1000 to 4999. The end of a Range is inclusive, which makes 4000 bytes.
    QCOMPARE(second.json().value("resume_pos").toInt(), 1000);
    QCOMPARE(exchange("POST", QUrl(second.json().value("upload_url").toString()), data.mid(1000),
                      octets + QList<QPair<QByteArray, QByteArray>>{{"Range", "bytes=1000-4999"}})
                 .status,
             200);
    QCOMPARE(exchange("GET", url("/yfs/alice/Laptop/C:/cut.bin?mode=bin"), {}, {bearer(m_token)}).body, data);
}

void TestFaults::adminPathNeedsItsKey()
{
    const QByteArray fault = "{\"kind\":\"status\",\"path\":\"^/yfs/alice$\",\"status\":404}";
    const QPair<QByteArray, QByteArray> json{"Content-Type", "application/json"};
    QCOMPARE(exchange("POST", url("/_admin/faults"), fault, {json}).status, 403);
    QCOMPARE(exchange("POST", url("/_admin/faults"), fault, {json, {"X-Emulator-Key", "guess"}}).status, 403);
    const QPair<QByteArray, QByteArray> key{"X-Emulator-Key", m_fx.emulator->adminKey().toLatin1()};
    QCOMPARE(exchange("POST", url("/_admin/faults"), fault, {json, key}).status, 200);
    // The newest entry is the request accepted just above: admin requests are logged like others,
    // but without the key they carried.
    QVERIFY(!m_fx.emulator->requests().last().headers.contains("x-emulator-key"));
    QCOMPARE(get("/alice").err.code(), int(Error::DoesNotExist));
    QCOMPARE(exchange("DELETE", url("/_admin/faults"), {}, {key}).status, 200);
    QCOMPARE(get("/alice").err.code(), 0);
    // "(" is not a valid regular expression, and the fault is refused when it is added.
    QCOMPARE(exchange("POST", url("/_admin/faults"), "{\"kind\":\"status\",\"path\":\"(\",\"status\":500}", {json, key}).status,
             400);
    // Locks and one-time tokens through the admin path.
    QCOMPARE(exchange("POST", url("/_admin/lock"), "{\"user\":\"alice\",\"kind\":\"read\",\"cause\":\"BREACH_LOCK\"}", {json, key})
                 .status,
             200);
    // A read lock refuses the account's folders; its user record stays
    // readable and carries the lock.
    QCOMPARE(get("/alice/Laptop").err.code(), int(Error::ReadBrechLock));
    QCOMPARE(get("/alice").err.code(), 0);
    QCOMPARE(exchange("POST", url("/_admin/lock"), "{\"user\":\"alice\",\"kind\":\"none\"}", {json, key}).status, 200);
    // An account's capacity and brand, and the removal of one of its devices.
    QCOMPARE(exchange("POST", url("/_admin/account"), "{\"user\":\"alice\",\"capacity\":1000,\"brand\":\"PELTO\"}",
                      {json, key})
                 .status,
             200);
    // Refused as a whole: the store below still shows the 1000 set before.
    QCOMPARE(exchange("POST", url("/_admin/account"), "{\"user\":\"alice\",\"capacity\":-5}", {json, key}).status, 400);
    m_fx.emulator->withStore([](yemu::Store &store) {
        QCOMPARE(store.account("alice")->capacity, 1000);
        QCOMPARE(store.account("alice")->brand, QStringLiteral("PELTO"));
    });
    QCOMPARE(exchange("POST", url("/_admin/remove-device"), "{\"user\":\"alice\",\"device\":\"Nowhere\"}", {json, key})
                 .status,
             404);
    const Exchange ott = exchange("POST", url("/_admin/one-time-token"), "{\"user\":\"alice\"}", {json, key});
    QCOMPARE(ott.status, 200);
    QVERIFY(!ott.json().value("token").toString().isEmpty());
}

void TestFaults::requestLogAndCounters()
{
    // Clears the counters along with the log. Earlier tests have downloaded big.bin from the same
    // emulator, yet exactly one request is expected under "yfs-bin" below.
    m_fx.emulator->clearRequests();
    QCOMPARE(get("/alice/Laptop/C:/big.bin", {{"mode", "bin"}}).body.size(), m_content.size());
    QCOMPARE(get("/alice/nothing").err.code(), int(Error::DoesNotExist));
    const QList<yemu::LoggedRequest> log = m_fx.emulator->requests();
    QCOMPARE(log.size(), 2);
    // The log holds the path without its query; the mode shows in the endpoint name, "yfs-bin"
    // here against "yfs" for a plain request.
    QCOMPARE(log.at(0).path, QStringLiteral("/yfs/alice/Laptop/C:/big.bin"));
    QCOMPARE(log.at(0).endpoint, QStringLiteral("yfs-bin"));
    QCOMPARE(log.at(0).user, QStringLiteral("alice"));
    QCOMPARE(log.at(0).status, 200);
    // True because the stub was given the HTTPS address in initTestCase().
    QVERIFY(log.at(0).tls);
    QVERIFY(!log.at(0).headers.contains("authorization"));
    QCOMPARE(log.at(0).headers.value("x-yftp-version"), QStringLiteral("2.4"));
    QCOMPARE(log.at(1).status, 404);
    const auto counters = m_fx.emulator->counters();
    QCOMPARE(counters.value("yfs-bin").requests, 1);
    QCOMPARE(counters.value("yfs-bin").sent, qint64(m_content.size()));
    // The request that ended in 404 is counted as well.
    QCOMPARE(counters.value("yfs").requests, 1);

    // Secrets in query items are not kept.
    exchange("GET", url("/rest/info/linksByBrand/CUST?APIKEY=KQWZRMTA"));
    // The name of the item stays readable and only its value is masked.
    QCOMPARE(m_fx.emulator->requests().last().query, QStringLiteral("APIKEY=***"));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
