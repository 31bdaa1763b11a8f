/*
 * Puts paths through the rules that decide which names stay out of syncing and compares each
 * answer with an expected one. A slot ending in _data fills a table, and Qt Test runs the slot of
 * the same name without the suffix once per row, which reads its columns with QFETCH. Most checks
 * work on the text of the path, while the device file test needs real entries on disk. The tests
 * share no state: each builds its own list object or calls a free function, so rows can run alone
 * or in another order.
 */
#include "pathblacklist.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using YSync::YPathBlackList;

class TestPathBlackList : public QObject
{
    Q_OBJECT

private slots:
    void blacklisted_data();
    void blacklisted();
    void deviceFilesAreBlacklisted();
    void reservedNames_data();
    void reservedNames();
    void illegalCharacters_data();
    void illegalCharacters();
    void illegalPathGivesReason();
    void engineNamesNeverTravel_data();
    void engineNamesNeverTravel();
};

// Rows often fence a rule from both sides: Report.TMP is listed and report.tmp.txt is not, so
// letter case is ignored and the suffix has to end the name.
void TestPathBlackList::blacklisted_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("listed");

    QTest::newRow("tmp any case") << "/s/Report.TMP" << true;
    QTest::newRow("tmp not last") << "/s/report.tmp.txt" << false;
    QTest::newRow("tmp, name beyond ASCII") << QStringLiteral("/s/\u00c9t\u00e9.TMP") << true;
    QTest::newRow("name beyond ASCII") << QStringLiteral("/s/r\u00e9sum\u00e9.txt") << false;
    // The suffix rule looks at the last section of the path, so a folder called x.tmp does not
    // take the files in it along.
    QTest::newRow("tmp folder name") << "/s/x.tmp/report.txt" << false;
    QTest::newRow("editor lock") << "/s/~lock.docx" << true;
    QTest::newRow("editor backup") << "/s/a.~1" << true;
    QTest::newRow("tilde inside") << "/s/a~b.txt" << false;
    QTest::newRow("journal") << "/s/db.sqlite-journal" << true;
    QTest::newRow("thumbnail segment") << "/s/thumb32segment.DATA" << true;
    QTest::newRow("thumbs.db") << "/s/Thumbs.db" << true;
    QTest::newRow("ds store") << "/s/.DS_Store" << true;
    QTest::newRow("localized") << "/s/.localized" << true;
    QTest::newRow("browser part") << "/s/film.mkv.part" << true;
    QTest::newRow("crdownload") << "/s/film.crdownload" << true;
    QTest::newRow("share marker") << "/s/.yelvocloud" << true;
    QTest::newRow("download temporary") << "/s/a.txt.yelvoclouddownload" << true;
    QTest::newRow("sync state") << "/s/.yelvocloudsyncstate" << true;
    QTest::newRow("git index lock") << "/s/x/.git/index.lock" << true;
    QTest::newRow("git index") << "/s/.git/index" << false;
    QTest::newRow("icon with return") << QStringLiteral("/s/Icon\r") << true;
    QTest::newRow("icon") << "/s/Icon" << false;
    // Unlike the suffix rule, a trailing blank also counts in a folder section, so a.txt is listed
    // because of the folder above it.
    QTest::newRow("below folder ending in blank") << "/s/folder /a.txt" << true;
    QTest::newRow("ends in blank") << "/s/a.txt " << true;
    QTest::newRow("begins with blank") << "/s/ a.txt" << false;
    QTest::newRow("desktop.ini") << "/s/Desktop.ini" << true;
    QTest::newRow("suffix desktop.ini") << "/s/mydesktop.ini" << true;
    // The trailing slash leaves an empty last section, which must not match a rule.
    QTest::newRow("empty name") << "/s/dir/" << false;
    QTest::newRow("ordinary") << "/s/notes.txt" << false;
    // As a wildcard pattern, [a] would be a character class; as a file name it has to stay plain
    // text.
    QTest::newRow("bracket name taken literally") << "/s/[a].txt" << false;
}

