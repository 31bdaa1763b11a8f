/*
 * Feeds small hand-written XML answers to the Yftp readers and compares the resulting structs
 * field by field. Most cases use the byte-array readers, which can report failure through an
 * optional Error, while others pass a QXmlStreamReader and also check where it stops. Two shared
 * documents, kFile and kUser, serve the full reads and are also cut short to provoke parse errors.
 * The rest covers the limits on nesting, sizes and paths, and the small helpers around the
 * structs. The cases share no other data, so each one can run alone.
 */
#include "yftptypes.h"
#include "yftpxml.h"

#include <QtTest>

// The element readers of the file service's XML answers.
class TestYftpXml : public QObject
{
    Q_OBJECT

private slots:
    void fileAttributesAndRevisions();
    void fileCopyKeepsEverything();
    void chunkDefaults();
    void folderTree();
    void mountpointAndDevice();
    void user();
    // Qt Test pairs the slots by name: lockCause_data() fills the table first, then lockCause()
    // runs once for each row. Renaming one half without the other breaks the pair.
    void lockCause_data();
    void lockCause();
    void businessRole_data();
    void businessRole();
    void serviceTimes_data();
    void serviceTimes();
    void readerStopsOnEndTag();
    void brokenDocuments_data();
    void brokenDocuments();
    void everyPrefix();
    void errorDocument();
    void channel();
    void shareStart();
    void sharedFolder();
    void sharedFolderHostilePaths_data();
    void sharedFolderHostilePaths();
    void helpers();
    void prependPath_data();
    void prependPath();
    void syncAreaPath_data();
    void syncAreaPath();
    void metaTypes();
    void deepFolderNesting();
    void sizesOutOfRange_data();
    void sizesOutOfRange();
};

// The end of this literal matters to everyPrefix(), which expects every shorter prefix to fail.
// Whitespace after the closing tag would make the longest prefixes complete documents, and that
// test would fail.
static const char kFile[] = R"(<file name="a.txt" uuid="u-1" deleted="false">
  <abspath>/me/Yelvo/Sync/a.txt</abspath>
  <path>/me/Yelvo/Sync</path>
  <currentRevision>
    <number>3</number><state>COMPLETED</state>
    <created>2016-03-01-T10:20:30Z</created><modified>2016-03-02-T00:00:00Z</modified>
    <size>1234</size><md5>abc</md5><mime>text/plain</mime>
    <chunk><length>100</length><start>0</start><checksum>c1</checksum></chunk>
    <chunk><checksum>c2</checksum></chunk>
  </currentRevision>
  <latestRevision><number>4</number><state>UPLOADING</state></latestRevision>
  <revision><number>2</number></revision>
  <revision><number>1</number></revision>
</file>)";

void TestYftpXml::fileAttributesAndRevisions()
{
    Error error;
    const Yftp::File file = Yftp::readFile(QByteArray(kFile), &error);
    QVERIFY(!error.isError());
    QCOMPARE(file.name, QStringLiteral("a.txt"));
    QCOMPARE(file.uuid, QStringLiteral("u-1"));
    // Presence alone counts here: the document says deleted="false" and the file is still marked
    // deleted.
    QVERIFY2(file.deleted, "any deleted attribute marks the file deleted");
    QCOMPARE(file.abspath, QStringLiteral("/me/Yelvo/Sync/a.txt"));
    QCOMPARE(file.path, QStringLiteral("/me/Yelvo/Sync"));
    // One current, one latest and two plain revisions, kept in document order, so indexes 0 to 3
    // hold numbers 3, 4, 2 and 1.
    QCOMPARE(int(file.revisions.size()), 4);
    QVERIFY(file.revisions[0].current && !file.revisions[0].latest);
    QVERIFY(!file.revisions[1].current && file.revisions[1].latest);
    QVERIFY(!file.revisions[2].current && !file.revisions[2].latest);
    QCOMPARE(file.revisions[3].number, 1);

    // Picks the revision flagged as current, number 3, although the latest one has the higher
    // number 4.
    const Yftp::Revision current = file.activeRevision();
    QCOMPARE(current.number, 3);
    QCOMPARE(current.state, QStringLiteral("COMPLETED"));
    QCOMPARE(current.size, qint64(1234));
    QCOMPARE(current.md5, QStringLiteral("abc"));
    QCOMPARE(current.mime, QStringLiteral("text/plain"));
    // The service writes an extra dash before the T, so 2016-03-01-T10:20:30Z must come out as
    // 10:20:30 UTC on 1 March.
    QCOMPARE(current.created, QDateTime(QDate(2016, 3, 1), QTime(10, 20, 30), Qt::UTC));
    // The revision has created and modified elements but nothing for this field, which therefore
    // stays an invalid date.
    QVERIFY(!current.updated.isValid());
    QCOMPARE(int(current.chunks.size()), 2);
    QCOMPARE(current.chunks[0].length, qint64(100));
    QCOMPARE(current.chunks[0].start, qint64(0));
    QCOMPARE(current.chunks[1].checksum, QStringLiteral("c2"));
    QCOMPARE(Yftp::fullPath(file), QStringLiteral("/me/Yelvo/Sync/a.txt"));

    // No attributes, and only a latest revision: no current one.
    const Yftp::File bare = Yftp::readFile(QByteArray("<file><latestRevision><number>7</number></latestRevision></file>"));
    QVERIFY(bare.name.isEmpty() && bare.uuid.isEmpty() && !bare.deleted);
    // Revision 7 is only the latest, so it is not used as a fallback; the caller gets a default
    // revision with number 0 and an empty state.
    QCOMPARE(bare.activeRevision().number, 0);
    QVERIFY(bare.activeRevision().state.isEmpty());
}

