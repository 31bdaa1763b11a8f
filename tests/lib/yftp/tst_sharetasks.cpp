/*
 * Runs the share requests and the Connection factory against an emulated service, then checks how
 * requests finish and what the emulator logged or stored. The usual path is to fill a shared data
 * record, pass it to a make function with the one network manager, wait in finishedError() and
 * read the record. All tests use the same emulator and the account "alice", so shares, files and
 * the request log carry over from one test to the next. Qt runs the slots in the order of their
 * declaration, and several tests depend on that order.
 */
#include "emulatorclient.h"

#include "capturedlog.h"
#include "clock.h"
#include "loopbackserver.h"
#include "connection.h"
#include "tokenstore.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Yftp;

// Folder shares and the account connection against the service emulator.
class TestShareTasks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    // This test and the next expect zero webrest requests in a log that has not been cleared, so
    // they must stay ahead of createListAndUnshare(). That one expects exactly one share and then
    // none, so it must stay ahead of uuidCannotAddAFormItem(), which leaves its "Victim" share in
    // the store.
    void tokenFailureNeverCallsTheService();
    void requestGoneBeforeItsTokenIsLeftAlone();
    void createListAndUnshare();
    void leaveAShareOfAnotherAccount();
    void uuidCannotAddAFormItem();
    void webTokenStaysOutOfLogsAndErrors();
    void listingGivesUpAfterItsTimeOut();
    void unreadableListingFails();
    void connectionHandsOutEveryKind();
    void connectionFollowsUpdateRoot();
    void emptyConnectionWarnsAndStillWorks();

private:
    // Counts logged requests to one endpoint; an empty method matches requests of any method. Each
    // comparison adds 0 or 1. The count starts at the last clearRequests(), not at the start of
    // the current test.
    int requestsTo(const QString &endpoint, const QString &method = QString()) const
    {
        int n = 0;
        for (const auto &r : m_client.fixture.emulator->requests())
            n += r.endpoint == endpoint && (method.isEmpty() || r.method == method);
        return n;
    }
    QString createShare(const QString &folder);
    // Uses the mount name for both the server side and the local folder. With "Two", a local path
    // of local_root + "/x" stands for /alice/Laptop/Two/x on the emulator.
    ServerPath root(const QString &mount = QStringLiteral("Docs")) const
    {
        return ServerPath(QStringLiteral("Laptop"), mount, m_local.path() + QLatin1Char('/') + mount);
    }

    mutable EmulatorClient m_client;
    QTemporaryDir m_local;
    YNetworkAccessManager m_nam;
};

void TestShareTasks::initTestCase()
{
    QVERIFY(m_client.start());
    // start() has to come first, because the address stored here is that of the running emulator.
    YWSettings::instance()->setValue(settingkeys::YauthApiHost, m_client.emulator().baseUrl(true).toString());
    // The callback supplies the account name. It has to stay "alice", since the server paths, the
    // scripted listing address and the share members below spell that name out.
    TokenStore::create([] { return QStringLiteral("alice"); });
    QVERIFY(TokenStore::instance());
}

// Runs after each test, also after a failed one, so that a failing or held token source or a delay
// fault does not reach the next test.
void TestShareTasks::cleanup()
{
    m_client.tokens.error = Error();
    m_client.tokens.hold = false;
    m_client.emulator().clearFaults();
}

void TestShareTasks::tokenFailureNeverCallsTheService()
{
    // Runs first: no web token is held yet.
    m_client.tokens.error = Error(Error::AuthenticationError, QStringLiteral("signed out"));
    auto data = std::make_shared<RemoveShareRequestData>();
    data->uuid = QStringLiteral("u-1");
    data->unshare = 1;
    // A marker value: if the request wrote anything to the record, even success, the check for
    // Incomplete below would notice.
    data->result = Error(Error::Incomplete, QStringLiteral("untouched"));
    std::unique_ptr<ClearShareRequest> request(makeClearShareRequest(data, &m_nam));
    const Error e = finishedError(request.get());
    QVERIFY(e.isError());
    QVERIFY2(e.message().contains(QLatin1String("signed out")), qPrintable(e.message()));
    // The record keeps what it had: the request finished without an answer.
    QCOMPARE(data->result.code(), int(Error::Incomplete));
    QCOMPARE(requestsTo(QStringLiteral("webrest")), 0);

    auto create = std::make_shared<CreateShareRequestData>();
    create->path = QStringLiteral("Team");
    std::unique_ptr<CreateSharedFolderTask> share(makeCreateSharedFolderTask(create, &m_nam));
    QVERIFY(finishedError(share.get()).isError());
    QCOMPARE(requestsTo(QStringLiteral("webrest")), 0);
    QVERIFY(!create->answer);
}

