/*
 * Drives the folder manager through its public calls and through messages from scripted partners,
 * and checks its signals, its store and the messages it sends. Each test builds its own
 * BusFixture, whose partners (scan, net, dl and others) record what they receive and confirm
 * starts and stops unless told not to. The usual order is to seed rows, build, attach spies,
 * start, and wait until tracker().active holds the folders. Effects inside a call are compared at
 * once; those that need a timer or a confirmation use QTRY. One loopback HTTP server, shared by
 * the tests, answers the device listing.
 */
#include "busfixture.h"

#include "filesystem.h"

#include "tokensource.h"
#include "uploadobserver.h"
#include "yftpstub.h"

#include <QtTest>

namespace {

// The spelling matters: a local folder "Photos" takes over the listed "photos".
const QByteArray deviceXml = "<device><name>PC</name><mountPoint><name>photos</name></mountPoint>"
                             "<mountPoint><name>Music</name></mountPoint></device>";

// Each signal argument is a copy of the record made when the signal was emitted, so the list shows
// the statuses in the order they were reported, whatever the manager holds now.
QList<int> statusesOf(const QSignalSpy &spy)
{
    QList<int> result;
    for (const QList<QVariant> &args : spy)
        result.append(int(args.first().value<Mountpoint>().status));
    return result;
}

} // namespace

class TestMountpointManager : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase once before the tests, init before each test or data row, and
    // cleanupTestCase once at the end.
    void initTestCase();
    void cleanupTestCase();
    void init();

    void startPublishesItsKinds();
    void foldersStartAfterBothConfirmations();
    void scanAndUploadStatuses();
    void addChecksFolderAndDeviceListing();
    void addRefusals_data();
    void addRefusals();
    void addResolvesNameConflicts();
    void failedRemoteCreateRemovesFolder();
    void deleteGoesThroughStopRemoteDeleteAndFinish();
    void suspendAndResume();
    void resumeBeforeTheSuspensionHasStopped();
    void storeFailures();
    void stopOfAllManagers();
    void stopWithNothingActive();
    void passingFaultKeepsNewFolders();
    void pendingConfirmationTimesOut();
    void confirmationTimeOutRunsOnRealTime();
    void schedulesDriveFolders();
    void explorerCommands();
    void exclusionAboveRootStopsAndRestarts();
    void uploadErrorCounts();
    void syncFolder();
    void scanRequests();
    void folderThatGoesAndComesBack();
    void deviceNameChange();
    void userNameThatChangesThePath();

private:
    // It lives as long as the test object because the client library is set up once with its
    // address; init only resets its answers and its request log.
    std::unique_ptr<LoopbackServer> m_server;
};

void TestMountpointManager::initTestCase()
{
    // Signal spies and queued connections can only carry the project's own types once these are
    // known to Qt's meta-type system.
    register_mountpoint_meta_types();
    register_scheduler_meta_types();
    m_server = std::make_unique<LoopbackServer>();
    QVERIFY(m_server->start());
    m_server->setLifetime(600000);
    Yftp::HostTable hosts;
    // The server's address is known only after it has started, so the host table is filled here
    // and not earlier.
    hosts["default"]["default"] = m_server->baseUrl().toString();
    QCOMPARE(Yftp::initialize("Desktop_Yelvo_Test/1.0", "PC", hosts).code(), 0);
    // The token is answered at once and without an error, so no request waits for a sign-in.
    Yftp::setTokenSource([](Yftp::TokenAnswer answer) { answer("access", Error()); });
    Yftp::stub::initialize();
}

void TestMountpointManager::cleanupTestCase()
{
    Yftp::stub::shutdown();
}

void TestMountpointManager::init()
{
    // Tests replace the listing with failures and compare request counts with 0, so answers and
    // requests left by the previous test have to go first.
    m_server->clearAnswers();
    m_server->clearRequests();
    m_server->on("GET", "/yfs/user/PC", ScriptedAnswer::xml(deviceXml));
}

void TestMountpointManager::startPublishesItsKinds()
{
    BusFixture f;
    f.build();
    // Spies need an existing manager but must be attached before start, which emits inited before
    // it returns. That is why build and start are separate steps here.
    QSignalSpy inited(f.manager, &MountpointManager::inited);
    QSignalSpy list(f.manager, &MountpointManager::list);
    QSignalSpy schedules(f.manager, &MountpointManager::schedules);
    QSignalSpy excludes(f.manager, &MountpointManager::excludes);
    f.start();
    QCOMPARE(inited.size(), 1);
    QCOMPARE(inited.first().first().value<Error>().code(), 0);
    // The order is part of the check: exclusions (9) reach the scan manager before the list of
    // folders to start (5). Kind 15 follows when no start is pending any more, which is at once
    // with an empty store.
    QCOMPARE(f.scan->kinds(), QList<int>({9, 5, 15}));
    const Received nine = f.scan->ofKind(9).first();
    QCOMPARE(nine.mountpointId, -1);
    QVERIFY(!nine.immediate);
    QVERIFY(nine.paths.contains(f.dir.path() + "/Vendor")); // built-in exclusions of the store
    QVERIFY(f.scan->ofKind(5).first().listIds.isEmpty());
    QCOMPARE(list.size(), 1);
    QVERIFY(list.first().first().value<QList<Mountpoint>>().isEmpty());
    QCOMPARE(schedules.size(), 2);
    QCOMPARE(excludes.size(), 1);

    // A second start while running changes nothing.
    f.manager->start();
    QCOMPARE(f.scan->received.size(), 3);
}

