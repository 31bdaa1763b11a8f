// The check of the sync folder against its record and marker: each way a
// folder can stop being the one synced, the record's round trip, and that a
// new sync (no record, no rows) is ready with its marker still to write.

#include "syncroot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace YSync;

class TestSyncRootCheck : public QObject
{
    Q_OBJECT

private slots:
    void recordRoundTrip();
    void newSyncIsReady();
    void states_data();
    void states();
    void volumeRenumberedIsTheSameFolder();
};

namespace {

// A synced folder named Sync inside a temporary directory, with its marker saved. The database is
// only a path beside it, which is enough because the record's file is derived from that path.
struct Folder
{
    QTemporaryDir dir;
    QString root;
    std::shared_ptr<syncdata> settings;

    Folder()
    {
        root = dir.filePath(QStringLiteral("Sync"));
        QDir().mkpath(root);
        settings = std::make_shared<syncdata>(QStringLiteral("/alice/Yelvo/Sync"), root, QStringLiteral("alice"),
                                              dir.path(), dir.filePath(QStringLiteral("dlsq.db")));
        settings->save(settings->stateFilePath());
    }
    // Runs the check with an empty record and no rows, and takes what it saw of the folder. The
    // result describes the disk at that moment, so a test has to call this before it changes the
    // folder.
    SyncRootRecord recorded() const
    {
        return checkSyncRoot(*settings, SyncRootRecord(), [] { return false; }).seen;
    }
};

// Takes the rights to bypass file permissions out of this process's
// effective set while it lives (a root that runs the tests reads any folder
// otherwise), and gives them back.
class NoPermissionBypass
{
public:
    NoPermissionBypass()
    {
        // Version 3 spreads the capability sets over two 32-bit words, hence the arrays of two.
        // Pid 0 means the calling thread.
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        // Both capabilities have numbers below 32 (1 and 2), so they sit in the first word and the
        // mask clears 0x6. Only the effective set is lowered: the permitted set keeps them, which
        // is what lets the destructor raise them again.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~NoPermissionBypass()
    {
        if (m_active)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    // A process that is not root is held to file permissions anyway, so it counts even when capset
    // failed.
    bool active() const { return m_active || ::geteuid() != 0; }

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

} // namespace

void TestSyncRootCheck::recordRoundTrip()
{
    Folder f;
    const SyncRootRecord seen = f.recorded();
    QVERIFY(seen.valid);
    // The check that produced the seen record stored nothing, so there is none to load until
    // save().
    QVERIFY(!SyncRootRecord::load(f.settings->databasepath).valid);
    QVERIFY(seen.save(f.settings->databasepath));
    const SyncRootRecord back = SyncRootRecord::load(f.settings->databasepath);
    QVERIFY(back.valid);
    QCOMPARE(back.device, seen.device);
    QCOMPARE(back.inode, seen.inode);
    QCOMPARE(back.linked, false);
    // A damaged record is no record.
    QFile file(SyncRootRecord::pathFor(f.settings->databasepath));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // This still parses as JSON but names no inode, so load() has to reject a record that is
    // incomplete, not only one that cannot be parsed.
    file.write("{\"device\":1}");
    file.close();
    QVERIFY(!SyncRootRecord::load(f.settings->databasepath).valid);
    QVERIFY(SyncRootRecord::remove(f.settings->databasepath));
    QVERIFY(!QFile::exists(SyncRootRecord::pathFor(f.settings->databasepath)));
}

void TestSyncRootCheck::newSyncIsReady()
{
    Folder f;
    // Folder's constructor has written the marker. With it gone, the empty record and the answer
    // false about rows are what make this a new sync; the same gap with rows is NoMarker in
    // states().
    QVERIFY(QFile::remove(f.settings->stateFilePath()));
    const SyncRootCheck check = checkSyncRoot(*f.settings, SyncRootRecord(), [] { return false; });
    QVERIFY(check.ready());
    QVERIFY(check.markerMissing);
}

void TestSyncRootCheck::states_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("state");
    QTest::newRow("as recorded") << "" << int(SyncRootState::Ready);
    QTest::newRow("removed") << "remove" << int(SyncRootState::Missing);
    QTest::newRow("a file in its place") << "file" << int(SyncRootState::NotAFolder);
    QTest::newRow("a link in its place") << "link" << int(SyncRootState::BecameLink);
    QTest::newRow("a new folder in its place") << "new" << int(SyncRootState::Replaced);
    QTest::newRow("marker gone") << "nomarker" << int(SyncRootState::NoMarker);
    QTest::newRow("marker gone, no record, rows") << "nomarker-rows" << int(SyncRootState::NoMarker);
    QTest::newRow("marker of another folder") << "foreign-local" << int(SyncRootState::ForeignMarker);
    QTest::newRow("marker of another database") << "foreign-db" << int(SyncRootState::ForeignMarker);
    QTest::newRow("marker of another account") << "foreign-user" << int(SyncRootState::ForeignMarker);
    QTest::newRow("marker that is no sync-state file") << "garbage" << int(SyncRootState::ForeignMarker);
    // The marker as it was read before, asked about by another account's sync.
    QTest::newRow("same marker, another account") << "other-settings" << int(SyncRootState::ForeignMarker);
    QTest::newRow("unreadable") << "unreadable" << int(SyncRootState::Unreadable);
}

void TestSyncRootCheck::states()
{
    QFETCH(QString, change);
    QFETCH(int, state);
    Folder f;
    // Taken while the folder is intact, so that the changes below are compared with the state
    // before them.
    SyncRootRecord record = f.recorded();
    bool rows = false;
    const QString marker = f.settings->stateFilePath();
    syncdata other = *f.settings;
    if (change == QLatin1String("remove")) {
        QVERIFY(QDir(f.root).removeRecursively());
    } else if (change == QLatin1String("file")) {
        QVERIFY(QDir(f.root).removeRecursively());
        QFile file(f.root);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (change == QLatin1String("link")) {
        // Moved, not deleted: the link then leads to the very folder that was recorded, and only
        // its being a link tells the two apart.
        QVERIFY(QFile::rename(f.root, f.dir.filePath(QStringLiteral("away"))));
        QVERIFY(QFile::link(f.dir.filePath(QStringLiteral("away")), f.root));
    } else if (change == QLatin1String("new")) {
        // Moving the old folder keeps its inode in use, so the new one cannot be given the same
        // number and pass for it. The marker is saved afterwards so that a missing marker does not
        // decide the result.
        QVERIFY(QFile::rename(f.root, f.dir.filePath(QStringLiteral("away"))));
        QVERIFY(QDir().mkpath(f.root));
        QVERIFY(f.settings->save(marker));
    } else if (change == QLatin1String("nomarker")) {
        QVERIFY(QFile::remove(marker));
    } else if (change == QLatin1String("nomarker-rows")) {
        QVERIFY(QFile::remove(marker));
        // With the record emptied, the rows are the only sign that this folder was synced before.
        record = SyncRootRecord();
        rows = true;
    } else if (change.startsWith(QLatin1String("foreign"))) {
        if (change == QLatin1String("foreign-local"))
            other.local = f.dir.filePath(QStringLiteral("Elsewhere"));
        else if (change == QLatin1String("foreign-db"))
            other.databasepath = f.dir.filePath(QStringLiteral("elsewhere.db"));
        else
            other.username = QStringLiteral("mallory");
        QVERIFY(other.save(marker));
    } else if (change == QLatin1String("garbage")) {
        QFile file(marker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"local":7})");
    } else if (change == QLatin1String("unreadable")) {
        QVERIFY(QFile::setPermissions(f.root, QFileDevice::Permissions()));
    } else if (change == QLatin1String("other-settings")) {
        other.username = QStringLiteral("mallory");
    }
    // Declared outside the branch so that the lowered rights last through the check.
    std::unique_ptr<NoPermissionBypass> unprivileged;
    if (change == QLatin1String("unreadable")) {
        unprivileged = std::make_unique<NoPermissionBypass>();
        if (!unprivileged->active()) {
            // QSKIP returns at once and would bypass the restore further down.
            QFile::setPermissions(f.root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QSKIP("this root process cannot give up its right to read any folder");
        }
    }
    const SyncRootCheck check = checkSyncRoot(change == QLatin1String("other-settings") ? other : *f.settings, record,
                                              [rows] { return rows; });
    unprivileged.reset();
    // Runs after every change, and its result is ignored because the folder may be gone by then.
    QFile::setPermissions(f.root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(int(check.state), state);
    QCOMPARE(check.message.isEmpty(), check.ready());
}

void TestSyncRootCheck::volumeRenumberedIsTheSameFolder()
{
    // A drive that comes back under another device number is the same
    // folder when the folder's own inode and its marker are.
    Folder f;
    SyncRootRecord record = f.recorded();
    record.device += 1;
    // The null callback shows that no answer about rows is needed while the marker is in place.
    QVERIFY(checkSyncRoot(*f.settings, record, nullptr).ready());
    // Now device and inode both differ, which gives OtherVolume; a new folder on the same device
    // is Replaced in states().
    record.inode += 1;
    QCOMPARE(int(checkSyncRoot(*f.settings, record, nullptr).state), int(SyncRootState::OtherVolume));
}

QTEST_GUILESS_MAIN(TestSyncRootCheck)
#include "tst_syncrootcheck.moc"
