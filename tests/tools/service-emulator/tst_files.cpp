// The file service and the upload service of the emulator, driven with plain
// HTTP requests as curl would send them, read with the client's readers.

#include "emulatorfixture.h"

#include "answers.h"

#include "clock.h"
#include "uploaddata.h"
#include "yftplists.h"
#include "yftpxml.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QXmlStreamReader>

namespace {

// Gives the checksum as 32 lowercase hex digits, the form used in the allocate body, in the cphash
// parameter and in the answers.
QByteArray md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// The same seed gives the same bytes on each run, so a failure can be repeated. The seed also
// matters for the upload logic: content the account already holds is answered without asking for
// the bytes, so a test that expects a 202 needs a size or seed not used before.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char(gen.bounded(256));
    return out;
}

// replaces: the MD5 of the revision a conditional upload replaces (empty:
// a new file); a null text makes the upload unconditional.
QByteArray allocateBody(const QString &path, const QByteArray &content, const QString &replaces = QString())
{
    QJsonObject body{{"path", path},
                     {"bytes", content.size()},
                     {"md5", QString::fromLatin1(md5(content))},
                     {"created", "2024-01-02T03:04:05Z"},
                     {"modified", "2024-01-02T03:04:05Z"}};
    // isNull() and not isEmpty(): the latter is also true for the empty text that stands for "a
    // new file", and that condition would be dropped from the request.
    if (!replaces.isNull())
        body.insert("replaces_md5", replaces);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace

// Drives the emulator's file and upload services over HTTP and reads the answers back with the
// client's own XML and list readers. An upload takes two steps: allocate() announces path, size
// and MD5, and where the answer is 202, sendData() posts the bytes to the upload_url it names. The
// tests share one emulator and one account, so files and held content from earlier tests are still
// there in later ones; new tests should use paths and content of their own. The last test replaces
// the emulator with a second one on the same data directory.
class TestFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void resumedUploadStoresTheRightContent();
    void allocateBodyOfTheUploadEngine();
    void heldContentIsNotSentAgain();
    void conditionalUploads_data();
    void conditionalUploads();
    void conditionHoldsUntilTheLastByte();
    void uploadsAreVerified();
    void usageFollowsEveryChange();
    void downloadWithRange();
    void listingTotalsMatchWhatTheReadersRead();
    void datesAsQtWritesThem();
    void treeOperations();
    void malformedRequests_data();
    void malformedRequests();
    void pathsStayInside_data();
    void pathsStayInside();
    void tokensExpire();
    void stateSurvivesARestart();

private:
    // The path and query are joined into the address as they are, so callers percent-encode
    // whatever must not be taken as a separator, such as the target of a move.
    Exchange yfs(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = QByteArray())
    {
        return exchange(method, QUrl(m_fx.emulator->httpUrl().toString() + "/yfs" + pathAndQuery), body,
                        {bearer(m_token)});
    }
    // Only announces the content. The status says what comes next: 202 asks for the bytes, 201
    // means the file was made from content already held, 200 that the path already has it; 409 and
    // 507 refuse it.
    Exchange allocate(const QString &path, const QByteArray &content, const QString &replaces = QString())
    {
        return exchange("POST", QUrl(m_fx.emulator->httpUrl().toString() + "/files/v1/allocate"),
                        allocateBody(path, content, replaces),
                        {bearer(m_token), {"Content-Type", "application/json"}, {"Accept", "application/json"}});
    }
    // Sends no Range header when range is empty, and the data then counts from byte 0. With a
    // range such as "bytes=1000-4999", data must begin with the byte at position 1000.
    Exchange sendData(const QString &url, const QByteArray &data, const QByteArray &range = QByteArray())
    {
        QList<QPair<QByteArray, QByteArray>> headers{bearer(m_token), {"Content-Type", "application/octet-stream"}};
        if (!range.isEmpty())
            headers << qMakePair(QByteArray("Range"), range);
        return exchange("POST", QUrl(url), data, headers);
    }
    // Brings content to path whichever way the allocation goes, for tests in which the upload is
    // only the preparation. A failed check returns from this helper alone; the calling test runs
    // on, marked as failed.
    void upload(const QString &path, const QByteArray &content)
    {
        const Exchange a = allocate(path, content);
        // Only this status comes with bytes still to send. The other two accepted ones mean that
        // the content is in place already.
        if (a.status == 202)
            QCOMPARE(sendData(a.json().value("upload_url").toString(), content).status, 200);
        else
            QVERIFY2(a.status == 200 || a.status == 201, a.body.constData());
    }

    EmulatorFixture m_fx;
    // The bearer token behind yfs(), allocate() and sendData(). stateSurvivesARestart() replaces
    // it with a new one.
    QString m_token;
};

void TestFiles::initTestCase()
{
    QVERIFY(m_fx.start());
    m_token = m_fx.emulator->createAccessToken("alice");
    QCOMPARE(yfs("POST", "/alice/Laptop", "cid=c1&type=PC&display_name=Laptop").status, 200);
    QCOMPARE(yfs("POST", "/alice/Laptop/C:").status, 200);
}

