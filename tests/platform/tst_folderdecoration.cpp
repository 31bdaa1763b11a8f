// What the platform layer keeps for the file manager: a folder's icon record,
// the side pane's bookmarks and the registry store.

#include "bookmarks.h"
#include "foldericon.h"
#include "registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace platform;

namespace {

// A file that cannot be opened reads as empty bytes, so to a caller a missing file and an empty
// one look alike.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // QFile::open makes no folders, so the parent path is made first. The checks run left to right
    // and stop at the first failure, and a short write counts as one. The QFile closes on return,
    // so a reader sees the bytes straight after the call.
    return QDir().mkpath(QFileInfo(path).path()) && f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestFolderDecoration : public QObject
{
    Q_OBJECT

private slots:
    void readsIconRecords_data();
    void readsIconRecords();
    void iconRecordNeverGoesThroughALink();
    void bookmarksKeepTheUsersEntries();
    void registryKeysAndValues();
};

// Qt Test runs readsIconRecords() once for each row here. An empty icon means that the record
// names none, which the test also expects to come back as a false result from hasFolderIcon().
void TestFolderDecoration::readsIconRecords_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("icon");
    QTest::newRow("icon file") << QByteArray("[.ShellClassInfo]\r\nIconFile=C:\\a\\icon.ico\r\nIconIndex=0\r\n")
                               << "C:\\a\\icon.ico";
    // The resource number after the comma is cut off, so "C:\x.dll,-184" gives "C:\x.dll".
    QTest::newRow("icon resource") << QByteArray("[.ShellClassInfo]\nIconResource=C:\\x.dll,-184\n") << "C:\\x.dll";
    // Blanks round the equals sign and at the end of the line are not part of the value.
    QTest::newRow("names in any case") << QByteArray("[.shellclassinfo]\niconfile = /opt/i.png \n") << "/opt/i.png";
    QTest::newRow("other section") << QByteArray("[ViewState]\nIconFile=no.ico\n") << "";
    // The explicit length is needed because the text is full of zero bytes, where a plain literal
    // would end. It adds up as 2 for the byte order mark, 34 for the section name, 2 for the line
    // end, 18 for "IconFile=" and 10 for "z.ico", 66 in all.
    QTest::newRow("utf-16") << QByteArray("\xff\xfe[\0.\0S\0h\0e\0l\0l\0C\0l\0a\0s\0s\0I\0n\0f\0o\0]\0\n\0I\0c\0o\0n\0F\0i\0l\0e\0=\0"
                                          "z\0.\0i\0c\0o\0", 66)
                            << "z.ico";
    QTest::newRow("no record") << QByteArray("\0\1\2garbage=", 11) << "";
    // No file name holds a NUL or half a surrogate pair: such a value is no icon.
    QTest::newRow("utf-16 value with a NUL") << QByteArray("\xff\xfe[\0.\0S\0h\0e\0l\0l\0C\0l\0a\0s\0s\0I\0n\0f\0o\0]\0\n\0I\0c\0o\0n\0F\0i\0l\0e\0=\0"
                                                         "z\0\0\0i\0", 62)
                                             << "";
    // The last two bytes, 00 d8, are the little-endian unit 0xD800, the first half of a pair with
    // no second half after it.
    QTest::newRow("utf-16 value with half a pair") << QByteArray("\xff\xfe[\0.\0S\0h\0e\0l\0l\0C\0l\0a\0s\0s\0I\0n\0f\0o\0]\0\n\0I\0c\0o\0n\0F\0i\0l\0e\0=\0"
                                                               "z\0\x00\xd8", 60)
                                                   << "";
}

void TestFolderDecoration::readsIconRecords()
{
    QFETCH(QByteArray, record);
    QFETCH(QString, icon);
    // The same bytes are checked twice, first through the parser alone and then as a desktop.ini
    // on disk, so the two ways of reading must agree.
    QCOMPARE(parseFolderIconRecord(record), icon);
    QTemporaryDir dir;
    QVERIFY(write(dir.filePath(QStringLiteral("desktop.ini")), record));
    QString found;
    QCOMPARE(hasFolderIcon(dir.path(), &found), !icon.isEmpty());
    QCOMPARE(found, icon);
}

void TestFolderDecoration::iconRecordNeverGoesThroughALink()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Shared"));
    const QString outside = dir.filePath(QStringLiteral("outside.txt"));
    QVERIFY(QDir().mkpath(folder));
    // The link's target is a well-formed record with an icon. If the lookup followed the link, it
    // would find planted.ico and the check below would fail.
    QVERIFY(write(outside, "[.ShellClassInfo]\nIconFile=planted.ico\n"));
    // A link planted at the record's name is not read and not written through.
    QVERIFY(QFile::link(outside, folder + QStringLiteral("/desktop.ini")));
    QVERIFY(!hasFolderIcon(folder));
    // Setting the icon puts a regular file in the link's place, and the target keeps its old
    // bytes.
    QVERIFY(setFolderIcon(folder, QStringLiteral("/opt/yelvo/iconshared.ico")));
    QCOMPARE(readAll(outside), QByteArray("[.ShellClassInfo]\nIconFile=planted.ico\n"));
    QVERIFY(!QFileInfo(folder + QStringLiteral("/desktop.ini")).isSymLink());
    QString icon;
    QVERIFY(hasFolderIcon(folder, &icon));
    QCOMPARE(icon, QStringLiteral("/opt/yelvo/iconshared.ico"));
    // Only the record is in the folder: no temporary file stays.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("desktop.ini")});
    // An icon file name is one line.
    QVERIFY(!setFolderIcon(folder, QStringLiteral("a.ico\r\nIconFile=b.ico")));
    // Clearing twice succeeds both times: a folder without a record is already in the wanted
    // state.
    QVERIFY(clearFolderIcon(folder));
    QVERIFY(clearFolderIcon(folder));
    QVERIFY(!hasFolderIcon(folder));
    QVERIFY(QFileInfo::exists(outside));
}

