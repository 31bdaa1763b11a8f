/*
 * Tests four incremental XML readers for listings: ModeListResult, ModeListStreamResult, FileList
 * and SharedFolderList. They are used alike: read() takes the next bytes, finish() declares the
 * end, error() tells whether the document was sound, and refused() collects entries dropped for a
 * bad path or size while the rest stays usable. The constants are sample answers, and the
 * summary() overloads turn a reader's result into text so that compareFeeds() can compare
 * different cuts of the same bytes. Other tests feed truncated, malformed or oversized input and
 * check what survives.
 */
#include "yftplists.h"
#include "yftpxml.h"

#include <QtTest>

#include <limits>

// The incremental list readers: fed whole, in two pieces split at every byte,
// byte by byte, truncated and broken.
class TestYftpLists : public QObject
{
    Q_OBJECT

private slots:
    void modeList();
    void modeListTranslationsAndCompleteness();
    void modeStream();
    void modeStreamTimes_data();
    void modeStreamTimes();
    void modeStreamPathPrefix_data();
    void modeStreamPathPrefix();
    void fileList();
    void sharedFolderList();
    void splitAtEveryByte_data();
    void splitAtEveryByte();
    void truncatedAndBroken_data();
    void truncatedAndBroken();
    void hostileListingPaths_data();
    void hostileListingPaths();
    void fileListRefusesPathsOutsideTheRoot();
    void sizesOutOfRange_data();
    void sizesOutOfRange();
    void totalsDoNotOverflow();
    void brokenAnswerSameInPieces_data();
    void brokenAnswerSameInPieces();
    void deepNestingStops();
};

// A folder's full path is its path element plus its name. Two of the four files are to be kept:
// z.txt is still UPLOADING and w.txt has just a latestRevision. The non-ASCII folder name makes
// some cuts in splitAtEveryByte() fall inside a character.
static const char kModeList[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<list>
 <folder name="Sync"><path>/me/Yelvo</path></folder>
 <folder name="Grüße" deleted=""><path>/me/Yelvo/Sync</path>
   <file name="x.txt"><currentRevision><state>COMPLETED</state><size>10</size><md5>m1</md5></currentRevision></file>
   <file name="y.txt" deleted="1"><currentRevision><state>COMPLETED</state><size>5</size></currentRevision></file>
   <file name="z.txt"><currentRevision><state>UPLOADING</state><size>7</size></currentRevision></file>
   <file name="w.txt"><latestRevision><state>COMPLETED</state><size>9</size></latestRevision></file>
 </folder>
 <folder name="old" deleted="true"><path>/me/Yelvo/Sync</path></folder>
</list>
)";

// Here a file's path element names its folder, and filename is added to it. The second file lacks
// size, cr, md5 and times, which shows the values used for missing elements. The stats element
// carries the totals to expect.
static const char kStream[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<listing>
 <folder><path>/me/Yelvo/Sync</path></folder>
 <file><path>/me/Yelvo/Sync/ä</path><filename>x.txt</filename><size>10</size><cr>3</cr><md5>m</md5>
   <modified>2020-01-02T03:04:05Z</modified><created>2020-01-01T01:00:00+01:00</created></file>
 <file><path>/me/Yelvo/Sync/ä</path><filename>nosize &amp; more</filename></file>
 <stats><files>2</files><folders>2</folders></stats>
</listing>
)";

// Declared in another encoding, read as UTF-8 all the same; a name begins
// with a zero-width no-break space, which no cut into pieces may drop.
static const char kStreamOtherDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
    "<listing><folder><path>/Sync/\xc3\xa4</path></folder>"
    "<file><path>/Sync/\xc3\xa4</path><filename>\xef\xbb\xbfz.txt</filename><size>1</size><cr>1</cr><md5>m</md5></file>"
    "<stats><files>1</files><folders>1</folders></stats></listing>";

// The second file has no path and a PARTIAL revision. This reader keeps it, where the mode list
// leaves out a revision that is not COMPLETED.
static const char kFiles[] = R"(<files><file name="a" uuid="1"><path>/p</path></file>
<file name="b"><currentRevision><state>PARTIAL</state><size>3</size></currentRevision></file></files>)";

// Three shares: one in another user's area, one whose path climbs out with .. and is to be
// refused, and one that records a successful delete.
static const char kShares[] = R"(<shares>
 <sharedFolder uuid="s1" owner="anna" path="/anna/Yelvo/Sync/Photos"><member username="anna"/><member username="me"/></sharedFolder>
 <sharedFolder uuid="bad" path="/anna/Yelvo/Sync/../../etc"/>
 <sharedFolder uuid="s2" path="/me/Yelvo/Sync/Work/Q1"><operation type="delete">SUCCESS</operation></sharedFolder>