// Follows one upload of 5000 bytes through an interruption: 1000 bytes arrive, a second allocate
// reports where to go on, a part that would leave a gap is refused, and the rest completes the
// file. Random content makes bytes stored at the wrong place show up in the final comparison.
void TestFiles::resumedUploadStoresTheRightContent()
{
    const QByteArray content = randomBytes(5000, 1);
    const Exchange first = allocate("/alice/Laptop/C:/docs/big.bin", content);
    QCOMPARE(first.status, 202);
    QCOMPARE(first.json().value("resume_pos").toInt(), 0);
    const QString url = first.json().value("upload_url").toString();
    QVERIFY(url.startsWith(m_fx.emulator->httpUrl().toString()));

    // The first 1000 bytes arrive, then the connection is gone: the upload is incomplete.
    QCOMPARE(sendData(url, content.left(1000), "bytes=0-4999").status, 420);
    // mode=ic lists the uploads that are still incomplete. The list is asked for at the mount
    // point and finds the file in docs beneath it.
    const Exchange listed = yfs("GET", "/alice/Laptop/C:?mode=ic");
    Yftp::FileList incomplete;
    incomplete.read(listed.body);
    QCOMPARE(int(incomplete.files()->size()), 1);
    QCOMPARE(incomplete.files()->front().name, QStringLiteral("big.bin"));

    // A new allocate resumes at 1000; a range beyond what arrived is refused.
    const Exchange second = allocate("/alice/Laptop/C:/docs/big.bin", content);
    QCOMPARE(second.status, 202);
    QCOMPARE(second.json().value("resume_pos").toInt(), 1000);
    // The same address as before: the second allocate continues the first upload and does not open
    // another.
    QCOMPARE(second.json().value("upload_url").toString(), url);
    // Accepting this part would leave positions 1000 to 1999 without data. The refusal does no
    // harm to what arrived earlier, as the next request goes on from 1000.
    QCOMPARE(sendData(url, content.mid(2000), "bytes=2000-4999").status, 416);
    const Exchange done = sendData(url, content.mid(1000), "bytes=1000-4999");
    QCOMPARE(done.status, 200);
    QCOMPARE(done.json().value("md5").toString(), QString::fromLatin1(md5(content)));

    // The file counts as stored with the right checksum, and its bytes are the uploaded ones.
    const Exchange meta = yfs("GET", "/alice/Laptop/C:/docs/big.bin");
    QXmlStreamReader reader(meta.body);
    const Yftp::File file(reader);
    QCOMPARE(file.activeRevision().md5, QString::fromLatin1(md5(content)));
    QCOMPARE(file.activeRevision().size, qint64(5000));
    QCOMPARE(file.activeRevision().state, QStringLiteral("COMPLETED"));
    QCOMPARE(yfs("GET", "/alice/Laptop/C:/docs/big.bin?mode=bin").body, content);
    QCOMPARE(yfs("GET", "/alice/Laptop/C:?mode=ic").body.contains("<file "), false);
    // What reached the upload service: 1000, the refused 3000, then 4000 bytes.
    QCOMPARE(m_fx.emulator->counters().value("upload").received, qint64(8000));
    QCOMPARE(m_fx.emulator->counters().value("upload").requests, 3);
}

void TestFiles::allocateBodyOfTheUploadEngine()
{
    // A local file mapped by the upload engine's own records and announced with its allocate body.
    QTemporaryDir localDir;
    // Stands for the synchronised folder. make_root() ties it to /alice/Laptop/C:, so a file at
    // sub/report.txt below it becomes /alice/Laptop/C:/sub/report.txt.
    const QString folder = localDir.path() + "/local";
    QVERIFY(QDir().mkpath(folder + "/sub"));
    QFile local(folder + "/sub/report.txt");
    QVERIFY(local.open(QIODevice::WriteOnly));
    local.write("engine bytes");
    // The bytes must reach the file before its time is set; a write that followed would move the
    // modification time to the present.
    QVERIFY(local.flush());
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1700000000);
    QVERIFY(local.setFileTime(stamp, QFileDevice::FileModificationTime));
    local.close();
    auto data = yupl::make_uploaddata(yupl::make_root(folder, "/alice/Laptop/C:"), local.fileName());
    QVERIFY(data);
    QCOMPARE(data->remotepath, QStringLiteral("/alice/Laptop/C:/sub/report.txt"));
    // Filled in by the test before the body is built from the record, as the upload service needs
    // the MD5 to check what arrives.
    data->checksum = QString::fromLatin1(md5("engine bytes"));
    const Exchange a = exchange("POST", QUrl(m_fx.emulator->httpUrl().toString() + "/files/v1/allocate"),
                                yupl::make_allocate_body(*data), {bearer(m_token), {"Content-Type", "application/json"}});
    QCOMPARE(a.status, 202);
    QCOMPARE(sendData(a.json().value("upload_url").toString(), "engine bytes").status, 200);
    // The times of the body, written with the local zone's offset, are read back as the same moment.
    const Exchange meta = yfs("GET", "/alice/Laptop/C:/sub/report.txt");
    QXmlStreamReader reader(meta.body);
    const Yftp::File file(reader);
    // 1700000000 is 2023-11-14T22:13:20 in UTC. Both sides are compared as text down to the
    // second, with the expected time turned to UTC first, so the result does not depend on the
    // zone of the machine.
    QCOMPARE(data->modified, stamp.toSecsSinceEpoch());
    QCOMPARE(file.activeRevision().modified.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")),
             stamp.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
}

