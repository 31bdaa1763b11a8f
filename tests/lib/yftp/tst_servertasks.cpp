/*
 * Runs the file-service tasks end to end against a service emulator and compares their results
 * with the emulator's tree and its recorded requests. The make functions return tasks that are
 * already started; finishedError then gives the error a task ends with. The slots share one
 * emulator, one temporary folder and one network manager, so whatever a slot creates is still
 * there for the next. Slots that need the usual device and mount point call makeRoot, and those
 * that need exact counts or deleted states use a mount point of their own. Two slots point the
 * process-wide host table at a scripted local server for a while.
 */
#include "emulatorclient.h"

#include "capturedlog.h"
#include "requestfactories.h"
#include "yftpstub.h"
#include "ynetworkaccessmanager.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Yftp;

namespace {

// Sends file-service requests to server until the returned guard ends.
auto fileServiceAt(const LoopbackServer &server)
{
    // The old table is read before it is replaced, and the guard's lambda holds its own copy
    // because it runs long after this function has returned.
    const HostTable saved = hostTable();
    HostTable hosts;
    hosts["default"]["default"] = server.baseUrl().toString();
    setHostTable(hosts);
    // The caller has to keep the guard in a named variable; a discarded one would put the old
    // table back at once.
    return qScopeGuard([saved] { setHostTable(saved); });
}

} // namespace

// Tree operations, copy by checksum, listings and the maintenance queries
// against the service emulator.
class TestServerTasks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void remotePathOfAFile_data();
    void remotePathOfAFile();
    void treeOperations();
    void mountpointDeleteAndRestore();
    void deletesOfWhatIsGoneSucceed();
    void namesTravelAsOneSegment_data();
    void namesTravelAsOneSegment();
    void slashInANameStaysInItsSegment();
    void secondStartIsRefused();
    void copyByChecksum();
    void copyByChecksumRetries_data();
    void copyByChecksumRetries();
    void copyByChecksumRetryThatCannotStartEnds();
    void listingInBothModes();
    void listingWithWrongTotalsFails();
    void incompleteFiles();
    void maintenanceQueries();
    void answerLargerThanTheCapFails();

private:
    // Gives a fresh record on each call, so a slot can change the mount point or local root of its
    // copy without affecting the others.
    ServerPath root() const
    {
        ServerPath r(QStringLiteral("Laptop"), QStringLiteral("Docs"), m_local.path() + QStringLiteral("/Docs"));
        r.display_name = QStringLiteral("My Laptop");
        r.device_type = QStringLiteral("WINDOWS");
        r.client_id = QStringLiteral("cid-1");
        return r;
    }
    QString local(const QString &rel) const { return root().local_root + QLatin1Char('/') + rel; }
    void makeRoot();

    // Members are destroyed in reverse order, so the network manager goes first and the emulator
    // it talked to goes last.
    EmulatorClient m_client;
    QTemporaryDir m_local;
    YNetworkAccessManager m_nam;
};

void TestServerTasks::initTestCase()
{
    QVERIFY(m_client.start());
    // The slots that write local files open them with QFile, which does not create missing parent
    // folders.
    QVERIFY(QDir().mkpath(root().local_root));
}

// May be called by many slots in one run, so both creates must also succeed when the device and
// mount point are already there. Incomplete is accepted for the mount point;
// mountpointDeleteAndRestore shows a case that ends with it.
void TestServerTasks::makeRoot()
{
    std::unique_ptr<CreateDeviceTask> device(makeCreateDeviceTask(root(), &m_nam));
    QCOMPARE(finishedError(device.get()).code(), 0);
    std::unique_ptr<CreateMountpointTask> mount(makeCreateMountpointTask(root(), &m_nam));
    const Error e = finishedError(mount.get());
    QVERIFY2(e.code() == 0 || e.code() == Error::Incomplete, qPrintable(e.message()));
}