</shares>)";

// A text that sums up everything a reader collected, to compare feeds.
static QString summary(const Yftp::ModeListResult &r)
{
    const auto d = r.data();
    QStringList out;
    for (const auto &f : d->folders)
        out << QStringLiteral("D %1 %2").arg(f.path).arg(f.deleted);
    for (const auto &f : d->files)
        out << QStringLiteral("F %1 %2 %3 %4").arg(f.path).arg(f.deleted).arg(f.activeRevision().size).arg(f.activeRevision().md5);
    // The totals and the number of refused entries are part of the text, so a cut that changes a
    // count fails even if the lists agree.
    out << QStringLiteral("%1 %2 %3 %4 %5 %6 refused %7")
               .arg(d->fileCount).arg(d->fileBytes).arg(d->folderCount).arg(d->deletedFileCount)
               .arg(d->deletedFileBytes).arg(d->deletedFolderCount).arg(r.refused().size());
    return out.join('\n');
}

static QString summary(const Yftp::ModeListStreamResult &r)
{
    const auto d = r.data();
    QStringList out;
    for (const auto &e : d->entries)
        out << QStringLiteral("E %1 %2 %3 %4 %5 %6").arg(e.path, e.md5).arg(e.size).arg(e.cr).arg(e.modified).arg(e.created);
    for (const QString &f : d->folders)
        out << "D " + f;
    // These counts are gathered across elements, where a cut could lose or repeat one without
    // changing the entries.
    out << QStringLiteral("%1 %2 %3 %4 %5").arg(d->fileCount).arg(d->folderCount).arg(d->totalSize)
               .arg(d->expectedFiles).arg(d->expectedFolders);
    return out.join('\n');
}

static QString summary(const Yftp::FileList &r)
{
    QStringList out;
    for (const auto &f : *r.files())
        out << QStringLiteral("%1 %2 %3 %4").arg(f.name, f.uuid, f.path).arg(f.revisions.size());
    return out.join('\n');
}

static QString summary(const Yftp::SharedFolderList &r)
{
    QStringList out;
    for (const auto &s : *r.folders())
        out << QStringLiteral("%1 %2 %3 %4 %5").arg(s.uuid, s.path, s.localPath, s.members.join(','), s.operation);
    out << QString::number(r.refused().size());
    return out.join('\n');
}

void TestYftpLists::modeList()
{
    Yftp::ModeListResult result;
    result.read(kModeList);
    result.finish();
    QVERIFY(!result.error().isError());
    QVERIFY(result.atEnd());
    const auto d = result.data();
    QCOMPARE(int(d->folders.size()), 3);
    QCOMPARE(d->folders[0].path, QStringLiteral("/me/Yelvo/Sync"));
    QCOMPARE(d->folders[1].path, QString::fromUtf8("/me/Yelvo/Sync/Grüße"));
    QVERIFY2(!d->folders[1].deleted, "an empty deleted attribute is not a deletion");
    QVERIFY(d->folders[2].deleted);
    // A deleted folder stays in folders but is counted apart, as are deleted files and their bytes
    // below.
    QCOMPARE(d->folderCount, 2);
    QCOMPARE(d->deletedFolderCount, 1);

    // Only files whose current revision is COMPLETED are kept.
    QCOMPARE(int(d->files.size()), 2);
    QCOMPARE(d->files[0].path, QString::fromUtf8("/me/Yelvo/Sync/Grüße/x.txt"));
    QCOMPARE(d->fileCount, 1);
    QCOMPARE(d->fileBytes, qint64(10));
    QVERIFY(d->files[1].deleted);
    QCOMPARE(d->deletedFileCount, 1);
    QCOMPARE(d->deletedFileBytes, qint64(5));
    // z.txt and w.txt were skipped, not refused: refused() is for entries whose content is
    // unacceptable.
    QVERIFY(result.refused().empty());
}

// Translations run in the order they were added and change the path in place. The first one here
// merely records what it gets; syncAreaPath then moves the path from anna's area to that of the
// user set by setUserName().
void TestYftpLists::modeListTranslationsAndCompleteness()
{
    Yftp::ModeListResult result;
    result.setUserName("me");
    QStringList seen;
    result.addPathTranslation([&](QString &path, const QString &user) { seen << path + "|" + user; });
    result.addPathTranslation(&Yftp::syncAreaPath);
    result.read(QByteArray("<list><folder name='a'><path>/anna/Yelvo/Sync</path>"
                           "<file name='f'><currentRevision><state>COMPLETED</state></currentRevision></file>"
                           "</folder></list>"));
    // One call for one folder with one file: the file's path is built from the folder's translated
    // path and is not translated again.
    QCOMPARE(seen, QStringList({"/anna/Yelvo/Sync/a|me"}));
    QCOMPARE(result.data()->folders[0].path, QStringLiteral("/me/Yelvo/Sync/a"));
    QCOMPARE(result.data()->files[0].path, QStringLiteral("/me/Yelvo/Sync/a/f"));

    // Completeness compares what was read with totals given by setExpected(); with none set it
    // cannot be confirmed. finish() has not been called here, so isComplete() says nothing about
    // whether the document was sound.
    QVERIFY2(!result.isComplete(), "totals unknown");
    result.setExpected(1, 1);
    QVERIFY(result.isComplete());
    result.setExpected(2, 1);
    QVERIFY(!result.isComplete());
}