void TestShareTasks::requestGoneBeforeItsTokenIsLeftAlone()
{
    // Parks the token answer, which opens a window in which the request exists but cannot yet send
    // its share action.
    m_client.tokens.hold = true;
    auto data = std::make_shared<RemoveShareRequestData>();
    data->uuid = QStringLiteral("u-1");
    auto *request = makeClearShareRequest(data, &m_nam);
    // The list of held token calls is read under its mutex, so the lock is taken anew on each
    // poll.
    auto held = [this] {
        QMutexLocker lock(&m_client.tokens.mutex);
        return !m_client.tokens.held.empty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(held(), 5000);
    // Taken before the release, so that a higher count later proves that the token call went on
    // after the request was deleted.
    const int tokensBefore = requestsTo(QStringLiteral("token"));
    delete request;
    m_client.tokens.release();
    // The token arrives for a request that is gone: dropped, nothing sent.
    QTRY_VERIFY_WITH_TIMEOUT(requestsTo(QStringLiteral("token")) > tokensBefore, 10000);
    // Something that must not happen cannot be polled for. The pause gives a wrongly sent share
    // action time to show up in the log.
    QTest::qWait(200);
    QCOMPARE(requestsTo(QStringLiteral("webrest")), 0);
    QCOMPARE(data->result.code(), 0);
}

// Shares a folder as "alice" and returns the uuid from the answer, or an empty string when a step
// fails. Callers must check for the empty string, because QVERIFY needs a function returning void
// and cannot be used in here.
QString TestShareTasks::createShare(const QString &folder)
{
    // Adding a file brings the folder into being on the server. The record below names the folder
    // relative to Yelvo/Sync.
    if (m_client.addFile({QStringLiteral("Yelvo"), QStringLiteral("Sync"), folder, QStringLiteral("f.txt")}, "x")
            .isEmpty())
        return QString();
    auto data = std::make_shared<CreateShareRequestData>();
    data->path = folder;
    // Starts as an error, so a task that finishes well but never fills in its record still counts
    // as a failure.
    data->result = Error(Error::Incomplete, QString());
    std::unique_ptr<CreateSharedFolderTask> task(makeCreateSharedFolderTask(data, &m_nam));
    const Error e = finishedError(task.get());
    if (e.isError() || data->result.isError() || !data->answer) {
        qWarning("share: %s", qPrintable(e.message()));
        return QString();
    }
    return data->answer->uuid;
}

void TestShareTasks::createListAndUnshare()
{
    // Must be read before the log is cleared. It tells whether earlier tests already fetched a
    // token, in which case this log may hold none.
    const int tokensBefore = requestsTo(QStringLiteral("token"));
    m_client.emulator().clearRequests();
    // Blanks, "&", "+" and "?" in the path travel encoded and arrive whole.
    const QString uuid = createShare(QStringLiteral("Team & Co+1?"));
    QVERIFY(!uuid.isEmpty());
    // The token came first, then the share action.
    const auto log = m_client.emulator().requests();
    // Positions of the first token call and the first share action; -1 means not seen.
    int tokenAt = -1, shareAt = -1;
    for (int i = 0; i < log.size(); ++i) {
        if (log.at(i).endpoint == QLatin1String("token") && tokenAt < 0)
            tokenAt = i;
        if (log.at(i).endpoint == QLatin1String("webrest") && shareAt < 0)
            shareAt = i;
    }
    QVERIFY(shareAt >= 0);
    QVERIFY(tokenAt >= 0 || tokensBefore > 0); // a token held from before may be reused
    if (tokenAt >= 0)
        QVERIFY(tokenAt < shareAt);

    std::unique_ptr<listFolderSharesTask> list(makeListFolderSharesTask(&m_nam));
    QCOMPARE(finishedError(list.get()).code(), 0);
    QCOMPARE(list->description(), QStringLiteral("ListFolderShares"));
    const auto folders = list->result()->folders();
    QCOMPARE(int(folders->size()), 1);
    QCOMPARE(folders->at(0).uuid, uuid);
    // Only the end is compared, as the service puts a parent path in front of the folder name.
    QVERIFY(folders->at(0).path.endsWith(QLatin1String("/Team & Co+1?")));

    auto data = std::make_shared<RemoveShareRequestData>();
    data->uuid = uuid;
    data->unshare = 1;
    data->result = Error(Error::Incomplete, QString());
    std::unique_ptr<ClearShareRequest> clear(makeClearShareRequest(data, &m_nam));
    QCOMPARE(finishedError(clear.get()).code(), 0);
    QCOMPARE(data->result.code(), 0);
    // Compares shared pointers: the request hands back the caller's own record, not a copy.
    QCOMPARE(clear->result(), data);

    std::unique_ptr<listFolderSharesTask> after(makeListFolderSharesTask(&m_nam));
    QCOMPARE(finishedError(after.get()).code(), 0);
    QVERIFY(after->result()->folders()->empty());
}

void TestShareTasks::leaveAShareOfAnotherAccount()
{
    QVERIFY(m_client.emulator().addAccount(QStringLiteral("bob"), QStringLiteral("pw")));
    QString uuid;
    // Sets up the share directly in the store, since the client can only act as "alice". Bob owns
    // it and alice is merely a member.
    m_client.emulator().withStore([&](yemu::Store &store) {
        const yemu::Share share = store.createShare(QStringLiteral("bob"), QStringLiteral("/bob/Yelvo/Sync/Shared"),
                                                    QStringLiteral("web"));
        QVERIFY(store.addMember(share.uuid, QStringLiteral("alice"), QStringLiteral("web")));
        uuid = share.uuid;
    });
    auto data = std::make_shared<RemoveShareRequestData>();
    data->uuid = uuid;
    // 0 leaves the share and 1 dissolves it for everybody; the second half of this test sends 1
    // for the same uuid.
    data->unshare = 0;
    std::unique_ptr<ClearShareRequest> leave(makeClearShareRequest(data, &m_nam));
    // Leaving does not need a delete confirmation.
    QCOMPARE(finishedError(leave.get()).code(), 0);
    QCOMPARE(data->result.code(), 0);
    // Starts as true, so the check below passes only if the store really reports the member as
    // gone.
    bool member = true;
    m_client.emulator().withStore([&](yemu::Store &store) {
        // The share itself must outlive the leaving member, otherwise there would be nothing to
        // look up here.
        member = store.share(uuid)->members.contains(QStringLiteral("alice"));
    });
    QVERIFY(!member);

    // Dissolving a share that is not ours fails, and the record says so.
    auto dissolve = std::make_shared<RemoveShareRequestData>();
    dissolve->uuid = uuid;
    dissolve->unshare = 1;
    std::unique_ptr<ClearShareRequest> clear(makeClearShareRequest(dissolve, &m_nam));
    const Error e = finishedError(clear.get());
    QVERIFY(e.isError());
    // The record must carry the same code and message as the finished request, so callers may read
    // either.
    QCOMPARE(dissolve->result.code(), e.code());
    QCOMPARE(dissolve->result.message(), e.message());
}

void TestShareTasks::uuidCannotAddAFormItem()
{
    const QString victim = createShare(QStringLiteral("Victim"));
    QVERIFY(!victim.isEmpty());
    auto data = std::make_shared<RemoveShareRequestData>();
    // Unencoded, this would split into uuid=nothing and a second uuid item naming the victim.
    // Encoded, it stays one uuid that matches no share, so the request fails and the victim
    // remains.
    data->uuid = QStringLiteral("nothing&uuid=") + victim;
    data->unshare = 1;
    std::unique_ptr<ClearShareRequest> clear(makeClearShareRequest(data, &m_nam));
    QVERIFY(finishedError(clear.get()).isError());
    bool exists = false;
    m_client.emulator().withStore([&](yemu::Store &store) { exists = bool(store.share(victim)); });
    QVERIFY(exists);
}

void TestShareTasks::webTokenStaysOutOfLogsAndErrors()
{
    // Has to exist before the request is made, so that lines logged while it is created and run
    // are captured too.
    CapturedLog log;
    auto data = std::make_shared<RemoveShareRequestData>();
    data->uuid = QStringLiteral("no-such-share");
    data->unshare = 1;
    std::unique_ptr<ClearShareRequest> clear(makeClearShareRequest(data, &m_nam));
    const Error e = finishedError(clear.get());
    QVERIFY(e.isError());
    // The web token travelled in the address ...
    const auto requests = m_client.emulator().requests();
    QVERIFY(!requests.isEmpty());
    // Keeps the checks below meaningful: without a token in the query there would be nothing that
    // could leak.
    QVERIFY(requests.last().query.contains(QLatin1String("authToken")));
    // ... and appears in no log line or error text.
    QVERIFY2(!e.message().contains(QLatin1String("authToken=")), qPrintable(e.message()));
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(QLatin1String("authToken=")), qPrintable(line));
}