void TestMountpointManager::foldersStartAfterBothConfirmations()
{
    BusFixture f;
    // Of the four folders only A and B may start. C is not on disk and keeps its stored status; D
    // was already waiting for its deletion.
    const int a = f.seed("A", Mountpoint::Ready);
    const int b = f.seed("B", Mountpoint::AllGood);
    const int gone = f.seed("C", Mountpoint::AllGood, false);
    const int doomed = f.seed("D", Mountpoint::DeleteQueue);
    // Holding back the network manager's confirmations keeps the folders in the pending state long
    // enough to look at it.
    f.net->confirmStarts = false;
    f.build();
    QSignalSpy startedManagers(f.manager, &MountpointManager::startedManagers);
    QSignalSpy list(f.manager, &MountpointManager::list);
    f.start();
    const Received five = f.scan->ofKind(5).first();
    // Compared as sets, so the order of the ids in the message is left free.
    QCOMPARE(QSet<int>(five.listIds.begin(), five.listIds.end()), QSet<int>({a, b}));
    QCOMPARE(f.status(a), Mountpoint::QueuedForScan);
    QCOMPARE(list.first().first().value<QList<Mountpoint>>().size(), 3); // the queued delete is left out
    QCOMPARE(f.status(gone), Mountpoint::AllGood);

    // Only the scan manager confirmed: both still pending.
    QTest::qWait(100);
    QCOMPARE(f.manager->tracker().starting.size(), 2);
    QVERIFY(f.manager->tracker().active.isEmpty());
    QCOMPARE(f.scan->count(15), 0);

    // A folder moves from starting to active when its last awaited confirmation arrives.
    // Confirming A moves A alone; startedManagers waits until nothing is left in starting.
    f.net->answer(NetworkManagerMessage::Available, a);
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    QCOMPARE(startedManagers.size(), 0);
    // A confirmation of a type that is not awaited changes nothing.
    f.dl->send(new DownloadManagerMessage(DownloadManagerMessage::Started, b));
    QCOMPARE(f.manager->tracker().starting.size(), 1);
    f.net->answer(NetworkManagerMessage::Available, b);
    QTRY_COMPARE(startedManagers.size(), 1);
    QCOMPARE(f.manager->tracker().active, QSet<int>({a, b}));
    QCOMPARE(f.scan->count(15), 1);

    // The first tick deleted the folder left in the delete queue (it was not active).
    QTRY_COMPARE(f.net->count(MountpointMessage::Delete), 1);
    QCOMPARE(f.net->ofKind(MountpointMessage::Delete).first().mountpointId, doomed);
}

void TestMountpointManager::scanAndUploadStatuses()
{
    // The upload engine's observer; the manager's own observer connects to it.
    auto engine = std::make_shared<yupl::uploadobserver>();
    // Set before the fixture builds its manager, because the manager connects to the global
    // observer that exists at that time.
    yupl::uploadobserver::set_global(engine);
    BusFixture f;
    const int a = f.seed("A", Mountpoint::Ready);
    const int b = f.seed("B", Mountpoint::Ready);
    f.build();
    QSignalSpy finished(f.manager, &MountpointManager::backup_finished);
    f.start();
    QTRY_COMPARE(f.manager->tracker().active.size(), 2);

    f.scan->send(new ScanManagerMessage(a, ScanManagerMessage::Scanning));
    QCOMPARE(f.status(a), Mountpoint::Scanning);
    // A second scan starts before the first one's finish settles.
    f.scan->send(new ScanManagerMessage(a, ScanManagerMessage::Done));
    f.scan->send(new ScanManagerMessage(a, ScanManagerMessage::Scanning));
    QTest::qWait(100); // more than the 300 ms settling tick (nominal)
    // Done does not set AllGood directly; that happens on a later settling tick. A Scanning that
    // comes in between must win, or a running scan would be shown as finished.
    QCOMPARE(f.status(a), Mountpoint::Scanning);
    f.scan->send(new ScanManagerMessage(a, ScanManagerMessage::Done));
    QTRY_COMPARE(f.status(a), Mountpoint::AllGood);

    // Uploads: pending uploads keep the status Uploading, also through a scan start.
    engine->tag_add(b, Count(2, 200));
    QTRY_COMPARE(f.status(b), Mountpoint::Uploading);
    f.scan->send(new ScanManagerMessage(b, ScanManagerMessage::Scanning));
    QCOMPARE(f.status(b), Mountpoint::Uploading);
    f.scan->send(new ScanManagerMessage(b, ScanManagerMessage::Done));
    QTest::qWait(100);
    QCOMPARE(f.status(b), Mountpoint::Uploading);
    // Two uploads were added. After this one, 1 of 2 is done and the status stays Uploading; the
    // second makes done equal to total, and only then can the folder become AllGood.
    engine->tag_complete(b, Count(1, 100));
    QTest::qWait(50);
    QCOMPARE(f.status(b), Mountpoint::Uploading);
    QCOMPARE(finished.size(), 0); // b is still uploading
    engine->tag_complete(b, Count(1, 100));
    // The signal is for the backup as a whole: folder a has been idle for a while, but it is
    // emitted only when b is done too, with the total of 2 and 200.
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(f.status(b), Mountpoint::AllGood);
    QCOMPARE(finished.first().at(0).toString(), QString("all"));
    QCOMPARE(finished.first().at(1).value<Count>(), Count(2, 200));

    // Scan status counts are kept under key 5.
    auto *status = new ScanManagerMessage(a, ScanManagerMessage::MountpointStatus);
    status->counts = ScanCounts::Counts{12, 3400};
    f.scan->send(status);
    QCOMPARE(f.manager->mountpointById(a).count(Mountpoint::ScanStatusCount), Count(12, 3400));

    // Every folder idle: kind 12 once, and never again.
    QTRY_COMPARE(f.scan->count(MountpointMessage::AllIdle), 1);
    f.scan->send(new ScanManagerMessage(a, ScanManagerMessage::Scanning));
    f.scan->send(new ScanManagerMessage(a, ScanManagerMessage::Done));
    QTRY_COMPARE(f.status(a), Mountpoint::AllGood);
    QTest::qWait(100);
    QCOMPARE(f.scan->count(MountpointMessage::AllIdle), 1);
    // The global observer would otherwise stay in place for the tests that run after this one.
    yupl::uploadobserver::set_global(nullptr);
}