void TestYftpLists::modeStreamTimes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("seconds");
    const auto utc = [](int y, int mo, int d, int h, int mi, int s) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toSecsSinceEpoch();
    };
    QTest::newRow("plain") << "2020-01-02T03:04:05Z" << utc(2020, 1, 2, 3, 4, 5);
    QTest::newRow("leap day") << "2024-02-29T23:59:59Z" << utc(2024, 2, 29, 23, 59, 59);
    // A valid time one second before the epoch, so -1 is a real value and cannot mark an
    // unreadable time. That mark is 0, the same as for a missing element.
    QTest::newRow("before 1970") << "1969-12-31T23:59:59Z" << qint64(-1);
    QTest::newRow("with an offset") << "2020-01-01T01:00:00+01:00" << utc(2020, 1, 1, 0, 0, 0);
    // 2021 is no leap year, so the day has to be checked against its month and year and not just
    // against 31.
    QTest::newRow("no such day") << "2021-02-29T00:00:00Z" << qint64(0);
    QTest::newRow("not digits") << "2021-0a-01T00:00:00Z" << qint64(0);
    QTest::newRow("no such minute") << "2021-01-01T10:60:00Z" << qint64(0);
}

void TestYftpLists::modeStreamTimes()
{
    QFETCH(QString, text);
    QFETCH(qint64, seconds);
    Yftp::ModeListStreamResult result;
    // arg() fills both places marked %1, so one text is tried as the modified and as the created
    // time.
    result.read(QStringLiteral("<listing><file><path>/me/Yelvo/Sync</path><filename>a</filename>"
                               "<modified>%1</modified><created>%1</created></file></listing>")
                    .arg(text)
                    .toUtf8());
    result.finish();
    // An unreadable time costs neither the document nor the entry.
    QVERIFY(!result.error().isError());
    QCOMPARE(int(result.data()->entries.size()), 1);
    QCOMPARE(result.data()->entries[0].modified, seconds);
    QCOMPARE(result.data()->entries[0].created, seconds);
}

void TestYftpLists::modeStreamPathPrefix_data()
{
    QTest::addColumn<QString>("files");
    QTest::addColumn<QStringList>("paths");
    QTest::newRow("one folder's files") << QStringLiteral(
        "<file><path>/Sync/a</path><filename>x</filename></file><file><path>/Sync/a</path><filename>y</filename></file>")
                                        << QStringList{"/u/Y/Sync/a/x", "/u/Y/Sync/a/y"};
    // A path element starts the entry's path afresh, so a name read before it is lost: the result
    // ends in /Sync/b, not /Sync/b/x.
    QTest::newRow("name before path") << QStringLiteral("<file><filename>x</filename><path>/Sync/b</path></file>")
                                      << QStringList{"/u/Y/Sync/b"};
    // A further filename is appended to what is there: /Sync, then /Sync/x, then /Sync/x/y.
    QTest::newRow("two names") << QStringLiteral("<file><path>/Sync</path><filename>x</filename><filename>y</filename></file>")
                               << QStringList{"/u/Y/Sync/x/y"};
    QTest::newRow("no name") << QStringLiteral("<file><path>/Sync/c</path></file>") << QStringList{"/u/Y/Sync/c"};
    // Without a path the name hangs directly under the prefix.
    QTest::newRow("no path") << QStringLiteral("<file><filename>x</filename></file>") << QStringList{"/u/Y/x"};
    // The second path drops /Sync/x, and y is added to a clean /Sync. The file after it checks
    // that nothing of this carries over.
    QTest::newRow("path again after the name")
        << QStringLiteral("<file><path>/Sync</path><filename>x</filename><path>/Sync</path><filename>y</filename></file>"
                          "<file><path>/Sync</path><filename>z</filename></file>")
        << QStringList{"/u/Y/Sync/y", "/u/Y/Sync/z"};
    // A good name follows in the same folder, to show that a refusal does not spoil the next
    // entry.
    QTest::newRow("refused name") << QStringLiteral("<file><path>/Sync</path><filename>..</filename></file>"
                                                    "<file><path>/Sync</path><filename>ok</filename></file>")
                                  << QStringList{"/u/Y/Sync/ok"};
    // The nested start tag does not lead to a second entry: one file comes out, with the inner
    // path and name.
    QTest::newRow("a file inside a file") << QStringLiteral(
        "<file><size>10</size><file><path>/Sync</path><filename>x</filename><size>3</size></file></file>")
                                          << QStringList{"/u/Y/Sync/x"};
}

