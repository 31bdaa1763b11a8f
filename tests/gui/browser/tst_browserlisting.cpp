/*
 * Feeds small XML documents to the listing parser and compares each result as one line of text.
 * readers_data() pairs a document, partly built with rev(), with the line that describe() should
 * make of the parsed listing. The remaining tests put an XML reader on a start element themselves
 * and call the file and revision readers directly, to check derived values and the reading of
 * times. The time zone that serviceTimesAreUtc() sets stays in the process environment afterwards.
 */
#include "ywlisting.h"

#include <QtTest>

// The listing readers, one small document per case: what each listing kind
// yields, the service's quirks the readers keep, and broken documents.
class TestBrowserListing : public QObject
{
    Q_OBJECT

private slots:
    void readers_data();
    void readers();
    void fileDerivedValues();
    void serviceTimesAreUtc_data();
    void serviceTimesAreUtc();
};

namespace {

// Joins the groups in a fixed order, error, devices, folders, files, revisions, with "; " between
// them and leaves empty groups out. An unexpected entry in one of these groups therefore changes
// the string, and a listing without entries or error gives an empty one.
QString describe(const YWListing &l)
{
    QStringList parts;
    // The error is one part among others and no early return, because a broken document can still
    // carry the rows read before the break.
    if (l.error)
        parts << QStringLiteral("error");
    QStringList devices;
    for (const auto &d : l.devices)
        devices << d.first + QLatin1Char(':') + d.second;
    if (!devices.isEmpty())
        parts << QStringLiteral("devices ") + devices.join(QLatin1Char(','));
    QStringList folders;
    for (const auto &f : l.folders)
        folders << f.first + (f.second ? QStringLiteral("(deleted)") : QString());
    if (!folders.isEmpty())
        parts << QStringLiteral("folders ") + folders.join(QLatin1Char(','));
    QStringList files;
    for (const YWFile &f : l.files) {
        // A file without a usable current revision has an empty state and number 0, which leaves
        // two spaces in the text, as in "late.txt  0".
        QString text = f.name + QLatin1Char(' ') + f.state() + QLatin1Char(' ') + QString::number(f.revisionNumber());
        if (f.deleted)
            text += QStringLiteral(" deleted");
        if (f.isPublic)
            text += QStringLiteral(" public=") + f.publicUri + QLatin1Char('|') + f.publicSharePath;
        files << text;
    }
    if (!files.isEmpty())
        parts << QStringLiteral("files ") + files.join(QLatin1Char(','));
    QStringList revisions;
    for (const YWRevision &r : l.revisions)
        revisions << QString::number(r.number) + QLatin1Char(':') + r.state;
    if (!revisions.isEmpty())
        parts << QStringLiteral("revisions ") + revisions.join(QLatin1Char(','));
    return parts.join(QStringLiteral("; "));
}

// The element name is a parameter because the same fields occur as currentRevision, revision and
// seeOtherRevision. The updated element has to stay last: the reader takes it as the end of the
// revision, as the "late.txt" row shows.
QByteArray rev(const char *element, int number, const char *state, const char *md5 = "0123456789abcdef0123456789abcdef")
{
    return QByteArray("<") + element + "><number>" + QByteArray::number(number) + "</number><state>" + state
           + "</state><created>2021-03-04-T05:06:07Z</created><modified>2021-03-04-T05:06:07Z</modified>"
             "<mime>text/plain</mime><size>12</size><md5>" + md5 + "</md5><updated>2021-03-04-T06:00:00Z</updated></"
           + element + ">";
}

} // namespace