void TestYftpXml::fileCopyKeepsEverything()
{
    const Yftp::File file = Yftp::readFile(QByteArray(kFile));
    Yftp::File copy;
    // Assigns to an existing object instead of constructing from the source, so it is the
    // assignment operator that must carry over the nested revisions and their chunks.
    copy = file;
    QCOMPARE(copy.path, file.path);
    QCOMPARE(copy.abspath, file.abspath);
    QCOMPARE(copy.uuid, file.uuid);
    QCOMPARE(int(copy.revisions.size()), 4);
    QCOMPARE(copy.revisions[0].chunks[0].checksum, QStringLiteral("c1"));
}

void TestYftpXml::chunkDefaults()
{
    // The reader is handed over before its first token, so readChunk() has to move to the chunk
    // element itself.
    QXmlStreamReader reader(QByteArray("<chunk><checksum>x</checksum></chunk>"));
    const Yftp::Chunk chunk = Yftp::readChunk(reader);
    // -1 stands for an absent length or start. It keeps a missing start apart from a real 0, which
    // is the start of the first chunk in kFile.
    QCOMPARE(chunk.length, qint64(-1));
    QCOMPARE(chunk.start, qint64(-1));
    QCOMPARE(chunk.checksum, QStringLiteral("x"));
    QVERIFY(reader.isEndElement() && reader.name() == QLatin1String("chunk"));
}

void TestYftpXml::folderTree()
{
    const QByteArray xml = R"(<folder name="top" deleted="">
        <path>/me</path><abspath>/me/top</abspath>
        <folders>
          <folder name="sub1"><path>/me/top</path>
            <folders><folder name="deep"><path>/me/top/sub1</path></folder></folders>
            <file name="in-sub1.txt"/>
          </folder>
          <folder name="sub2" deleted="x"><path>/me/top</path></folder>
        </folders>
        <file name="top.txt"><path>/me/top</path></file>
      </folder>)";
    const Yftp::Folder folder = Yftp::readFolder(xml);
    QCOMPARE(folder.name, QStringLiteral("top"));
    // The attribute is present but empty, and that is enough to mark the folder deleted.
    QVERIFY(folder.deleted);
    QCOMPARE(folder.path, QStringLiteral("/me"));
    QCOMPARE(folder.abspath, QStringLiteral("/me/top"));
    // Only direct children count: "deep" must land in sub1 and not here. In the same way
    // in-sub1.txt belongs to sub1, which leaves top.txt as the single file of the top folder.
    QCOMPARE(int(folder.folders.size()), 2);
    QCOMPARE(folder.folders[0].name, QStringLiteral("sub1"));
    QCOMPARE(int(folder.folders[0].folders.size()), 1);
    QCOMPARE(folder.folders[0].folders[0].name, QStringLiteral("deep"));
    QCOMPARE(int(folder.folders[0].files.size()), 1);
    // The deleted mark of the top folder is not passed down to a child that lacks the attribute.
    QVERIFY(!folder.folders[0].deleted);
    QVERIFY(folder.folders[1].deleted);
    QCOMPARE(int(folder.files.size()), 1);
    QCOMPARE(folder.files[0].name, QStringLiteral("top.txt"));
    QCOMPARE(folder.files[0].path, QStringLiteral("/me/top"));
    QCOMPARE(Yftp::fullPath(folder), QStringLiteral("/me/top"));
}