void TestServerTasks::remotePathOfAFile_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("mount");
    QTest::addColumn<QString>("localRoot");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected");
    QTest::newRow("drive root") << "Laptop" << "C:/" << "C:/" << "C:/dir/f.txt" << "/Laptop/C:/dir/f.txt";
    QTest::newRow("folder") << "Laptop" << "Docs" << "/home/a/Docs" << "/home/a/Docs/x/y.txt" << "/Laptop/Docs/x/y.txt";
    // The root is cut by its length in Form C; the rest is brought to Form C.
    QTest::newRow("decomposed rest") << "L" << "M" << "/r" << QString::fromUtf8("/r/a\xcc\x88.txt")
                                     << QString::fromUtf8("/L/M/\xc3\xa4.txt");
    // With an empty root nothing is cut off, so the whole local path follows the mount point.
    QTest::newRow("no local root") << "L" << "M" << "" << "/x/y" << "/L/M/x/y";
}

void TestServerTasks::remotePathOfAFile()
{
    QFETCH(QString, device);
    QFETCH(QString, mount);
    QFETCH(QString, localRoot);
    QFETCH(QString, file);
    QFETCH(QString, expected);
    FileMetaData meta;
    // The remote path is worked out from the local path alone; size, checksum and times stay
    // unset.
    meta.localPath = file;
    QCOMPARE(fileRemotePath(ServerPath(device, mount, localRoot), meta), expected);
}

// The steps build on one another and must stay in this order: the mount point needs the device,
// the folder needs the mount point, and both moves and deletes work on what the earlier steps
// made.
void TestServerTasks::treeOperations()
{
    std::unique_ptr<CreateDeviceTask> device(makeCreateDeviceTask(root(), &m_nam));
    QCOMPARE(finishedError(device.get()).code(), 0);
    QCOMPARE(device->device().name, QStringLiteral("Laptop"));
    bool deleted = true;
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop")));

    std::unique_ptr<CreateMountpointTask> mount(makeCreateMountpointTask(root(), &m_nam));
    QCOMPARE(finishedError(mount.get()).code(), 0);
    QCOMPARE(mount->mountpoint().name, QStringLiteral("Docs"));
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Docs")));

    // The parent "a b" has not been created before, so this one request must bring both levels
    // into being.
    std::unique_ptr<CreateFolderTask> folder(makeCreateFolderTask(root(), local(QStringLiteral("a b/c")), &m_nam));
    QCOMPARE(finishedError(folder.get()).code(), 0);
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Docs/a b/c")));

    // A folder move, checked against the answer's path.
    std::unique_ptr<MoveTask> move(
        makeMoveTask(root(), local(QStringLiteral("a b/c")), local(QStringLiteral("a b/d")), true, &m_nam));
    QVERIFY2(finishedError(move.get()).code() == 0, qPrintable(move->error().message()));
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Docs/a b/d")));
    // The description shows remote paths that include the account, not the local paths given to
    // makeMoveTask.
    QCOMPARE(move->description(), QStringLiteral("Move /alice/Laptop/Docs/a b/c > /alice/Laptop/Docs/a b/d"));

    // A file move, then its delete.
    QVERIFY(!m_client.addFile({"Laptop", "Docs", "f.txt"}, "content").isEmpty());
    std::unique_ptr<MoveTask> moveFile(
        makeMoveTask(root(), local(QStringLiteral("f.txt")), local(QStringLiteral("a b/g.txt")), false, &m_nam));
    QVERIFY2(finishedError(moveFile.get()).code() == 0, qPrintable(moveFile->error().message()));
    FileMetaData meta;
    meta.localPath = local(QStringLiteral("a b/g.txt"));
    std::unique_ptr<DeleteFileTask> del(makeDeleteFileTask(root(), meta, &m_nam));
    QCOMPARE(finishedError(del.get()).code(), 0);
    QVERIFY(del->file().deleted);
    // A delete keeps the entry and marks it: exists still returns true, and only the flag tells
    // that the file is gone.
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Docs/a b/g.txt"), &deleted) && deleted);

    // Uses the name the folder got from the move above; "a b/c" is no longer its path.
    std::unique_ptr<DeleteDirTask> delDir(makeDeleteDirTask(root(), local(QStringLiteral("a b/d")), &m_nam));
    QCOMPARE(finishedError(delDir.get()).code(), 0);
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Docs/a b/d"), &deleted) && deleted);
}

