// The push protocol's texts: subtype table, event parsing and validity, log
// descriptions, the origin record's display text.

#include "ynotification.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <ctime>

using namespace YNote;

namespace {

// The id of every event built here; the log lines expected by describe show it through
// QUuid::toString(), which puts it in braces.
const char *const kId = "5b2a3c1e-9a1f-11ee-8c90-0242ac120002";

// Builds the wire text of one event, sent by alice. The compact form matters: validity_data edits
// the bytes by searching for a key and value with no blanks between them. The time is a string of
// milliseconds unless a row passes something else.
QByteArray eventText(const QString &kind, const QString &subtype, const QJsonValue &d,
                     const QJsonValue &ts = QStringLiteral("1700000000000"))
{
    QJsonObject e{{"T", kind}, {"ST", subtype}, {"TS", ts}, {"U", "alice"}, {"A", "alice"}, {"uuid", kId}};
    // Undefined means an event with no D key at all, which validity_data keeps apart from an event
    // whose D is an empty object.
    if (!d.isUndefined())
        e.insert("D", d);
    return QJsonDocument(QJsonObject{{"EVENT", e}}).toJson(QJsonDocument::Compact);
}

} // namespace

// Qt Test runs each private slot as a test. Where a slot of the same name ending in _data exists,
// it fills a table first and the test runs once per row.
class TestYNotification : public QObject
{
    Q_OBJECT

private slots:
    void subtypes_data();
    void subtypes();
    void validity_data();
    void validity();
    void pathEventFields();
    void pathTimesAreUtcInAnyZone_data();
    void pathTimesAreUtcInAnyZone();
    void partsAndMessages();
    void malformedTextsGiveTheEmptyRecord_data();
    void malformedTextsGiveTheEmptyRecord();
    void describe_data();
    void describe();
    void subscriptionReplies_data();
    void subscriptionReplies();
    void subscriptionRequestIsJson();
    void actorDisplayName_data();
    void actorDisplayName();
};

// Pins the number for each wire name, since the rest of the program may tell events apart by it.
// Most rows allow any case, but the breach and desktop names match only as written: "restore"
// gives 3 while "account_breach_locked" gives 0, the result for an unknown name.
void TestYNotification::subtypes_data()
{
    QTest::addColumn<QString>("wire");
    QTest::addColumn<int>("subtype");
    QTest::newRow("upload") << "NEW_UPLOAD" << 3;
    QTest::newRow("restore is an upload, any case") << "restore" << 3;
    QTest::newRow("restore dir") << "RESTORE_DIR" << 10;
    QTest::newRow("delete dir") << "delete_dir" << 1;
    // One name is the beginning of the other, so a match on the prefix alone would mix up 5 and 6.
    QTest::newRow("copy after copy dir") << "COPY" << 5;
    QTest::newRow("copy dir") << "COPY_DIR" << 6;
    QTest::newRow("breach exact") << "ACCOUNT_BREACH_LOCKED" << 23;
    QTest::newRow("breach lower case") << "account_breach_locked" << 0;
    QTest::newRow("soon terminate") << "ACCOUNT_SOON_TERMINATE" << 27;
    // Two wire names share 27, so the number cannot be turned back into the exact name that was
    // sent.
    QTest::newRow("terminated gives 27") << "TERMINATED_ACCOUNT" << 27;
    QTest::newRow("desktop exact") << "DesktopNotification" << 36;
    QTest::newRow("desktop other case") << "DESKTOPNOTIFICATION" << 0;
    QTest::newRow("missing checksums") << "MISSING_CHECKSUMS" << 38;
    QTest::newRow("unknown") << "SOMETHING" << 0;
}

void TestYNotification::subtypes()
{
    QFETCH(QString, wire);
    QFETCH(int, subtype);
    QCOMPARE(subtype_from_string(wire), subtype);
    // These checks do not use the row. A number with no subtype still gets a text, so callers can
    // log it without checking the range first.
    QCOMPARE(subtype_name(39), QStringLiteral("Invalid event"));
    QCOMPARE(subtype_name(13), QStringLiteral("HARD_DELETE_MP"));
    // Types match by case, unlike most subtypes: "path" gives 0, which is also the type of a text
    // that could not be parsed, while an event sent as "PATH" has type 1.
    QCOMPARE(type_from_string("path"), 0);
    QCOMPARE(type_from_string("PHOTOS"), 4);
}

