// The extension's rules over paths: which folder a path lies in by the
// client's root list (exactly as written: case counts), which folders it
// never asks about, which file manager it works in, and which overlay a
// client's answer shows.

#include "areamap.h"
#include "extutil.h"
#include "overlays.h"
#include "ventilator.h"

#include <QtTest>

using namespace shellext;

namespace {

net::RootEntry root(net::RootType type, const QString &path)
{
    net::RootEntry e;
    e.type = type;
    e.path = path;
    return e;
}

// /home/u/Documents backed up with its Archive excluded, /home/u/Sync the
// sync folder with an excluded folder inside, a backed-up root holding a
// star, and a shared root.
void fill(YAreaMap &map)
{
    net::RootList list;
    list.username = QStringLiteral("u");
    list.roots = {root(net::MountpointRoot, QStringLiteral("/home/u/Documents")),
                  root(net::ExcludedRoot, QStringLiteral("/home/u/Documents/Archive")),
                  root(net::SyncRoot, QStringLiteral("/home/u/Sync")),
                  root(net::ExcludedRoot, QStringLiteral("/home/u/Sync/Skip")),
                  root(net::MountpointRoot, QStringLiteral("/home/u/Star*")),
                  root(net::SharedRoot, QStringLiteral("/home/u/Sync/Team")),
                  // The same path twice: the later one counts.
                  root(net::ExcludedRoot, QStringLiteral("/home/u/Pictures")),
                  root(net::MountpointRoot, QStringLiteral("/home/u/Pictures"))};
    // The list passes through table_from and then update_roots, so the rows below check both steps
    // together.
    map.update_roots(YAreaMap::table_from(list), list.username);
}

} // namespace