// A reader given a prefix lists each file under the prefix and the path the
// plain reader gives, whatever the order of the file's elements; the folders
// stay as listed.
void TestYftpLists::modeStreamPathPrefix()
{
    QFETCH(QString, files);
    QFETCH(QStringList, paths);
    const QByteArray answer = ("<listing><folder><path>/Sync</path></folder>" + files + "</listing>").toUtf8();
    Yftp::ModeListStreamResult plain;
    Yftp::ModeListStreamResult prefixed(QStringLiteral("/u/Y"));
    for (Yftp::ModeListStreamResult *result : {&plain, &prefixed}) {
        result->read(answer);
        result->finish();
        QVERIFY(!result->error().isError());
    }
    QStringList listed, plainPaths;
    for (const Yftp::ModeListStreamEntry &entry : prefixed.data()->entries)
        listed << entry.path;
    // The prefix is joined on by hand here, so the reader's own prefixing is compared with a plain
    // concatenation.
    for (const Yftp::ModeListStreamEntry &entry : plain.data()->entries)
        plainPaths << QStringLiteral("/u/Y") + entry.path;
    QCOMPARE(listed, paths);
    QCOMPARE(listed, plainPaths);
    QCOMPARE(prefixed.data()->folders, plain.data()->folders);
    // The prefix must not influence how many entries are refused.
    QCOMPARE(prefixed.refused().size(), plain.refused().size());
}

void TestYftpLists::modeStream()
{
    Yftp::ModeListStreamResult result;
    result.read(kStream);
    result.finish();
    QVERIFY(!result.error().isError());
    const auto d = result.data();
    QCOMPARE(int(d->entries.size()), 2);
    const Yftp::ModeListStreamEntry &first = d->entries[0];
    QCOMPARE(first.path, QString::fromUtf8("/me/Yelvo/Sync/ä/x.txt"));
    QCOMPARE(first.size, qint64(10));
    QCOMPARE(first.cr, 3);
    QCOMPARE(first.md5, QStringLiteral("m"));
    QCOMPARE(first.modified, QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC).toSecsSinceEpoch());
    // 01:00 at an offset of +01:00 is midnight UTC.
    QCOMPARE(first.created, QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch());
    const Yftp::ModeListStreamEntry &second = d->entries[1];
    QCOMPARE(second.path, QString::fromUtf8("/me/Yelvo/Sync/ä/nosize & more"));
    // -1 stands for a missing size or cr, which keeps it apart from a real 0.
    QCOMPARE(second.size, qint64(-1));
    QCOMPARE(second.cr, -1);
    QCOMPARE(second.modified, qint64(0));
    QCOMPARE(d->fileCount, 2);
    QCOMPARE(d->totalSize, qint64(10)); // a file without a size adds nothing
    QCOMPARE(d->folderCount, 2);       // a folder path met twice counts once
    QCOMPARE(d->expectedFiles, 2);
    QCOMPARE(d->expectedFolders, 2);
}

void TestYftpLists::fileList()
{
    Yftp::FileList list;
    list.read(kFiles);
    list.finish();
    QVERIFY(!list.error().isError());
    QCOMPARE(int(list.files()->size()), 2);
    // Unlike in the mode lists, the name is not added: the path stays /p and does not become /p/a.
    QCOMPARE(list.files()->at(0).path, QStringLiteral("/p"));
    QCOMPARE(list.files()->at(1).revisions.front().state, QStringLiteral("PARTIAL"));
}

void TestYftpLists::sharedFolderList()
{
    // The user name decides into whose area shared paths are mapped: /anna/Yelvo/Sync/Photos
    // becomes /me/Yelvo/Sync/Photos, and localPath is the part after Sync.
    Yftp::SharedFolderList list("me");
    list.read(kShares);
    list.finish();
    QVERIFY(!list.error().isError());
    const auto folders = list.folders();
    QCOMPARE(int(folders->size()), 2);
    QCOMPARE(folders->at(0).path, QStringLiteral("/me/Yelvo/Sync/Photos"));
    QCOMPARE(folders->at(0).localPath, QStringLiteral("/Photos"));
    QCOMPARE(folders->at(0).members, QStringList({"anna", "me"}));
    QVERIFY(Yftp::isDeleteSuccess(folders->at(1)));
    // This is the share with .. in its path; the ones before and after it are still listed.
    QCOMPARE(int(list.refused().size()), 1);
    QCOMPARE(list.refused().front().code(), int(Error::InvalidRequest));

    // A copy, because prependPath() changes localPath in place. The base ends in a slash and
    // /Work/Q1 begins with one; the join keeps a single slash.
    Yftp::SharedFolderInfo info = folders->at(1);
    QVERIFY(!info.prependPath("/home/me/Sync/").isError());
    QCOMPARE(info.localPath, QStringLiteral("/home/me/Sync/Work/Q1"));
}