void TestYftpXml::mountpointAndDevice()
{
    // The mount point repeats the names of its parent's elements, with its own name, size and even
    // a device element. These nested values must stay in the mount point: leaking out, they would
    // turn the device name into Docs and its size into 42, and the inner device end tag could end
    // the device too early.
    const QByteArray xml = R"(<device><name>Laptop</name><type>LAPTOP</type><sid>s-1</sid>
        <size>99</size><modified>2020-01-02-T03:04:05Z</modified><user>me</user>
        <mountPoint><name>Docs</name><path>/Laptop</path><size>42</size><device>Laptop</device>
          <folder name="f"><path>/Laptop/Docs</path></folder><file name="x"/></mountPoint>
        <mountPoint><name>Old</name><deleted/></mountPoint>
      </device>)";
    const Yftp::Device device = Yftp::readDevice(xml);
    QCOMPARE(device.name, QStringLiteral("Laptop"));
    QCOMPARE(device.type, QStringLiteral("LAPTOP"));
    QCOMPARE(device.sid, QStringLiteral("s-1"));
    QCOMPARE(device.size, qint64(99));
    QCOMPARE(device.modified, QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC));
    QCOMPARE(device.user, QStringLiteral("me"));
    QCOMPARE(int(device.mountpoints.size()), 2);
    const Yftp::Mountpoint &docs = device.mountpoints[0];
    QCOMPARE(docs.name, QStringLiteral("Docs"));
    QVERIFY(!docs.deleted);
    QCOMPARE(docs.size, qint64(42));
    QCOMPARE(int(docs.folders.size()), 1);
    QCOMPARE(int(docs.files.size()), 1);
    // Mount points carry the mark as a child element, unlike files and folders, where it is an
    // attribute.
    QVERIFY2(device.mountpoints[1].deleted, "an empty deleted element marks the mount point deleted");
    // A mount point without a size element reads as 0, not as the -1 that chunks use for a missing
    // length.
    QCOMPARE(device.mountpoints[1].size, qint64(0));
}

// The XML declaration must be the very first characters of a document, so the text starts right
// after the opening parenthesis. No whitespace may follow the last tag either, because
// everyPrefix() expects every shorter prefix to be incomplete.
static const char kUser[] = R"(<?xml version="1.0"?>
<user><username>me@example.com</username><account-type>PERSONAL</account-type>
  <locked>false</locked><capacity>1000</capacity><max-devices>5</max-devices>
  <max-mobile-devices>2</max-mobile-devices><usage>250</usage>
  <read-locked>false</read-locked><write-locked>false</write-locked><soon-terminate>false</soon-terminate>
  <quota-write-locked>true</quota-write-locked><enable-sync>true</enable-sync>
  <enable-foldershare>True</enable-foldershare><business-name>ACME</business-name>
  <business-role>ADMIN</business-role>
  <device><name>Laptop</name><mountPoint><name>Docs</name></mountPoint></device>
  <device><name>Phone</name></device>
</user>)";

void TestYftpXml::user()
{
    Error error;
    const Yftp::User user = Yftp::readUser(QByteArray(kUser), &error);
    QVERIFY(!error.isError());
    QCOMPARE(user.userName, QStringLiteral("me@example.com"));
    QCOMPARE(user.accountType, QStringLiteral("PERSONAL"));
    QVERIFY(!user.locked);
    QCOMPARE(user.capacity, qint64(1000));
    QCOMPARE(user.maxDevices, 5);
    QCOMPARE(user.maxMobileDevices, 2);
    QCOMPARE(user.usage, qint64(250));
    QVERIFY(user.quotaWriteLocked);
    QVERIFY(user.syncEnabled);
    // The document says "True" with a capital letter, which does not match and so reads as false.
    QVERIFY2(!user.folderSharingEnabled, "booleans are exactly \"true\"");
    QCOMPARE(user.businessName, QStringLiteral("ACME"));
    QCOMPARE(user.businessRole, int(Yftp::User::Admin));
    QCOMPARE(user.error().code(), 0);
    QCOMPARE(int(user.devices.size()), 2);
    QCOMPARE(int(user.devices[0].mountpoints.size()), 1);
    QCOMPARE(user.deviceNames(), QStringLiteral("\"Laptop\", \"Phone\""));
}

void TestYftpXml::lockCause_data()
{
    QTest::addColumn<QString>("flags");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("code");

    const QString terminated = "<soon-terminate>true</soon-terminate><read-locked>true</read-locked>";
    const QString read = "<read-locked>true</read-locked><write-locked>true</write-locked>";
    const QString write = "<write-locked>true</write-locked>";
    // Each row holds one expected code per entry of causes, in the same order. The flag sets
    // overlap on purpose: "terminated" also sets read-locked and "read" also sets write-locked, so
    // the codes show that termination wins over a read lock and a read lock over a write lock. For
    // example, read with BUSINESS_LOCK, index 2, gives 49.
    const struct { const char *name; QString flags; int codes[5]; } rows[] = {
        {"terminated", terminated, {52, 51, 53, 53, 53}},
        {"read", read, {47, 48, 49, 50, 53}},
        {"write", write, {43, 44, 45, 46, 53}},
        {"unlocked", "<read-locked>false</read-locked>", {0, 0, 0, 0, 0}},
    };
    // The last entry differs from the first only in letter case. It must be treated as an unknown
    // cause, which gives 53 for a locked account.
    const char *causes[] = {"PAYMENT_LOCK", "EXPIRE_LOCK", "BUSINESS_LOCK", "BREACH_LOCK", "payment_lock"};
    for (const auto &row : rows) {
        for (int i = 0; i < 5; ++i)
            QTest::addRow("%s %s", row.name, causes[i]) << row.flags << QString(causes[i]) << row.codes[i];
    }
    // The flags read so far count: a cause before the flags leaves the account unlocked.
    QTest::newRow("cause before flags") << QString() << QString("EXPIRE_LOCK</locked-cause><read-locked>true</read-locked><locked-cause>") << 0;
}