void TestMountpointManager::addChecksFolderAndDeviceListing()
{
    BusFixture f;
    f.start();
    QSignalSpy added(f.manager, &MountpointManager::added);
    QSignalSpy updated(f.manager, &MountpointManager::updated);
    const QString path = f.folder("Photos");
    // An empty name means the folder's own name is used, and the trailing slash must not end up in
    // the stored path.
    f.manager->add(path + "/", QString());
    QTRY_COMPARE(added.size(), 1);
    // An add without objections costs one listing request. The added signal waits for its answer,
    // hence the QTRY above.
    QCOMPARE(m_server->requests("GET", "/yfs/user/PC").size(), 1);
    QCOMPARE(added.first().at(1).value<Error>().code(), 0);
    const Mountpoint mp = added.first().at(0).value<Mountpoint>();
    // The service's form of the name is adopted: the folder continues it.
    QCOMPARE(mp.name, QString("photos"));
    QCOMPARE(mp.path, path);
    QCOMPARE(mp.status, Mountpoint::Added);
    QCOMPARE(mp.device, QString("PC"));
    QVERIFY(mp.id > 0);

    // Next tick: created on the service, then started with both confirmations.
    QTRY_COMPARE(f.net->count(MountpointMessage::Create), 1);
    // The message carries a copy of the record, already moved from Added to AddingRemotely.
    QCOMPARE(f.net->ofKind(MountpointMessage::Create).first().mountpoint.status, Mountpoint::AddingRemotely);
    QTRY_VERIFY(f.manager->tracker().active.contains(mp.id));
    QCOMPARE(f.scan->ofKind(MountpointMessage::Start).first().mountpointId, mp.id);
    // Either status is enough to show that the folder went on from its creation to its start.
    QVERIFY(statusesOf(updated).contains(int(Mountpoint::Ready)) || statusesOf(updated).contains(int(Mountpoint::QueuedForScan)));
    // The second store needs a connection name of its own: Qt replaces an existing connection when
    // a name is used twice, and the manager is still working with its own.
    MountpointDatabase check(f.dbPath(), "check");
    QCOMPARE(check.open().code(), 0);
    QCOMPARE(check.byPath(path).name, QString("photos"));
    check.close();

    // A listing that cannot be had refuses the add.
    m_server->clearAnswers();
    // clearAnswers dropped the listing that init had set up, so the manager now gets the server
    // error alone.
    m_server->on("GET", "/yfs/user/PC", ScriptedAnswer::status(500));
    f.manager->add(f.folder("Other"), QString());
    QTRY_COMPARE(added.size(), 2);
    QCOMPARE(added.last().at(1).value<Error>().text,
             QString("Unable to check server state prior to adding folder to backup. Please try again later"));
    // So does a listing that is not a device document.
    m_server->clearAnswers();
    // The document breaks off inside an element. It must count as a failure and not as a device
    // without folders, which would hide a name already in use.
    m_server->on("GET", "/yfs/user/PC", ScriptedAnswer::xml("<device><name>PC</name><mountPoint>"));
    f.manager->add(f.folder("Third"), QString());
    QTRY_COMPARE(added.size(), 3);
    QVERIFY(added.last().at(1).value<Error>().isError());
    // Neither refused add left a record behind; only the first folder is there.
    QCOMPARE(f.manager->mountpointList().size(), 1);
}

void TestMountpointManager::addRefusals_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // A leading "!" tells the test to use a path that does not exist instead of creating the
    // folder. The empty text matches any message, so this row checks the code alone.
    QTest::newRow("missing folder") << "!missing" << "" << int(Error::DoesNotExist) << "";
    QTest::newRow("already added") << "Base" << "" << int(Error::AlreadyExists)
                                   << "The folder is already added to backup";
    // Base and Sync are seeded by the test. A folder inside either of them is refused with the
    // same code but with a different text.
    QTest::newRow("inside a backup") << "Base/inner" << "" << int(Error::ConflictError) << "The path is in conflict";
    QTest::newRow("inside the sync folder") << "Sync/inner" << "" << int(Error::ConflictError)
                                            << "The folder is located in your sync folder";
    // The string is character 1 followed by the letter x. A control character in front has its own
    // message; one further back is named in the message.
    QTest::newRow("control char first") << "Ctl" << "\x01x" << int(Error::InvalidRequest)
                                        << "The folder contains one or more invalid characters";
    QTest::newRow("control char later") << "Ctl" << "a\x02" << int(Error::InvalidRequest)
                                        << "The folder contains an invalid character: [\x02]";
    // One more than the limit: addResolvesNameConflicts shows that 64 characters are accepted.
    QTest::newRow("65 characters") << "Long" << QString(65, 'n') << int(Error::UnkownError)
                                   << "The name of the folder added cannot be longer then 64 characters";
    // These names would change a path they are put into: a separator adds a level, and "." or ".."
    // points to another one.
    QTest::newRow("slash in name") << "Slash" << "a/b" << int(Error::InvalidRequest) << "cannot be used";
    QTest::newRow("backslash in name") << "Back" << "a\\b" << int(Error::InvalidRequest) << "cannot be used";
    QTest::newRow("dot dot") << "Dots" << ".." << int(Error::InvalidRequest) << "cannot be used";
    QTest::newRow("dot") << "Dot" << "." << int(Error::InvalidRequest) << "cannot be used";
}

void TestMountpointManager::addRefusals()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(int, code);
    QFETCH(QString, text);
    BusFixture f;
    f.seed("Base", Mountpoint::AllGood);
    f.seed("Sync", Mountpoint::Ready, true, Mountpoint::SyncFolder);
    f.start();
    QSignalSpy added(f.manager, &MountpointManager::added);
    const QString path = folder.startsWith('!') ? f.root + "/nothing/here" : f.folder(folder);
    f.manager->add(path, name);
    // The refusal is emitted before add returns, so no waiting is needed, and the request count
    // below shows that the service was not asked.
    QCOMPARE(added.size(), 1);
    const Error e = added.first().at(1).value<Error>();
    QCOMPARE(e.code(), code);
    QVERIFY2(e.text.startsWith(text) || e.text.contains(text), qPrintable(e.text));
    QCOMPARE(m_server->requestCount(), 0);
}

void TestMountpointManager::addResolvesNameConflicts()
{
    BusFixture f;
    f.seed("Music", Mountpoint::AllGood);
    f.seed("Sync", Mountpoint::Ready, true, Mountpoint::SyncFolder);
    f.start();
    QSignalSpy added(f.manager, &MountpointManager::added);
    QSignalSpy newName(f.manager, &MountpointManager::new_name_please);

    // A folder that contains the sync folder is fine; its name equals a local
    // folder's name ignoring case, so another name is asked for.
    QDir().mkpath(f.root + "/music");
    // "Music" and "music" can lie side by side only on a case-sensitive file system, which this
    // case relies on.
    f.manager->add(f.root + "/music", QString());
    // The add is neither done nor refused at this point: the question goes out and added stays
    // silent until an answer comes.
    QTRY_COMPARE(newName.size(), 1);
    QCOMPARE(added.size(), 0);
    QCOMPARE(newName.first().at(1).toString(), QString("music"));
    QVERIFY(newName.first().at(2).toString().contains("'music'"));
    // The signal brings the callback that continues the add with a path and the chosen name. The
    // type has to match the stored one exactly; otherwise value returns an empty function, and
    // calling that throws.
    auto fn = newName.first().at(3).value<std::function<void(QString, QString)>>();
    fn(f.root + "/music", QString(64, 'x'));
    QTRY_COMPARE(added.size(), 1);
    QCOMPARE(added.first().at(1).value<Error>().code(), 0);
    QCOMPARE(added.first().at(0).value<Mountpoint>().name, QString(64, 'x'));

    // The drive-root form: trailing "/" removed, ":" dropped from the name.
    // (Only the normalising part is visible here: "D:" is no folder on this system.)
    f.manager->add("D:/", QString());
    // The refusal comes at once and still carries the normalised record, so the name and path can
    // be read from it.
    QCOMPARE(added.size(), 2);
    QCOMPARE(added.last().at(0).value<Mountpoint>().name, QString("D"));
    QCOMPARE(added.last().at(0).value<Mountpoint>().path, QString("D:"));
}