void TestShareTasks::listingGivesUpAfterItsTimeOut()
{
    yclock::ScopedClock clock(50.0, yclock::Limits::Scaled); // the 10 s pass in 200 ms
    yemu::Fault fault;
    fault.kind = yemu::Fault::Delay;
    fault.pathPattern = QStringLiteral("listFolderShares");
    // Far longer than the scaled time-out of 200 ms, so the client gives up before an answer
    // comes. The 2500 ms wait below is in turn too short for an unscaled 10 s time-out to pass.
    fault.delayMs = 3000;
    m_client.emulator().addFault(fault);
    std::unique_ptr<listFolderSharesTask> list(makeListFolderSharesTask(&m_nam));
    const Error e = finishedError(list.get(), 2500);
    QCOMPARE(e.code(), int(Error::Timeout));
}

void TestShareTasks::unreadableListingFails()
{
    LoopbackServer server;
    QVERIFY(server.start());
    // The first entry is complete, but the document breaks off inside the second. The whole
    // listing must fail instead of returning the one folder that could be read.
    server.on("GET", QStringLiteral("/rest/webrest/alice/action/listFolderShares"),
              ScriptedAnswer::xml("<sharedFolders><sharedFolder><uuid>u-1</uuid></sharedFolder><sharedFolder>"));
    const HostTable previous = hostTable();
    HostTable hosts;
    hosts["default"]["default"] = server.baseUrl().toString();
    setHostTable(hosts);
    std::unique_ptr<listFolderSharesTask> list(makeListFolderSharesTask(&m_nam));
    const Error e = finishedError(list.get());
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // later tests pointing at a server that no longer exists.
    setHostTable(previous);
    QCOMPARE(e.code(), int(Error::XmlError));
}

