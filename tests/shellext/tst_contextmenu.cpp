// The extension's context menu: what it offers for one item by where the
// item lies in the client's roots, when it offers nothing, its translations,
// and a chosen entry's command reaching the client over the link.

#include "areamap.h"
#include "connectionstate.h"
#include "contextmenu.h"

#include <QCoreApplication>
#include <QtTest>

using namespace shellext;

namespace {

// Only type and path are set; the other fields keep whatever a new RootEntry holds, so no
// expectation here may depend on them.
net::RootEntry root(net::RootType type, const QString &path)
{
    net::RootEntry e;
    e.type = type;
    e.path = path;
    return e;
}

// Documents backed up (Archive excluded, one file excluded), Sync the sync
// folder with a shared folder Team in it, Outer holding a backed-up folder.
void fill(YAreaMap &map)
{
    // The roots nest on purpose: Archive and skip.txt lie inside Documents, and Team inside Sync.
    // A row therefore passes only if the inner root decides over the one around it.
    net::RootList list;
    list.username = QStringLiteral("u");
    list.roots = {root(net::MountpointRoot, "/home/u/Documents"),
                  root(net::ExcludedRoot, "/home/u/Documents/Archive"),
                  root(net::ExcludedRoot, "/home/u/Documents/skip.txt"),
                  root(net::SyncRoot, "/home/u/Sync"),
                  root(net::SharedRoot, "/home/u/Sync/Team"),
                  root(net::MountpointRoot, "/home/u/Outer/Inner")};
    map.update_roots(YAreaMap::table_from(list), list.username);
}

// One letter per entry: c<verb>, d<text>, '-' a separator.
QString describe(const QList<MenuEntry> &entries)
{
    // Entries are joined by single spaces in menu order, so a comparison checks order as well as
    // content. An enabled entry shows its bare verb and a greyed one its text in brackets, for
    // example "[Share this folder...] view - openapp". An empty list gives the empty string.
    QStringList out;
    for (const MenuEntry &e : entries) {
        if (e.kind == MenuEntry::Separator)
            out << "-";
        else if (e.kind == MenuEntry::Disabled)
            out << "[" + e.text + "]";
        else
            out << e.verb;
    }
    return out.join(' ');
}

} // namespace

