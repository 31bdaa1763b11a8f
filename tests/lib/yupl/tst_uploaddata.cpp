/*
 * Checks the records that describe an upload, from the local file to the queue's stored form and
 * the exchange with the service. A root maps the local path to a remote one, make_uploaddata()
 * adds size and times from the file, and an uploadrequest wraps that data with an id and its
 * attempts for the queue. Times are kept as whole seconds since 1970 UTC and get a zone only when
 * written as text. The tests that set TZ change it for the whole process, so they do so around the
 * call under test and compare afterwards.
 */
#include "uploaddata.h"

#include "capturedlog.h"
#include "filefixtures.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

using namespace yupl;

class TestUploadData : public QObject
{
    Q_OBJECT

private slots:
    void rootMapping_data();
    void rootMapping();
    void makeUploaddataFindsEitherForm();
    void fileTimesAreUtcSeconds_data();
    void fileTimesAreUtcSeconds();
    void dataJsonRoundTrip();
    void blobRoundTripAndIds();
    void unreadableBlob_data();
    void unreadableBlob();
    void timestampText_data();
    void timestampText();
    void allocateBody();
    void unchangedReportsFirstDifference();
    void allocationReply_data();
    void allocationReply();

private:
    void setZone(const QByteArray &tz);
};

// Changing the variable is not enough: tzset() makes the C library read it again, or conversions
// could go on using the former zone.
void TestUploadData::setZone(const QByteArray &tz)
{
    qputenv("TZ", tz);
    tzset();
}

void TestUploadData::rootMapping_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("ok");

    // The same name in two Unicode forms: é as one code point, and e followed by a combining
    // accent. The strings differ but must map alike.
    const QString cafeC = QStringLiteral("/caf\u00e9");
    const QString cafeD = QStringLiteral("/cafe\u0301");
    // The slashes at the end are trimmed from both roots first, so "/data" is cut off and the
    // rest, "/x/y.txt", is appended to "/Backup/Home".
    QTest::newRow("below") << "/data///" << "/Backup/Home/" << "/data/x/y.txt" << "/Backup/Home/x/y.txt" << true;
    QTest::newRow("root itself") << "/data" << "/B" << "/data" << "/B" << true;
    // The root has to end at a path separator. A plain prefix match would accept this path and
    // turn it into "/B2/x".
    QTest::newRow("sibling with longer name") << "/data" << "/B" << "/data2/x" << "" << false;
    QTest::newRow("shorter") << "/data" << "/B" << "/dat" << "" << false;
    QTest::newRow("outside") << "/data" << "/B" << "/other/data/x" << "" << false;
    QTest::newRow("case differs") << "/data" << "/B" << "/Data/x" << "" << false;
    QTest::newRow("path in form D") << cafeC << "/B" << cafeD + "/x" << "/B/x" << true;
    QTest::newRow("root in form D") << cafeD << "/B" << cafeC + "/x" << "/B/x" << true;
    QTest::newRow("drive letters") << "C:/Data" << "/B" << "C:/Data2/x" << "" << false;
}

void TestUploadData::rootMapping()
{
    QFETCH(QString, local);
    QFETCH(QString, remote);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QFETCH(bool, ok);

    const auto r = make_root(local, remote);
    QVERIFY(!r->local.endsWith('/'));
    QVERIFY(!r->remote.endsWith('/'));
    const auto mapped = r->map(path);
    // A path outside the root gives an empty string along with false, not the path unchanged.
    QCOMPARE(mapped.second, ok);
    QCOMPARE(mapped.first, expected);
}

void TestUploadData::makeUploaddataFindsEitherForm()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString nameD = QStringLiteral("cafe\u0301.txt");
    const QString nameC = QStringLiteral("caf\u00e9.txt");
    // The file exists on disk only in the decomposed form, yet both spellings have to lead to it.
    QVERIFY(testsupport::writeFile(dir.path() + "/" + nameD, QByteArray(1234, 'a')));

    const auto r = make_root(dir.path() + "/", QStringLiteral("/Backup/"));
    for (const QString &name : {nameC, nameD}) {
        const auto d = make_uploaddata(r, dir.path() + "/" + name);
        QCOMPARE(d->size, qint64(1234));
        // The remote path uses the composed form whichever spelling was asked for, so one file
        // cannot end up under two remote names.
        QCOMPARE(d->remotepath, QStringLiteral("/Backup/") + nameC);
        // The tag a new record carries until set_tag() is called.
        QCOMPARE(d->tag, tag_t(-3));
        QVERIFY(d->modified > 0);
        QVERIFY(d->checksum.isEmpty());
        // The local path must be the spelling that can be opened, which need not be the one passed
        // in.
        QVERIFY(QFileInfo::exists(d->localpath));
    }

    // Outside the root: no remote path.
    const auto outside = make_uploaddata(make_root("/nowhere", "/B"), dir.path() + "/" + nameD);
    QVERIFY(outside->remotepath.isEmpty());
    // set_tag() hands back the same object, not a copy, so it can be used within a longer
    // expression.
    QCOMPARE(outside->set_tag(7).get(), outside.get());
    QCOMPARE(outside->tag, tag_t(7));
}