void TestMountpointManager::failedRemoteCreateRemovesFolder()
{
    BusFixture f;
    // The network partner will answer the creation with this error, after the local part of the
    // add has already succeeded.
    f.net->createError = Error(Error::CannotCreate, "no room");
    f.start();
    QSignalSpy added(f.manager, &MountpointManager::added);
    QSignalSpy errors(f.manager, &MountpointManager::error);
    f.manager->add(f.folder("Docs"), QString());
    QTRY_COMPARE(errors.size(), 1);
    // added had reported success before the service was asked. The later failure therefore arrives
    // through error, and the folder leaves both the list and the store.
    QCOMPARE(added.size(), 1);
    QCOMPARE(errors.first().at(1).value<Error>().text, QString("Unable to add mountpoint : no room"));
    QVERIFY(f.manager->mountpointList().isEmpty());
    MountpointDatabase check(f.dbPath(), "check");
    QCOMPARE(check.open().code(), 0);
    QVERIFY(!check.contains(f.folder("Docs")));
}

void TestMountpointManager::deleteGoesThroughStopRemoteDeleteAndFinish()
{
    BusFixture f;
    const int active = f.seed("Active", Mountpoint::AllGood);
    const int idle = f.seed("Idle", Mountpoint::AllGood);
    f.build();
    QSignalSpy deleted(f.manager, &MountpointManager::deleted);
    f.start();
    QTRY_COMPARE(f.manager->tracker().active.size(), 2);
    // Changed only after both folders are active; from now on a stop stays half confirmed until
    // the test answers for the network manager.
    f.net->confirmStops = false;

    const Mountpoint m = f.manager->mountpointById(active);
    // del only queues the folder. A later tick moves it from DeleteQueue to Deleting and sends the
    // stop.
    f.manager->del(m);
    QCOMPARE(f.status(active), Mountpoint::DeleteQueue);
    QTRY_COMPARE(f.status(active), Mountpoint::Deleting);
    // A second request for a folder on its way out is refused and does not disturb the first:
    // there is still a single stop.
    f.manager->del(m);
    QCOMPARE(deleted.last().at(1).value<Error>().text, QString("Duplicate mountpoint"));
    QCOMPARE(f.scan->count(MountpointMessage::Stop), 1);
    // The delete waits for the network manager's stop confirmation too.
    QTest::qWait(300);
    QCOMPARE(f.net->count(MountpointMessage::Delete), 0);
    // Unavailable is the network manager's stop confirmation and the last one awaited. Now the
    // remote delete goes out and its answer completes the deletion. That is the second deleted
    // signal; the first was the refused duplicate.
    f.net->answer(NetworkManagerMessage::Unavailable, active);
    QTRY_COMPARE(f.net->count(MountpointMessage::Delete), 1);
    QTRY_COMPARE(deleted.size(), 2);
    QCOMPARE(deleted.last().at(1).value<Error>().code(), 0);
    QCOMPARE(f.manager->mountpointById(active).id, -1);

    // An inactive folder is deleted on the service after 1000 ms (nominal),
    // without a stop; a refused remote delete is reported as failed and
    // keeps the folder.
    f.net->confirmStops = true;
    // other is a copy and does not follow the manager, so it is fetched again before later calls.
    Mountpoint other = f.manager->mountpointById(idle);
    f.manager->suspend(other); // stops it
    QTRY_VERIFY(!f.manager->tracker().active.contains(idle));
    f.net->deleteError = Error(Error::ConnectionError, "offline");
    other = f.manager->mountpointById(idle);
    f.manager->del(other);
    // Message counts add up over the whole test; this is the second delete, the first one for this
    // folder.
    QTRY_COMPARE(f.net->count(MountpointMessage::Delete), 2);
    QTRY_COMPARE(deleted.size(), 3);
    // After a refused remote delete the folder must leave Deleting again; otherwise the next
    // attempt would be turned down as a duplicate.
    QCOMPARE(deleted.last().at(1).value<Error>().code(), int(Error::ConnectionError));
    QCOMPARE(f.manager->mountpointById(idle).id, idle);
    QVERIFY(f.status(idle) != Mountpoint::Deleting);
    f.net->deleteError = Error();
    other = f.manager->mountpointById(idle);
    f.manager->del(other);
    QTRY_COMPARE(deleted.size(), 4);
    QCOMPARE(deleted.last().at(1).value<Error>().code(), 0);
    QVERIFY(f.manager->mountpointList().isEmpty());

    // The copy still holds its old id, but the manager no longer knows it and refuses at once.
    f.manager->del(other);
    QCOMPARE(deleted.last().at(1).value<Error>().text, QString("No such mountpoint"));
}

void TestMountpointManager::storeFailures()
{
    {
        // A store that cannot be opened ends the start with its error.
        BusFixture f;
        QVERIFY(QDir().mkpath(f.dbPath())); // a folder where the file should be
        f.build();
        QSignalSpy inited(f.manager, &MountpointManager::inited);
        QSignalSpy list(f.manager, &MountpointManager::list);
        f.start();
        // inited is still emitted, as the carrier of the error. No folder list is published and
        // the scan manager hears nothing.
        QCOMPARE(inited.size(), 1);
        QVERIFY(inited.first().first().value<Error>().isError());
        QCOMPARE(list.size(), 0);
        QCOMPARE(f.scan->received.size(), 0);
    }
    // A row that went from the store before the remote delete finished:
    // deleted is reported twice, with the explanation and the store's error.
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    f.build();
    QSignalSpy deleted(f.manager, &MountpointManager::deleted);
    f.start();
    QTRY_COMPARE(f.manager->tracker().active.size(), 1);
    // With the answer held back, the remote delete stays open, which leaves time to take the row
    // out of the store behind the manager's back.
    f.net->answerDeletes = false;
    f.manager->del(f.manager->mountpointById(a));
    QTRY_COMPARE(f.net->count(MountpointMessage::Delete), 1);
    {
        MountpointDatabase side(f.dbPath(), "side");
        QCOMPARE(side.open().code(), 0);
        // remove finds its row by the id, so an otherwise empty record is enough.
        Mountpoint row;
        row.id = a;
        QCOMPARE(side.remove(row).code(), 0);
        side.close();
    }
    // Removed is the late answer to the delete. The manager now finds no row to remove, and both
    // reports come from this one message.
    f.net->answer(NetworkManagerMessage::Removed, a);
    QTRY_COMPARE(deleted.size(), 2);
    QVERIFY(deleted.at(0).at(1).value<Error>().text.startsWith("The mountpoint could not be removed from the database : "));
    QCOMPARE(deleted.at(1).at(1).value<Error>().code(), int(Error::DoesNotExist));
}