void TestPathBlackList::blacklisted()
{
    QFETCH(QString, path);
    QFETCH(bool, listed);
    const YPathBlackList list;
    QCOMPARE(list.isBlacklisted(path), listed);
    // matches() is a separate question: a list just constructed answers false for each row, even
    // where isBlacklisted() answers true.
    QVERIFY(!list.matches(path));
}

// Both files on disk have ordinary .txt names, so a different answer for the two can come only
// from the kind of file found there.
void TestPathBlackList::deviceFilesAreBlacklisted()
{
    QTemporaryDir dir;
    const QString fifo = dir.path() + "/pipe.txt";
    // The fifo is created but not opened, since opening one can block until its other end is
    // opened too.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString plain = dir.path() + "/plain.txt";
    QFile file(plain);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const YPathBlackList list;
    QVERIFY(list.isBlacklisted(fifo));
    QVERIFY(!list.isBlacklisted(plain));
    // With nothing on disk there is no kind of file to object to, so the ordinary name decides.
    QVERIFY(!list.isBlacklisted(dir.path() + "/missing.txt"));
}

// The part of the last section before the first dot is compared, without regard to case.
// Aux.tar.gz gives Aux, which is reserved, while .con gives an empty part, which is not.
void TestPathBlackList::reservedNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("reserved");

    QTest::newRow("COM1") << "/s/COM1" << true;
    QTest::newRow("con.txt") << "/s/con.txt" << true;
    QTest::newRow("Aux.tar.gz") << "/s/Aux.tar.gz" << true;
    QTest::newRow("nul") << "/s/nul" << true;
    QTest::newRow("lpt9") << "/s/LPT9.log" << true;
    QTest::newRow("console") << "/s/console" << false;
    // The name begins with com1, so a comparison by prefix would wrongly reserve it.
    QTest::newRow("com10") << "/s/com10" << false;
    QTest::newRow("com0") << "/s/com0" << false;
    QTest::newRow("in a folder name only") << "/s/con/a.txt" << false;
    QTest::newRow("dot before") << "/s/.con" << false;
}

void TestPathBlackList::reservedNames()
{
    QFETCH(QString, path);
    QFETCH(bool, reserved);
    QCOMPARE(YSync::isReservedName(path), reserved);
}

void TestPathBlackList::illegalCharacters_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("illegal");

    // One row per character, with the character itself as the row's tag: a colon gives the path
    // /s/a:b.
    for (const char *c : {":", "?", "*", "<", "\"", ">", "|", "\\"})
        QTest::newRow(c) << QStringLiteral("/s/a%1b").arg(QLatin1String(c)) << true;
    QTest::newRow("semicolon") << "/s/a;b" << false;
    // A conversion to Latin-1 can turn these characters into question marks, which are illegal, so
    // the check has to look at the unconverted text.
    QTest::newRow("non-Latin-1") << QString::fromUtf8("/s/日本") << false;
    QTest::newRow("full-width colon") << QString::fromUtf8("/s/a\uFF1Ab") << false;
}

void TestPathBlackList::illegalCharacters()
{
    QFETCH(QString, path);
    QFETCH(bool, illegal);
    QCOMPARE(YSync::hasIllegalCharacter(path), illegal);
}

// The reason is written on refusal and left alone otherwise; the seeded text would show a stray
// write for a legal path.
void TestPathBlackList::illegalPathGivesReason()
{
    const YPathBlackList list;
    QString reason = QStringLiteral("unchanged");
    QVERIFY(!YSync::isIllegalPath(list, "/s/fine.txt", &reason));
    QCOMPARE(reason, QStringLiteral("unchanged"));
    // One path per cause: an illegal character, a reserved name and a blacklisted suffix. The
    // three give the same text, so a caller cannot tell the causes apart by it.
    for (const QString &path : {QStringLiteral("/s/what?.txt"), QStringLiteral("/s/prn.doc"),
                                QStringLiteral("/s/x.tmp")}) {
        reason.clear();
        QVERIFY2(YSync::isIllegalPath(list, path, &reason), qPrintable(path));
        QCOMPARE(reason, QStringLiteral("Illegal file/path name"));
    }
    QVERIFY(YSync::isIllegalPath(list, "/s/a:b"));
}