void TestUploadData::fileTimesAreUtcSeconds_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("msecs"); // modification time set on the file
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("utc") << QByteArray("UTC") << qint64(1606235982000) << qint64(1606235982);
    // Milliseconds are cut off, not rounded: 1606235982750 gives 1606235982, though the fraction
    // is .75.
    QTest::newRow("east, fraction dropped") << QByteArray("Asia/Kolkata") << qint64(1606235982750)
                                            << qint64(1606235982);
    QTest::newRow("west, summer time") << QByteArray("America/New_York") << qint64(1593561600400)
                                       << qint64(1593561600);
    QTest::newRow("after 2038") << QByteArray("Europe/Berlin") << qint64(3000000000000) << qint64(3000000000);
    QTest::newRow("before 1970") << QByteArray("Europe/Berlin") << qint64(-86400000) << qint64(-86400);
}

// The times are the file's own seconds since 1970 UTC whatever the local zone,
// the same as the file information gives them, and the size is the file's.
void TestUploadData::fileTimesAreUtcSeconds()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, msecs);
    QFETCH(qint64, seconds);
    const QByteArray savedZone = qgetenv("TZ");
    setZone(zone);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/t.bin");
    QVERIFY(testsupport::writeFile(path, QByteArray(777, 'x')));
    {
        // The file must be open for its time to be set, and the block closes it again before its
        // information is read.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC), QFileDevice::FileModificationTime));
    }
    const auto d = make_uploaddata(make_root(dir.path(), "/B"), path);
    const QFileInfo info(path);
    // qgetenv() returns a null array when the variable was not set. It is then removed again,
    // because an empty TZ is a setting of its own and does not mean the system's zone.
    if (savedZone.isNull()) {
        qunsetenv("TZ");
        tzset();
    } else {
        setZone(savedZone);
    }
    QCOMPARE(d->modified, seconds);
    QCOMPARE(d->modified, info.lastModified().toSecsSinceEpoch());
    const QDateTime born = info.birthTime();
    // Some file systems record no creation time; the modification time stands in for it then.
    QCOMPARE(d->created, born.isValid() ? born.toSecsSinceEpoch() : seconds);
    QCOMPARE(d->size, qint64(777));
    QVERIFY(d->unchanged());

    // A file that does not exist yields a record with zeros instead of a null pointer.
    const auto missing = make_uploaddata(make_root(dir.path(), "/B"), dir.path() + QStringLiteral("/none"));
    QCOMPARE(missing->modified, qint64(0));
    QCOMPARE(missing->created, qint64(0));
    QCOMPARE(missing->size, qint64(0));
}

void TestUploadData::dataJsonRoundTrip()
{
    auto d = std::make_shared<uploaddata>();
    d->localpath = QStringLiteral("/home/u/f\u00e9.txt");
    d->remotepath = QStringLiteral("/Backup/f\u00e9.txt");
    d->checksum = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    // Sizes and times must pass through JSON without being cut to 32 bits; 5,000,000,000 is above
    // the unsigned limit of 4,294,967,295.
    d->size = 5'000'000'000LL;
    d->modified = 4'102'444'800LL; // 2100-01-01, past 32 bits
    d->created = 1'600'000'000LL;
    d->timeout = 90;
    d->extraData.insert(QStringLiteral("event"), 12);
    d->extraData.insert(QStringLiteral("name"), QStringLiteral("x"));

    const auto back = uploaddata::from_json(d->to_json());
    QCOMPARE(back->localpath, d->localpath);
    QCOMPARE(back->remotepath, d->remotepath);
    QCOMPARE(back->checksum, d->checksum);
    QCOMPARE(back->size, d->size);
    QCOMPARE(back->modified, d->modified);
    QCOMPARE(back->created, d->created);
    QCOMPARE(back->timeout, 90);
    QCOMPARE(back->tag, tag_t(-3));
    QCOMPARE(back->extraData, d->extraData);

    QVERIFY(!back->conditional);

    // The condition of an upload survives the queue's store: a new file, or the revision it replaces.
    for (const QString &replaced : {QStringLiteral(""), QStringLiteral("0CC175B9C0F1B6A831C399E269772661")}) {
        // An empty string is a condition too: it says that no file is being replaced, so
        // `conditional` must be true for it. A revision is kept in lower case.
        d->set_replaces(replaced);
        const auto stored = uploaddata::from_json(d->to_json());
        QVERIFY(stored->conditional);
        QCOMPARE(stored->replaces, replaced.toLower());
    }

    // A stored record without a tag reads as 0, unlike a newly made one, which starts at -3.
    QJsonObject noTag = d->to_json();
    noTag.remove(QStringLiteral("tag"));
    QCOMPARE(uploaddata::from_json(noTag)->tag, tag_t(0));
    const auto empty = uploaddata::from_json(QJsonObject());
    QCOMPARE(empty->size, qint64(0));
    QCOMPARE(empty->modified, qint64(0));
    QVERIFY(empty->localpath.isEmpty());
}