void TestYftpLists::splitAtEveryByte_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("mode list") << 0;
    QTest::newRow("mode stream") << 1;
    QTest::newRow("file list") << 2;
    QTest::newRow("shared folders") << 3;
    QTest::newRow("mode stream declared in another encoding") << 4;
}

// Expects the same summary from doc fed whole, cut in two at each position, and byte by byte. make
// builds a new reader for each feed, since a reader keeps what it has collected. The caller has to
// name Result, as it cannot be deduced from a lambda. The check macros return from this function
// alone, so the calling test goes on after a failure here.
template<class Result>
static void compareFeeds(const QByteArray &doc, std::function<std::unique_ptr<Result>()> make)
{
    auto whole = make();
    whole->read(doc);
    whole->finish();
    QVERIFY(!whole->error().isError());
    const QString expected = summary(*whole);

    // Runs from 0 to the size inclusive, so at either end one piece is empty; an empty read() must
    // change nothing.
    for (int at = 0; at <= doc.size(); ++at) {
        auto split = make();
        split->read(doc.left(at));
        split->read(doc.mid(at));
        split->finish();
        QVERIFY2(!split->error().isError(), qPrintable(QString::number(at)));
        QVERIFY2(summary(*split) == expected, qPrintable(QStringLiteral("split at %1").arg(at)));
    }
    // With single bytes, one tag or multi-byte character is spread over several calls, which two
    // pieces cannot do.
    auto bytes = make();
    for (int i = 0; i < doc.size(); ++i)
        bytes->read(doc.mid(i, 1));
    bytes->finish();
    QVERIFY(!bytes->error().isError());
    QCOMPARE(summary(*bytes), expected);
}

void TestYftpLists::splitAtEveryByte()
{
    QFETCH(int, kind);
    switch (kind) {
    case 0:
        compareFeeds<Yftp::ModeListResult>(kModeList, [] { return std::make_unique<Yftp::ModeListResult>(); });
        break;
    case 1:
        compareFeeds<Yftp::ModeListStreamResult>(kStream, [] { return std::make_unique<Yftp::ModeListStreamResult>(); });
        break;
    case 2:
        compareFeeds<Yftp::FileList>(kFiles, [] { return std::make_unique<Yftp::FileList>(); });
        break;
    case 3:
        compareFeeds<Yftp::SharedFolderList>(kShares, [] { return std::make_unique<Yftp::SharedFolderList>("me"); });
        break;
    case 4: {
        compareFeeds<Yftp::ModeListStreamResult>(kStreamOtherDeclaration,
                                                 [] { return std::make_unique<Yftp::ModeListStreamResult>(); });
        // compareFeeds() shows just that the feeds agree, and they would also agree if each of
        // them lost the U+FEFF before z.txt. This compares the path with the expected characters.
        Yftp::ModeListStreamResult whole;
        whole.read(kStreamOtherDeclaration);
        whole.finish();
        QCOMPARE(whole.data()->entries.size(), size_t(1));
        QCOMPARE(whole.data()->entries.front().path, QString::fromUtf8("/Sync/\xc3\xa4/\xef\xbb\xbfz.txt"));
        break;
    }
    }
}

void TestYftpLists::truncatedAndBroken_data()
{
    QTest::addColumn<QByteArray>("doc");
    // Separates malformed input, which read() notices at once, from input that merely stops, which
    // becomes an error in finish(). files is the number of kept files that were complete before
    // the break.
    QTest::addColumn<bool>("errorBeforeFinish");
    QTest::addColumn<int>("files");
    const QByteArray list(kModeList);
    QTest::newRow("empty") << QByteArray() << false << 0;
    // Stops inside the name attribute of y.txt, after x.txt has been closed.
    QTest::newRow("cut inside the second file") << list.left(list.indexOf("y.txt")) << false << 1;
    QTest::newRow("cut before the end tag") << list.left(list.lastIndexOf("</list>")) << false << 2;
    QTest::newRow("garbage after a file") << list.left(list.indexOf("<file name=\"y.txt\"")) + "<<<>>>" << true << 1;
    QTest::newRow("mismatched tag") << QByteArray("<list><folder name='a'><path>/x</path></flder></list>") << true << 0;
    // The root element's name is not what fails here: the page becomes an error in finish()
    // because its html element is left open.
    QTest::newRow("html error page") << QByteArray("<html><body>502 Bad Gateway</body>") << false << 0;
    // The length is given because the bytes start with a NUL, where a plain string would end: 4
    // bytes and the 6 of the tag.
    QTest::newRow("binary") << QByteArray("\x00\x01\xff\xfe<list>", 10) << true << 0;
}