void TestYftpXml::lockCause()
{
    QFETCH(QString, flags);
    QFETCH(QString, cause);
    QFETCH(int, code);
    // The flags go in front of the cause because the reader judges the cause by the flags it has
    // already seen.
    const QString xml = QStringLiteral("<user>%1<locked-cause>%2</locked-cause></user>").arg(flags, cause);
    const Yftp::User user = Yftp::readUser(xml.toUtf8());
    QCOMPARE(user.lockError.code(), code);
    QVERIFY(user.lockError.text.isEmpty());
}

void TestYftpXml::businessRole_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<int>("expected");
    // The plain numbers pin the values of the enumerators, so renumbering them fails here. 0
    // stands for a role that is not recognised, and matching is case sensitive.
    QTest::newRow("admin") << "ADMIN" << 1;
    QTest::newRow("user") << "USER" << 2;
    QTest::newRow("lower case") << "admin" << 0;
    QTest::newRow("other") << "OWNER" << 0;
}

void TestYftpXml::businessRole()
{
    QFETCH(QString, role);
    QFETCH(int, expected);
    const Yftp::User user = Yftp::readUser(QStringLiteral("<user><business-role>%1</business-role></user>").arg(role).toUtf8());
    QCOMPARE(user.businessRole, expected);
}

void TestYftpXml::serviceTimes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("utc") << "2016-03-01-T10:20:30Z" << QDateTime(QDate(2016, 3, 1), QTime(10, 20, 30), Qt::UTC);
    // Ordinary ISO 8601 form is refused, since the service's own format has a dash before the T.
    QTest::newRow("no dash before T") << "2016-03-01T10:20:30Z" << QDateTime();
    QTest::newRow("no Z") << "2016-03-01-T10:20:30" << QDateTime();
    QTest::newRow("bad month") << "2016-13-01-T10:20:30Z" << QDateTime();
    QTest::newRow("letters") << "2016-0a-01-T10:20:30Z" << QDateTime();
    QTest::newRow("letter in the year") << "2O16-03-01-T10:20:30Z" << QDateTime();
    QTest::newRow("letter in the seconds") << "2016-03-01-T10:20:3xZ" << QDateTime();
    // A plain integer conversion would accept "-016" as a number, so the parser has to insist on
    // digits and not just on a successful conversion.
    QTest::newRow("sign in the year") << "-016-03-01-T10:20:30Z" << QDateTime();
    QTest::newRow("empty") << "" << QDateTime();
}

void TestYftpXml::serviceTimes()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    const QDateTime parsed = Yftp::parseServiceTime(text);
    QCOMPARE(parsed.isValid(), expected.isValid());
    if (expected.isValid()) {
        QCOMPARE(parsed, expected);
        // Comparing two QDateTime values compares moments in time, so an equal local time would
        // pass the check above. The time specification needs its own check.
        QCOMPARE(parsed.timeSpec(), Qt::UTC);
        // Midnight of 2016-03-01 UTC is 1456790400, and 10:20:30 adds 37230 seconds. The number
        // belongs to the "utc" row, so a second valid row would need its own expected value.
        QCOMPARE(parsed.toSecsSinceEpoch(), qint64(1456827630));
    }
}

void TestYftpXml::readerStopsOnEndTag()
{
    // A list reader goes on with the next token after each element.
    QXmlStreamReader reader(QByteArray("<list><file name='1'><path>p</path></file><file name='2'/><x/></list>"));
    QStringList names;
    while (!reader.atEnd()) {
        // This step leaves the end tag that readFile() stopped on. Had the reader already gone
        // past it, the start of the second file, which follows directly, would be skipped and
        // names would hold only "1".
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("file")) {
            names << Yftp::readFile(reader).name;
            QVERIFY(reader.isEndElement() && reader.name() == QLatin1String("file"));
        }
    }
    QCOMPARE(names, QStringList({"1", "2"}));
    QVERIFY(!reader.hasError());

    // The reading constructors do the same.
    QXmlStreamReader again(QByteArray("<list><device><name>d</name><mountPoint><name>m</name></mountPoint></device>"
                                      "<user><username>u</username></user></list>"));
    // The reader is still before the list element here, so the constructor searches forward to its
    // own start tag.
    const Yftp::Device device(again);
    QCOMPARE(device.name, QStringLiteral("d"));
    QCOMPARE(int(device.mountpoints.size()), 1);
    QVERIFY(again.isEndElement() && again.name() == QLatin1String("device"));
    // Continues from the device's end tag on the same reader, which works only because the first
    // constructor consumed exactly one element.
    const Yftp::User user(again);
    QCOMPARE(user.userName, QStringLiteral("u"));
    QVERIFY(again.isEndElement() && again.name() == QLatin1String("user"));
}