// Each row changes one thing in an event, so a failing row names the rule that moved. What D must
// hold depends on both type and subtype: an upload needs an md5, an initiated share needs an
// owner, and a photos notification needs messages.
void TestYNotification::validity_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    const QJsonObject file{{"FROM", "/alice/PC/C:/a"}, {"md5", "abc"}, {"size", "3"}};
    QTest::newRow("upload") << eventText("PATH", "NEW_UPLOAD", file) << true;
    QJsonObject minus = file;
    minus.insert("size", "-1");
    // A size of -1 makes the upload invalid, yet the next row, with no size at all, is valid. A
    // missing size must therefore not be treated like a sent -1.
    QTest::newRow("upload of size -1") << eventText("PATH", "NEW_UPLOAD", minus) << false;
    QJsonObject noSize = file;
    noSize.remove("size");
    QTest::newRow("upload without size") << eventText("PATH", "NEW_UPLOAD", noSize) << true;
    QJsonObject noMd5 = file;
    noMd5.remove("md5");
    QTest::newRow("upload without md5") << eventText("PATH", "NEW_UPLOAD", noMd5) << false;
    QTest::newRow("path event without D") << eventText("PATH", "DELETE", QJsonValue::Undefined) << false;
    // TS comes as a string by default; a JSON number must not invalidate the event.
    QTest::newRow("time as a number") << eventText("PATH", "DELETE", file, 5) << true;
    QTest::newRow("share initiated without owner") << eventText("META", "INIT_SHARE_FOLDER", QJsonObject()) << false;
    QTest::newRow("share initiated with owner")
        << eventText("META", "INIT_SHARE_FOLDER", QJsonObject{{"owner", "bob"}}) << true;
    // Leaving a share needs no D, while the path event above without D is invalid.
    QTest::newRow("user left without D") << eventText("META", "LEAVE_SHARE_FOLDER", QJsonValue::Undefined) << true;
    // The subtype is known but belongs to path events, so knowing type and subtype separately is
    // not enough.
    QTest::newRow("meta with a path subtype") << eventText("META", "NEW_UPLOAD", QJsonObject()) << false;
    QTest::newRow("photos with messages")
        << eventText("PHOTOS", "DesktopNotification", QJsonObject{{"messages", QJsonObject{{"nb", "hei"}}}}) << true;
    QTest::newRow("photos without messages") << eventText("PHOTOS", "DesktopNotification", QJsonObject()) << false;
    QTest::newRow("job") << eventText("JOB", "NEW_UPLOAD", file) << false;
    QByteArray noUser = eventText("PATH", "DELETE", file);
    // Swaps the string user for a number in the finished text. If the search found nothing, the
    // event would keep its proper user and the row would test nothing new.
    noUser.replace("\"U\":\"alice\"", "\"U\":7");
    QTest::newRow("user of another type") << noUser << false;
}

void TestYNotification::validity()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QCOMPARE(YNotification(text).isValid(), valid);
}

void TestYNotification::pathEventFields()
{
    // The numbers and times in D are sent as strings and converted by the record. The revision is
    // 4294967296 + 2, so its low 32 bits are 2. The times have an extra hyphen before the T, which
    // is part of the format.
    const QJsonObject d{{"FROM", "/alice/PC/C:/a.txt"}, {"TO", "/alice/PC/C:/b.txt"}, {"md5", "abc"},
                        {"size", "12"},  {"revision", "4294967298"},       {"created", "2023-11-14-T22:13:20Z"},
                        {"modified", "bad"}, {"actorDevice", "Laptop"},  {"fileuuid", kId}};
    const YNotification e(eventText("PATH", "MOVE_FILE", d));
    QCOMPARE(e.type(), 1);
    QCOMPARE(e.subtype(), 8);
    QVERIFY(e.isMove() && e.isFileChange() && !e.isFileAdded());
    QCOMPARE(e.path(), QStringLiteral("/alice/PC/C:/a.txt"));
    QCOMPARE(e.toPath(), QStringLiteral("/alice/PC/C:/b.txt"));
    QCOMPARE(e.size(), 12);
    QCOMPARE(e.revision(), 2); // the low 32 bits
    QCOMPARE(e.created(), 1700000000);
    // One unreadable time gives InvalidTime for that field alone; the other fields of the event
    // are still read.
    QCOMPARE(e.modified(), InvalidTime);
    // TS counts milliseconds, while created and modified are in seconds: 1700000000000 here is the
    // same moment as the 1700000000 above.
    QCOMPARE(e.time(), QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC));
    QCOMPARE(e.actor().device(), QStringLiteral("Laptop"));
    QCOMPARE(e.actor().displayName(), QStringLiteral("alice @ Laptop"));
    // A path event gives an empty share URI; the photos event in partsAndMessages gives an error
    // text instead.
    QCOMPARE(e.shareUri(), QString());
    QCOMPARE(e.uuid(), QUuid(kId));
}