void TestServerTasks::mountpointDeleteAndRestore()
{
    ServerPath r = root();
    // A mount point of its own, so that its deleted state cannot get in the way of the slots that
    // work in Docs.
    r.mountpoint = QStringLiteral("Photos");
    std::unique_ptr<CreateMountpointTask> create(makeCreateMountpointTask(r, &m_nam));
    QCOMPARE(finishedError(create.get()).code(), 0);
    std::unique_ptr<DeleteMountpointTask> del(makeDeleteMountpointTask(r, &m_nam));
    QCOMPARE(finishedError(del.get()).code(), 0);
    QVERIFY(del->mountpoint().deleted);

    // The service holds it as deleted: a create says it needs a restore.
    std::unique_ptr<CreateMountpointTask> again(makeCreateMountpointTask(r, &m_nam));
    const Error refused = finishedError(again.get());
    QCOMPARE(refused.code(), int(Error::Incomplete));
    QCOMPARE(refused.message(), QStringLiteral("The mountpoint is deleted. Needs restore"));

    std::unique_ptr<RestoreMountpointTask> restore(makeRestoreMountpointTask(r, &m_nam));
    QCOMPARE(finishedError(restore.get()).code(), 0);
    QVERIFY(!restore->mountpoint().deleted);
    // Starts as true so that the check for false below can pass only if exists has written the
    // flag.
    bool deleted = true;
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Photos"), &deleted));
    QVERIFY(!deleted);
}

void TestServerTasks::deletesOfWhatIsGoneSucceed()
{
    makeRoot();
    FileMetaData gone;
    gone.localPath = local(QStringLiteral("never-there.txt"));
    std::unique_ptr<DeleteFileTask> file(makeDeleteFileTask(root(), gone, &m_nam));
    QCOMPARE(finishedError(file.get()).code(), 0);
    // The task reports success but keeps the real HTTP status, so a caller can still tell that
    // there was nothing to delete.
    QCOMPARE(file->httpStatus(), 404);

    std::unique_ptr<DeleteDirTask> dir(makeDeleteDirTask(root(), local(QStringLiteral("no-dir")), &m_nam));
    QCOMPARE(finishedError(dir.get()).code(), 0);

    // A folder delete answered 500 counts as done, with the WARN line.
    CapturedLog log;
    // The pattern is anchored at its end, so only a path whose last part is "odd" gets the 500.
    const int fault = m_client.emulator().addFault(yemu::Fault::withStatus(QStringLiteral("/odd$"), 500));
    std::unique_ptr<DeleteDirTask> odd(makeDeleteDirTask(root(), local(QStringLiteral("odd")), &m_nam));
    QCOMPARE(finishedError(odd.get()).code(), 0);
    QVERIFY(log.contains(QStringLiteral("unable to reason about delete error => Assuming success")));
    // A fault added without a limit keeps answering, so it is taken out by its id before the next
    // case.
    m_client.emulator().removeFault(fault);

    // A 400 for a name with a tab or U+2028 is excused; a line feed is not a control character here.
    const int bad = m_client.emulator().addFault(yemu::Fault::withStatus(QStringLiteral("bad"), 400));
    gone.localPath = local(QStringLiteral("bad\tname"));
    std::unique_ptr<DeleteFileTask> tab(makeDeleteFileTask(root(), gone, &m_nam));
    QCOMPARE(finishedError(tab.get()).code(), 0);
    QVERIFY(log.contains(QStringLiteral("@ idx[")));
    gone.localPath = local(QStringLiteral("bad") + QChar(0x2028) + QStringLiteral("name"));
    std::unique_ptr<DeleteFileTask> ls(makeDeleteFileTask(root(), gone, &m_nam));
    QCOMPARE(finishedError(ls.get()).code(), 0);
    // As with the 404 above, the status stays visible although the error has been cleared.
    QCOMPARE(ls->httpStatus(), 400);
    // Another 400 stands.
    gone.localPath = local(QStringLiteral("bad name"));
    // A blank does not excuse the 400, so the service's refusal becomes the task's error.
    std::unique_ptr<DeleteFileTask> plain(makeDeleteFileTask(root(), gone, &m_nam));
    QCOMPARE(finishedError(plain.get()).code(), int(Error::YfsError));
    m_client.emulator().removeFault(bad);
}

