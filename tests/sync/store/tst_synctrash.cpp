/*
 * Checks what may be moved from a synced folder to the trash and what is refused. Before each test
 * and each data row, init() builds a new tree: the root, a sibling whose name starts like it, and
 * an outside folder reached by a link. cleanup() puts back the deletion switch and the path limit,
 * which outlive a test. The trash is not emptied in between, so refuses(), which expects no f.txt
 * there, has to run before the test that puts one in it.
 */
#include "filesystem.h"
#include "synctrash.h"
#include "trash.h"
#include "ywsettings.h"

#include <QTemporaryDir>
#include <QtTest>

class TestSyncTrash : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void refuses_data();
    void refuses();
    void movesFilesAndFoldersToTheTrash();

private:
    QString root() const { return m_dir->path() + "/Sync"; }
    void writeFile(const QString &path);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSyncTrash::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(root() + "/a"));
    QVERIFY(QDir().mkpath(m_dir->path() + "/Sync2"));
    QVERIFY(QDir().mkpath(m_dir->path() + "/outside"));
    writeFile(root() + "/a/f.txt");
    writeFile(m_dir->path() + "/Sync2/f.txt");
    writeFile(m_dir->path() + "/outside/f.txt");
    QVERIFY(QFile::link(m_dir->path() + "/outside", root() + "/link"));
}

void TestSyncTrash::cleanup()
{
    FileSystem::SetDeletionEnabled(true);
    YWSettings::instance()->setValue(settingkeys::SyncTrashPathLimit, 0);
}

void TestSyncTrash::writeFile(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("content");
}

void TestSyncTrash::refuses_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<bool>("deletionEnabled");
    QTest::addColumn<int>("limit");

    // The placeholders are filled in by refuses(), because the rows are made before init() has
    // created the directory.
    QTest::newRow("the root itself") << "<root>" << "<root>/a/f.txt" << true << 0;
    QTest::newRow("a sibling that starts like the root") << "<dir>/Sync2/f.txt" << "<dir>/Sync2/f.txt" << true << 0;
    // Begins with the root's path, yet the two steps up lead out of it.
    QTest::newRow("up and out") << "<root>/a/../../outside/f.txt" << "<dir>/outside/f.txt" << true << 0;
    QTest::newRow("through a link") << "<root>/link/f.txt" << "<dir>/outside/f.txt" << true << 0;
    QTest::newRow("deletion switched off") << "<root>/a/f.txt" << "<root>/a/f.txt" << false << 0;
    // /Sync/a/f.txt is 13 characters before the temporary directory's own path is added, which
    // takes it past 20.
    QTest::newRow("longer than the limit") << "<root>/a/f.txt" << "<root>/a/f.txt" << true << 20;
}

void TestSyncTrash::refuses()
{
    QFETCH(QString, path);
    QFETCH(QString, kept);
    QFETCH(bool, deletionEnabled);
    QFETCH(int, limit);
    const auto fill = [this](QString text) { return text.replace("<root>", root()).replace("<dir>", m_dir->path()); };
    FileSystem::SetDeletionEnabled(deletionEnabled);
    YWSettings::instance()->setValue(settingkeys::SyncTrashPathLimit, limit);

    QVERIFY(YSync::trashLocalPath(root(), fill(path)).isError());
    QVERIFY(QFileInfo(fill(kept)).isFile());
    QVERIFY(!QFileInfo::exists(platform::homeTrashPath() + "/files/f.txt"));
}

void TestSyncTrash::movesFilesAndFoldersToTheTrash()
{
    const QString trash = platform::homeTrashPath() + "/files";
    // Letter case counts: "A" is not "a", and nothing is there.
    QVERIFY(!YSync::trashLocalPath(root(), root() + "/A/f.txt").isError());
    // A missing path counts as success, and the file under the small a is left alone.
    QVERIFY(QFileInfo(root() + "/a/f.txt").isFile());

    QVERIFY(!YSync::trashLocalPath(root(), root() + "/a/f.txt").isError());
    QVERIFY(!QFileInfo::exists(root() + "/a/f.txt"));
    QVERIFY(QFileInfo(trash + "/f.txt").isFile());

    // A root given with a trailing "/" names the same folder.
    QVERIFY(QDir().mkpath(root() + "/docs"));
    writeFile(root() + "/docs/h.txt");
    QVERIFY(!YSync::trashLocalPath(root() + "/", root() + "/docs/h.txt").isError());
    QVERIFY(!QFileInfo::exists(root() + "/docs/h.txt"));

    writeFile(root() + "/a/g.txt");
    QVERIFY(!YSync::trashLocalPath(root(), root() + "/a").isError());
    QVERIFY(!QFileInfo::exists(root() + "/a"));
    QVERIFY(QFileInfo(trash + "/a/g.txt").isFile());

    // The link itself goes, never what it points to.
    QVERIFY(!YSync::trashLocalPath(root(), root() + "/link").isError());
    // exists() follows links, but the target is still there, so false can only mean that the link
    // is gone.
    QVERIFY(!QFileInfo::exists(root() + "/link"));
    QVERIFY(QFileInfo(m_dir->path() + "/outside/f.txt").isFile());
}

QTEST_GUILESS_MAIN(TestSyncTrash)
#include "tst_synctrash.moc"