void TestMountpointManager::suspendAndResume()
{
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    f.start();
    QTRY_COMPARE(f.manager->tracker().active.size(), 1);
    Mountpoint m = f.manager->mountpointById(a);
    // suspend works as a switch: this call suspends the running folder and the next one resumes
    // it. The flag and the stop message are there at once, while active empties only after the
    // confirmations.
    f.manager->suspend(m);
    QVERIFY(f.manager->mountpointById(a).suspended);
    QCOMPARE(f.scan->count(MountpointMessage::Stop), 1);
    QTRY_VERIFY(f.manager->tracker().active.isEmpty());
    m = f.manager->mountpointById(a);
    f.manager->suspend(m); // resume
    QVERIFY(!f.manager->mountpointById(a).suspended);
    QCOMPARE(f.scan->count(MountpointMessage::Start), 1);
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));

    // A suspended folder is not scanned on request.
    f.manager->suspend(f.manager->mountpointById(a));
    QTRY_VERIFY(f.manager->tracker().active.isEmpty());
    f.manager->scan(f.manager->mountpointById(a));
    QCOMPARE(f.scan->count(MountpointMessage::Scan), 0);

    // The suspension survives a restart of the manager.
    f.manager->stop(1);
    // Emptied so that first() below finds the start list of the second run and not that of the
    // first.
    f.scan->received.clear();
    f.manager->start();
    // The flag was read back from the store, and a suspended folder is left out of the start list.
    QVERIFY(f.manager->mountpointById(a).suspended);
    QVERIFY(f.scan->ofKind(MountpointMessage::StartList).first().listIds.isEmpty());
}

// A resume that comes while the suspension's stop still waits for its
// confirmations starts the folder once the stop is done.
void TestMountpointManager::resumeBeforeTheSuspensionHasStopped()
{
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    f.start();
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    // The network manager still confirms, so the stop hangs on the scan manager alone.
    f.scan->confirmStops = false;
    f.manager->suspend(f.manager->mountpointById(a));
    QCOMPARE(f.scan->count(MountpointMessage::Stop), 1);
    f.manager->suspend(f.manager->mountpointById(a)); // resume
    QVERIFY(!f.manager->mountpointById(a).suspended);
    // The flag changes at once, but the start is held back: the folder is still stopping, and the
    // confirmation to come belongs to that stop.
    QCOMPARE(f.scan->count(MountpointMessage::Start), 0);

    // The missing confirmation ends the stop; the manager then sees that the folder is no longer
    // suspended and starts it without another call.
    f.scan->confirm(a, ScanManagerMessage::Unavailable);
    QTRY_COMPARE(f.scan->count(MountpointMessage::Start), 1);
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    QVERIFY(!f.manager->mountpointById(a).suspended);
}

void TestMountpointManager::stopOfAllManagers()
{
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    const int b = f.seed("B", Mountpoint::AllGood);
    f.build();
    QSignalSpy stopped(f.manager, &MountpointManager::stoppedManagers);
    QSignalSpy deleted(f.manager, &MountpointManager::deleted);
    QSignalSpy added(f.manager, &MountpointManager::added);
    // Without these confirmations A and B stay in starting, which is the state the stop below has
    // to cope with.
    f.net->confirmStarts = false;
    f.start();
    // A folder whose creation on the service is not confirmed yet.
    f.net->answerCreates = false;
    f.manager->add(f.folder("New"), QString());
    QTRY_COMPARE(f.net->count(MountpointMessage::Create), 1);

    // Starts are pending: the stop waits for them.
    f.manager->stopManagers(true);
    // The download manager is told right away, with id 0 instead of a folder's. The stops of
    // single folders wait until the pending starts are confirmed, as the count of 0 below shows.
    QCOMPARE(f.dl->count(MountpointMessage::StopEverything), 1);
    QCOMPARE(f.dl->ofKind(MountpointMessage::StopEverything).first().mountpointId, 0);
    QCOMPARE(deleted.size(), 1); // the unfinished folder went (a stop the user asked for)
    // The record is gone, but its name is kept so that the user can be told which folder was not
    // finished.
    QCOMPARE(f.manager->unfinishedNames(), QStringList({"New"}));
    QCOMPARE(f.scan->count(MountpointMessage::Stop), 0);
    // Once both starts are confirmed, each folder gets its stop. stoppedManagers follows after the
    // last stop confirmation, with the folders set to Paused.
    f.net->answer(NetworkManagerMessage::Available, a);
    f.net->answer(NetworkManagerMessage::Available, b);
    QTRY_COMPARE(f.scan->count(MountpointMessage::Stop), 2);
    for (const Received &r : f.scan->ofKind(MountpointMessage::Stop))
        QVERIFY(r.flag); // the shutdown flag travels with every stop
    QTRY_COMPARE(stopped.size(), 1);
    QCOMPARE(f.status(a), Mountpoint::Paused);
    QCOMPARE(f.status(b), Mountpoint::Paused);
    QVERIFY(f.manager->isStopped());

    f.manager->add(f.folder("Late"), QString());
    // After the stop, requests are refused at once and not queued for the next start.
    QCOMPARE(added.last().at(1).value<Error>().code(), int(Error::NotAvailiable));
    f.manager->del(f.manager->mountpointById(a));
    QCOMPARE(deleted.last().at(1).value<Error>().text, QString("Not running"));
}

void TestMountpointManager::stopWithNothingActive()
{
    BusFixture f;
    f.build();
    QSignalSpy stopped(f.manager, &MountpointManager::stoppedManagers);
    f.start();
    f.manager->stopManagers();
    // No folder has to confirm anything, so the signal is emitted inside the call and can be
    // compared without waiting.
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(f.dl->count(MountpointMessage::StopEverything), 1);
    f.manager->stopManagers(); // already stopped: nothing more
    QCOMPARE(f.dl->count(MountpointMessage::StopEverything), 1);
}