void TestFolderDecoration::bookmarksKeepTheUsersEntries()
{
    QTemporaryDir dir;
    // The blanks and the percent sign must be encoded, since a blank separates the address from
    // the name in a bookmark line. The folder's name becomes My%20Sync%20100%25.
    const QString folder = dir.filePath(QStringLiteral("My Sync 100%"));
    const QByteArray users = "file:///home/u/Music\nsftp://host/x Server\n\nnot a uri at all\n";
    // This overwrites the file that filePath() names, so the run needs a configuration folder of
    // its own.
    QVERIFY(write(Bookmarks::filePath(), users));

    QVERIFY(Bookmarks::add(folder, QStringLiteral("Yelvocloud")));
    QVERIFY(Bookmarks::contains(folder));
    QVERIFY(Bookmarks::contains(folder + QStringLiteral("/")));
    // The new entry goes after the user's lines, and these stay byte for byte, the empty line and
    // the one that is no address included.
    QVERIFY(readAll(Bookmarks::filePath()).startsWith(users));
    QVERIFY(readAll(Bookmarks::filePath()).contains("My%20Sync%20100%25 Yelvocloud\n"));
    // A second add renames the entry instead of adding one.
    QVERIFY(Bookmarks::add(folder, QStringLiteral("Renamed\nline")));
    // A bookmark is one line, so the line break in the name is turned into a blank. Kept as it
    // was, it would split the entry in two.
    QCOMPARE(Bookmarks::displayName(folder), QStringLiteral("Renamed line"));
    QCOMPARE(readAll(Bookmarks::filePath()).count("My%20Sync"), 1);

    QVERIFY(Bookmarks::remove(folder));
    QVERIFY(!Bookmarks::contains(folder));
    // Removal takes out the added line and nothing else, which leaves exactly the bytes from
    // before the first add.
    QCOMPARE(readAll(Bookmarks::filePath()), users);
    QVERIFY(Bookmarks::remove(folder));
}

void TestFolderDecoration::registryKeysAndValues()
{
    QTemporaryDir dir;
    // The store folder is state shared by all registry calls, not tied to an object, so it must be
    // set before the first of them.
    registry::setStoreFolder(dir.path());
    const auto hive = registry::Hive::CurrentUser;
    const QString key = QStringLiteral("Software\\Classes\\CLSID\\{X}");
    QVERIFY(registry::setValue(hive, key, QString(), {registry::Type::String, QStringLiteral("default")}));
    // In a value name the slash is an ordinary character, unlike in a key path. The number is
    // above the largest signed 32-bit value, 2147483647, so it has to be kept unsigned to come
    // back the same.
    QVERIFY(registry::setValue(hive, key, QStringLiteral("a/b@c"), {registry::Type::Dword, 0xf080004du}));
    QVERIFY(registry::setValue(hive, key + QStringLiteral("\\Sub"), QStringLiteral("x"),
                               {registry::Type::ExpandString, QStringLiteral("%SYSTEMROOT%\\x")}));
    QCOMPARE(registry::value(hive, key, QString()).data.toString(), QStringLiteral("default"));
    QCOMPARE(registry::value(hive, key, QStringLiteral("a/b@c")).type, registry::Type::Dword);
    QCOMPARE(registry::value(hive, key, QStringLiteral("a/b@c")).data.toUInt(), 0xf080004du);
    // The key was written with a backslash and is read with a slash: both separate the parts of a
    // key path.
    QCOMPARE(registry::value(hive, key + QStringLiteral("/Sub"), QStringLiteral("x")).type, registry::Type::ExpandString);
    QCOMPARE(registry::value(hive, key, QStringLiteral("missing")).type, registry::Type::None);
    QCOMPARE(registry::subkeys(hive, key), QStringList{QStringLiteral("Sub")});
    // The other hive is another store.
    QVERIFY(!registry::keyExists(registry::Hive::LocalMachine, key));

    // A key with subkeys is deleted only as a tree.
    QVERIFY(!registry::deleteKey(hive, key));
    // Deleting what is not there fails here, unlike removing a bookmark or clearing a folder icon,
    // which succeed.
    QVERIFY(!registry::deleteValue(hive, key, QStringLiteral("missing")));
    QVERIFY(registry::deleteValue(hive, key, QStringLiteral("a/b@c")));
    QVERIFY(registry::deleteKey(hive, key + QStringLiteral("\\Sub")));
    QVERIFY(!registry::deleteKey(hive, key + QStringLiteral("\\Sub")));
    // The subkey is gone by now, but the key still holds its default value, and deleteTree() takes
    // that along.
    QVERIFY(registry::deleteTree(hive, key));
    QVERIFY(!registry::deleteTree(hive, key));
    QVERIFY(!registry::keyExists(hive, key));

    // A store that cannot be written refuses the write.
    QVERIFY(write(dir.filePath(QStringLiteral("blocked")), "a file, not a folder"));
    // The store folder is now a regular file, so nothing can be created below it and the write has
    // to report failure.
    registry::setStoreFolder(dir.filePath(QStringLiteral("blocked")));
    QVERIFY(!registry::setValue(hive, key, QString(), {registry::Type::String, QStringLiteral("x")}));
    registry::setStoreFolder(QString());
}

QTEST_GUILESS_MAIN(TestFolderDecoration)
#include "tst_folderdecoration.moc"