void TestFiles::heldContentIsNotSentAgain()
{
    const QByteArray content = randomBytes(3000, 2);
    upload("/alice/Laptop/C:/a.bin", content);
    // The same content at another path: 201, nothing to send.
    const Exchange copy = allocate("/alice/Laptop/C:/copy-of-a.bin", content);
    // The account holds these bytes through a.bin, so the second file is complete without an
    // upload_url being used. The download that follows shows that it has real content.
    QCOMPARE(copy.status, 201);
    QCOMPARE(copy.json().value("state").toString(), QStringLiteral("COMPLETED"));
    QCOMPARE(yfs("GET", "/alice/Laptop/C:/copy-of-a.bin?mode=bin").body, content);
    // The same content at the same path: already there.
    QCOMPARE(allocate("/alice/Laptop/C:/a.bin", content).status, 200);
    // Copy by checksum for content the account holds, refused for content it does not.
    const Exchange cphash = yfs("POST", "/alice/Laptop/C:/b.bin?cphash=" + md5(content));
    QCOMPARE(cphash.status, 200);
    QCOMPARE(yfs("POST", "/alice/Laptop/C:/c.bin?cphash=" + md5("other")).status, 404);
}

// Each row sets what is at the path, which revision the upload claims to replace, and what it
// sends. A claim that does not fit the current revision gives 409, with two exceptions: the
// content sent is already current, which gives 200, or the file there is deleted, which leaves the
// path free.
void TestFiles::conditionalUploads_data()
{
    QTest::addColumn<QString>("held");     // "", "B" or "deleted B"
    QTest::addColumn<QString>("replaces"); // "none" (unconditional), "new", "A" or "B"
    QTest::addColumn<QString>("sent");     // "B" or "C"
    QTest::addColumn<int>("status");
    QTest::newRow("unconditional over another revision") << "B" << "none" << "C" << 202;
    QTest::newRow("replaces the current revision") << "B" << "B" << "C" << 202;
    QTest::newRow("replaces an older revision") << "B" << "A" << "C" << 409;
    QTest::newRow("a new file where one is") << "B" << "new" << "C" << 409;
    QTest::newRow("a new file at a free path") << "" << "new" << "C" << 202;
    QTest::newRow("older revision, same content held") << "B" << "A" << "B" << 200;
    QTest::newRow("older revision of a deleted file") << "deleted B" << "A" << "C" << 202;
}

void TestFiles::conditionalUploads()
{
    QFETCH(QString, held);
    QFETCH(QString, replaces);
    QFETCH(QString, sent);
    QFETCH(int, status);
    // A and B are the same in each row, while the seed of C is taken from the current row. A C
    // that the account already held from an earlier row would be answered 201 and not the expected
    // 202.
    const QHash<QString, QByteArray> contents{
        {"A", randomBytes(1500, 21)}, {"B", randomBytes(1700, 22)}, {"C", randomBytes(1900, qHash(QTest::currentDataTag()))}};
    // One path per row, so that no row meets the revisions of another. "replaces the current
    // revision" becomes replaces-the-current-revision.bin.
    const QString path = "/alice/Laptop/C:/conditional/" + QString(QTest::currentDataTag()).replace(' ', '-') + ".bin";
    if (!held.isEmpty()) {
        // A goes first and B on top of it, which makes B the current revision and A the older one.
        // In later rows the account may hold both already; upload() accepts the 201 that follows
        // from that.
        upload(path, contents.value("A"));
        upload(path, contents.value("B"));
        if (held.startsWith("deleted"))
            QCOMPARE(yfs("POST", path + "?dl=true").status, 200);
    }
    // Three cases: a null text leaves the condition out, an empty one asks for a free path, and
    // otherwise the MD5 of the named content is sent.
    const QString condition = replaces == "none" ? QString()
                              : replaces == "new" ? QStringLiteral("")
                                                  : QString::fromLatin1(md5(contents.value(replaces)));
    const Exchange a = allocate(path, contents.value(sent), condition);
    QCOMPARE(a.status, status);
    if (status == 409) {
        // Refused: the held revision stays current.
        QVERIFY(a.body.contains("Constraint violation"));
        QCOMPARE(yfs("GET", path + "?mode=bin").body, contents.value("B"));
        return;
    }
    // In the row answered 200 there is nothing to send, and the check after this covers both
    // outcomes.
    if (status == 202)
        QCOMPARE(sendData(a.json().value("upload_url").toString(), contents.value(sent)).status, 200);
    QCOMPARE(yfs("GET", path + "?mode=bin").body, contents.value(sent));
}