void TestYftpLists::truncatedAndBroken()
{
    QFETCH(QByteArray, doc);
    QFETCH(bool, errorBeforeFinish);
    QFETCH(int, files);
    Yftp::ModeListResult result;
    result.read(doc);
    QCOMPARE(result.error().isError(), errorBeforeFinish);
    result.finish();
    QCOMPARE(result.error().code(), int(Error::XmlError));
    QVERIFY(!result.error().text.isEmpty());
    QCOMPARE(int(result.data()->files.size()), files);
    // Further pieces after an error change nothing.
    result.read("<file name='late'><currentRevision><state>COMPLETED</state></currentRevision></file>");
    QCOMPARE(int(result.data()->files.size()), files);

    // The stream reader gets the same input although its elements differ, so just the XML error is
    // compared.
    Yftp::ModeListStreamResult stream;
    stream.read(doc);
    stream.finish();
    QCOMPARE(stream.error().code(), int(Error::XmlError));
}

// Each row holds a similar bad path in two forms: for the mode list, where a folder's name joins
// its path element, and for the stream, where filename joins path.
void TestYftpLists::hostileListingPaths_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QByteArray>("stream");
    QTest::newRow("dot dot folder")
        << QByteArray("<l><folder name='..'><path>/me/Yelvo/Sync</path><file name='f'/></folder></l>")
        << QByteArray("<l><file><path>/me/Yelvo/Sync/../..</path><filename>f</filename></file></l>");
    QTest::newRow("dot dot file")
        << QByteArray("<l><folder name='a'><path>/me</path></folder><folder name='b'><path>/me</path><file name='..'/></folder></l>")
        << QByteArray("<l><file><path>/me/a</path><filename>..</filename></file></l>");
    QTest::newRow("slash in file name")
        << QByteArray("<l><folder name='a'><path>/me</path><file name='../../x'/></folder></l>")
        << QByteArray("<l><file><path>/me/a</path><filename>x/../../y</filename></file></l>");
    // Windows takes a backslash as a separator, so it is refused in a name as a slash is.
    QTest::newRow("backslash")
        << QByteArray("<l><folder name='a\\..\\..'><path>/me</path></folder></l>")
        << QByteArray("<l><file><path>/me/a</path><filename>..\\..\\x</filename></file></l>");
    QTest::newRow("empty name")
        << QByteArray("<l><folder name=''><path>/me</path></folder></l>")
        << QByteArray("<l><file><path>/me//a</path><filename>x</filename></file></l>");
    // Written as character references, so the check has to look at the decoded text and not at the
    // raw bytes.
    QTest::newRow("control character")
        << QByteArray("<l><folder name='a&#9;b'><path>/me</path></folder></l>")
        << QByteArray("<l><file><path>/me/a</path><filename>x&#10;y</filename></file></l>");
    // A doubled leading slash and a drive letter could both be taken for a place outside the
    // listing's root.
    QTest::newRow("absolute")
        << QByteArray("<l><folder name='a'><path>//etc</path></folder></l>")
        << QByteArray("<l><file><path>C:/Windows</path><filename>x</filename></file></l>");
}

void TestYftpLists::hostileListingPaths()
{
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, stream);
    // A file without a COMPLETED revision would be left out anyway. Giving the file named .. such
    // a revision means that an empty files list shows the name itself was refused.
    const auto completed = [](QByteArray doc) {
        return doc.replace("<file name='..'/>", "<file name='..'><currentRevision><state>COMPLETED</state></currentRevision></file>");
    };

    Yftp::ModeListResult modeList;
    modeList.read(completed(list));
    modeList.finish();
    // A bad path is no XML error: error() stays clear, and refused() is where a caller learns of
    // it.
    QVERIFY(!modeList.error().isError());
    QVERIFY(!modeList.refused().empty());
    QCOMPARE(modeList.refused().front().code(), int(Error::InvalidRequest));
    // A row may still list its good folders; those that remain have to pass the path check.
    for (const auto &folder : modeList.data()->folders)
        QVERIFY2(!Yftp::checkRelativeServicePath(folder.path).isError(), qPrintable(folder.path));
    QVERIFY(modeList.data()->files.empty());

    Yftp::ModeListStreamResult modeStream;
    modeStream.read(stream);
    modeStream.finish();
    QVERIFY(!modeStream.error().isError());
    QVERIFY(!modeStream.refused().empty());
    QVERIFY(modeStream.data()->entries.empty());
    // A refused entry must not be counted, or the totals would not match the entries.
    QCOMPARE(modeStream.data()->fileCount, 0);
}