// The text is UTC whatever the zone of the machine. Berlin's clocks jump from 02:00 to 03:00 on
// 2026-03-29, so a conversion by way of local time could not represent 02:30 and would give
// another number of seconds.
void TestYNotification::pathTimesAreUtcInAnyZone_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("UTC") << QByteArray("UTC") << "2023-11-14-T22:13:20Z" << qint64(1700000000);
    // Times that do not exist, or exist twice, as local times there.
    QTest::newRow("hour skipped in Berlin") << QByteArray("Europe/Berlin") << "2026-03-29-T02:30:00Z"
                                            << qint64(1774751400);
    QTest::newRow("hour repeated in New York") << QByteArray("America/New_York") << "2026-11-01-T01:30:00Z"
                                               << qint64(1793496600);
    // An impossible date is refused and does not roll over into March; the next row shows that the
    // closing Z is required.
    QTest::newRow("no such day") << QByteArray("UTC") << "2026-02-30-T00:00:00Z" << qint64(InvalidTime);
    QTest::newRow("no zone mark") << QByteArray("UTC") << "2023-11-14-T22:13:20" << qint64(InvalidTime);
}

void TestYNotification::pathTimesAreUtcInAnyZone()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, text);
    QFETCH(qint64, seconds);
    const QByteArray before = qgetenv("TZ");
    qputenv("TZ", zone);
    // Makes the C library read the changed TZ.
    tzset();
    const YNotification e(eventText("PATH", "NEW_UPLOAD", QJsonObject{{"FROM", "/alice/PC/a"}, {"created", text},
                                                                      {"modified", text}}));
    // Parsing and both reads happen while the test zone is set, and the zone is put back before
    // any comparison. A failing QCOMPARE returns from the function at once, which would leave the
    // zone changed for the tests that follow.
    const qint64 created = e.created();
    const qint64 modified = e.modified();
    qputenv("TZ", before);
    tzset();
    QCOMPARE(created, seconds);
    QCOMPARE(modified, seconds);
}

void TestYNotification::partsAndMessages()
{
    const YNotification meta(eventText("META", "INIT_SHARE_FOLDER",
                                       QJsonObject{{"FROM", "/alice/Sync/S"}, {"owner", "bob"}, {"shareId", "s1"},
                                                   {"members", 3}, {"actorName", "Bob B"}}));
    QCOMPARE(meta.path(), QStringLiteral("/alice/Sync/S"));
    QVERIFY(meta.isShareInitiated());
    // The key was sent as shareId but is looked up in upper case.
    QCOMPARE(meta.metaValues().value("SHAREID"), QStringLiteral("s1"));
    QVERIFY(!meta.metaValues().contains("members")); // not a string
    // The owner in D wins over alice, who sent the event; likewise actorName is what the display
    // name shows.
    QCOMPARE(meta.ownerOrActor(), QStringLiteral("bob"));
    QCOMPARE(meta.actorDisplayName(), QStringLiteral("Bob B"));

    const YNotification nb(eventText("PHOTOS", "DesktopNotification", QJsonObject{{"messages", QJsonObject{{"nb", "hei"}}}}));
    // With neither the wanted language nor English present the result is empty, and Norwegian is
    // not offered in its place. The event further down has English, so "de" falls back to it.
    QCOMPARE(nb.localizedMessage("de"), QString());
    QCOMPARE(nb.localizedMessage("nb"), QStringLiteral("hei"));
    QCOMPARE(nb.shareUri(), QStringLiteral("invalid share uri"));
    const YNotification en(eventText("PHOTOS", "DesktopNotification", QJsonObject{{"messages", QJsonObject{{"en", "hi"}}}}));
    QCOMPARE(en.localizedMessage("de"), QStringLiteral("hi"));

    // Client-made events.
    YNotification made(3, "alice", "me", "/a", "/b");
    made.setMd5("m");
    made.setSize(-1);
    made.setRevision(-2);
    QCOMPARE(made.md5(), QStringLiteral("m"));
    QCOMPARE(made.revision(), -2);
    QVERIFY(!made.isValid()); // no id, no time
    YNotification bare;
    bare.setMd5("m"); // no path part: nothing changes
    QCOMPARE(bare.md5(), QString());
}

