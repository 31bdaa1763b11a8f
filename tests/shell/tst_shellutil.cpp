// The sync folder's place in the file manager: the side-pane registration
// (registry values in a fixed order, stopping at the first refusal, and the
// bookmarks entry), its removal, the folder move with its failure texts, and
// the folder icon test.

#include "bookmarks.h"
#include "foldericon.h"
#include "registry.h"
#include "shellutil.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

using platform::registry::Hive;
using platform::registry::Type;

namespace {

// The class id is given in lower case, while every expected key below holds it in upper case.
// Recorded calls are compared as exact strings, so the tests also pin the upper-casing of the id
// in key names.
const QUuid ClassId(QStringLiteral("{6c3a1f52-9d41-4b8e-a2f0-51c7e0b3d9a4}"));
const QString Id = QStringLiteral("{6C3A1F52-9D41-4B8E-A2F0-51C7E0B3D9A4}");
const QString K = QStringLiteral("Software\\Classes\\CLSID\\") + Id;
const QString NameSpace = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\") + Id;
// Unlike the name-space key, which ends in the class id, this key is not specific to the class:
// the registration only adds a value named after the id. Removal therefore has to delete that
// value and leave the key.
const QString NewStartPanel =
    QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel");

// One expected registry value. An empty name stands for the key's default value.
struct Write
{
    QString key;
    QString name;
    Type type;
    QVariant data;
};

// The registration, in the order it is written.
QList<Write> expectedWrites(const QString &target)
{
    // Target paths are expected with backslashes, so "/tmp/x/Yelvocloud" is stored as
    // "\tmp\x\Yelvocloud". The bookmark checks keep using the forward-slash form.
    QString t = target;
    t.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QString bag = K + QStringLiteral("\\Instance\\InitPropertyBag");
    // The position in this list matters: the data rows pick the write to refuse by its index, and
    // the recorded calls are compared entry by entry. A new write must go in at the place where it
    // is really made.
    return {
        {K, QString(), Type::String, QStringLiteral("Yelvocloud")},
        {K + QStringLiteral("\\DefaultIcon"), QString(), Type::String, QStringLiteral("C:\\Program Files\\Yelvo\\yelvo.exe,0")},
        {K, QStringLiteral("System.IsPinnedToNameSpaceTree"), Type::Dword, 1u},
        {K, QStringLiteral("SortOrderIndex"), Type::Dword, 0x41u},
        {K + QStringLiteral("\\InProcServer32"), QString(), Type::ExpandString,
         QStringLiteral("%SYSTEMROOT%\\system32\\shell32.dll")},
        {K + QStringLiteral("\\Instance"), QStringLiteral("CLSID"), Type::String,
         QStringLiteral("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}")},
        {bag, QStringLiteral("Attributes"), Type::Dword, 0x11u},
        {bag, QStringLiteral("Target"), Type::String, t},
        {bag, QStringLiteral("TargetFolderPath"), Type::String, t},
        {K + QStringLiteral("\\ShellFolder"), QStringLiteral("FolderValueFlags"), Type::Dword, 0x28u},
        {K + QStringLiteral("\\ShellFolder"), QStringLiteral("Attributes"), Type::Dword, 0xf080004du},
        {NameSpace, QString(), Type::String, QStringLiteral("Yelvocloud")},
        {NewStartPanel, Id, Type::Dword, 1u},
    };
}

// A value that was never written reads back with Type::None, which no expected entry uses, so it
// counts as not stored. Data is compared as text, so 0x41u matches any integer that prints as
// "65"; the type is checked separately.
bool stored(const Write &w)
{
    const auto v = platform::registry::value(Hive::CurrentUser, w.key, w.name);
    return v.type == w.type && v.data.toString() == w.data.toString();
}

} // namespace

class TestShellUtil : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() before and cleanup() after each test function, and again for each data
    // row, so no row sees the registry values or recorded calls of another.
    void init();
    void cleanup();
    void registersInOrderAndStopsAtFirstRefusal_data();
    void registersInOrderAndStopsAtFirstRefusal();
    void removesInOrderAndStopsAtFirstFailure_data();
    void removesInOrderAndStopsAtFirstFailure();
    void desktopWithoutSidePaneIsLeftAlone();
    void movesFolders_data();
    void movesFolders();
    void movesAcrossVolumes();
    void tellsWhetherAFolderHasAnIcon();