void TestShareTasks::connectionHandsOutEveryKind()
{
    QVERIFY(QDir().mkpath(root().local_root));
    auto connection = std::make_shared<Connection>(&m_nam, root());
    // The device has to exist on the server before a mountpoint can be created below it.
    std::unique_ptr<CreateDeviceTask> device(makeCreateDeviceTask(root(), &m_nam));
    QCOMPARE(finishedError(device.get()).code(), 0);

    // Takes ownership of the request, waits for it and returns its error code. The warning names
    // the request, since a failed QCOMPARE would show only two numbers.
    auto check = [](NetworkRequest *request) {
        std::unique_ptr<NetworkRequest> owned(request);
        const Error e = finishedError(request);
        if (e.isError())
            qWarning("%s: %s", qPrintable(request->description()), qPrintable(e.message()));
        return e.code();
    };
    // The steps build on each other: the mountpoint holds folder a, which is moved to b and
    // deleted near the end, and the mountpoint is deleted before it is restored.
    QCOMPARE(check(connection->createMountpoint()), 0);
    QCOMPARE(check(connection->createFolder(root().local_root + QStringLiteral("/a"))), 0);
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Docs/a")));
    QCOMPARE(check(connection->move(root().local_root + QStringLiteral("/a"), root().local_root + QStringLiteral("/b"),
                                    true)),
             0);
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Docs/b")));
    QCOMPARE(check(connection->list(root().local_root)), 0);
    QCOMPARE(check(connection->incompleteFiles(root().local_root)), 0);

    const QString md5 = m_client.addFile({QStringLiteral("Laptop"), QStringLiteral("Docs"), QStringLiteral("f.txt")},
                                         "content");
    // Describes g.txt by the checksum and size of f.txt, whose "content" is 7 bytes long. No file
    // data is passed, so the server must find the content by these values.
    FileMetaData copy;
    copy.localPath = root().local_root + QStringLiteral("/g.txt");
    copy.checksum = md5;
    copy.size = 7;
    copy.created = copy.modified = 1500000000;
    QCOMPARE(check(connection->cphash(copy, std::make_shared<CphashRequestData>())), 0);
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Docs/g.txt")));
    FileMetaData file;
    file.localPath = root().local_root + QStringLiteral("/f.txt");
    QCOMPARE(check(connection->deleteFile(file)), 0);
    QCOMPARE(check(connection->deleteDir(root().local_root + QStringLiteral("/b"))), 0);
    QCOMPARE(check(connection->deleteMountpoint()), 0);
    QCOMPARE(check(connection->restoreMountpoint()), 0);

    QVERIFY(!m_client.addFile({QStringLiteral("Yelvo"), QStringLiteral("Sync"), QStringLiteral("Conn"),
                               QStringLiteral("f.txt")},
                              "x")
                 .isEmpty());
    auto share = std::make_shared<CreateShareRequestData>();
    share->path = QStringLiteral("Conn");
    QCOMPARE(check(connection->createSharedFolder(share)), 0);
    QVERIFY(share->answer);
    QCOMPARE(check(connection->listFolderShares()), 0);
    auto clear = std::make_shared<RemoveShareRequestData>();
    clear->uuid = share->answer->uuid;
    clear->unshare = 1;
    QCOMPARE(check(connection->clearShare(clear)), 0);
}