// The column "sent" tells whether the name may reach the service at all. The two dot names cannot
// be made into a path segment and must be refused beforehand.
void TestServerTasks::namesTravelAsOneSegment_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("sent");
    QTest::newRow("query and fragment") << "b?c#d" << true;
    QTest::newRow("percent") << "100%" << true;
    QTest::newRow("blank and plus") << "my pc+1" << true;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("dot") << "." << false;
}

void TestServerTasks::namesTravelAsOneSegment()
{
    QFETCH(QString, device);
    QFETCH(bool, sent);
    ServerPath r(device, QString(), QString());
    // Requests from earlier rows and slots would otherwise be counted in the checks for an empty
    // list and for the last request.
    m_client.emulator().clearRequests();
    std::unique_ptr<CreateDeviceTask> task(makeCreateDeviceTask(r, &m_nam));
    const Error e = finishedError(task.get());
    if (!sent) {
        QCOMPARE(e.code(), int(Error::InvalidRequest));
        // The error code alone would not show that the name was turned down before anything went
        // out; the empty request list does.
        QVERIFY(m_client.emulator().requests().isEmpty());
        return;
    }
    QVERIFY2(e.code() == 0, qPrintable(e.message()));
    // The whole name is one device of the account, not a deeper path or a query.
    QVERIFY(m_client.exists(QStringLiteral("/alice/") + device));
    // The emulator records the path in decoded form, so it is compared with the plain name:
    // "b?c#d" and not "b%3Fc%23d".
    QCOMPARE(m_client.emulator().requests().last().path, QStringLiteral("/yfs/alice/") + device);
}

void TestServerTasks::slashInANameStaysInItsSegment()
{
    // The name "a/b" reaches the service encoded inside one segment (which
    // the service refuses as a name), never as the two segments "a" and "b".
    m_client.emulator().clearRequests();
    std::unique_ptr<CreateDeviceTask> task(makeCreateDeviceTask(ServerPath(QStringLiteral("a/b"), QString(), QString()), &m_nam));
    // The error and the 400 come from the service, which shows that the request was sent, unlike
    // the dot names that are refused before sending.
    QCOMPARE(finishedError(task.get()).code(), int(Error::YfsError));
    QCOMPARE(task->httpStatus(), 400);
    // Had the name been split at its slash, a device "a" could have appeared in the account.
    QVERIFY(!m_client.exists(QStringLiteral("/alice/a")));
}

// The two task types treat a refused second start differently: the folder task ends with that
// refusal as its error, while the move returns it from start() and still finishes with its own
// result.
void TestServerTasks::secondStartIsRefused()
{
    makeRoot();
    std::unique_ptr<CreateFolderTask> task(makeCreateFolderTask(root(), local(QStringLiteral("twice")), &m_nam));
    // The factory has already started the task, so this first explicit call is in fact the second
    // start.
    QCOMPARE(task->start().code(), int(Error::AlreadyStarted));
    QCOMPARE(finishedError(task.get()).code(), int(Error::AlreadyStarted)); // kept as the request's error
    // The move's source is the folder the task above was asked to create, so the two parts must
    // keep this order.
    std::unique_ptr<MoveTask> move(makeMoveTask(root(), local(QStringLiteral("twice")), local(QStringLiteral("t2")), true, &m_nam));
    QCOMPARE(move->start().code(), int(Error::AlreadyStarted));
    QCOMPARE(finishedError(move.get()).code(), 0); // only returned
}