void TestBrowserListing::readers_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("expected");

    // The device whose name and type are both "Yelvo" comes out as ":Yelvo". The mount point
    // nested in the PC must not appear as a folder of this listing.
    QTest::newRow("user: the service's area gives an empty name; another device its own")
        << QByteArray("<user><username>alice</username><devices>"
                      "<device><name>Yelvo</name><type>Yelvo</type></device>"
                      "<device><name>PC</name><type>WORKSTATION</type><mountPoints><mountPoint><name>Docs</name>"
                      "</mountPoint></mountPoints></device></devices></user>")
        << "devices :Yelvo,PC:WORKSTATION";
    // The text "false" still marks A as deleted, since only the presence of text counts and not
    // its meaning.
    QTest::newRow("device: a deleted element with any text marks a mount point, an empty one does not")
        << QByteArray("<device><name>PC</name><type>LAPTOP</type><mountPoints>"
                      "<mountPoint><name>A</name><deleted>false</deleted></mountPoint>"
                      "<mountPoint><name>B</name><deleted/></mountPoint>"
                      "<mountPoint><name>C</name></mountPoint></mountPoints></device>")
        << "folders A(deleted),B,C";
    // b.txt is INCOMPLETE and disappears. The expected line has no revisions group, unlike the one
    // for a folder document below.
    QTest::newRow("mount point: files not completed are dropped, folders kept")
        << QByteArray("<mountPoint><name>Docs</name><folders><folder name=\"Sub\"/><folder name=\"Old\" deleted=\"x\"/>"
                      "</folders><files><file name=\"a.txt\">" + rev("currentRevision", 3, "COMPLETED")
                      + "</file><file name=\"b.txt\">" + rev("currentRevision", 1, "INCOMPLETE")
                      + "</file></files></mountPoint>")
        << "folders Sub,Old(deleted); files a.txt COMPLETED 3";
    // Here the INCOMPLETE file stays, and each file's current revision also goes into the
    // listing's revisions. The entities in the names must come out decoded.
    QTest::newRow("folder: every state kept, a deleted attribute counts whatever its value")
        << QByteArray("<folder name=\"Docs\"><path>/alice/PC</path><folders><folder name=\"x &amp; y\">"
                      "<path>/p</path></folder></folders><files>"
                      "<file name=\"a.txt\" deleted=\"false\">" + rev("currentRevision", 2, "COMPLETED")
                      + "</file><file name=\"&lt;b&gt;.txt\">" + rev("currentRevision", 1, "INCOMPLETE")
                      + "</file></files></folder>")
        << "folders x & y; files a.txt COMPLETED 2 deleted,<b>.txt INCOMPLETE 1; revisions 2:COMPLETED,1:INCOMPLETE";
    // Revision 2 is expected twice, once from currentRevision and once from the revisions element:
    // the reader does not remove duplicates.
    QTest::newRow("file: the current revision first, then every revision entry")
        << QByteArray("<file name=\"n.txt\"><abspath>/alice/PC/Docs/n.txt</abspath>" + rev("currentRevision", 2, "COMPLETED")
                      + "<revisions>" + rev("revision", 2, "COMPLETED") + rev("revision", 1, "COMPLETED")
                      + "</revisions></file>")
        << "files n.txt COMPLETED 2; revisions 2:COMPLETED,2:COMPLETED,1:COMPLETED";
    QTest::newRow("file: public link and share path")
        << QByteArray("<file name=\"s.txt\"><publicURI>https://x/p</publicURI><publicSharePath>https://x/s"
                      "</publicSharePath>" + rev("currentRevision", 1, "COMPLETED") + "</file>")
        << "files s.txt COMPLETED 1 public=https://x/p|https://x/s; revisions 1:COMPLETED";
    // The md5 comes after updated and so falls outside the revision. The file then reports no
    // state and number 0, while the listed revision keeps 4 and COMPLETED.
    QTest::newRow("file: what follows updated belongs to the file, not the revision")
        << QByteArray("<file name=\"late.txt\"><currentRevision><number>4</number><state>COMPLETED</state>"
                      "<updated>2021-03-04-T06:00:00Z</updated><md5>0123456789abcdef0123456789abcdef</md5>"
                      "</currentRevision></file>")
        << "files late.txt  0; revisions 4:COMPLETED";
    // The file takes state and number from seeOtherRevision, but the revisions list still gets an
    // entry for the absent current revision, shown as "0:".
    QTest::newRow("file: the found revision stands in for a missing current one")
        << QByteArray("<file name=\"f.txt\">" + rev("seeOtherRevision", 7, "COMPLETED") + "</file>")
        << "files f.txt COMPLETED 7; revisions 0:";
    // Both folders were complete before the input ended, so they are kept beside the error.
    QTest::newRow("broken: cut short keeps what was read")
        << QByteArray("<folder name=\"Docs\"><folders><folder name=\"A\"/><folder name=\"B\"/>")
        << "error; folders A,B";
    QTest::newRow("broken: mismatched tags")
        << QByteArray("<folder name=\"Docs\"><folders><folder name=\"A\"></folders></folder>") << "error; folders A";
    QTest::newRow("broken: not XML") << QByteArray("HTTP/1.1 500 oops\r\n\r\n") << "error";
    // The first revision has neither state nor updated. File a therefore shows number 0, its
    // revision shows 1 with an empty state, and file b must still be read in full.
    QTest::newRow("broken: a revision that never ends swallows nothing after the file")
        << QByteArray("<folder name=\"D\"><files><file name=\"a\"><currentRevision><number>1</number>"
                      "</currentRevision></file><file name=\"b\">" + rev("currentRevision", 2, "COMPLETED")
                      + "</file></files></folder>")
        << "files a  0,b COMPLETED 2; revisions 1:,2:COMPLETED";
    // No input at all is an error, while the well-formed document with an unknown root in the next
    // row gives an empty listing without one.
    QTest::newRow("empty") << QByteArray() << "error";
    QTest::newRow("unknown first element") << QByteArray("<error><code>404</code></error>") << "";
}