void TestShareTasks::connectionFollowsUpdateRoot()
{
    Connection connection(&m_nam, root(QStringLiteral("One")));
    // Only the device part of this root matters; "Laptop" is the same for One and Two.
    std::unique_ptr<CreateDeviceTask> device(makeCreateDeviceTask(root(), &m_nam));
    QCOMPARE(finishedError(device.get()).code(), 0);
    std::unique_ptr<CreateMountpointTask> first(connection.createMountpoint());
    // Changed while the first request runs: it keeps its own root.
    QMetaObject::invokeMethod(&connection, "updateRoot", Qt::QueuedConnection,
                              Q_ARG(ServerPath, root(QStringLiteral("Two"))));
    QCOMPARE(finishedError(first.get()).code(), 0);
    QCOMPARE(connection.root().mountpoint, QStringLiteral("Two"));
    std::unique_ptr<CreateMountpointTask> second(connection.createMountpoint());
    QCOMPARE(finishedError(second.get()).code(), 0);
    std::unique_ptr<CreateFolderTask> folder(
        connection.createFolder(root(QStringLiteral("Two")).local_root + QStringLiteral("/x")));
    QCOMPARE(finishedError(folder.get()).code(), 0);
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/One")));
    QVERIFY(m_client.exists(QStringLiteral("/alice/Laptop/Two/x")));
    QVERIFY(!m_client.exists(QStringLiteral("/alice/Laptop/One/x")));
}

void TestShareTasks::emptyConnectionWarnsAndStillWorks()
{
    // Must be set up before the connection, as the warning is logged by its constructor.
    CapturedLog log;
    Connection connection(&m_nam, ServerPath(QString(), QString(), QString()));
    QVERIFY(log.contains(QStringLiteral("Created empty connection")));
    // The share listing needs no root.
    std::unique_ptr<listFolderSharesTask> list(connection.listFolderShares());
    QCOMPARE(finishedError(list.get()).code(), 0);
    // A tree request with an empty device is refused clearly, not sent.
    std::unique_ptr<CreateMountpointTask> mount(connection.createMountpoint());
    QVERIFY(finishedError(mount.get()).isError());
}

// The class is declared in this source file, so the moc output must be included after it for the
// slots to be found and linked.
QTEST_MAIN(TestShareTasks)
#include "tst_sharetasks.moc"