// Has the service make a new file from content it already holds, found by checksum, and then goes
// through the cases in which the task refuses to start.
void TestServerTasks::copyByChecksum()
{
    makeRoot();
    // addFile returns the checksum of the stored content, which the copy request then refers to;
    // an empty string would mean the file was not stored.
    const QString md5 = m_client.addFile({"Laptop", "Docs", "orig.bin"}, "same bytes");
    QVERIFY(!md5.isEmpty());
    QFile localFile(local(QStringLiteral("copy.bin")));
    // With no request data attached the task starts only if the local file exists, so it is
    // written first.
    QVERIFY(localFile.open(QIODevice::WriteOnly));
    localFile.write("same bytes");
    localFile.close();
    FileMetaData meta;
    meta.localPath = localFile.fileName();
    meta.checksum = md5;
    // The length of "same bytes"; it comes back below in the ysize header and in the metadata.
    meta.size = 10;
    // Zero must be sent as a real time, the start of 1970, and not be taken for a missing value.
    meta.created = 0;
    meta.modified = 1600000000;
    m_client.emulator().clearRequests();
    std::unique_ptr<CphashTask> task(makeCphashTask(root(), meta, nullptr, &m_nam));
    QVERIFY2(finishedError(task.get()).code() == 0, qPrintable(task->error().message()));
    QCOMPARE(task->file().name, QStringLiteral("copy.bin"));
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Docs/copy.bin")));
    const auto sent = m_client.emulator().requests();
    // Exactly one request: the copy needs no lookup beforehand and no upload afterwards.
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().headers.value(QStringLiteral("ycreated")), QStringLiteral("1970-01-01T00:00:00Z+00:00"));
    QCOMPARE(sent.first().headers.value(QStringLiteral("ysize")), QStringLiteral("10"));
    QCOMPARE(task->metadata().value(QStringLiteral("cphash-local-size")), QStringLiteral("10"));

    // Refusals at start: an empty checksum, a gone file without request data.
    meta.checksum.clear();
    std::unique_ptr<CphashTask> empty(makeCphashTask(root(), meta, nullptr, &m_nam));
    QCOMPARE(finishedError(empty.get()).message(), QStringLiteral("Checksum cannot be null"));
    // The checksum is put back so that the missing file is the only reason left for a refusal.
    meta.checksum = md5;
    meta.localPath = local(QStringLiteral("gone.bin"));
    std::unique_ptr<CphashTask> gone(makeCphashTask(root(), meta, nullptr, &m_nam));
    QCOMPARE(finishedError(gone.get()).code(), int(Error::DoesNotExist));
    // With request data attached it is still sent.
    std::unique_ptr<CphashTask> attached(makeCphashTask(root(), meta, std::make_shared<CphashRequestData>(), &m_nam));
    QCOMPARE(finishedError(attached.get()).code(), 0);
}

// The column "requests" is the number of requests the emulator should see: 2 when the first answer
// leads to a retry, 1 when it is final.
void TestServerTasks::copyByChecksumRetries_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("requests");
    QTest::newRow("500 is retried") << 500 << "anything" << 2;
    QTest::newRow("400 unrelated is final") << 400 << "Bad thing" << 1;
}

void TestServerTasks::copyByChecksumRetries()
{
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(int, requests);
    makeRoot();
    const QString md5 = m_client.addFile({"Laptop", "Docs", "r-orig.bin"}, "retry bytes");
    FileMetaData meta;
    // Each row gets its own file name, so a copy made by one row is not there already for the
    // next, and "/retry-" matches both.
    meta.localPath = local(QStringLiteral("retry-%1.bin").arg(status));
    meta.checksum = md5;
    meta.size = 11;
    yemu::Fault once = yemu::Fault::withStatus(QStringLiteral("/retry-"), status);
    // Only the first request meets the fault. With 500 the second request reaches the real service
    // and succeeds; with 400 there is no second request and the error stays.
    once.times = 1;
    m_client.emulator().addFault(once);
    m_client.emulator().clearRequests();
    // No local file is ever written for these names. The attached request data lets the task start
    // all the same; without it the task would end with DoesNotExist and send nothing.
    std::unique_ptr<CphashTask> task(makeCphashTask(root(), meta, std::make_shared<CphashRequestData>(), &m_nam));
    const Error e = finishedError(task.get());
    QCOMPARE(m_client.emulator().requests().size(), requests);
    // Success is expected exactly when a retry took place, so one line covers both rows.
    QCOMPARE(e.code() == 0, requests == 2);
    Q_UNUSED(message);
}