private:
    // Holds both the registry store and the target folder. Replacing it in init() deletes the
    // previous test's folder with everything in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_target;
    QStringList m_calls; // "op key|name" of every registry change, in order
    // Written in the same "op key|name" form as m_calls. When empty it refuses nothing, since a
    // recorded call has at least the space and the bar.
    QString m_refuse;    // the change to refuse
};

void TestShellUtil::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // This has to come before any registry change: with a fresh folder, values from an earlier row
    // cannot make stored() succeed.
    platform::registry::setStoreFolder(m_dir->filePath(QStringLiteral("registry")));
    m_target = m_dir->filePath(QStringLiteral("Yelvocloud"));
    QVERIFY(QDir().mkpath(m_target));
    m_calls.clear();
    m_refuse.clear();
    // The hook records the call first and then decides, so a refused change also appears in
    // m_calls. Returning true refuses it.
    platform::registry::setRefusalForTesting([this](const QString &op, const QString &key, const QString &name) {
        const QString call = op + QLatin1Char(' ') + key + QLatin1Char('|') + name;
        m_calls << call;
        return call == m_refuse;
    });
    // The settings object outlives a single test, and one test turns this setting off, so it is
    // turned on again each time.
    YWSettings::instance()->setValue(settingkeys::ShellNavigationPane, true);
    QFile::remove(platform::Bookmarks::filePath());
}

void TestShellUtil::cleanup()
{
    // The hook captures this object, so it is taken out before the test is over and cannot record
    // changes made outside one.
    platform::registry::setRefusalForTesting(nullptr);
    platform::registry::setStoreFolder(QString());
}

void TestShellUtil::registersInOrderAndStopsAtFirstRefusal_data()
{
    QTest::addColumn<int>("refused"); // index of the refused write, -1 for none
    QTest::newRow("all written") << -1;
    QTest::newRow("first refused") << 0;
    QTest::newRow("third refused (sort order)") << 3 - 1;
    // Ordinal minus one gives the index: the eighth write, index 7, is the bag's Target value.
    QTest::newRow("target refused") << 8 - 1;
    // Index 12 is the final write. Even with the other twelve stored, the call must fail and add
    // no bookmark.
    QTest::newRow("last refused") << 13 - 1;
}

void TestShellUtil::registersInOrderAndStopsAtFirstRefusal()
{
    QFETCH(int, refused);
    const QList<Write> writes = expectedWrites(m_target);
    // Guards the row indexes, which go up to 12, and keeps the "last refused" row on the real last
    // entry.
    QCOMPARE(writes.size(), 13);
    if (refused >= 0)
        m_refuse = QStringLiteral("set ") + writes[refused].key + QLatin1Char('|') + writes[refused].name;

    // The icon path goes in with forward slashes, but the DefaultIcon entry is expected with
    // backslashes.
    const bool ok = shellutil::setup_windows_shell_folder(ClassId, QStringLiteral("C:/Program Files/Yelvo/yelvo.exe,0"),
                                                          m_target, QStringLiteral("Yelvocloud"));
    QCOMPARE(ok, refused < 0);
    // The refused call is recorded too. With refused = 7, eight calls are seen but only entries 0
    // to 6 are stored.
    const int tried = refused < 0 ? writes.size() : refused + 1;
    QCOMPARE(m_calls.size(), tried);
    // Runs over the whole list, not just the tried part, to prove that later entries were not
    // written.
    for (int i = 0; i < writes.size(); ++i) {
        if (i < tried)
            QCOMPARE(m_calls[i], QStringLiteral("set ") + writes[i].key + QLatin1Char('|') + writes[i].name);
        // What was written before the refusal stays; nothing after it is written.
        QVERIFY2(stored(writes[i]) == (refused < 0 || i < refused), qPrintable(writes[i].key + " " + writes[i].name));
    }
    QCOMPARE(platform::Bookmarks::contains(m_target), refused < 0);
    if (refused < 0)
        QCOMPARE(platform::Bookmarks::displayName(m_target), QStringLiteral("Yelvocloud"));
}

