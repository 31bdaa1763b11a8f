// The first backup set-up against the service emulator: old databases wiped,
// exclusions stored, folders entered and created on the service (a deleted
// one restored), and completed exactly once.
#include "backupsetup.h"
#include "capturedlog.h"
#include "emulator.h"
#include "loopbackserver.h"
#include "mountpointdatabase.h"
#include "setupservices.h"
#include "store.h"
#include "accountuser.h"
#include "tokensource.h"
#include "yftpstub.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// One emulator serves all the tests, while init() gives each its own database folder. What a test
// creates on the service or under home therefore remains for the later ones, but its databases do
// not. Tests that need the service wait for the completed signal; those that can finish without it
// check the signal directly after start().
class TestBackupSetup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void foldersCreatedOnTheService();
    void nothingToCreate();
    void databaseThatCannotBeRemoved();
    void restoreThatStaysDeleted();

private:
    void useHost(const QString &base);
    QList<Mountpoint> stored();
    QString folder(const QString &name);

    QTemporaryDir m_dir;
    std::unique_ptr<yemu::Emulator> m_emulator;
    QString m_db;
};

void TestBackupSetup::initTestCase()
{
    register_mountpoint_meta_types();
    yemu::Options options;
    options.dataDir = m_dir.path() + QStringLiteral("/emulator");
    // Plain HTTP, to match the httpUrl() that the tests connect to.
    options.https = false;
    m_emulator = std::make_unique<yemu::Emulator>(options);
    QString why;
    QVERIFY2(m_emulator->start(&why), qPrintable(why));
    QVERIFY(m_emulator->addAccount(QStringLiteral("alice"), QStringLiteral("alice-password")));
    // The device must exist before a set-up runs, because the folders are created beneath it, as
    // in /alice/PC/Documents.
    m_emulator->withStore([](yemu::Store &store) {
        yemu::Node out;
        store.createDevice("alice", "PC", "WORKSTATION", "cid", "PC", &out);
    });
    YWSettings::instance()->setUname(QStringLiteral("alice"));
    Yftp::setUserNameSource([] { return QStringLiteral("alice"); });
    useHost(m_emulator->httpUrl().toString());
    const QString token = m_emulator->createAccessToken(QStringLiteral("alice"));
    // The token is captured by value because the source is called long after this function has
    // returned. It answers at once, with a default Error for success.
    Yftp::setTokenSource([token](Yftp::TokenAnswer answer) { answer(token, Error()); });
    Yftp::stub::initialize();
}

// Sends requests to the given address through a single default entry. It can be called again to
// switch services, as the last test does, and each switch has to be undone for the tests that
// follow.
void TestBackupSetup::useHost(const QString &base)
{
    Yftp::HostTable hosts;
    hosts["default"]["default"] = base;
    QCOMPARE(Yftp::initialize("Desktop_Yelvo_Test/1.0", "PC", hosts).code(), 0);
}

void TestBackupSetup::cleanupTestCase()
{
    Yftp::stub::shutdown();
}

void TestBackupSetup::init()
{
    // Static, so the number keeps rising: the first test gets db1, the second db2, and none sees
    // files left by another.
    static int round = 0;
    m_db = m_dir.path() + QStringLiteral("/db%1").arg(++round);
    QVERIFY(QDir().mkpath(m_db));
}

// Asking for the same name again returns the same folder, since mkpath() also succeeds when the
// path exists.
QString TestBackupSetup::folder(const QString &name)
{
    const QString path = m_dir.path() + QStringLiteral("/home/") + name;
    QDir().mkpath(path);
    return path;
}

// Reads the folders back through a connection of its own. The listed entries are freed here after
// copying. A database that does not open gives an empty list, the same as one without folders.
QList<Mountpoint> TestBackupSetup::stored()
{
    MountpointDatabase db(m_db + QStringLiteral("/mm.db"), QStringLiteral("tst-read"));
    QList<Mountpoint> out;
    if (db.open().code() != 0)
        return out;
    for (Mountpoint *m : db.list()) {
        out << *m;
        delete m;
    }
    db.close();
    return out;
}