void TestMountpointManager::passingFaultKeepsNewFolders()
{
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    f.build();
    QSignalSpy stopped(f.manager, &MountpointManager::stoppedManagers);
    QSignalSpy deleted(f.manager, &MountpointManager::deleted);
    f.start();
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    // The creation is sent but not answered, so the new folder is still in AddingRemotely when the
    // fault arrives.
    f.net->answerCreates = false;
    f.manager->add(f.folder("New"), QString());
    QTRY_COMPARE(f.net->count(MountpointMessage::Create), 1);

    // The exception manager stops everything on a connection fault.
    f.exc->send(new ExceptionManagerMessage(ExceptionManagerMessage::StopAll, Error(Error::ConnectionError, "down")));
    QTRY_COMPARE(stopped.size(), 1);
    // Unlike a stop asked for by the user, a fault keeps the unfinished folder. It goes back from
    // AddingRemotely to Added, the status from which a later run creates it again.
    QCOMPARE(deleted.size(), 0);
    const Mountpoint kept = f.byName("New");
    QCOMPARE(kept.status, Mountpoint::Added);
    // Not created while stopped...
    QTest::qWait(300);
    QCOMPARE(f.net->count(MountpointMessage::Create), 1);

    // ...but once the managers run again.
    f.net->answerCreates = true;
    // A full stop and start is the way back to work. The creation is then sent a second time, so
    // the count goes from 1 to 2.
    f.manager->stop(1);
    f.manager->start();
    QTRY_COMPARE(f.net->count(MountpointMessage::Create), 2);
    QTRY_VERIFY(f.manager->tracker().active.contains(f.byName("New").id));
}

void TestMountpointManager::pendingConfirmationTimesOut()
{
    BusFixture f;
    // Without this call the limit is measured in real time, as confirmationTimeOutRunsOnRealTime
    // shows, and this test would have to wait the full 8 seconds.
    f.clock.clock().setLimitsScaled(true); // the limit itself is what is tested
    f.confirmationTimeout = 8000;
    const int a = f.seed("A", Mountpoint::AllGood);
    f.build();
    QSignalSpy stopped(f.manager, &MountpointManager::stoppedManagers);
    QSignalSpy errors(f.manager, &MountpointManager::error);
    f.start();
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    // The network manager never answers the stop, so only the time limit can end it.
    f.net->confirmStops = false;
    f.manager->stopManagers(false);
    QTest::qWait(200);
    QCOMPARE(stopped.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, 5000);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().at(1).value<Error>().code(), int(Error::Timeout));
    // The text names the manager whose confirmation did not come.
    QVERIFY(errors.first().at(1).value<Error>().text.contains("Message::NetworkManager"));
    // The folder must not stay listed as stopping, even though its confirmation never arrived.
    QVERIFY(f.manager->tracker().stopping.isEmpty());

    // A start that is never confirmed ends as well: the managers count as started.
    BusFixture g;
    g.clock.clock().setLimitsScaled(true);
    g.confirmationTimeout = 8000;
    g.seed("B", Mountpoint::AllGood);
    g.net->confirmStarts = false;
    g.build();
    QSignalSpy startErrors(g.manager, &MountpointManager::error);
    f.manager->stop(1); // one manager on the store connection at a time
    delete f.manager;
    // Cleared so that the fixture does not keep a pointer to the deleted manager.
    f.manager = nullptr;
    g.start();
    QCOMPARE(g.scan->count(MountpointMessage::ManagersStarted), 0);
    QTRY_COMPARE_WITH_TIMEOUT(startErrors.size(), 1, 5000);
    QCOMPARE(startErrors.first().at(1).value<Error>().code(), int(Error::Timeout));
    // A start that timed out no longer holds up the others: the managers are announced as started,
    // although the folder did not become active.
    QCOMPARE(g.scan->count(MountpointMessage::ManagersStarted), 1);
    QVERIFY(g.manager->tracker().active.isEmpty());
}

// The managers' confirmations are real work: a test clock running fast, or
// moved on by hand, does not end a stop that is still on its way.
void TestMountpointManager::confirmationTimeOutRunsOnRealTime()
{
    BusFixture f;
    // The limits are not scaled here, so these 8000 ms are real time.
    f.confirmationTimeout = 8000;
    const int a = f.seed("A", Mountpoint::AllGood);
    f.build();
    QSignalSpy stopped(f.manager, &MountpointManager::stoppedManagers);
    QSignalSpy errors(f.manager, &MountpointManager::error);
    f.start();
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    f.net->confirmStops = false;
    f.manager->stopManagers(false);
    // This jump is far beyond the 8000 ms limit. If the limit followed the test clock, the next
    // check would end the stop with a timeout.
    f.clock.clock().advance(60000);
    // Several checks of the pending stops (every 5 s nominal) pass meanwhile.
    QTest::qWait(1500);
    QCOMPARE(stopped.size(), 0);
    QCOMPARE(errors.size(), 0);
    // The stop ends in the normal way with the late confirmation and without an error.
    f.net->answer(NetworkManagerMessage::Unavailable, a);
    QTRY_COMPARE(stopped.size(), 1);
    QCOMPARE(errors.size(), 0);
}

void TestMountpointManager::schedulesDriveFolders()
{
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    const int excluded = f.seed("Excluded", Mountpoint::AllGood);
    const int doomed = f.seed("Doomed", Mountpoint::AllGood);
    // A period that is not running now (it runs for one minute a week, an hour from now).
    const QDateTime later = yclock::now().addSecs(3600);
    // Start and end are the same minute, and the folder id -1 ties the period to no single folder.
    const YScheduler::YSchedulerPeriod p{{later.date().dayOfWeek(), later.time().hour(), later.time().minute()},
                                         {later.date().dayOfWeek(), later.time().hour(), later.time().minute()},
                                         -1};
    f.seedSchedules({p});
    {
        MountpointDatabase db(f.dbPath(), "seed");
        db.open();
        YExcluder::YExcludes ex;
        // The pattern is the folder's own root, so nothing in it is left to back up; this gives
        // the status ExcludedAboveRoot.
        ex.insert(excluded, f.folder("Excluded"));
        db.saveExcludes(ex);
        db.close();
    }
    f.build();
    QSignalSpy schedules(f.manager, &MountpointManager::schedules);
    f.start();
    QVERIFY(f.manager->hasSchedules());
    // No start list with periods stored; the worker's signals start folders.
    QCOMPARE(f.scan->count(MountpointMessage::StartList), 0);
    QCOMPARE(f.status(excluded), Mountpoint::ExcludedAboveRoot);
    // The waiting status comes with the schedule worker's first signal and not from start itself,
    // so the test has to wait for it.
    QTRY_COMPARE(f.status(a), Mountpoint::ScheduleWaiting);
    QVERIFY(f.manager->tracker().active.isEmpty());

    f.manager->del(f.manager->mountpointById(doomed));
    QCOMPARE(f.status(doomed), Mountpoint::DeleteQueue);
    // A period begins: the excluded folder and the one queued for deletion stay out.
    f.manager->scheduleStart();
    // Of the three folders only A is started by the period.
    QCOMPARE(f.scan->count(MountpointMessage::Start), 1);
    QCOMPARE(f.scan->ofKind(MountpointMessage::Start).first().mountpointId, a);
    // A window from now to one minute later, marked as running. Its announcement must not
    // overwrite the statuses of the excluded folder and the one being deleted.
    f.manager->scheduleNext(qMakePair(yclock::nowMs(), yclock::nowMs() + 60000), true);
    QCOMPARE(f.status(excluded), Mountpoint::ExcludedAboveRoot);
    // Both are right: a tick may or may not have taken the folder from the queue by now.
    QVERIFY(f.status(doomed) == Mountpoint::DeleteQueue || f.status(doomed) == Mountpoint::Deleting);
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    QTRY_VERIFY(f.manager->mountpointById(doomed).id == -1);

    // Called by hand in place of the worker's signal. The status changes at once, while the folder
    // leaves active only when the stop is confirmed.
    f.manager->scheduleStop();
    QCOMPARE(f.status(a), Mountpoint::ScheduleWaiting);
    QTRY_VERIFY(f.manager->tracker().active.isEmpty());

    // No periods: folders start at once.
    f.manager->setSchedules({});
    QCOMPARE(schedules.last().at(1).value<Error>().code(), 0);
    QVERIFY(!f.manager->hasSchedules());
    // Removing the periods does not lift the exclusion: the excluded folder stays out and A alone
    // becomes active.
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    f.manager->listSchedules();
    QVERIFY(schedules.last().at(0).value<QList<YScheduler::YSchedulerPeriod>>().isEmpty());
}