void TestYftpXml::brokenDocuments_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("userName");
    const QByteArray user(kUser);
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("not xml") << QByteArray("HTTP 500 oops") << QString();
    // The text "a" has been seen, but its element never closes properly, so the value is not
    // stored.
    QTest::newRow("mismatched tags") << QByteArray("<user><username>a</usernam></user>") << QString();
    // Cutting after a complete username element keeps that value: what was read before the error
    // stays in the result, next to the error itself.
    QTest::newRow("truncated after name") << user.left(user.indexOf("<account-type>")) << "me@example.com";
    // Adding 3 keeps "<lo", so the input ends in the middle of a tag name.
    QTest::newRow("truncated in tag") << user.left(user.indexOf("<locked>") + 3) << "me@example.com";
    QTest::newRow("bad entity") << QByteArray("<user><username>a&bogus;</username></user>") << QString();
    // This document is well-formed XML, so a plain parser could expand the entity to "me". The
    // reader must report an error and leave the name empty.
    QTest::newRow("DOCTYPE declaring an entity")
        << QByteArray("<!DOCTYPE user [<!ENTITY n \"me\">]><user><username>&n;</username></user>") << QString();
}

void TestYftpXml::brokenDocuments()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, userName);
    Error error;
    const Yftp::User user = Yftp::readUser(xml, &error);
    QCOMPARE(error.code(), int(Error::XmlError));
    QVERIFY(!error.text.isEmpty());
    QCOMPARE(user.userName, userName);

}

void TestYftpXml::everyPrefix()
{
    // Every reader survives every prefix of a real document with an error.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const QByteArray user(kUser);
    // Starts with no input at all and stops one byte short of the whole document, so the longest
    // prefix lacks only the final bracket.
    for (int cut = 0; cut < user.size(); ++cut) {
        Error e;
        Yftp::readUser(user.left(cut), &e);
        // The message is the length of the cut, which tells which prefix was wrongly accepted.
        QVERIFY2(e.isError(), qPrintable(QString::number(cut)));
    }
    const QByteArray file(kFile);
    for (int cut = 0; cut < file.size(); ++cut) {
        Error e;
        Yftp::readFile(file.left(cut), &e);
        QVERIFY2(e.isError(), qPrintable(QString::number(cut)));
    }
    QLoggingCategory::setFilterRules(QString());
}

void TestYftpXml::errorDocument()
{
    const Yftp::ErrorDocument doc = Yftp::readErrorDocument(QByteArray(
        "<error><code>480</code><message>Locked</message><reason></reason><hostname>h1</hostname>"
        "<x-id>123</x-id><cause>PAYMENT_LOCK</cause></error>"));
    QCOMPARE(doc.code, 480);
    QCOMPARE(doc.message, QStringLiteral("Locked"));
    QVERIFY(doc.reason.isEmpty());
    QCOMPARE(doc.hostname, QStringLiteral("h1"));
    QCOMPARE(doc.requestId, QStringLiteral("123"));
    QCOMPARE(doc.cause, QStringLiteral("PAYMENT_LOCK"));

    const Yftp::ErrorDocument truncated = Yftp::readErrorDocument(QByteArray("<error><code>404</code><message>gone"));
    // The code 404 was complete before the input broke off, yet it is dropped: a broken error
    // document reports 0 and a reason of its own, so callers don't act on half an answer.
    QCOMPARE(truncated.code, 0);
    QCOMPARE(truncated.reason, QStringLiteral("client-xml-parse-error"));
    QVERIFY(!truncated.message.isEmpty());

    // A well-formed document of another kind is no parse error; it gives code 0 with message and
    // reason empty.
    const Yftp::ServerError other = Yftp::readErrorDocument(QByteArray("<user><username>x</username></user>"));
    QCOMPARE(other.code, 0);
    QVERIFY(other.message.isEmpty() && other.reason.isEmpty());
}