class TestContextMenu : public QObject
{
    Q_OBJECT

private slots:
    // Each row is a path, whether it is a folder, and the menu in describe()'s form. The paths
    // need not exist on disk: the folder flag is passed in.
    void entries_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("dir");
        QTest::addColumn<QString>("expected");
        QTest::newRow("sync root") << "/home/u/Sync" << true << "view - openapp";
        QTest::newRow("backup root") << "/home/u/Documents" << true << "view delete - openapp";
        QTest::newRow("shared root") << "/home/u/Sync/Team" << true << "view sharedfolderoptions - openapp";
        QTest::newRow("excluded root folder") << "/home/u/Documents/Archive" << true << "unexclude - openapp";
        // Only the share's own root gets sharedfolderoptions. A folder below it keeps the share
        // entry, but greyed.
        QTest::newRow("in sync, inside a share") << "/home/u/Sync/Team/sub" << true
                                                 << "[Share this folder...] view - openapp";
        QTest::newRow("in sync, no share") << "/home/u/Sync/Plain" << true << "view share - openapp";
        QTest::newRow("in backup folder") << "/home/u/Documents/Sub" << true << "view exclude - openapp";
        QTest::newRow("file in sync") << "/home/u/Sync/a.txt" << false << "view sharefile - openapp";
        QTest::newRow("file in backup") << "/home/u/Documents/a.txt" << false << "excludefile sharefile - openapp";
        QTest::newRow("excluded file root") << "/home/u/Documents/skip.txt" << false << "unexcludefile - openapp";
        // Unlike skip.txt, this file is not a root itself, so it cannot be taken back alone: the
        // menu only names the excluded parent.
        QTest::newRow("file inside excluded") << "/home/u/Documents/Archive/old.txt" << false
                                              << "[Parent folder excluded from backup] - openapp";
        QTest::newRow("outside, folder") << "/home/u/Music" << true << "addtobackup";
        // Outer is in no root, yet Inner below it is one, so addtobackup gives way to a greyed
        // explanation.
        QTest::newRow("outside, holding a backed-up folder") << "/home/u/Outer" << true
                                                            << "[A subfolder is already added to backup]";
        QTest::newRow("outside, file") << "/home/u/notes.txt" << false << "";
    }
    void entries()
    {
        QFETCH(QString, path);
        QFETCH(bool, dir);
        QFETCH(QString, expected);
        // A fresh map for each row keeps the rows independent. "/usr" is the system folder that
        // nothing_shown() expects to have no menu.
        YAreaMap map(QStringList{"/usr"});
        fill(map);
        QCOMPARE(describe(menu_entries(map, path, dir)), expected);
    }

    // A folder in sync that holds a shared folder: the share entry is greyed.
    void folder_holding_a_share()
    {
        // Here the share lies below the asked folder, not above it as in the "inside a share" row;
        // both directions must grey the entry.
        YAreaMap map(QStringList{"/usr"});
        net::RootList list;
        list.roots = {root(net::SyncRoot, "/s"), root(net::SharedRoot, "/s/a/Team")};
        map.update_roots(YAreaMap::table_from(list), "u");
        QCOMPARE(describe(menu_entries(map, "/s/a", true)), QString("[Share this folder...] view - openapp"));
    }

    void nothing_shown_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<bool>("shown");
        QTest::newRow("one item") << true << QStringList{"/home/u/Music"} << true;
        QTest::newRow("disconnected") << false << QStringList{"/home/u/Music"} << false;
        QTest::newRow("system folder") << true << QStringList{"/usr/share"} << false;
        QTest::newRow("two items") << true << QStringList{"/home/u/Music", "/home/u/Sync"} << false;
        QTest::newRow("background (no item)") << true << QStringList{} << false;
        // Shown and empty are separate answers: a file outside the roots has no entries of its
        // own, but the menu still counts as shown.
        QTest::newRow("file outside: shown, empty") << true << QStringList{"/home/u/x.txt"} << true;
    }
    void nothing_shown()
    {
        QFETCH(bool, connected);
        QFETCH(QStringList, selection);
        QFETCH(bool, shown);
        YAreaMap map(QStringList{"/usr"});
        fill(map);
        // The folder flag comes from the name: a first item ending in ".txt" is a file, everything
        // else a folder. value(0) gives an empty string for the empty selection, where first()
        // would be out of range.
        const ContextMenu menu = build_context_menu(map, connected, selection, !selection.value(0).endsWith(".txt"));
        QCOMPARE(menu.shown, shown);
        // A menu that is not shown must also carry no entries. The path is compared only for shown
        // menus, whose rows all have exactly one item, so first() is valid there.
        if (!shown)
            QVERIFY(menu.entries.isEmpty());
        else
            QCOMPARE(menu.path, selection.first());
    }

    // Before any root list: source texts, the key as title; after the
    // client names a language, its texts and the product's name.
    void translations()
    {
        // The language belongs to the shared connection state and outlives this test. The earlier
        // tests compare greyed entries by their source text, so they have to run before it, as the
        // declaration order ensures.
        YAreaMap map(QStringList{"/usr"});
        fill(map);
        ContextMenu menu = build_context_menu(map, true, {"/home/u/Sync"}, true);
        QCOMPARE(menu.title, QString("yelvocloud.longname"));

        YConnectionState::instance()->languageChanged("en");
        QCoreApplication::processEvents(); // the translator is installed on the application's thread
        menu = build_context_menu(map, true, {"/home/u/Sync"}, true);
        QCOMPARE(menu.title, QString("Yelvocloud"));
        QCOMPARE(menu.entries.last().text, QString("Open Yelvocloud application"));
        // Entries are picked by position: with "view sharedfolderoptions - openapp", index 1 is
        // the options entry.
        QCOMPARE(menu_entries(map, "/home/u/Sync/Team", true).at(1).text, QString("Shared folder options..."));

        // The German texts must be there as soon as the signal returns; no events are processed in
        // between.
        YConnectionState::instance()->languageChanged("de");
        QCOMPARE(menu_entries(map, "/home/u/Sync/a.txt", false).first().text, QString("Datei online öffnen..."));
        // Without a German text: the source form.
        QCOMPARE(menu_entries(map, "/home/u/Documents", true).at(1).text,
                 QString("Remove folder and subfolders from backup..."));
        QCOMPARE(menu_entries(map, "/home/u/Sync", true).last().text, QString("Open Yelvocloud appliction"));

        YConnectionState::instance()->languageChanged("xx"); // unknown: English
        QCOMPARE(menu_entries(map, "/home/u/Sync", true).last().text, QString("Open Yelvocloud application"));
    }

    void command_issued()
    {
        // The spy watches the shared instance and must exist before the first command, or that
        // signal would go uncounted.
        QSignalSpy spy(YConnectionState::instance(), &YConnectionState::CommandIssued);
        QVERIFY(invoke_menu_command("addtobackup", "/home/u/Music"));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString("addtobackup"));
        QCOMPARE(spy.at(0).at(1).toString(), QString("/home/u/Music"));
        // An unknown verb is refused, and so is a known verb without a path. The count staying at
        // 1 shows that neither was sent on.
        QVERIFY(!invoke_menu_command("rm -rf", "/home/u/Music"));
        QVERIFY(!invoke_menu_command("view", QString()));
        QCOMPARE(spy.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestContextMenu)
#include "tst_contextmenu.moc"