void TestBrowserListing::readers()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, expected);
    QCOMPARE(describe(parseMountpointListing(xml)), expected);
}

void TestBrowserListing::fileDerivedValues()
{
    QXmlStreamReader xml(QByteArray("<file name=\"a\">" + rev("currentRevision", 3, "COMPLETED")
                                    + "<revisions>" + rev("revision", 3, "COMPLETED") + "</revisions></file>"));
    // fromFileElement() is called with the reader already on the file's start tag, so the test has
    // to move it there first.
    xml.readNextStartElement();
    const YWFile file = YWFile::fromFileElement(xml);
    QCOMPARE(file.name, QStringLiteral("a"));
    // The current revision plus one entry from the revisions element make two, although both carry
    // number 3.
    QCOMPARE(file.revisionCount(), qint64(2));
    QCOMPARE(file.size(), qint64(12));
    QCOMPARE(file.mime(), QStringLiteral("text/plain"));
    QCOMPARE(file.md5(), QStringLiteral("0123456789abcdef0123456789abcdef"));
    // 1614837600 is 2021-03-04 06:00:00 UTC, the updated time that rev() writes; created and
    // modified are 05:06:07.
    QCOMPARE(file.updated(), qint64(1614837600));
    // The reader must stop on the file's own end tag, or a caller looping over several files would
    // skip or misread the next one.
    QVERIFY(xml.isEndElement() && xml.name() == QLatin1String("file"));

    QXmlStreamReader bare(QByteArray("<file name=\"b\"/>"));
    bare.readNextStartElement();
    const YWFile empty = YWFile::fromFileElement(bare);
    // The current revision counts even when the element is empty, so the count is 1 and not 0.
    QCOMPARE(empty.revisionCount(), qint64(1));
    QCOMPARE(empty.state(), QString());
    QCOMPARE(empty.size(), qint64(0));
}

void TestBrowserListing::serviceTimesAreUtc_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("secs");
    QTest::newRow("a service time") << "2021-03-04-T05:06:07Z" << qint64(1614834367);
    // Zero is a valid result, the epoch itself; the unreadable texts below are expected to give
    // InvalidServiceTime.
    QTest::newRow("the epoch") << "1970-01-01-T00:00:00Z" << qint64(0);
    // The service writes a hyphen before the T, and a text without it is refused.
    QTest::newRow("ISO form is no service time") << "2021-03-04T05:06:07Z" << InvalidServiceTime;
    QTest::newRow("no date") << "yesterday" << InvalidServiceTime;
    QTest::newRow("month 13") << "2021-13-04-T05:06:07Z" << InvalidServiceTime;
}

void TestBrowserListing::serviceTimesAreUtc()
{
    QFETCH(QString, text);
    QFETCH(qint64, secs);
    // Five hours east of UTC: a time read as local would be five hours early.
    qputenv("TZ", "XYZ-5");
    QCOMPARE(serviceTimeSecs(text), secs);
    // The same text goes through the revision reader as created and as updated, so an invalid time
    // must come out of both fields as InvalidServiceTime too.
    QXmlStreamReader xml(QStringLiteral("<revision><created>%1</created><updated>%1</updated></revision>").arg(text));
    xml.readNextStartElement();
    const YWRevision r = parseRevision(xml);
    QCOMPARE(r.created, secs);
    QCOMPARE(r.updated, secs);
}

QTEST_GUILESS_MAIN(TestBrowserListing)
#include "tst_browserlisting.moc"