// Four of the five files are refused, three for their name and one for its path. The last file
// shows that reading goes on after a refusal.
void TestYftpLists::fileListRefusesPathsOutsideTheRoot()
{
    Yftp::FileList list;
    list.read("<files><file name='..'><path>/p</path></file>"
              "<file name='x'><path>/../../etc</path></file>"
              "<file name=''><path>/p</path></file>"
              "<file name='a/b'><path>/p</path></file>"
              "<file name='ok'><path>/p/q</path></file></files>");
    list.finish();
    QVERIFY(!list.error().isError());
    QCOMPARE(int(list.files()->size()), 1);
    QCOMPARE(list.files()->front().name, QStringLiteral("ok"));
    QCOMPARE(int(list.refused().size()), 4);
    for (const Error &e : list.refused())
        QCOMPARE(e.code(), int(Error::InvalidRequest));
}

void TestYftpLists::sizesOutOfRange_data()
{
    QTest::addColumn<QByteArray>("size");
    QTest::newRow("negative") << QByteArray("-5");
    // -1 is what the stream reader reports for a missing size, so a listed -1 has to be refused
    // instead of passing as unknown.
    QTest::newRow("minus one") << QByteArray("-1");
    QTest::newRow("above the bound") << QByteArray::number(Yftp::MaxSize + 1);
    // This still fits a qint64, so it takes the bound, and not a failed conversion, to catch it.
    QTest::newRow("largest qint64") << QByteArray("9223372036854775807");
}

void TestYftpLists::sizesOutOfRange()
{
    QFETCH(QByteArray, size);
    // The valid file comes ahead of the bad one, so the totals have to show its 4 bytes and
    // nothing of the refused size.
    const QByteArray good = "<file name='good'><currentRevision><state>COMPLETED</state><size>4</size>"
                            "</currentRevision></file>";
    Yftp::ModeListResult list;
    list.read("<list><folder name='a'><path>/me</path>" + good
              + "<file name='bad'><currentRevision><state>COMPLETED</state><size>" + size
              + "</size></currentRevision></file></folder></list>");
    list.finish();
    QVERIFY(!list.error().isError());
    QCOMPARE(int(list.data()->files.size()), 1);
    QCOMPARE(list.data()->fileCount, 1);
    QCOMPARE(list.data()->fileBytes, qint64(4));
    QCOMPARE(int(list.refused().size()), 1);

    Yftp::ModeListStreamResult stream;
    stream.read("<l><file><path>/a</path><filename>good</filename><size>4</size></file>"
                "<file><path>/a</path><filename>bad</filename><size>" + size + "</size></file></l>");
    stream.finish();
    QVERIFY(!stream.error().isError());
    QCOMPARE(int(stream.data()->entries.size()), 1);
    QCOMPARE(stream.data()->totalSize, qint64(4));
    QCOMPARE(int(stream.refused().size()), 1);

    // The revision has no state here, and its size is checked all the same; the file is dropped as
    // a whole.
    Yftp::FileList files;
    files.read("<files><file name='f'><path>/p</path><currentRevision><size>" + size
               + "</size></currentRevision></file></files>");
    files.finish();
    QVERIFY(files.files()->empty());
    QCOMPARE(int(files.refused().size()), 1);
}

// The sum stops at the largest qint64 instead of wrapping to a negative number. For 9000 entries
// to get there, MaxSize has to be above about 1.025e15, so lowering it far enough means raising
// the count here.
void TestYftpLists::totalsDoNotOverflow()
{
    // Each size is allowed; their sum is far beyond any real listing.
    const QByteArray entry = "<file><path>/a</path><filename>f</filename><size>" + QByteArray::number(Yftp::MaxSize)
                             + "</size></file>";
    Yftp::ModeListStreamResult stream;
    stream.read("<l>");
    // The same path and name are counted each time: files are not merged the way repeated folder
    // paths are.
    for (int i = 0; i < 9000; ++i)
        stream.read(entry);
    stream.read("</l>");
    stream.finish();
    QVERIFY(!stream.error().isError());
    QCOMPARE(stream.data()->fileCount, 9000);
    QCOMPARE(stream.data()->totalSize, std::numeric_limits<qint64>::max());
}