void TestMountpointManager::explorerCommands()
{
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    f.start();
    QSignalSpy addedExcludes(f.manager, &MountpointManager::addedExcludes);
    QSignalSpy removedExcludes(f.manager, &MountpointManager::removedExcludes);
    QSignalSpy deleted(f.manager, &MountpointManager::deleted);
    const QString root = f.folder("A");
    QTRY_COMPARE(f.manager->tracker().active.size(), 1);

    // Commands that change what is backed up need a checked peer.
    f.shell->send(new ShellmanagerMessage(root + "/secret", ShellmanagerMessage::Command, ShellmanagerMessage::Exclude));
    f.shell->send(new ShellmanagerMessage(root, ShellmanagerMessage::Command, ShellmanagerMessage::RemoveFromBackup));
    f.shell->send(new ShellmanagerMessage(f.folder("B"), ShellmanagerMessage::Command, ShellmanagerMessage::AddToBackup));
    // The last constructor argument, left out above, marks the peer as checked. Without it the
    // three commands leave no trace: no exclusion, no deletion, no new folder.
    QCOMPARE(addedExcludes.size(), 0);
    QCOMPARE(f.status(a), Mountpoint::QueuedForScan);
    QCOMPARE(f.manager->mountpointList().size(), 1);

    // A path with "*" would turn into a wildcard.
    f.shell->send(new ShellmanagerMessage(root + "/a*b", ShellmanagerMessage::Command, ShellmanagerMessage::Exclude, true));
    QCOMPARE(addedExcludes.size(), 0);
    // A path outside every folder, and one in a sibling that shares the prefix.
    f.shell->send(new ShellmanagerMessage(f.root + "/elsewhere", ShellmanagerMessage::Command, ShellmanagerMessage::Exclude, true));
    f.shell->send(new ShellmanagerMessage(root + "2/x", ShellmanagerMessage::Command, ShellmanagerMessage::Exclude, true));
    QCOMPARE(addedExcludes.size(), 0);

    f.shell->send(new ShellmanagerMessage(root + "/secret", ShellmanagerMessage::Command, ShellmanagerMessage::Exclude, true));
    QCOMPARE(addedExcludes.size(), 1);
    // From a checked peer the path is stored under the id of the folder that contains it and
    // passed on to the scan manager, marked as immediate.
    QCOMPARE(f.scan->ofKind(MountpointMessage::ExcludesAdded).last().paths, QStringList({root + "/secret"}));
    QVERIFY(f.scan->ofKind(MountpointMessage::ExcludesAdded).last().immediate);
    QVERIFY(f.manager->excludeTable().values(a).contains(root + "/secret"));
    f.shell->send(new ShellmanagerMessage(root + "/secret", ShellmanagerMessage::Command, ShellmanagerMessage::Include));
    // Including the same path takes the entry out of the table again and tells the scan manager.
    QCOMPARE(removedExcludes.size(), 1);
    QCOMPARE(f.scan->ofKind(MountpointMessage::ExcludesRemoved).last().paths, QStringList({root + "/secret"}));
    QVERIFY(!f.manager->excludeTable().values(a).contains(root + "/secret"));

    // For the root of a folder this has the same effect as del: the folder is queued first and
    // reported as deleted later.
    f.shell->send(new ShellmanagerMessage(root, ShellmanagerMessage::Command, ShellmanagerMessage::RemoveFromBackup, true));
    QCOMPARE(f.status(a), Mountpoint::DeleteQueue);
    QTRY_COMPARE(deleted.size(), 1);
}

void TestMountpointManager::exclusionAboveRootStopsAndRestarts()
{
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    f.start();
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    const QString root = f.folder("A");
    // Under -1 the exclusion belongs to no single folder. It matches A's root, so A changes its
    // status and is stopped within the call.
    f.manager->addExcludes(-1, {root}, false);
    QCOMPARE(f.status(a), Mountpoint::ExcludedAboveRoot);
    QCOMPARE(f.scan->count(MountpointMessage::Stop), 1);
    QTRY_VERIFY(f.manager->tracker().active.isEmpty());
    // Once the exclusion is gone the manager starts the folder by itself; nobody has to ask for
    // it.
    f.manager->removeExcludes(-1, {root});
    QCOMPARE(f.scan->count(MountpointMessage::Start), 1);
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));

    // The exclusions of every folder are listed for any id.
    QSignalSpy excludes(f.manager, &MountpointManager::excludes);
    f.manager->listExcludes(7);
    f.manager->listExcludes();
    QCOMPARE(excludes.size(), 2);
    QCOMPARE(excludes.at(0).at(0).value<YExcluder::YExcludes>(), excludes.at(1).at(0).value<YExcluder::YExcludes>());
}