// Checks that a retry which is refused at its start still brings the task to an end, so that
// whoever waits for it is not left waiting.
void TestServerTasks::copyByChecksumRetryThatCannotStartEnds()
{
    makeRoot();
    const QString md5 = m_client.addFile({"Laptop", "Docs", "v-orig.bin"}, "vanish");
    QFile f(local(QStringLiteral("vanish.bin")));
    // An empty file is enough, since it only has to exist for the first start; the size sent comes
    // from the record.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    FileMetaData meta;
    meta.localPath = f.fileName();
    meta.checksum = md5;
    meta.size = 6;
    // The first answer is a 500; the file is gone before the retry starts.
    yemu::Fault slow500 = yemu::Fault::withStatus(QStringLiteral("/vanish.bin$"), 500);
    slow500.times = 1;
    m_client.emulator().addFault(slow500);
    // No request data is attached, so each start looks for the local file. It is still there now
    // and has to be gone before the retry.
    std::unique_ptr<CphashTask> task(makeCphashTask(root(), meta, nullptr, &m_nam));
    // Must happen before finishedError runs the event loop, because only then is the 500 answer
    // handled and the retry started.
    QVERIFY(f.remove());
    // The retry's refusal ends the request with that refusal and its finished(id).
    QCOMPARE(finishedError(task.get()).code(), int(Error::DoesNotExist));
    QVERIFY(task->isFinished());
}

// Reads one tree in two ways, as a single answer and as a stream of chunks, and expects the same
// file totals from both.
void TestServerTasks::listingInBothModes()
{
    ServerPath r = root();
    // The file counts below are exact, so the listing needs a mount point that holds nothing from
    // other slots.
    r.mountpoint = QStringLiteral("Tree");
    r.local_root = m_local.path() + QStringLiteral("/Tree");
    std::unique_ptr<CreateMountpointTask> mount(makeCreateMountpointTask(r, &m_nam));
    QCOMPARE(finishedError(mount.get()).code(), 0);
    // Four files spread over a, a/b and c; the folders are not created by separate requests.
    for (const char *name : {"a/1.txt", "a/2.txt", "a/b/3.txt", "c/4.txt"}) {
        QVERIFY(!m_client.addFile(QStringList{"Laptop", "Tree"} + QString::fromLatin1(name).split('/'), name).isEmpty());
    }
    std::unique_ptr<ModeListTask> list(makeModeListTask(r, r.local_root, &m_nam));
    QVERIFY2(finishedError(list.get()).code() == 0, qPrintable(list->error().message()));
    const auto data = list->result()->data();
    QCOMPARE(int(data->files.size()), 4);
    QCOMPARE(data->expectedFiles, 4);
    // The announced folder total includes deleted folders, so both counts have to be added before
    // comparing.
    QCOMPARE(data->expectedFolders, data->folderCount + data->deletedFolderCount);

    // The streamed listing of the same tree announces the same totals.
    Yftp::stub::initialize();
    auto stub = Yftp::stub::create();
    ModeListStreamResult streamed;
    bool done = false;
    Error streamError;
    // The callback writes to local variables by reference, so the slot must not move on before
    // done is set.
    stub->stream_and_process(QStringLiteral("/alice/Laptop/Tree"),
                             [&](QByteArray chunk, bool last, Error err) {
                                 // Chunks go to the parser as they arrive. The call with last set
                                 // carries the final error, and finish() must come only after
                                 // every chunk has been read.
                                 if (!last) {
                                     streamed.read(chunk);
                                     return true;
                                 }
                                 streamed.finish();
                                 streamError = err;
                                 done = true;
                                 return true;
                             },
                             {{QStringLiteral("mode"), QStringLiteral("liststream")}});
    QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
    QCOMPARE(streamError.code(), 0);
    QCOMPARE(streamed.data()->expectedFiles, 4);
    QCOMPARE(int(streamed.data()->entries.size()), 4);
    Yftp::stub::shutdown();
}

void TestServerTasks::listingWithWrongTotalsFails()
{
    // The answer announces totals that its body does not hold.
    {
        // The inner block ends the redirection before the second half, whose request has to go to
        // the emulator again.
        LoopbackServer server;
        QVERIFY(server.start());
        // Declared after the server and so destroyed before it: the old host table is back before
        // the server goes away.
        const auto restore = fileServiceAt(server);
        const QByteArray body = "<folder><name>Tree</name><path>/alice/Laptop</path>"
                                "<folders><folder><name>a</name><path>/alice/Laptop/Tree</path></folder></folders>"
                                "</folder>";
        // The headers announce 3 files and 2 folders while the body holds no file at all, so the
        // answer is well formed but contradicts itself.
        server.on("GET", "/yfs/alice/Laptop/Docs",
                  ScriptedAnswer::xml(body).withHeader("path_list_total_files", "3").withHeader("path_list_total_folders", "2"));
        std::unique_ptr<ModeListTask> list(makeModeListTask(root(), root().local_root, &m_nam));
        const Error e = finishedError(list.get());
        QCOMPARE(e.code(), int(Error::UnkownError));
        // The compared text stops after the file count, so the test does not depend on how the
        // folders in the body are counted.
        QVERIFY2(e.message().startsWith(QStringLiteral("Invalid data: expected: 3 files, 2 folders. got: 0 files,")),
                 qPrintable(e.message()));
    }

    // A listing that failed on its own keeps its own error.
    std::unique_ptr<ModeListTask> missing(makeModeListTask(root(), local(QStringLiteral("nothing-here")), &m_nam));
    // The missing folder also yields no entries, but its own error must not be replaced by the one
    // about wrong totals.
    QCOMPARE(finishedError(missing.get()).code(), int(Error::DoesNotExist));
}