void TestFiles::conditionHoldsUntilTheLastByte()
{
    // Another device replaces the file between the allocation and the last
    // byte of a conditional upload: the upload is refused when it completes.
    const QString path = "/alice/Laptop/C:/conditional/late.bin";
    const QByteArray ours = randomBytes(4000, 31), theirs = randomBytes(4100, 32), base = randomBytes(3900, 33);
    // The revision that the conditional upload names. It must be current when allocate() checks
    // the condition for the first time.
    upload(path, base);
    const Exchange a = allocate(path, ours, QString::fromLatin1(md5(base)));
    QCOMPARE(a.status, 202);
    const QString url = a.json().value("upload_url").toString();
    // Leaves the upload open with 1000 of 4000 bytes, so that the other revision can come in
    // between.
    QCOMPARE(sendData(url, ours.left(1000)).status, 420);
    upload(path, theirs);
    // These 3000 bytes are complete and correct; only the condition, checked again at the end,
    // fails. The other device's revision stays current.
    const Exchange rest = sendData(url, ours.mid(1000), "bytes=1000-3999");
    QCOMPARE(rest.status, 409);
    QVERIFY(rest.body.contains("Constraint violation"));
    QCOMPARE(yfs("GET", path + "?mode=bin").body, theirs);
    // Allocated afresh as replacing what is there now, it goes through.
    const Exchange again = allocate(path, ours, QString::fromLatin1(md5(theirs)));
    QCOMPARE(again.status, 202);
    // Sent whole and without a range: after the refusal the new allocation is served from byte 0.
    QCOMPARE(sendData(again.json().value("upload_url").toString(), ours).status, 200);
    QCOMPARE(yfs("GET", path + "?mode=bin").body, ours);
}

void TestFiles::uploadsAreVerified()
{
    const QByteArray content = randomBytes(2000, 3);
    const Exchange a = allocate("/alice/Laptop/C:/checked.bin", content);
    QCOMPARE(a.status, 202);
    QByteArray changed = content;
    // Flips the lowest bit of one byte. The size stays at 2000, so nothing but the checksum can
    // tell the difference.
    changed[10] = char(changed.at(10) ^ 1);
    const Exchange refused = sendData(a.json().value("upload_url").toString(), changed);
    QCOMPARE(refused.status, 400);
    QVERIFY(refused.json().value("message").toString().contains("Checksum"));
    QCOMPARE(yfs("GET", "/alice/Laptop/C:/checked.bin").status, 404);
    // More bytes than announced are refused too.
    const Exchange b = allocate("/alice/Laptop/C:/checked.bin", content);
    // 2001 bytes against the 2000 announced.
    QCOMPARE(sendData(b.json().value("upload_url").toString(), content + "x").status, 400);
    // Another account's path and a full account.
    QCOMPARE(allocate("/bob/Laptop/C:/x.bin", content).status, 404);
    // The account has room for 10 bytes. The 2000 announced are refused at the allocate step
    // already, before any content is sent.
    m_fx.emulator->withStore([](yemu::Store &store) {
        QVERIFY(store.addAccount([] { yemu::Account a; a.name = "tiny"; a.capacity = 10; return a; }(), "pw"));
    });
    const QString tiny = m_fx.emulator->createAccessToken("tiny");
    const Exchange full = exchange("POST", QUrl(m_fx.emulator->httpUrl().toString() + "/files/v1/allocate"),
                                   allocateBody("/tiny/Yelvo/Sync/f.bin", content),
                                   {bearer(tiny), {"Content-Type", "application/json"}});
    QCOMPARE(full.status, 507);
}