void TestYftpXml::channel()
{
    const QByteArray xml = R"(<channel><version>2.4.1</version>
        <pc><bin><url>/pc/setup.exe</url><size>100</size><md5>m1</md5><name>setup.exe</name></bin>
            <script><url>/pc/update.bat</url><name>update.bat</name></script></pc>
        <mac><bin><url>/mac/app.dmg</url><size>200</size><md5>m2</md5></bin></mac></channel>)";
    const Yftp::Channel channel = Yftp::readChannel(xml);
    QCOMPARE(channel.version, QStringLiteral("2.4.1"));
    QCOMPARE(channel.winInstaller.url, QStringLiteral("/pc/setup.exe"));
    QCOMPARE(channel.winInstaller.size, qint64(100));
    QCOMPARE(channel.winInstaller.name, QStringLiteral("setup.exe"));
    QCOMPARE(channel.winScript.url, QStringLiteral("/pc/update.bat"));
    QCOMPARE(channel.macInstaller.md5, QStringLiteral("m2"));
    QVERIFY(channel.macScript.url.isEmpty());
    // No element in the document asks for a forced update, so the flag must default to false.
    QVERIFY(!channel.forceUpdate);
    // The text starts with a line break and lists checksum, size and address for each installer;
    // the scripts don't appear in it.
    QCOMPARE(channel.describe(), QStringLiteral("\nWin: [ m1 : 100 ] /pc/setup.exe \nMac: [ m2 : 200 ] /mac/app.dmg"));

    // The root element is named differently here, so only the inner elements decide what is read.
    // Without a mac part, the mac entries stay empty.
    const Yftp::Channel pcOnly = Yftp::readChannel(QByteArray("<c><pc><bin><url>u</url></bin></pc></c>"));
    QCOMPARE(pcOnly.winInstaller.url, QStringLiteral("u"));
    QVERIFY(pcOnly.macInstaller.url.isEmpty() && pcOnly.macScript.url.isEmpty());
}

void TestYftpXml::shareStart()
{
    QXmlStreamReader good(QByteArray(
        "<answer><sharedFolder uuid='s1' title='T' host='h' path='/me/Yelvo/Sync/a' time='2016-03-01-T10:20:30Z'/>"
        "<webGuiRedirUrl url='https://web/x'/></answer>"));
    const Yftp::YShareFolderStartRequest ok = Yftp::readShareFolderStart(good);
    QVERIFY(ok.ok);
    QCOMPARE(ok.uuid, QStringLiteral("s1"));
    QCOMPARE(ok.title, QStringLiteral("T"));
    QCOMPARE(ok.host, QStringLiteral("h"));
    QCOMPARE(ok.path, QStringLiteral("/me/Yelvo/Sync/a"));
    QCOMPARE(ok.webGuiUrl, QStringLiteral("https://web/x"));
    QVERIFY(ok.time.isValid());
    QVERIFY(ok.reserved.isEmpty());

    QXmlStreamReader broken(QByteArray("<answer><sharedFolder uuid='s1'"));
    // The input ends inside the start tag, so the ok flag is what tells a caller that the uuid
    // must not be relied on.
    QVERIFY(!Yftp::readShareFolderStart(broken).ok);
}

void TestYftpXml::sharedFolder()
{
    QXmlStreamReader reader(QByteArray(
        "<sharedFolder uuid='u' status='ACTIVE' title='Holiday' owner='anna' path='/anna/Yelvo/Sync/Photos/2020'>"
        "<member username='anna'/><member/><member username='me'/>"
        "<operation type='delete'>SUCCESS</operation></sharedFolder><after/>"));
    Error refusal;
    const Yftp::SharedFolderInfo info = Yftp::readSharedFolder(reader, "/home/me/Sync", "me", &refusal);
    QVERIFY(!refusal.isError());
    QCOMPARE(info.uuid, QStringLiteral("u"));
    QCOMPARE(info.status, QStringLiteral("ACTIVE"));
    QCOMPARE(info.title, QStringLiteral("Holiday"));
    QCOMPARE(info.owner, QStringLiteral("anna"));
    // The owner's name at the front is replaced by the given user. The part below the sync area,
    // /Photos/2020, is then appended to the local root to make localPath.
    QCOMPARE(info.path, QStringLiteral("/me/Yelvo/Sync/Photos/2020"));
    QCOMPARE(info.localPath, QStringLiteral("/home/me/Sync/Photos/2020"));
    // The member without a username is left out instead of adding an empty name.
    QCOMPARE(info.members, QStringList({"anna", "me"}));
    QCOMPARE(info.operationType, QStringLiteral("delete"));
    QCOMPARE(info.operation, QStringLiteral("SUCCESS"));
    QVERIFY(Yftp::isDeleteSuccess(info));
    QVERIFY(reader.isEndElement() && reader.name() == QLatin1String("sharedFolder"));

    QXmlStreamReader empty(QByteArray("<sharedFolder path='/me/Yelvo/Sync/x'><operation type='Delete'/></sharedFolder>"));
    const Yftp::SharedFolderInfo emptyOp = Yftp::readSharedFolder(empty, QStringLiteral("me"));
    // Without a local root, localPath is just the part below the sync area, with its leading
    // slash. Calling prependPath() can then put a root in front.
    QCOMPARE(emptyOp.localPath, QStringLiteral("/x"));
    QCOMPARE(emptyOp.operationType, QStringLiteral("Delete"));
    QVERIFY(emptyOp.operation.isEmpty());
    // The type does say delete, but an operation without a result text does not count as success.
    QVERIFY(!Yftp::isDeleteSuccess(emptyOp));
}