// Nothing has been left half uploaded, so the query must succeed with an empty list and not treat
// the absence of entries as an error.
void TestServerTasks::incompleteFiles()
{
    makeRoot();
    std::unique_ptr<IncompleteFilesTask> task(makeIncompleteFilesTask(root(), root().local_root, &m_nam));
    QVERIFY2(finishedError(task.get()).code() == 0, qPrintable(task->error().message()));
    QVERIFY(task->result()->files()->empty());
    QCOMPARE(task->result()->error().code(), 0);
}

void TestServerTasks::maintenanceQueries()
{
    // Given in lower case and expected back in upper case. The third name is not a known task and
    // must be missing from the result, while the order of the other two is kept.
    m_client.emulator().addMaintenanceTask(QStringLiteral("alice"), QStringLiteral("device_check"));
    m_client.emulator().addMaintenanceTask(QStringLiteral("alice"), QStringLiteral("UPLOAD_CHECKSUMS"));
    m_client.emulator().addMaintenanceTask(QStringLiteral("alice"), QStringLiteral("SOMETHING_ELSE"));
    std::unique_ptr<GetMaintananceTaskTask> tasks(makeGetMaintananceTaskTask(&m_nam));
    QVERIFY2(finishedError(tasks.get()).code() == 0, qPrintable(tasks->error().message()));
    QCOMPARE(tasks->tasks(), (std::vector<QString>{QStringLiteral("DEVICE_CHECK"), QStringLiteral("UPLOAD_CHECKSUMS")}));

    // Asked before any checksum is added: an empty list is a valid answer, not an error.
    std::unique_ptr<GetReuploadListTask> none(makeGetReuploadListTask(&m_nam));
    QCOMPARE(finishedError(none.get()).code(), 0);
    QVERIFY(none->checksums().empty());
    m_client.emulator().addReuploadChecksum(QStringLiteral("alice"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    std::unique_ptr<GetReuploadListTask> one(makeGetReuploadListTask(&m_nam));
    QCOMPARE(finishedError(one.get()).code(), 0);
    QCOMPARE(one->checksums(), (std::vector<QString>{QStringLiteral("0123456789abcdef0123456789abcdef")}));
    const auto sent = m_client.emulator().requests();
    // The last recorded request is the second checksum query, so it is the one whose accept header
    // is checked.
    QCOMPARE(sent.last().headers.value(QStringLiteral("accept")), QStringLiteral("application/xml"));
}

// Checks that a task gives up on an oversized answer with an error that names the size as the
// cause.
void TestServerTasks::answerLargerThanTheCapFails()
{
    LoopbackServer server;
    QVERIFY(server.start());
    const auto restore = fileServiceAt(server);
    // The body is 2 * 1024 * 1024 = 2097152 bytes of "x". It is not XML either, so a message about
    // the size shows that the limit takes effect ahead of any parse error.
    server.on("POST", "/yfs/alice/Laptop/Docs/big", ScriptedAnswer::xml(QByteArray(2 * 1024 * 1024, 'x')));
    std::unique_ptr<CreateFolderTask> task(makeCreateFolderTask(root(), local(QStringLiteral("big")), &m_nam));
    const Error e = finishedError(task.get());
    QVERIFY2(e.message().contains(QStringLiteral("larger than")), qPrintable(e.message()));
}

QTEST_MAIN(TestServerTasks)
#include "tst_servertasks.moc"