void TestMountpointManager::uploadErrorCounts()
{
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    const int b = f.seed("B", Mountpoint::AllGood);
    f.start();
    auto *counts = new UploadErrorManagerMessage(UploadErrorManagerMessage::ErrorCounts);
    // The id 999 belongs to no folder and is passed over without disturbing the other counts.
    counts->setErrors({{a, 3}, {b, 1}, {999, 4}});
    f.uem->send(counts);
    QCOMPARE(f.manager->mountpointById(a).count(Mountpoint::UploadErrorCount), Count(3, 0));
    QCOMPARE(f.manager->mountpointById(b).count(Mountpoint::UploadErrorCount), Count(1, 0));
    counts = new UploadErrorManagerMessage(UploadErrorManagerMessage::ErrorCounts);
    counts->setErrors({{a, 2}});
    f.uem->send(counts);
    QCOMPARE(f.manager->mountpointById(a).count(Mountpoint::UploadErrorCount), Count(2, 0));
    // A message replaces the earlier counts and does not add to them: A goes from 3 to 2, and B,
    // which is not listed any more, goes from 1 back to 0.
    QCOMPARE(f.manager->mountpointById(b).count(Mountpoint::UploadErrorCount), Count(0, 0));
}

void TestMountpointManager::deviceNameChange()
{
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    f.start();
    f.manager->setDeviceName("Laptop");
    // The new name goes into the existing records, both in memory and, as the second store shows,
    // on disk.
    QCOMPARE(f.manager->mountpointById(a).device, QString("Laptop"));
    MountpointDatabase check(f.dbPath(), "check");
    QCOMPARE(check.open().code(), 0);
    QCOMPARE(check.byPath(f.folder("A")).device, QString("Laptop"));
    check.close();

    // A device name that would change the listing's path is refused.
    QSignalSpy added(f.manager, &MountpointManager::added);
    // The device name is the last part of the listing's path, so ".." would lead out of the user's
    // part. The add is refused before a request is made.
    f.manager->setDeviceName("..");
    f.manager->add(f.folder("B"), QString());
    QCOMPARE(added.size(), 1);
    QCOMPARE(added.first().at(1).value<Error>().code(), int(Error::InvalidRequest));
    QCOMPARE(m_server->requestCount(), 0);
}

void TestMountpointManager::userNameThatChangesThePath()
{
    BusFixture f;
    // Set before start. The user name is also a part of the listing's path, and this one would
    // replace it with another user's.
    f.userName = "../other";
    f.start();
    QSignalSpy added(f.manager, &MountpointManager::added);
    f.manager->add(f.folder("B"), QString());
    QCOMPARE(added.size(), 1);
    QCOMPARE(added.first().at(1).value<Error>().code(), int(Error::InvalidRequest));
    QCOMPARE(m_server->requestCount(), 0);
}

void TestMountpointManager::syncFolder()
{
    BusFixture f;
    f.start();
    const QString path = f.folder("Sync");
    f.manager->add_sync_mountpoint("ignored", path, "/remote/sync");
    // The first argument does not become the name: the record is found under the name of its
    // folder.
    const Mountpoint sync = f.byName("Sync");
    QCOMPARE(sync.type, int(Mountpoint::SyncFolder));
    QCOMPARE(sync.device, QString("Yelvo"));
    QCOMPARE(f.scan->ofKind(MountpointMessage::Start).first().mountpointId, sync.id);
    // Excluded under -1, so a backup folder that contains the sync folder leaves its files out.
    QVERIFY(f.manager->excludeTable().values(-1).contains(path));
    QTRY_VERIFY(f.manager->tracker().active.contains(sync.id));
    // Added again: only a start, refused while active.
    f.manager->add_sync_mountpoint("ignored", path, "/remote/sync");
    QCOMPARE(f.manager->mountpointList().size(), 1);
    QCOMPARE(f.scan->count(MountpointMessage::Start), 1);

    // On the next start its path is excluded again; the sync engine's call
    // starts it.
    f.manager->stop(1);
    // Emptied so that the checks with first() below see the messages of the second run.
    f.scan->received.clear();
    f.manager->start();
    QVERIFY(f.scan->ofKind(MountpointMessage::ExcludesAdded).first().paths.contains(path));
    QVERIFY(f.scan->ofKind(MountpointMessage::StartList).first().listIds.isEmpty());
    f.manager->add_sync_mountpoint("ignored", path, "/remote/sync");
    QCOMPARE(f.scan->ofKind(MountpointMessage::Start).first().mountpointId, sync.id);
    QCOMPARE(f.manager->mountpointList().size(), 1);
}

void TestMountpointManager::folderThatGoesAndComesBack()
{
    BusFixture f;
    const int a = f.seed("A", Mountpoint::AllGood);
    f.start();
    QSignalSpy updated(f.manager, &MountpointManager::updated);
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    const QString path = f.folder("A");
    // Renaming the folder away stands for a drive that is unplugged. Nobody tells the manager; it
    // finds out by its own periodic check.
    QVERIFY(QDir().rename(path, f.root + "/unplugged"));
    QTRY_COMPARE(f.scan->count(MountpointMessage::Stop), 1);
    QVERIFY(!f.manager->mountpointById(a).exists);
    QTRY_VERIFY(f.manager->tracker().active.isEmpty());
    QVERIFY(QDir().rename(f.root + "/unplugged", path));
    // The check also sees the folder return and starts it again under the same id.
    QTRY_COMPARE(f.scan->count(MountpointMessage::Start), 1);
    QVERIFY(f.manager->mountpointById(a).exists);
    QTRY_COMPARE(f.manager->tracker().active, QSet<int>({a}));
    // At least one update for the loss and one for the return; status changes in between may add
    // more.
    QVERIFY(updated.size() >= 2);
}

void TestMountpointManager::scanRequests()
{
    BusFixture f;
    // Seeded as lying on a remote file system, which is what sets it apart from the second folder.
    const int remote = f.seed("Net", Mountpoint::AllGood, true, 0, FileSystem::Remote);
    const int local = f.seed("Local", Mountpoint::AllGood);
    f.start();
    QTRY_COMPARE(f.manager->tracker().active.size(), 2);

    // The worker's periodic plan rescans network folders only.
    f.manager->scanRequested(local);
    QCOMPARE(f.scan->count(MountpointMessage::Scan), 0);
    f.manager->scanRequested(remote);
    QCOMPARE(f.scan->count(MountpointMessage::Scan), 1);
    QCOMPARE(f.scan->ofKind(MountpointMessage::Scan).first().mountpointId, remote);
    // The status changes together with the request, before the scan manager reports anything.
    QCOMPARE(f.status(remote), Mountpoint::QueuedForScan);

    // A scan asked for by the user goes to the scan manager as kind 7.
    f.manager->scan(f.manager->mountpointById(local));
    QCOMPARE(f.scan->count(MountpointMessage::Scan), 2);
    f.manager->scan(Mountpoint()); // unknown: nothing
    QCOMPARE(f.scan->count(MountpointMessage::Scan), 2);
}

// A console application object is enough for timers, signals and network. The .moc file has to be
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMountpointManager)
#include "tst_mountpointmanager.moc"