void TestUploadData::blobRoundTripAndIds()
{
    auto d = std::make_shared<uploaddata>();
    d->localpath = QStringLiteral("/a/b");
    d->modified = 3'000'000'000LL;
    d->tag = 4;
    uploadrequest first(d);
    uploadrequest second(d);
    // Each constructed request takes the next number of a running counter, which starts no lower
    // than 1.
    QCOMPARE(second.id, first.id + 1);
    QVERIFY(first.id >= 1);

    second.attempts = 3;
    second.path = QStringLiteral("/shadow/b");
    second.error = Error(Error::Timeout, "late");
    bool ok = false;
    const auto back = uploadrequest::from_blob(second.to_blob(), &ok);
    QVERIFY(ok);
    // The id comes from the blob, so a request keeps its identity when the queue is read back.
    QCOMPARE(back->id, second.id);
    QCOMPARE(back->attempts, 3);
    QCOMPARE(back->data->modified, qint64(3'000'000'000LL));
    QCOMPARE(back->data->tag, tag_t(4));
    QVERIFY(back->path.isEmpty()); // not stored
    QCOMPARE(back->error.code(), 0);
    // file_path() prefers `path` when it is set and otherwise falls back to the local path, so a
    // request read back refers to the original file again.
    QCOMPARE(back->file_path(), QStringLiteral("/a/b"));
    QCOMPARE(second.file_path(), QStringLiteral("/shadow/b"));
    QVERIFY(second.blob_text().contains("\"attempts\": 3"));

    // Reading a blob draws no id.
    uploadrequest third(d);
    QCOMPARE(third.id, second.id + 1);
}

void TestUploadData::unreadableBlob_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not json") << QByteArray("{\"id\": 5, \"data\": {");
    QTest::newRow("array") << QByteArray("[1, 2]");
    QTest::newRow("no data") << QByteArray("{\"id\": 5}");
    // Both keys are needed: an id without data is refused just like data without an id.
    QTest::newRow("no id") << QByteArray("{\"data\": {}}");
}

void TestUploadData::unreadableBlob()
{
    QFETCH(QByteArray, blob);
    // Starts as true so that the check below proves the flag was cleared by the call.
    bool ok = true;
    const auto req = uploadrequest::from_blob(blob, &ok);
    QVERIFY(!ok);
    // Even a failed read returns a request with data attached, so the result can be accessed
    // without a null check, but only the flag tells whether it means anything.
    QVERIFY(req->data);
    QCOMPARE(req->attempts, 0);
    QVERIFY(req->data->localpath.isEmpty());
}

void TestUploadData::timestampText_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    // 2020-11-24T16:29:41Z
    QTest::newRow("utc") << QByteArray("UTC0") << qint64(1606235381) << "2020-11-24T16:29:41+00:00";
    // In a POSIX zone string the offset counts westwards, so -5:30 lies east of Greenwich:
    // 16:29:41 UTC becomes 21:59:41.
    QTest::newRow("east half hour") << QByteArray("IST-5:30") << qint64(1606235381) << "2020-11-24T21:59:41+05:30";
    QTest::newRow("west") << QByteArray("EST5") << qint64(1606235381) << "2020-11-24T11:29:41-05:00";
    QTest::newRow("past 2038") << QByteArray("UTC0") << qint64(4102444800LL) << "2100-01-01T00:00:00+00:00";
    // The offset is the one in force at that moment, not now.
    QTest::newRow("summer time") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << qint64(1593000000)
                                 << "2020-06-24T14:00:00+02:00";
    // The same zone as in the row above, but one hour ahead in November where June has two:
    // 16:29:41 UTC becomes 17:29:41.
    QTest::newRow("winter time") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << qint64(1606235381)
                                 << "2020-11-24T17:29:41+01:00";
}

void TestUploadData::timestampText()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    const QByteArray before = qgetenv("TZ");
    setZone(zone);
    const QString got = timestamp_text(seconds);
    setZone(before);
    QCOMPARE(got, text);
}