// QtTest runs each slot that has a matching _data slot once per row, and fetches the row's columns
// by name.
class TestAreaMap : public QObject
{
    Q_OBJECT

private slots:
    // The last digit is root_kind as a number: 1 for the sync root, 2 for a backed-up root, 4 for
    // an excluded one and 0 for a path that is no root itself.
    void containment_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected"); // sync backup insideExcluded excludedRoot containsRoot kind
        // A root counts as lying in itself and as containing a root, hence both the second and the
        // fifth digit are 1.
        QTest::newRow("backed-up root") << "/home/u/Documents" << "0 1 0 0 1 2";
        QTest::newRow("file below it") << "/home/u/Documents/a/b.txt" << "0 1 0 0 0 0";
        // A shared beginning is not enough: the match has to end at a whole folder name.
        QTest::newRow("name that only starts alike") << "/home/u/DocumentsOld/x" << "0 0 0 0 0 0";
        QTest::newRow("other case is another folder") << "/home/u/documents/x" << "0 0 0 0 0 0";
        QTest::newRow("root spelled in other case") << "/home/u/DOCUMENTS" << "0 0 0 0 0 0";
        // The excluded root is not inside itself. It is told apart by the fourth digit, while
        // things below it set the third.
        QTest::newRow("excluded root itself") << "/home/u/Documents/Archive" << "0 1 0 1 1 4";
        // The backup digit stays 1 below an excluded folder, so is_in_backup alone does not say
        // that a file is backed up; is_inside_excluded has to be asked as well.
        QTest::newRow("two levels below excluded") << "/home/u/Documents/Archive/2026/x" << "0 1 1 0 0 0";
        QTest::newRow("sync root") << "/home/u/Sync" << "1 0 0 0 1 1";
        // Here the third digit stays 0: below the sync root an excluded folder does not count as
        // excluded.
        QTest::newRow("excluded inside sync is still sync") << "/home/u/Sync/Skip/f" << "1 0 0 0 0 0";
        QTest::newRow("star root matches nothing") << "/home/u/Star*/x" << "0 0 0 0 0 0";
        // Only the lookup of the exact path, root_kind, knows a star root. The containment
        // questions answer 0 even for the root itself.
        QTest::newRow("star root found by exact path") << "/home/u/Star*" << "0 0 0 0 0 2";
        // Had the earlier, excluded entry won, the last digit would be 4 and the fourth 1.
        QTest::newRow("later root of the same path") << "/home/u/Pictures" << "0 1 0 0 1 2";
        // The parent of the roots lies in none of them, yet contains_root is true for it.
        QTest::newRow("folder holding roots") << "/home/u" << "0 0 0 0 1 0";
        QTest::newRow("outside everything") << "/home/u/Music/x" << "0 0 0 0 0 0";
    }

    void containment()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        YAreaMap map(QStringList{});
        fill(map);
        // The six answers go into one string, so a failed compare shows them together. Their order
        // must match the digits in containment_data.
        const QString got = QStringLiteral("%1 %2 %3 %4 %5 %6")
                                .arg(int(map.is_in_sync(path)))
                                .arg(int(map.is_in_backup(path)))
                                .arg(int(map.is_inside_excluded(path)))
                                .arg(int(map.is_excluded_root(path)))
                                .arg(int(map.contains_root(path)))
                                .arg(int(map.root_kind(path)));
        QCOMPARE(got, expected);
    }

    void sharedRoots()
    {
        YAreaMap map(QStringList{});
        fill(map);
        QVERIFY(map.is_shared_root(QStringLiteral("/home/u/Sync/Team")));
        QVERIFY(map.is_in_shared(QStringLiteral("/home/u/Sync/Team/a")));
        // The sync root passes without being a shared root, as either kind is enough here.
        QVERIFY(map.is_shared_or_sync_root(QStringLiteral("/home/u/Sync")));
        // Team lies in the sync folder, so Sync contains a shared root while Documents does not.
        QVERIFY(map.contains_shared_root(QStringLiteral("/home/u/Sync")));
        QVERIFY(!map.contains_shared_root(QStringLiteral("/home/u/Documents")));
        // An empty list empties the map.
        map.update_roots({}, QString());
        // The new table replaces the old one and is not merged into it, so earlier roots are gone
        // as well.
        QCOMPARE(map.root_count(), 0);
        QCOMPARE(int(map.root_kind(QStringLiteral("/home/u/Sync"))), 0);
    }

    // Covers fixed system folders and those named by the XDG variables that systemFolders sets. A
    // folder counts itself and what lies below it, by whole names.
    void systemFolders_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("system");
        QTest::newRow("/etc") << "/etc" << true;
        QTest::newRow("below /usr") << "/usr/share/doc/x" << true;
        QTest::newRow("/proc") << "/proc/1/status" << true;
        QTest::newRow("/variable is not /var") << "/variable/x" << false;
        QTest::newRow("configuration folder") << "/t/config/Yelvo/x.conf" << true;
        QTest::newRow("data folder") << "/t/data/x" << true;
        QTest::newRow("cache folder") << "/t/cache" << true;
        QTest::newRow("state folder") << "/t/state/Yelvo/overlayshim.log" << true;
        QTest::newRow("home") << "/t/home/Documents/x" << false;
    }

    void systemFolders()
    {
        QFETCH(QString, path);
        QFETCH(bool, system);
        // Set before the map is made, so the values are in place whenever it reads them. They stay
        // set for the whole process, which is why the next test unsets them.
        qputenv("XDG_CONFIG_HOME", "/t/config");
        qputenv("XDG_DATA_HOME", "/t/data");
        // The trailing slash is deliberate: the row "/t/cache" must still match, so the slash may
        // not become part of the compared folder.
        qputenv("XDG_CACHE_HOME", "/t/cache/");
        qputenv("XDG_STATE_HOME", "/t/state");
        YAreaMap map;
        QCOMPARE(map.is_system_folder(path), system);
    }

    // With the variables unset, the four folders have to come from HOME, such as /h/u/.config for
    // the configuration.
    void systemFoldersWithoutVariables()
    {
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CACHE_HOME");
        qunsetenv("XDG_STATE_HOME");
        qputenv("HOME", "/h/u");
        const QStringList folders = system_folders_from_environment();
        for (const char *p : {"/h/u/.config", "/h/u/.local/share", "/h/u/.cache", "/h/u/.local/state"})
            QVERIFY2(folders.contains(QLatin1String(p)), p);
        // If the home folder itself were listed, everything below it would count as a system
        // folder and never be asked about.
        QVERIFY(!folders.contains(QStringLiteral("/h/u")));
    }

    // The last part of the path must be exactly "nautilus", in that case and after a folder. Which
    // folder it is does not matter.
    void hostRule_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("nautilus") << "/usr/bin/nautilus" << true;
        QTest::newRow("any folder") << "/tmp/x y/bin/nautilus" << true;
        QTest::newRow("other case") << "/usr/bin/Nautilus" << false;
        QTest::newRow("longer name") << "/usr/bin/nautilus-helper" << false;
        QTest::newRow("name ending alike") << "/usr/bin/notnautilus" << false;
        QTest::newRow("no folder") << "nautilus" << false;
        QTest::newRow("nothing") << "" << false;
    }

    void hostRule()
    {
        QFETCH(QString, executable);
        QFETCH(bool, allowed);
        QCOMPARE(host_matches(executable, allowed_host_patterns()), allowed);
        // A test program is no file manager: nothing of the extension starts.
        QVERIFY(!is_allowed_host());
        QVERIFY(!create_updated_overlay());
        // The refused overlay must not leave a ventilator behind either.
        QVERIFY(!YVentilator::existing());
    }

    // The numbers are the client's own and are mapped one by one; an unknown one, such as 9, shows
    // no overlay. The enum values travel as int, so the column needs no metatype for them.
    void answers_data()
    {
        QTest::addColumn<int>("wire");
        QTest::addColumn<int>("overlay");
        QTest::newRow("Updated") << 1 << int(UpdatedOverlay);
        QTest::newRow("Working") << 2 << int(WorkingOverlay);
        QTest::newRow("Excluded") << 3 << int(ExcludedOverlay);
        QTest::newRow("Error") << 4 << int(ErrorOverlay);
        QTest::newRow("none") << 0 << int(NoOverlay);
        QTest::newRow("unknown") << 9 << int(NoOverlay);
    }

    void answers()
    {
        QFETCH(int, wire);
        QFETCH(int, overlay);
        QCOMPARE(int(overlay_state_from_wire(wire)), overlay);
    }

    // Names are compared whole and without regard to case: "Desktop.INI" is skipped, but
    // "desktop.ini.txt" is not.
    void skippedNames()
    {
        for (const char *name : {"desktop.ini", "Desktop.INI", ".yelvocloud", ".YelvoCloudSyncState"})
            QVERIFY2(is_skipped_name(QLatin1String(name)), name);
        QVERIFY(!is_skipped_name(QStringLiteral("desktop.ini.txt")));
    }
};

// Makes a QCoreApplication only, so the test runs without a display.
QTEST_GUILESS_MAIN(TestAreaMap)
#include "tst_areamap.moc"