// Covers broken JSON, and sound JSON of the wrong shape, such as a string where the event object
// belongs or an object with no EVENT.
void TestYNotification::malformedTextsGiveTheEmptyRecord_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("not JSON") << QByteArray("{\"EVENT\":");
    QTest::newRow("array") << QByteArray("[1,2]");
    QTest::newRow("event is a string") << QByteArray("{\"EVENT\":\"x\"}");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("pong with blanks") << QByteArray("{\"PONG\" : \"ok\"}");
}

void TestYNotification::malformedTextsGiveTheEmptyRecord()
{
    QFETCH(QByteArray, text);
    const YNotification e(text);
    QCOMPARE(e.type(), 0);
    QVERIFY(!e.isValid());
    // Even the empty record gives a usable log line, so logging needs no validity check first.
    QCOMPARE(e.describe(), QStringLiteral(" ### - Invalid event"));
}

// Pins the log lines to the character, including doubled and trailing blanks. The events name no
// device, so the actor appears with "Unknown computer".
void TestYNotification::describe_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("line");
    const QJsonObject d{{"FROM", "/alice/PC/C:/a"}, {"TO", "/alice/PC/C:/b"}, {"md5", "m"}, {"size", "3"},
                        {"modified", "2023-11-14-T22:13:20Z"}};
    const QString id = QUuid(kId).toString();
    QTest::newRow("delete") << eventText("PATH", "DELETE", d) << " ### alice @ Unknown computer Deleted /alice/PC/C:/a - " + id;
    QTest::newRow("hard delete") << eventText("PATH", "HARD_DELETE_FILE", d)
                                 << " ### alice @ Unknown computer Removed /alice/PC/C:/a - " + id;
    // An upload ends with md5, size and modification time in seconds, where deletes and moves end
    // with the event id.
    QTest::newRow("upload") << eventText("PATH", "NEW_UPLOAD", d)
                            << " ### alice @ Unknown computer Uploaded  /alice/PC/C:/a - m - 3 - 1700000000";
    QTest::newRow("move") << eventText("PATH", "MOVE_DIR", d)
                          << " ### alice @ Unknown computer Moved /alice/PC/C:/a >> /alice/PC/C:/b - " + id;
    // The device is the second part of the path, so /alice/PC/x gives PC; a path too short to have
    // one leaves the name empty.
    QTest::newRow("device deleted") << eventText("PATH", "DELETE_DEVICE", QJsonObject{{"FROM", "/alice/PC/x"}})
                                    << " ### Device deleted PC";
    QTest::newRow("device deleted, short path") << eventText("PATH", "DELETE_DEVICE", QJsonObject{{"FROM", "x"}})
                                                << " ### Device deleted ";
    // String values of D follow in brackets without their keys. An array, as in the next row, is
    // shown by its key and length only.
    QTest::newRow("meta share") << eventText("META", "INIT_SHARE_FOLDER",
                                             QJsonObject{{"FROM", "/s"}, {"owner", "bob"}, {"shareId", "1"}})
                                << " Meta event Share initiated /s - [/s] [bob] [1]";
    QTest::newRow("meta checksums") << eventText("META", "MISSING_CHECKSUMS", QJsonObject{{"checksums", QJsonArray{"a", "b"}}})
                                    << " Meta event MISSING_CHECKSUMS  - META checksums[2]";
    QTest::newRow("account locked") << eventText("META", "ACCOUNT_READ_LOCKED", QJsonObject())
                                    << " Meta event AccountLocked  - ";
}