void TestShellUtil::removesInOrderAndStopsAtFirstFailure_data()
{
    QTest::addColumn<QString>("refuse");
    QTest::addColumn<QString>("missing"); // a key removed by hand before
    // The steps count in this order: name-space key, hiding value, class tree.
    QTest::addColumn<int>("stepsDone");   // of the three removals
    QTest::newRow("all removed") << QString() << QString() << 3;
    // A key that is already missing counts as a failure of the first step, so the hiding value and
    // the class tree stay.
    QTest::newRow("name-space key missing") << QString() << NameSpace << 0;
    QTest::newRow("name-space key refused") << QStringLiteral("deleteKey ") + NameSpace + QLatin1Char('|') << QString()
                                            << 0;
    QTest::newRow("hiding value refused") << QStringLiteral("deleteValue ") + NewStartPanel + QLatin1Char('|') + Id
                                          << QString() << 1;
    QTest::newRow("class tree refused") << QStringLiteral("deleteTree ") + K + QLatin1Char('|') << QString() << 2;
}

void TestShellUtil::removesInOrderAndStopsAtFirstFailure()
{
    QFETCH(QString, refuse);
    QFETCH(QString, missing);
    QFETCH(int, stepsDone);
    // m_refuse is still empty here, so the registration succeeds and there is something to remove.
    QVERIFY(shellutil::setup_windows_shell_folder(ClassId, QStringLiteral("icon,0"), m_target, QStringLiteral("Yelvocloud")));
    if (!missing.isEmpty())
        QVERIFY(platform::registry::deleteTree(Hive::CurrentUser, missing));
    // Set only after the registration and the removal by hand, so that only the call under test
    // can be refused.
    m_refuse = refuse;

    QCOMPARE(shellutil::clear_windows_shell_folder(ClassId), stepsDone == 3);
    const bool nameSpaceGone = !platform::registry::keyExists(Hive::CurrentUser, NameSpace);
    const bool valueGone = platform::registry::value(Hive::CurrentUser, NewStartPanel, Id).type == Type::None;
    const bool treeGone = !platform::registry::keyExists(Hive::CurrentUser, K);
    // In the row with the missing key no step is done, yet the key is gone because the test
    // deleted it. The second condition covers that.
    QCOMPARE(nameSpaceGone, stepsDone >= 1 || !missing.isEmpty());
    QCOMPARE(valueGone, stepsDone >= 2);
    QCOMPARE(treeGone, stepsDone >= 3);
    // The bookmark goes with a complete removal only.
    QCOMPARE(platform::Bookmarks::contains(m_target), stepsDone < 3);
}

void TestShellUtil::desktopWithoutSidePaneIsLeftAlone()
{
    // With the setting off, is_windows10() is false, and both calls below report success without
    // doing anything.
    YWSettings::instance()->setValue(settingkeys::ShellNavigationPane, false);
    QVERIFY(!shellutil::is_windows10());
    // The expected message must be announced before the call. Qt Test fails the test if it never
    // arrives, so this also checks that the skip was taken.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("setup_windows_shell_folder.*Not windows 10. skipping create")));
    QVERIFY(shellutil::setup_windows_shell_folder(ClassId, QStringLiteral("icon,0"), m_target, QStringLiteral("Yelvocloud")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("clear_windows_shell_folder.*Not windows 10. skipping delete")));
    QVERIFY(shellutil::clear_windows_shell_folder(ClassId));
    // The hook records attempts as well as successes, so an empty list means that no change was
    // even tried.
    QVERIFY(m_calls.isEmpty());
    QVERIFY(!QFileInfo::exists(platform::registry::storePath(Hive::CurrentUser)));
    QVERIFY(!platform::Bookmarks::contains(m_target));
}