void TestBackupSetup::foldersCreatedOnTheService()
{
    // An earlier configuration's databases are wiped.
    for (const char *name : {"/mm.db", "/sm.db", "/jobs.db"}) {
        QFile f(m_db + QLatin1String(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Not valid database content, so the set-up can only succeed if it replaces mm.db rather
        // than opening what it finds.
        f.write("old");
    }
    // "Pictures" was deleted on the service earlier: it is restored.
    m_emulator->withStore([](yemu::Store &store) {
        yemu::Node out;
        store.createMountpoint("alice", "PC", "Pictures", &out);
        store.setDeleted("/alice/PC/Pictures", true, "Phone");
    });
    // Starts capturing before the set-up exists, so that all of its messages can be checked below.
    CapturedLog log;
    BackupSetup setup(QStringLiteral("PC"), m_db);
    QSignalSpy completed(&setup, &BackupSetup::completed);
    QMultiHash<int, DefaultExclude> excludes;
    excludes.insert(-1, DefaultExclude{QStringLiteral("*.tmp")});
    // An empty pattern must be dropped: two entries go in, and the log below reports one added.
    excludes.insert(-1, DefaultExclude{QString()});
    // Two folders exist on disk and "Gone" does not. The missing one is logged and left out, so
    // two are stored and the set-up still ends without an error.
    setup.start({{QStringLiteral("Documents"), folder("Documents")},
                 {QStringLiteral("Pictures"), folder("Pictures")},
                 {QStringLiteral("Gone"), m_dir.path() + QStringLiteral("/missing")}},
                excludes);
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, 15000);
    QCOMPARE(completed.at(0).at(0).value<Error>().code(), 0);
    QVERIFY(log.contains("backup folder is deleted on remote. starting restore"));
    QVERIFY(log.contains("Default folder does not exist"));
    QVERIFY(log.contains("added 1 excludes"));
    // mm.db is not checked here because the set-up creates it anew; stored() reads it below.
    QVERIFY(!QFile::exists(m_db + "/sm.db"));
    QVERIFY(!QFile::exists(m_db + "/jobs.db"));

    const auto mps = stored();
    QCOMPARE(mps.size(), 2);
    for (const Mountpoint &m : mps) {
        QCOMPARE(int(m.status), int(Mountpoint::Ready));
        QCOMPARE(m.device, QStringLiteral("PC"));
    }
    m_emulator->withStore([](yemu::Store &store) {
        QVERIFY(store.node("/alice/PC/Documents"));
        QVERIFY(!store.node("/alice/PC/Pictures")->deleted);
    });
    // Leaves the event loop time to deliver a second completion, which would otherwise arrive
    // unnoticed after the test.
    QTest::qWait(100);
    QCOMPARE(completed.count(), 1);
}

void TestBackupSetup::nothingToCreate()
{
    BackupSetup setup(QStringLiteral("PC"), m_db);
    QSignalSpy completed(&setup, &BackupSetup::completed);
    setup.start({{QStringLiteral("Gone"), m_dir.path() + QStringLiteral("/missing")}});
    // No wait is needed: with no existing folder there is nothing to ask the service, so the
    // signal is sent inside start().
    QCOMPARE(completed.count(), 1);
    QCOMPARE(completed.at(0).at(0).value<Error>().code(), 0);
    QVERIFY(stored().isEmpty());

    // The set-up flows' backup step: no folders sends nothing and answers once.
    m_emulator->clearRequests();
    int answers = 0;
    // Starts at -1, so the 0 checked below must have come from the callback.
    Error outcome(-1, QString());
    QMultiHash<int, QString> excludes;
    excludes.insert(-1, QStringLiteral("*.bak"));
    // Has to come before current() is used, so that the call below reaches the real set-up.
    installBackupSetupService();
    setupservices::current().backup(QStringLiteral("PC"), m_db, QList<backup_folder>(), excludes, [&](Error e) {
        ++answers;
        outcome = e;
    });
    QCOMPARE(answers, 1);
    QCOMPARE(outcome.code(), 0);
    QVERIFY(m_emulator->requests().isEmpty());
    MountpointDatabase db(m_db + QStringLiteral("/mm.db"), QStringLiteral("tst-excludes"));
    // The patterns must be stored even though there are no folders, or they would be lost when
    // nothing is chosen for backup.
    QCOMPARE(db.open().code(), 0);
    const YExcluder::YExcludes stored = db.loadExcludes();
    QVERIFY(stored.values(-1).contains(QStringLiteral("*.bak")));
    db.close();
}

void TestBackupSetup::databaseThatCannotBeRemoved()
{
    for (const char *name : {"/mm.db", "/sm.db", "/um.db"}) {
        QFile f(m_db + QLatin1String(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Lets removal fail for sm.db alone, whatever the real permissions are. It must be handed over
    // before start(), which does the removing.
    auto fs = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule rule;
    rule.op = yfs::FaultyFileSystem::OpRemove;
    rule.pathContains = QStringLiteral("/sm.db");
    rule.err = EACCES;
    fs->addRule(rule);
    BackupSetup setup(QStringLiteral("PC"), m_db);
    setup.setFileSystem(fs);
    QSignalSpy completed(&setup, &BackupSetup::completed);
    setup.start({{QStringLiteral("Documents"), folder("Documents")}});
    QCOMPARE(completed.count(), 1);
    const Error err = completed.at(0).at(0).value<Error>();
    // The set-up reports its own code rather than the EACCES behind it, and the text names the
    // file that blocked it.
    QCOMPARE(err.code(), int(Error::AlreadyExists));
    QVERIFY(err.text.contains("sm.db"));
    // Removal stops at the first failure: mm.db is gone, sm.db is refused and um.db is not
    // reached.
    QVERIFY(!QFile::exists(m_db + "/mm.db"));
    QVERIFY(QFile::exists(m_db + "/um.db")); // the ones after it stay
}

void TestBackupSetup::restoreThatStaysDeleted()
{
    // A service that keeps answering "deleted": one restore, then the set-up
    // reports and completes instead of asking forever.
    LoopbackServer server;
    QVERIFY(server.start());
    const QByteArray deleted = "<mountPoint><name>Documents</name><deleted/></mountPoint>";
    server.on("POST", "/yfs/alice/PC/Documents", [deleted](const RecordedRequest &) {
        return ScriptedAnswer::xml(deleted);
    });
    // From here on requests go to the scripted server, which gives the same "deleted" answer to
    // each POST for this folder.
    useHost(server.baseUrl().toString());
    CapturedLog log;
    BackupSetup setup(QStringLiteral("PC"), m_db);
    QSignalSpy completed(&setup, &BackupSetup::completed);
    setup.start({{QStringLiteral("Documents"), folder("Documents")}});
    QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, 15000);
    QCOMPARE(completed.at(0).at(0).value<Error>().code(), 0);
    // One request creates the folder and one restores it; a set-up that kept trying would send
    // more.
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(log.contains("still deleted on remote after a restore"));
    const auto mps = stored();
    QCOMPARE(mps.size(), 1);
    // The folder is kept but stays at Added instead of reaching Ready, although the set-up as a
    // whole reports no error.
    QCOMPARE(int(mps.at(0).status), int(Mountpoint::Added));
    // The scripted server ends with this function, so the shared emulator is put back for whatever
    // runs next.
    useHost(m_emulator->httpUrl().toString());
}

QTEST_MAIN(TestBackupSetup)
#include "tst_backupsetup.moc"