void TestFiles::usageFollowsEveryChange()
{
    // The account's usage after each change to its files, as the quota check sees it.
    m_fx.emulator->withStore([](yemu::Store &store) {
        yemu::Account a;
        a.name = "meter";
        QVERIFY(store.addAccount(a, "pw"));
        yemu::Node mp;
        QVERIFY(store.createDevice("meter", "Pc", "PC", "c9", "Pc", &mp));
        QVERIFY(store.createMountpoint("meter", "Pc", "D:", &mp));
        QCOMPARE(store.usage("meter"), qint64(0));
        yemu::Node out;
        QString why;
        // Adds a revision by its names and size. No content is stored for it, and the same made-up
        // MD5 serves for each: the usage follows the sizes given here, even where checksums are
        // equal. A failure shows the reason given by the store.
        const auto add = [&](const QStringList &names, qint64 size) {
            QVERIFY2(store.addRevision("meter", names, QString(32, 'a'), size, 0, 0, &out, &why, "Pc"), qPrintable(why));
        };
        add({"meter", "Pc", "D:", "a.bin"}, 100);
        add({"meter", "Pc", "D:", "dir", "b.bin"}, 50);
        // The running total goes 100 + 50 = 150, then 80 when a.bin shrinks from 100 to 30, and 30
        // when dir with its 50 bytes is deleted.
        QCOMPARE(store.usage("meter"), qint64(150));
        add({"meter", "Pc", "D:", "a.bin"}, 30); // a new revision replaces the old one's bytes
        QCOMPARE(store.usage("meter"), qint64(80));
        QVERIFY(store.setDeleted("/meter/Pc/D:/dir", true, "Pc"));
        QCOMPARE(store.usage("meter"), qint64(30));
        // The 7 bytes are added in full, giving 37. Taking off the 50 of the deleted revision here
        // would count its removal twice.
        add({"meter", "Pc", "D:", "dir", "b.bin"}, 7); // a deleted file counted nothing
        QCOMPARE(store.usage("meter"), qint64(37));
        // A move changes paths only, so the total has to stay at 37.
        QVERIFY(store.move("/meter/Pc/D:/dir", "/meter/Pc/D:/moved", "Pc"));
        QCOMPARE(store.usage("meter"), qint64(37));
        // Takes the 30 bytes of a.bin off the total, which leaves the 7 of the moved b.bin.
        store.purge("/meter/Pc/D:/a.bin");
        QCOMPARE(store.usage("meter"), qint64(7));
    });
    // A full account is refused on the running total as on the sum.
    m_fx.emulator->withStore([](yemu::Store &store) {
        yemu::Account a;
        a.name = "nearlyfull";
        a.capacity = 1000;
        QVERIFY(store.addAccount(a, "pw"));
        yemu::Node out;
        QString why;
        QVERIFY(store.createDevice("nearlyfull", "Pc", "PC", "c8", "Pc", &out));
        QVERIFY(store.createMountpoint("nearlyfull", "Pc", "D:", &out));
        // Fills 600 of the 1000 bytes directly in the store, without any upload.
        QVERIFY(store.addRevision("nearlyfull", {"nearlyfull", "Pc", "D:", "x.bin"}, QString(32, 'b'), 600, 0, 0, &out,
                                  &why, "Pc"));
    });
    const QString token = m_fx.emulator->createAccessToken("nearlyfull");
    const auto allocateAs = [&](const QString &path, const QByteArray &content) {
        return exchange("POST", QUrl(m_fx.emulator->httpUrl().toString() + "/files/v1/allocate"),
                        allocateBody(path, content), {bearer(token), {"Content-Type", "application/json"}});
    };
    // 600 + 500 is over the capacity of 1000, while 600 + 400 meets it exactly and is allowed.
    // Once x.bin is purged, the 500 bytes refused before fit.
    QCOMPARE(allocateAs("/nearlyfull/Pc/D:/y.bin", randomBytes(500, 9)).status, 507);
    QCOMPARE(allocateAs("/nearlyfull/Pc/D:/y.bin", randomBytes(400, 9)).status, 202);
    m_fx.emulator->withStore([](yemu::Store &store) { store.purge("/nearlyfull/Pc/D:/x.bin"); });
    QCOMPARE(allocateAs("/nearlyfull/Pc/D:/y.bin", randomBytes(500, 9)).status, 202);
}

void TestFiles::downloadWithRange()
{
    const QByteArray content = randomBytes(4096, 4);
    upload("/alice/Laptop/C:/range.bin", content);
    const QString url = m_fx.emulator->httpsUrl().toString() + "/yfs/alice/Laptop/C:/range.bin?mode=bin";
    // An open range runs to the end of the file: 3096 bytes, positions 1000 to 4095 of 4096.
    const Exchange part = exchange("GET", QUrl(url), {}, {bearer(m_token), {"Range", "bytes=1000-"}});
    QCOMPARE(part.status, 206);
    QCOMPARE(part.body, content.mid(1000));
    QCOMPARE(part.headers.value("content-range"), QByteArray("bytes 1000-4095/4096"));
    // Both ends are inclusive, so 10-19 is ten bytes.
    const Exchange middle = exchange("GET", QUrl(url), {}, {bearer(m_token), {"Range", "bytes=10-19"}});
    QCOMPARE(middle.body, content.mid(10, 10));
    // The last position is 4095, so a start at 5000 has nothing to deliver.
    QCOMPARE(exchange("GET", QUrl(url), {}, {bearer(m_token), {"Range", "bytes=5000-"}}).status, 416);
    // An older revision stays downloadable by number.
    upload("/alice/Laptop/C:/range.bin", "second revision");
    QCOMPARE(exchange("GET", QUrl(url + "&revision=1"), {}, {bearer(m_token)}).body, content);
    QCOMPARE(exchange("GET", QUrl(url), {}, {bearer(m_token)}).body, QByteArray("second revision"));
    const Exchange meta = yfs("GET", "/alice/Laptop/C:/range.bin?mode=revisions");
    QXmlStreamReader reader(meta.body);
    const Yftp::File file(reader);
    QCOMPARE(file.activeRevision().number, 2);
    QCOMPARE(int(file.revisions.size()), 3); // the current one, then both revisions
}