void TestPathBlackList::engineNamesNeverTravel_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("refused");
    const QString root = QStringLiteral("/alice/Yelvo/Sync");
    QTest::newRow("state file") << root + "/.yelvocloudsyncstate" << false << true;
    QTest::newRow("state file as a folder") << root + "/.yelvocloudsyncstate" << true << true;
    QTest::newRow("state file's temporary copy") << root + "/.yelvocloudsyncstate.aB3xYz" << false << true;
    QTest::newRow("state file, other case") << root + "/.YelvoCloudSyncState" << true << true;
    QTest::newRow("share marker folder") << root + "/a/.yelvocloud" << true << true;
    QTest::newRow("mover's copy below a name beyond ASCII")
        << root + QStringLiteral("/\u00e9/.x.YelvoCloudMove") << false << true;
    QTest::newRow("name beyond ASCII") << root + QStringLiteral("/\u00e9/x.txt") << false << false;
    QTest::newRow("below a share marker folder") << root + "/a/.yelvocloud/in.txt" << false << true;
    QTest::newRow("download folder") << root + "/a/x.yelvoclouddownload" << true << true;
    QTest::newRow("folder mover's copy") << root + "/a/.b.yelvocloudmove" << true << true;
    QTest::newRow("below the folder mover's copy") << root + "/a/.b.yelvocloudmove/c/d.txt" << false << true;
    QTest::newRow("icon record folder") << root + "/a/desktop.ini" << true << true;
    QTest::newRow("icon record temporary") << root + "/a/.desktop.ini-Ab12Cd.tmp" << false << true;
    // The pattern for temporary files applies to the file itself: x.tmp is refused as a file,
    // accepted as a folder, and has no effect on b.txt inside that folder.
    QTest::newRow("temporary file") << root + "/a/x.tmp" << false << true;
    QTest::newRow("temporary-named folder") << root + "/a/x.tmp" << true << false;
    QTest::newRow("in a temporary-named folder") << root + "/a/x.tmp/b.txt" << false << false;
    QTest::newRow("name that only holds the text") << root + "/a/my.yelvocloud.txt" << false << false;
    QTest::newRow("ordinary folder") << root + "/a/b" << true << false;
    // This root has desktop.ini among its own sections, so looking at sections above the sync
    // folder would refuse everything in it.
    QTest::newRow("the root's own names do not count") << "/alice/Yelvo/desktop.ini/Sync/a.txt" << false << false;
    QTest::newRow("the root itself") << "/alice/Yelvo/desktop.ini/Sync" << true << false;
    QTest::newRow("doubled slashes below the root") << root + "//a//.yelvocloud//b.txt" << false << true;
    // A path that only begins with the root's text is not below it: each of
    // its sections counts.
    QTest::newRow("beside the root, same beginning") << "/alice/Yelvo/desktop.ini/Syncs/a.txt" << false << true;
    QTest::newRow("outside the root") << "/bob/.yelvocloud/a.txt" << false << true;
}

// The engine's own names, alone or as a folder above, are refused on the
// roads between the sync folder and the service (by text alone); a pattern
// for temporary files holds for files, not for folders.
void TestPathBlackList::engineNamesNeverTravel()
{
    QFETCH(QString, path);
    QFETCH(bool, folder);
    QFETCH(bool, refused);
    const YPathBlackList list;
    // The table has no root column, so the root follows from the path. A path below neither root,
    // such as the one under /bob, is judged against the second root.
    const QString root = path.startsWith(QLatin1String("/alice/Yelvo/Sync/")) ? QStringLiteral("/alice/Yelvo/Sync")
                                                                           : QStringLiteral("/alice/Yelvo/desktop.ini/Sync");
    QCOMPARE(list.refuses(root, path, folder), refused);
    // isBlacklistedFolder() takes no folder flag, so it is asked just for the rows that describe a
    // folder, where it must agree with refuses().
    if (folder)
        QCOMPARE(list.isBlacklistedFolder(root, path), refused);
}

QTEST_GUILESS_MAIN(TestPathBlackList)
#include "tst_pathblacklist.moc"