void TestShellUtil::movesFolders_data()
{
    QTest::addColumn<QString>("source");      // relative to the temporary folder
    QTest::addColumn<QString>("destination"); // likewise
    QTest::addColumn<QString>("text");        // the failure's text; empty when it moves
    QTest::newRow("moves") << "A" << "Moved/A2" << QString();
    QTest::newRow("existing folder") << "A" << "Taken" << "The destination path is an existing folder.";
    // A plain POSIX rename can replace an empty folder, so this row makes sure that the move
    // refuses one explicitly.
    QTest::newRow("existing empty folder") << "A" << "EmptyTaken" << "The destination path is an existing folder.";
    QTest::newRow("existing file") << "A" << "file.txt" << "The destination path is an existing file.";
    QTest::newRow("into itself") << "A" << "A/Inner" << "The destination is a subtree of the source.";
    // The destination is an existing folder here as well, so the same-file case has to win over
    // the existing-folder case.
    QTest::newRow("onto itself") << "A" << "A" << "The source and destination files are the same file.";
    QTest::newRow("missing source") << "Nothing" << "B" << "The path in the source or destination or both was invalid.";
}

void TestShellUtil::movesFolders()
{
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, text);
    const QString from = m_dir->filePath(source);
    const QString to = m_dir->filePath(destination);
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("A/Sub"))));
    QFile f(m_dir->filePath(QStringLiteral("A/Sub/a.txt")));
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write("content") == 7);
    f.close();
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("Taken/Kept"))));
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("EmptyTaken"))));
    // Only the parent of "Moved/A2" is created; A2 itself must not exist, or the move would be
    // refused.
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("Moved"))));
    QFile file(m_dir->filePath(QStringLiteral("file.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    // Given with either separator, as callers do.
    if (!text.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QRegularExpression::escape(text)));
    QCOMPARE(shellutil::move_folder(from, to), text.isEmpty());
    if (text.isEmpty()) {
        QVERIFY(!QFileInfo::exists(from));
        QVERIFY(QFileInfo::exists(to + QStringLiteral("/Sub/a.txt")));
    } else if (source == QLatin1String("A")) {
        // After a refused move the source must be whole and the folder at the destination
        // untouched. The row with the missing source is left out, as it has nothing to keep.
        QVERIFY(QFileInfo::exists(from + QStringLiteral("/Sub/a.txt")));
        QVERIFY(QFileInfo::exists(m_dir->filePath(QStringLiteral("Taken/Kept"))));
    }
    // A code without a text of its own falls back to one that shows the number.
    QCOMPARE(shellutil::move_error_text(5), QStringLiteral("Unknown error: 5"));
}

void TestShellUtil::movesAcrossVolumes()
{
    // The shared-memory file system is another volume than the home folder.
    const QString shm = QStringLiteral("/dev/shm");
    // On a single volume the move could be a plain rename, which does not work between file
    // systems, so the test would prove nothing about crossing them.
    if (!QFileInfo(shm).isWritable() || QStorageInfo(shm).device() == QStorageInfo(m_dir->path()).device())
        QSKIP("no second volume to move to");
    // Removes the moved files from shared memory on leaving, also when a check below fails and
    // returns early.
    QTemporaryDir other(shm + QStringLiteral("/shellutil-XXXXXX"));
    QVERIFY(other.isValid());
    const QString from = m_dir->filePath(QStringLiteral("Cross"));
    QVERIFY(QDir().mkpath(from + QStringLiteral("/Deep")));
    QFile f(from + QStringLiteral("/Deep/x.bin"));
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(QByteArray(100000, 'x')) == 100000);
    f.close();
    const QString to = other.filePath(QStringLiteral("Cross"));
    QVERIFY(shellutil::move_folder(from, to));
    QVERIFY(!QFileInfo::exists(from));
    // The full size shows that the content arrived complete, not just the file name.
    QCOMPARE(QFileInfo(to + QStringLiteral("/Deep/x.bin")).size(), qint64(100000));
}

void TestShellUtil::tellsWhetherAFolderHasAnIcon()
{
    QTest::ignoreMessage(QtDebugMsg, "EXISTS");
    QVERIFY(!shellutil::folder_icon_is_set(m_target, QStringLiteral("icon.ico")));
    // The icon is set by its full path, while the check below asks for the bare file name and must
    // still find it.
    QVERIFY(set_folder_icon(m_target, QStringLiteral("/opt/yelvo/icon.ico")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("NONE NULL.*/opt/yelvo/icon.ico")));
    QVERIFY(shellutil::folder_icon_is_set(m_target, QStringLiteral("icon.ico")));
}

QTEST_GUILESS_MAIN(TestShellUtil)
#include "tst_shellutil.moc"