void TestFiles::listingTotalsMatchWhatTheReadersRead()
{
    // Posts the device that initTestCase() made once more, with another cid and display name; this
    // is answered 200 like the first time. D: is new, so the totals below are not touched by files
    // from other tests.
    QCOMPARE(yfs("POST", "/alice/Laptop", "cid=c2&type=PC&display_name=Second").status, 200);
    QCOMPARE(yfs("POST", "/alice/Laptop/D:").status, 200);
    QCOMPARE(yfs("POST", "/alice/Laptop/D:/one/two?mkDir=true").status, 200);
    upload("/alice/Laptop/D:/top.txt", "top");
    upload("/alice/Laptop/D:/one/a.txt", "a");
    upload("/alice/Laptop/D:/one/two/b.txt", "bb");
    // The deleted file makes the two list formats differ: mode=list still names it and counts it
    // apart, and liststream2 leaves it out.
    QCOMPARE(yfs("POST", "/alice/Laptop/D:/one/a.txt?dl=true").status, 200);

    const Exchange list = yfs("GET", "/alice/Laptop/D:?mode=list");
    QCOMPARE(list.status, 200);
    Yftp::ModeListResult result;
    result.read(list.body);
    // The expected totals come from the answer's headers, apart from the body, so isComplete() can
    // tell a listing that was cut short from a whole one.
    result.setExpected(list.headers.value("path_list_total_files").toInt(),
                       list.headers.value("path_list_total_folders").toInt());
    QVERIFY(result.isComplete());
    QCOMPARE(result.data()->fileCount, 2);
    QCOMPARE(result.data()->deletedFileCount, 1);
    // Only one and one/two were made under D:, so the third is the mount point itself.
    QCOMPARE(result.data()->folderCount, 3);
    QStringList paths;
    for (const Yftp::File &f : result.data()->files)
        paths << f.path;
    // Sorted because the test makes no demand on the order in which the files are listed. The
    // deleted a.txt is among them.
    paths.sort();
    QCOMPARE(paths, QStringList({"/alice/Laptop/D:/one/a.txt", "/alice/Laptop/D:/one/two/b.txt",
                                 "/alice/Laptop/D:/top.txt"}));

    const Exchange stream = yfs("GET", "/alice/Laptop/D:?mode=liststream2");
    Yftp::ModeListStreamResult compact;
    compact.read(stream.body);
    // This format carries its expected totals in the body, and the reader's own count has to agree
    // with them.
    QCOMPARE(compact.data()->fileCount, compact.data()->expectedFiles);
    QCOMPARE(compact.data()->folderCount, compact.data()->expectedFolders);
    QCOMPARE(compact.data()->fileCount, 2); // deleted files are left out
    // Three bytes of "top" and two of "bb"; the deleted "a" adds nothing.
    QCOMPARE(compact.data()->totalSize, qint64(5));
    QCOMPARE(stream.headers.value("path_list_total_files"), QByteArray("2"));
}

// The answers write their dates themselves; they must read as QDateTime writes them.
void TestFiles::datesAsQtWritesThem()
{
    // Moments at which hand-written calendar code goes wrong: before 1970, the last and first
    // second of a day, the start and end of 29 February 2000, the step from 28 February to 1 March
    // 2100, which is not a leap year, and the end of the year 9999, after which a year needs five
    // digits.
    QList<qint64> times{-86401, -1, 0, 59, 86399, 86400, 951782400, 951868799, 4107542399, 4107542400,
                        253402300799, 253402300800, 300000000000};
    // Steps of one week, one hour and seven seconds, up to about the year 2445. The extra 3607
    // seconds shift the time of day with each step, so hours, minutes and seconds vary along with
    // the date.
    for (qint64 t = 0; t < 15000000000; t += 86400 * 7 + 3607)
        times << t;
    for (const qint64 t : times) {
        const QDateTime when = QDateTime::fromSecsSinceEpoch(t, Qt::UTC);
        QCOMPARE(yemu::xml::isoText(t), when.toString(Qt::ISODate));
        // The second format has a hyphen before the T: 0 is written as 1970-01-01-T00:00:00Z,
        // where the ISO form is 1970-01-01T00:00:00Z.
        QCOMPARE(yemu::xml::dateText(t), when.toString(QStringLiteral("yyyy-MM-dd-'T'HH:mm:ss'Z'")));
    }
}