void TestYNotification::describe()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, line);
    QCOMPARE(YNotification(text).describe(), line);
}

// Acceptance needs both the path ALL and a LAST_UUID; the second and third rows each break one of
// the two. An error text is expected only for replies that carry an error.
void TestYNotification::subscriptionReplies_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("error");
    QTest::newRow("accepted") << QByteArray(R"({"SUBSCRIBE":{"PATH":"ALL","LAST_UUID":"5b2a3c1e-9a1f-11ee-8c90-0242ac120002"}})") << true << "";
    QTest::newRow("other path") << QByteArray(R"({"SUBSCRIBE":{"PATH":"/x","LAST_UUID":"5b2a3c1e-9a1f-11ee-8c90-0242ac120002"}})") << false << "";
    QTest::newRow("no id") << QByteArray(R"({"SUBSCRIBE":{"PATH":"ALL"}})") << false << "";
    QTest::newRow("401") << QByteArray(R"({"error":"401 - Unauthorized"})") << false << UnauthorizedText;
    QTest::newRow("483") << QByteArray(R"({"error":"483 - Disabled client. Please Upgrade"})") << false << DisabledText;
    QTest::newRow("garbage") << QByteArray("\xff\xfe") << false << "";
}

void TestYNotification::subscriptionReplies()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, accepted);
    QFETCH(QString, error);
    // The result is used without a null check, so parse_subscription must return an object even
    // for bytes that are not JSON.
    QCOMPARE(parse_subscription(text)->accepted(), accepted);
    QCOMPARE(reply_error(text), error);
    QVERIFY(is_pong("{\"PONG\":\"OK\"}"));
    // Blanks and a lower-case ok are not taken for a pong; the malformed texts above show that
    // such a text also gives an empty event.
    QVERIFY(!is_pong("{\"PONG\" : \"ok\"}"));
}

void TestYNotification::subscriptionRequestIsJson()
{
    // A user agent with quotes stays one string.
    const QString agent = QStringLiteral("Yelvo \"1.0\" \\ x");
    // Parses the request again instead of comparing text, so key order and escaping style may
    // change. A request with the agent pasted in unescaped would fail to parse and give empty
    // strings.
    const QJsonObject o = QJsonDocument::fromJson(subscription_request(agent)).object().value("SUBSCRIBE").toObject();
    QCOMPARE(o.value("path").toString(), QStringLiteral("ALL"));
    QCOMPARE(o.value("UA").toString(), agent);
}

// Each part shows only if the one before it is present: no actor gives an empty text, no device
// gives "Unknown computer" and drops the share, and a share name without its path is left out.
void TestYNotification::actorDisplayName_data()
{
    QTest::addColumn<QString>("actor");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("sharePath");
    QTest::addColumn<QString>("shareName");
    QTest::addColumn<QString>("text");
    QTest::newRow("all") << "bob" << "PC" << "/Sync/S" << "S" << "bob @ PC @ /Sync/S \\ S";
    QTest::newRow("no share") << "bob" << "PC" << "" << "" << "bob @ PC";
    QTest::newRow("no device") << "bob" << "" << "/Sync/S" << "S" << "bob @ Unknown computer";
    QTest::newRow("no actor") << "" << "PC" << "/Sync/S" << "S" << "";
    QTest::newRow("share name without path") << "bob" << "PC" << "" << "S" << "bob @ PC";
}

void TestYNotification::actorDisplayName()
{
    QFETCH(QString, actor);
    QFETCH(QString, device);
    QFETCH(QString, sharePath);
    QFETCH(QString, shareName);
    QFETCH(QString, text);
    QCOMPARE(EventActor(actor, device, sharePath, shareName).displayName(), text);
    // The setters must lead to the same text as the constructor.
    EventActor set;
    set.setActor(actor);
    set.setDevice(device);
    set.setShare(sharePath, shareName);
    QCOMPARE(set.displayName(), text);
}

QTEST_GUILESS_MAIN(TestYNotification)
#include "tst_ynotification.moc"