// error and files describe the document read at once; brokenAnswerSameInPieces() then holds the
// cuts to the same result. Files closed before the break are kept, and nothing after it is listed.
void TestYftpLists::brokenAnswerSameInPieces_data()
{
    QTest::addColumn<QByteArray>("doc");
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("files");
    // Once the root has been closed the rest is ignored, so it neither fails the document nor adds
    // a file.
    QTest::newRow("content after the root's end tag")
        << QByteArray("<files><file name='a'><path>/p</path></file></files><junk/>") << false << 1;
    QTest::newRow("text after the root's end tag")
        << QByteArray("<files><file name='a'><path>/p</path></file></files>junk") << false << 1;
    // XML forbids this sequence in character data. A cut can separate its three characters, so the
    // brackets have to be remembered from one piece to the next.
    QTest::newRow("]]> in text") << QByteArray("<files><file name='a'><path>/p</path></file><x>a]]>b</x>"
                                               "<file name='b'><path>/q</path></file></files>")
                                 << true << 1;
    // File a is closed before the bad byte and is kept; b contains the byte and c follows it, so
    // neither is listed.
    QTest::newRow("bytes that are not UTF-8")
        << QByteArray("<files><file name='a'><path>/p</path></file><file name='b'><path>/q\xff</path></file>"
                      "<file name='c'><path>/r</path></file></files>")
        << true << 1;
    // Two bytes for a character that UTF-8 writes in one, a form a strict decoder has to reject.
    QTest::newRow("overlong UTF-8") << QByteArray("<files><file name='a'><path>/p</path></file><x>\xc0\xaf</x></files>")
                                    << true << 1;
    // 97 is the byte count of the text with the NUL included; without a length the constructor
    // would stop at the NUL. It has to be adjusted when the text changes, as does the 61 in the
    // next row.
    QTest::newRow("NUL character") << QByteArray("<files><file name='a'><path>/p</path></file><x>\0</x>"
                                                 "<file name='b'><path>/q</path></file></files>", 97)
                                   << true << 1;
    QTest::newRow("NUL before the root") << QByteArray("\0<l>x</l><files><file name='a'><path>/p</path></file></files>", 61)
                                         << true << 0;
    // A lone first byte of a two-byte character. A later piece could still complete it, so it can
    // be judged only when finish() says that nothing follows.
    QTest::newRow("UTF-8 cut at the end") << QByteArray("<files><file name='a'><path>/p</path></file>\xc3")
                                          << true << 1;
    // The service never declares a document type: any declaration is refused, whole or in pieces.
    QTest::newRow("DOCTYPE with an entity holding '>'")
        << QByteArray("<!DOCTYPE files [<!ENTITY n \"a>b\">]><files><file name='&n;'><path>/p</path></file></files>")
        << true << 0;
    QTest::newRow("DOCTYPE naming an outside DTD")
        << QByteArray("<?xml version='1.0'?><!DOCTYPE files SYSTEM 'http://127.0.0.1/x.dtd'>"
                      "<files><file name='a'><path>/p</path></file></files>")
        << true << 0;
}

void TestYftpLists::brokenAnswerSameInPieces()
{
    QFETCH(QByteArray, doc);
    QFETCH(bool, error);
    QFETCH(int, files);
    // Returns the error flag with the names in order, so comparing two results also finds a lost,
    // repeated or reordered file.
    const auto read = [](const QList<QByteArray> &pieces) {
        Yftp::FileList list;
        for (const QByteArray &piece : pieces)
            list.read(piece);
        list.finish();
        QStringList names;
        for (const Yftp::File &f : *list.files())
            names << f.name;
        return qMakePair(list.error().isError(), names);
    };
    const auto whole = read({doc});
    // The whole feed is checked against the row first, because the cuts below are compared with it
    // and not with the row.
    QCOMPARE(whole.first, error);
    QCOMPARE(whole.second.size(), files);
    for (int a = 0; a <= doc.size(); ++a) {
        const auto two = read({doc.left(a), doc.mid(a)});
        QVERIFY2(two == whole, qPrintable(QStringLiteral("split at %1").arg(a)));
        // Three pieces with a middle of 1 to 3 bytes: for a = 10 the second cut falls at 11, 12
        // and 13. This puts short sequences such as ]]> into a piece of their own.
        for (int b = a + 1; b < std::min<int>(doc.size(), a + 4); ++b) {
            const auto three = read({doc.left(a), doc.mid(a, b - a), doc.mid(b)});
            QVERIFY2(three == whole, qPrintable(QStringLiteral("split at %1 and %2").arg(a).arg(b)));
        }
    }
}

// The elements are left open and finish() is not called, so the error has to come from the depth:
// the reader gives up at 2000 levels or earlier instead of following the nesting without end.
void TestYftpLists::deepNestingStops()
{
    Yftp::ModeListStreamResult stream;
    for (int i = 0; i < 2000; ++i)
        stream.read("<d>");
    QCOMPARE(stream.error().code(), int(Error::XmlError));
}

QTEST_GUILESS_MAIN(TestYftpLists)
#include "tst_yftplists.moc"