void TestYftpXml::sharedFolderHostilePaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("dot dot") << "/anna/Yelvo/Sync/../../etc";
    // Resolved step by step, this leaves the area and ends at /anna/x, although the path begins
    // with a harmless-looking folder.
    QTest::newRow("dot dot inside") << "/anna/Yelvo/Sync/a/../../../x";
    QTest::newRow("dot") << "/anna/Yelvo/Sync/./a";
    QTest::newRow("empty part") << "/anna/Yelvo/Sync/a//b";
    QTest::newRow("absolute rest") << "/anna/Yelvo/Sync//etc/passwd";
    // These are single backslashes after C++ escaping. Split at slashes the rest is one part, so
    // looking for ".." parts alone would not catch it, while Windows treats the backslash as a
    // separator.
    QTest::newRow("backslash") << "/anna/Yelvo/Sync/a\\..\\..\\b";
    QTest::newRow("tab") << QString("/anna/Yelvo/Sync/a\tb");
    QTest::newRow("line separator") << QString::fromUtf8("/anna/Yelvo/Sync/a\u2028b");
    QTest::newRow("drive") << "/anna/Yelvo/Sync/C:/Windows";
    QTest::newRow("nothing below the area") << "/anna/Yelvo/Sync";
    // The trailing slash leaves an empty last part, which is refused like the empty part in the
    // middle.
    QTest::newRow("trailing slash") << "/anna/Yelvo/Sync/a/";
}

void TestYftpXml::sharedFolderHostilePaths()
{
    QFETCH(QString, path);
    QByteArray xml;
    // The writer escapes the path. A raw tab in an attribute would be turned into a space by the
    // XML parser, and the "tab" row would no longer test a tab.
    QXmlStreamWriter writer(&xml);
    writer.writeStartElement("sharedFolder");
    writer.writeAttribute("uuid", "u");
    writer.writeAttribute("path", path);
    writer.writeEndElement();
    QXmlStreamReader reader(xml);
    Error refusal;
    const Yftp::SharedFolderInfo info = Yftp::readSharedFolder(reader, "/home/me/Sync", "me", &refusal);
    QCOMPARE(refusal.code(), int(Error::InvalidRequest));
    QVERIFY(!refusal.text.isEmpty());
    // A refused path must leave no usable localPath behind, even for a caller that ignores the
    // error.
    QVERIFY(info.localPath.isEmpty());
}

void TestYftpXml::helpers()
{
    Yftp::User user;
    QCOMPARE(user.deviceNames(), QString());
    user.devices.push_back(Yftp::Device());
    // A device without a name still counts and shows up as an empty pair of quotes.
    QCOMPARE(user.deviceNames(), QStringLiteral("\"\""));

    Yftp::SharedFolderInfo info;
    // Together with the lower-case type and upper-case result in sharedFolder(), this shows that
    // letter case is ignored in both fields.
    info.operationType = "DELETE";
    info.operation = "success";
    QVERIFY(Yftp::isDeleteSuccess(info));
    info.operation = "FAILED";
    QVERIFY(!Yftp::isDeleteSuccess(info));

    QString target;
    Yftp::setIfEmpty(target, "first");
    Yftp::setIfEmpty(target, "second");
    QCOMPARE(target, QStringLiteral("first"));
}

void TestYftpXml::prependPath_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("expected"); // empty: refused
    QTest::newRow("root with slash") << "/home/me/Sync/" << "/Photos/2020" << "/home/me/Sync/Photos/2020";
    QTest::newRow("root without slash") << "/home/me/Sync" << "/Photos" << "/home/me/Sync/Photos";
    QTest::newRow("dot dot") << "/home/me/Sync" << "/../../etc" << "";
    // Two folders down and three steps up ends one level above the root, at /home/me/x.
    QTest::newRow("hidden dot dot") << "/home/me/Sync" << "/a/b/../../../x" << "";
    QTest::newRow("absolute") << "/home/me/Sync" << "//etc/passwd" << "";
    QTest::newRow("backslash") << "/home/me/Sync" << "/a\\b" << "";
    QTest::newRow("newline") << "/home/me/Sync" << "/a\nb" << "";
}

void TestYftpXml::prependPath()
{
    QFETCH(QString, root);
    QFETCH(QString, local);
    QFETCH(QString, expected);
    Yftp::SharedFolderInfo info;
    info.localPath = local;
    const Error error = info.prependPath(root);
    if (expected.isEmpty()) {
        QCOMPARE(error.code(), int(Error::InvalidRequest));
        // On refusal the struct keeps the path it had; unlike in readSharedFolder(), it is not
        // emptied.
        QCOMPARE(info.localPath, local);
    } else {
        QVERIFY(!error.isError());
        QCOMPARE(info.localPath, expected);
    }
}