void TestUploadData::allocateBody()
{
    uploaddata d;
    d.remotepath = QStringLiteral("/Backup/x.txt");
    d.size = 5'000'000'000LL;
    d.checksum = QStringLiteral("abc");
    d.created = 1606235381;
    d.modified = 1606235382;
    const QByteArray before = qgetenv("TZ");
    // The times are written in the zone in force when the body is made: 1606235381 is 16:29:41 UTC
    // and must appear as 21:59:41+05:30.
    setZone("IST-5:30");
    const QByteArray body = make_allocate_body(d);
    setZone(before);
    QVERIFY(body.contains('\n')); // indented
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    QCOMPARE(o.value("path").toString(), d.remotepath);
    // JSON numbers are doubles, which hold whole numbers of this size exactly.
    QCOMPARE(qint64(o.value("bytes").toDouble()), d.size);
    QCOMPARE(o.value("md5").toString(), QStringLiteral("abc"));
    QCOMPARE(o.value("created").toString(), QStringLiteral("2020-11-24T21:59:41+05:30"));
    QCOMPARE(o.value("modified").toString(), QStringLiteral("2020-11-24T21:59:42+05:30"));
    // Unconditional: the service is not asked to check what it replaces.
    QVERIFY(!o.contains("replaces_md5"));
    d.set_replaces(QString());
    // Compares the value itself, not its text: toString() would give an empty string for a missing
    // key as well, and here the key has to be present.
    QCOMPARE(QJsonDocument::fromJson(make_allocate_body(d)).object().value("replaces_md5"), QJsonValue(QString("")));
    d.set_replaces(QStringLiteral("0cc175b9c0f1b6a831c399e269772661"));
    QCOMPARE(QJsonDocument::fromJson(make_allocate_body(d)).object().value("replaces_md5").toString(),
             QStringLiteral("0cc175b9c0f1b6a831c399e269772661"));
}

void TestUploadData::unchangedReportsFirstDifference()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/f.bin";
    QVERIFY(testsupport::writeFile(path, QByteArray(100, 'x')));
    const auto d = make_uploaddata(make_root(dir.path(), "/B"), path);
    QVERIFY(d->unchanged());

    QVERIFY(testsupport::writeFile(path, QByteArray(150, 'x')));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // The stored time is put back after the rewrite, so the size is the one thing that
        // differs.
        QVERIFY(f.setFileTime(QDateTime::fromSecsSinceEpoch(d->modified), QFileDevice::FileModificationTime));
    }
    CapturedLog log;
    QVERIFY(!d->unchanged());
    QVERIFY(log.contains("new size 150, stored size 100"));

    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Now time and size both differ. The time is compared first and ends the check, which is
        // why the log must not mention the size.
        QVERIFY(f.setFileTime(QDateTime::fromSecsSinceEpoch(d->modified + 60), QFileDevice::FileModificationTime));
    }
    log.clear();
    QVERIFY(!d->unchanged());
    QVERIFY(log.contains(QStringLiteral("stored time %1").arg(d->modified)));
    QVERIFY(!log.contains("stored size"));

    uploadrequest req(d);
    // The request shares its data with `d`, so refreshing size and times through the request also
    // brings `d` up to date.
    req.update_fileinfo(QFileInfo(path));
    QVERIFY(d->unchanged());
    QCOMPARE(d->size, qint64(150));
}

void TestUploadData::allocationReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("url");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("resume");
    // A fractional resume position is cut down to whole bytes: 65536.7 gives 65536.
    QTest::newRow("full") << QByteArray(R"({"name":"x","path":"/B/x","state":"partial","upload_url":"https://u/1","bytes":5000000000,"resume_pos":65536.7})")
                          << "https://u/1" << qint64(5000000000LL) << qint64(65536);
    QTest::newRow("missing keys") << QByteArray(R"({"name":"x"})") << "" << qint64(0) << qint64(0);
    QTest::newRow("not json") << QByteArray("<html>") << "" << qint64(0) << qint64(0);
}

void TestUploadData::allocationReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, url);
    QFETCH(qint64, bytes);
    QFETCH(qint64, resume);
    // An unreadable reply still gives an object, with an empty address and zeros, so a caller has
    // to check the address before uploading.
    const auto a = allocation::from_json(reply);
    QCOMPARE(a->upload_url, url);
    QCOMPARE(a->bytes, bytes);
    QCOMPARE(a->resume_pos, resume);
    // Only a record that no reply was read into has -1; a reply without the key gives 0, so the
    // two cases can be told apart.
    QCOMPARE(allocation().bytes, qint64(-1));
}

QTEST_GUILESS_MAIN(TestUploadData)
#include "tst_uploaddata.moc"