void TestFiles::treeOperations()
{
    QCOMPARE(yfs("POST", "/alice/Laptop", "cid=c3&type=PC&display_name=Third").status, 200);
    QCOMPARE(yfs("POST", "/alice/Laptop/E:").status, 200);
    upload("/alice/Laptop/E:/dir/f.txt", "f");

    // Moving a folder moves what it holds; the answer names the target.
    const Exchange moved = yfs("POST", "/alice/Laptop/E:/dir?mvDir=" + QUrl::toPercentEncoding("/alice/Laptop/E:/moved"));
    QCOMPARE(moved.status, 200);
    QXmlStreamReader folderXml(moved.body);
    const Yftp::Folder folder(folderXml);
    // The reader's path is that of the parent folder; the full path needs the name added.
    QCOMPARE(folder.path + "/" + folder.name, QStringLiteral("/alice/Laptop/E:/moved"));
    QCOMPARE(yfs("GET", "/alice/Laptop/E:/moved/f.txt?mode=bin").body, QByteArray("f"));
    QCOMPARE(yfs("GET", "/alice/Laptop/E:/dir").status, 404);
    // A target that exists is a conflict; a target in another account is refused.
    upload("/alice/Laptop/E:/g.txt", "g");
    // moved/f.txt is still a live file here. Once it is deleted further down, the very same move
    // succeeds.
    QCOMPARE(yfs("POST", "/alice/Laptop/E:/g.txt?mv=" + QUrl::toPercentEncoding("/alice/Laptop/E:/moved/f.txt")).status, 409);
    QCOMPARE(yfs("POST", "/alice/Laptop/E:/g.txt?mv=" + QUrl::toPercentEncoding("/bob/Laptop/E:/g.txt")).status, 400);

    // A deleted entry at the target gives way; names outside the BMP move whole.
    const QString emoji = QString::fromUtf8("/alice/Laptop/E:/\xf0\x9f\x93\x81 files");
    QCOMPARE(yfs("POST", "/alice/Laptop/E:/moved/f.txt?dl=true").status, 200);
    QCOMPARE(yfs("POST", "/alice/Laptop/E:/g.txt?mv=" + QUrl::toPercentEncoding("/alice/Laptop/E:/moved/f.txt")).status, 200);
    QCOMPARE(yfs("GET", "/alice/Laptop/E:/moved/f.txt?mode=bin").body, QByteArray("g"));
    QCOMPARE(yfs("POST", "/alice/Laptop/E:/moved?mvDir=" + QUrl::toPercentEncoding(emoji)).status, 200);
    // In a path the "/" and ":" are left as they are: an encoded slash would be refused as part of
    // a name, as pathsStayInside_data() shows.
    QCOMPARE(yfs("GET", QString::fromLatin1(QUrl::toPercentEncoding(emoji + "/f.txt", "/:")) + "?mode=bin").body,
             QByteArray("g"));
    // Moved back under its plain name, which tests the unusual name as a source too, and which the
    // steps below rely on.
    QCOMPARE(yfs("POST", QString::fromLatin1(QUrl::toPercentEncoding(emoji, "/:")) + "?mvDir="
                             + QUrl::toPercentEncoding("/alice/Laptop/E:/moved")).status,
             200);
    QCOMPARE(yfs("GET", "/alice/Laptop/E:/moved/f.txt?mode=bin").body, QByteArray("g"));

    // Delete and restore a mount point; the entry says what happened.
    const Exchange deleted = yfs("POST", "/alice/Laptop/E:?dl=true");
    QXmlStreamReader mpXml(deleted.body);
    QVERIFY(Yftp::Mountpoint(mpXml).deleted);
    // Creating does not undelete: the request succeeds and reports the entry as it is. Only
    // rs=true brings the mount point back, and the file and folder requests after it need that.
    const Exchange again = yfs("POST", "/alice/Laptop/E:"); // creating it again shows it deleted
    QXmlStreamReader againXml(again.body);
    QVERIFY(Yftp::Mountpoint(againXml).deleted);
    const Exchange restored = yfs("POST", "/alice/Laptop/E:?rs=true");
    QXmlStreamReader restoredXml(restored.body);
    QVERIFY(!Yftp::Mountpoint(restoredXml).deleted);
    // Deleting a file that is not there is a 404.
    QCOMPARE(yfs("POST", "/alice/Laptop/E:/none.txt?dl=true").status, 404);
    const Exchange delDir = yfs("POST", "/alice/Laptop/E:/moved?dlDir=true");
    QXmlStreamReader delXml(delDir.body);
    QVERIFY(Yftp::Folder(delXml).deleted);
}

void TestFiles::malformedRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("allocate, not json") << QByteArray("POST") << "/files/v1/allocate" << QByteArray("{{{") << 400;
    QTest::newRow("allocate, bad checksum")
        << QByteArray("POST") << "/files/v1/allocate"
        << QByteArray("{\"path\":\"/alice/Laptop/C:/x\",\"bytes\":1,\"md5\":\"../../x\"}") << 400;
    QTest::newRow("allocate, negative size")
        << QByteArray("POST") << "/files/v1/allocate"
        << QByteArray("{\"path\":\"/alice/Laptop/C:/x\",\"bytes\":-5,\"md5\":\"0cc175b9c0f1b6a831c399e269772661\"}")
        << 400;
    // The path has just one name after the account, so it is in no mount point and there is no
    // place for a file.
    QTest::newRow("allocate, path above the mount point")
        << QByteArray("POST") << "/files/v1/allocate"
        << QByteArray("{\"path\":\"/alice/x\",\"bytes\":1,\"md5\":\"0cc175b9c0f1b6a831c399e269772661\"}") << 400;
    QTest::newRow("upload, unknown id") << QByteArray("POST") << "/files/v1/upload/nope" << QByteArray("x") << 404;
    // Decoded, the target is "x/y" and lacks the leading slash of a full path.
    QTest::newRow("move, relative target") << QByteArray("POST") << "/yfs/alice/Laptop/C:/a.bin?mv=x%2Fy" << QByteArray()
                                           << 400;
    QTest::newRow("unknown mode") << QByteArray("GET") << "/yfs/alice/Laptop/C:?mode=zip" << QByteArray() << 400;
    QTest::newRow("unknown operation") << QByteArray("POST") << "/yfs/alice/Laptop/C:?explode=true" << QByteArray()
                                       << 400;
    QTest::newRow("token endpoint, no body") << QByteArray("POST") << "/auth/realms/yelvocloud/protocol/openid-connect/token"
                                             << QByteArray() << 401;
    QTest::newRow("realm with dots") << QByteArray("GET") << "/auth/realms/a.b/.well-known/openid-configuration"
                                     << QByteArray() << 404;
    QTest::newRow("unknown endpoint") << QByteArray("GET") << "/nothing/here" << QByteArray() << 404;
}