void TestYftpXml::syncAreaPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("expected");
    QTest::newRow("other owner") << "/anna/Yelvo/Sync/x" << "me" << "/me/Yelvo/Sync/x";
    QTest::newRow("same owner") << "/me/Yelvo/Sync/x" << "me" << "/me/Yelvo/Sync/x";
    QTest::newRow("letter case differs") << "/Me/Yelvo/Sync/x" << "me" << "/me/Yelvo/Sync/x";
    // Only paths within the sync area get the user's name; this one keeps its owner and comes back
    // unchanged.
    QTest::newRow("outside the sync area") << "/anna/Backup/x" << "me" << "/anna/Backup/x";
}

void TestYftpXml::syncAreaPath()
{
    QFETCH(QString, path);
    QFETCH(QString, user);
    QFETCH(QString, expected);
    // Changes its first argument in place, so path holds the result afterwards.
    Yftp::syncAreaPath(path, user);
    QCOMPARE(path, expected);
}

void TestYftpXml::metaTypes()
{
    Yftp::registerMetaTypes();
    // Registering a second time must do no harm, so callers need not track whether it has been
    // done.
    Yftp::registerMetaTypes();
    QVERIFY(QMetaType::type("Yftp::Channel") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("Yftp::User") != QMetaType::UnknownType);
    const Yftp::User user = Yftp::readUser(QByteArray(kUser));
    const QVariant v = QVariant::fromValue(user);
    QCOMPARE(v.value<Yftp::User>().userName, user.userName);
}

void TestYftpXml::deepFolderNesting()
{
    // About 150 000 levels: read without a cap, the tree overflows the stack.
    const int levels = 150000;
    QByteArray body;
    // One level takes 17 bytes to open and 19 to close, 36 in total, so the loops append about 5.4
    // MB without reallocating.
    body.reserve(levels * 36);
    for (int i = 0; i < levels; ++i)
        body += "<folder><folders>";
    for (int i = 0; i < levels; ++i)
        body += "</folders></folder>";
    Error error;
    const Yftp::Folder folder = Yftp::readFolder(body, &error);
    QCOMPARE(error.code(), int(Error::XmlError));
    QVERIFY(!error.text.isEmpty());

    // Up to the cap, a tree is read whole.
    const int deepest = Yftp::MaxElementDepth;
    body = QByteArray();
    for (int i = 0; i < deepest; ++i)
        body += "<folder name='f'><folders>";
    for (int i = 0; i < deepest; ++i)
        body += "</folders></folder>";
    // Clears the error of the refused tree, so the check below can only see the outcome of the
    // second read.
    error = Error();
    const Yftp::Folder tree = Yftp::readFolder(body, &error);
    QVERIFY(!error.isError());
    // Counting starts at 1 for the top folder itself; each step down the single chain of first
    // children adds one.
    int depth = 1;
    for (const Yftp::Folder *f = &tree; !f->folders.empty(); f = &f->folders.front())
        ++depth;
    QCOMPARE(depth, deepest);
}

void TestYftpXml::sizesOutOfRange_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("refused");
    // One above the bound gives the smallest value that must be refused; the "largest allowed" row
    // covers the bound itself.
    const QByteArray big = QByteArray::number(Yftp::MaxSize + 1);
    QTest::newRow("revision size below 0")
        << QByteArray("<file><currentRevision><size>-1</size></currentRevision></file>") << true;
    QTest::newRow("revision size above the bound")
        << "<file><currentRevision><size>" + big + "</size></currentRevision></file>" << true;
    QTest::newRow("chunk start below 0")
        << QByteArray("<file><revision><chunk><start>-8</start></chunk></revision></file>") << true;
    QTest::newRow("largest allowed")
        << "<file><currentRevision><size>" + QByteArray::number(Yftp::MaxSize) + "</size></currentRevision></file>"
        << false;
    QTest::newRow("not a number reads as 0")
        << QByteArray("<file><currentRevision><size>many</size></currentRevision></file>") << false;
}

void TestYftpXml::sizesOutOfRange()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, refused);
    Error error;
    const Yftp::File file = Yftp::readFile(body, &error);
    QCOMPARE(error.code(), int(refused ? Error::InvalidRequest : Error::NoError));
    // The revision stays in the list even when its size or chunk is refused, so a caller must look
    // at the error and not at the list.
    QCOMPARE(int(file.revisions.size()), 1);
    QVERIFY(file.revisions.front().size >= 0);
    for (const Yftp::Chunk &chunk : file.revisions.front().chunks)
        QVERIFY(chunk.start >= -1);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because a class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestYftpXml)
#include "tst_yftpxml.moc"