void TestFiles::malformedRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    // Gives the move row a source that exists, so that its 400 is due to the target and not to a
    // missing file. From the second row on the content is already there, which upload() accepts.
    upload("/alice/Laptop/C:/a.bin", "a");
    const Exchange answer = exchange(method, QUrl(m_fx.emulator->httpUrl().toString() + path), body,
                                     {bearer(m_token), {"Content-Type", "application/json"}});
    QCOMPARE(answer.status, status);
    // A refusal has to come with a body of its own, not with a bare status.
    QVERIFY(!answer.body.isEmpty());
}

void TestFiles::pathsStayInside_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("dot-dot") << QByteArray("/yfs/alice/Laptop/C:/../../bob") << 400;
    QTest::newRow("encoded dot-dot") << QByteArray("/yfs/alice/Laptop/C:/%2E%2E/x") << 400;
    // Decoded before the path is split, the name would turn into two levels, a and b; it is
    // refused as a name that contains a slash.
    QTest::newRow("encoded slash") << QByteArray("/yfs/alice/Laptop/C:/a%2Fb") << 400;
    QTest::newRow("control character") << QByteArray("/yfs/alice/Laptop/C:/a%09b") << 400;
    // The byte FF cannot occur in UTF-8, so the name has no valid text.
    QTest::newRow("not utf-8") << QByteArray("/yfs/alice/Laptop/C:/%FF") << 400;
    QTest::newRow("other account") << QByteArray("/yfs/bob") << 403;
    QTest::newRow("upload id with dots") << QByteArray("/files/v1/upload/..") << 400;
}

void TestFiles::pathsStayInside()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    // The path goes out as the bytes of the row. Passing it through QUrl could change it before it
    // reached the emulator.
    QCOMPARE(rawStatus(m_fx.emulator->httpUrl().port(), "POST", path, m_token), status);
    // Nothing was created beside the data directory, and the check after it shows that no entry
    // named bob came into being inside alice's tree.
    QCOMPARE(QDir(m_fx.dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"data"});
    QCOMPARE(yfs("GET", "/alice/bob").status, 404);
}

void TestFiles::tokensExpire()
{
    // Puts a clock under the test's control for this scope only, before the token is made, so that
    // the token's lifetime is measured by it and no real waiting is needed.
    yclock::ScopedClock clock(1.0);
    const QString shortLived = m_fx.emulator->createAccessToken("alice");
    const QUrl user(m_fx.emulator->httpUrl().toString() + "/yfs/alice");
    // Shows first that the token is valid, so that the 401 after the step can only come from the
    // time that has passed.
    QCOMPARE(exchange("GET", user, {}, {bearer(shortLived)}).status, 200);
    clock.clock().advance(301 * 1000); // past the access token's 300 s
    QCOMPARE(exchange("GET", user, {}, {bearer(shortLived)}).status, 401);
}

void TestFiles::stateSurvivesARestart()
{
    // Issued by the first emulator and used against the second one below. A new token has its full
    // lifetime ahead, however long the earlier tests took.
    m_token = m_fx.emulator->createAccessToken("alice");
    upload("/alice/Laptop/C:/kept.txt", "kept");
    yemu::Options options;
    options.dataDir = m_fx.dir.path() + "/data";
    // Stopped by hand, because the assignment below builds the new emulator before it destroys the
    // old one, and both use the same data directory.
    m_fx.emulator->stop();
    m_fx.emulator = std::make_unique<yemu::Emulator>(options);
    QVERIFY(m_fx.emulator->start());
    // Needed before the HTTPS request at the end, whose certificate is checked against this CA.
    QVERIFY(m_fx.trustEmulator()); // the new CA, at the same path
    // The access token, the tree and the content are all still there.
    QCOMPARE(yfs("GET", "/alice/Laptop/C:/kept.txt?mode=bin").body, QByteArray("kept"));
    // The same file over HTTPS: the address is asked for again, as it belongs to the new instance.
    QCOMPARE(exchange("GET", QUrl(m_fx.emulator->httpsUrl().toString() + "/yfs/alice/Laptop/C:/kept.txt?mode=bin"), {},
                      {bearer(m_token)})
                 .body,
             QByteArray("kept"));
}

QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"
