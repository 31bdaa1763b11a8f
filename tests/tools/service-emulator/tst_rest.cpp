// The REST, share, maintenance, statistics and update endpoints of the
// emulator, read with the client's readers and link requests.

#include "emulatorfixture.h"

#include "linktasks.h"
#include "ratecontroller.h"
#include "yelvolinks.h"
#include "yftplists.h"
#include "yftpstub.h"
#include "yftpxml.h"
#include "ynetworkaccessmanager.h"

#include <QJsonArray>
#include <QXmlStreamReader>

// Starts one emulator for all tests, points the client library at its HTTPS address and then plays
// both sides: raw requests check status codes and refusals, while the client's own tasks and XML
// readers check that the answers can be understood. Accounts, shares and recorded posts stay for
// the whole run, so counts of posts hold only as long as no other test sends to the same category.
class TestRest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void linkLookups();
    void customerAndSessions();
    void webTokenAndShares();
    void maintenancePaths();
    void statisticsAndHooks();
    void updateChannel();

private:
    // The text is appended unchanged, so it starts with a slash and has its query values already
    // encoded.
    QUrl url(const QString &pathAndQuery) const { return QUrl(m_fx.emulator->httpsUrl().toString() + pathAndQuery); }
    // Without an argument this signs in as alice. The JSON content type is included, so form posts
    // build their own header list.
    QList<QPair<QByteArray, QByteArray>> auth(const QString &token = QString()) const
    {
        return {bearer(token.isEmpty() ? m_token : token), {"Content-Type", "application/json"}};
    }

    EmulatorFixture m_fx;
    QString m_token;
};

void TestRest::initTestCase()
{
    QVERIFY(m_fx.start());
    QVERIFY(m_fx.emulator->addAccount("bob", "bob-password"));
    m_token = m_fx.emulator->createAccessToken("alice");
    Yftp::HostTable hosts;
    // Makes the emulator the default host, so that the link tasks, which are given no address,
    // send their requests there. This has to come before the first of them runs.
    hosts["default"]["default"] = m_fx.emulator->httpsUrl().toString();
    QCOMPARE(Yftp::initialize("Desktop_Yelvo_Test/1.0", "Test PC", hosts).code(), 0);
}

void TestRest::linkLookups()
{
    // Declared before the tasks and so destroyed after them, as they hold a pointer to it.
    YNetworkAccessManager nam;
    auto run = [](Yftp::NetworkRequest *task) {
        // The spy sees only what is emitted after this line, so no event loop may run between
        // starting a task and calling run().
        QSignalSpy finished(task, &Yftp::NetworkRequest::finished);
        QVERIFY(finished.count() == 1 || finished.wait(10000));
    };
    std::unique_ptr<Yftp::GetLinksByUsernameTask> user(Yftp::makeGetLinksByUsernameTask("alice", &nam));
    run(user.get());
    QCOMPARE(user->error().code(), 0);
    const YelvoLinks links = user->links();
    QVERIFY(links.ok);
    QVERIFY(links.link(1).startsWith(m_fx.emulator->httpsUrl().toString())); // support
    QVERIFY(!links.link(12).isEmpty());                                      // support e-mail

    std::unique_ptr<Yftp::GetLinksByCustomerGroupTask> group(new Yftp::GetLinksByCustomerGroupTask("CUST", &nam));
    // A task built with new is started by hand; the ones from makeGetLinksByUsernameTask() go to
    // run() without this call.
    group->startAndReport();
    run(group.get());
    QVERIFY(group->links().ok);
    // Kind 9 is the service's web host, the base of its signed-in pages.
    QCOMPARE(group->links().link(9), m_fx.emulator->httpsUrl().toString(QUrl::StripTrailingSlash));

    std::unique_ptr<Yftp::GetLinksByUsernameTask> nobody(Yftp::makeGetLinksByUsernameTask("nobody", &nam));
    run(nobody.get());
    // An unknown user gives a result that isn't ok, which is how a caller tells it from an empty
    // set of links.
    QVERIFY(!nobody->links().ok);
    // A wrong key is refused.
    QCOMPARE(exchange("GET", url("/rest/info/linksByBrand/CUST?APIKEY=wrong")).status, 401);
}

void TestRest::customerAndSessions()
{
    const Exchange account = exchange("GET", url("/account/v1/customer"), {}, auth());
    QCOMPARE(account.status, 200);
    QCOMPARE(account.json().value("username").toString(), QStringLiteral("alice"));
    QCOMPARE(account.json().value("brand_code").toString(), QStringLiteral("CUST"));
    // The key comes from a default-constructed Options, so the fixture must run the emulator with
    // its default key.
    const Exchange session =
        exchange("GET", url(QStringLiteral("/session/v1/customer?APIKEY=") + yemu::Options().customerApiKey), {}, auth());
    QCOMPARE(session.json().value("username").toString(), QStringLiteral("alice"));
    QCOMPARE(exchange("GET", url("/account/v1/customer")).status, 401);
    // The key's value counts, not only that one is there.
    QCOMPARE(exchange("GET", url("/session/v1/customer"), {}, auth()).status, 401);
    QCOMPARE(exchange("GET", url("/session/v1/customer?APIKEY=k"), {}, auth()).status, 401);

    QCOMPARE(exchange("POST", url("/usersessions/v1/sessions"), "{\"device_name\":\"Laptop\"}", auth()).status, 200);
    QCOMPARE(exchange("POST", url("/usersessions/v1/sessions"), "not json", auth()).status, 400);
    const QList<QByteArray> sessions = m_fx.emulator->posts("sessions");
    // The malformed post was answered with 400 and must not be recorded, which leaves one entry.
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(sessions.first()).object().value("device_name").toString(),
             QStringLiteral("Laptop"));
}

void TestRest::webTokenAndShares()
{
    // A web token for the signed-in user only.
    const Exchange created = exchange("GET", url("/rest/token/alice/createToken"), {}, auth());
    QCOMPARE(created.status, 200);
    QString user, webToken;
    QXmlStreamReader tokenXml(created.body);
    while (!tokenXml.atEnd()) {
        if (tokenXml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString name = tokenXml.name().toString();
        // readElementText() moves on to the end of the element, and the loop continues from there.
        // The conditional yields the variable itself, so one assignment serves both names.
        if (name == "username" || name == "authToken")
            (name == "username" ? user : webToken) = tokenXml.readElementText();
    }
    QCOMPARE(user, QStringLiteral("alice"));
    QVERIFY(!webToken.isEmpty());
    // 403 rather than 401: the token is good, but it belongs to someone else.
    QCOMPARE(exchange("GET", url("/rest/token/bob/createToken"), {}, auth()).status, 403);

    // Share a folder of the sync area; the start answer and the list read back.
    QCOMPARE(exchange("POST", url("/yfs/alice/Yelvo/Sync/Project?mkDir=true"), "x", auth()).status, 200);
    // Just the bearer header: auth() would label these form bodies as JSON.
    QList<QPair<QByteArray, QByteArray>> form{bearer(m_token)};
    const Exchange started = exchange("POST", url("/rest/webrest/alice/action/initFolderShare"),
                                      "path=%2Falice%2FYelvo%2FSync%2FProject", form);
    QCOMPARE(started.status, 200);
    QXmlStreamReader startXml(started.body);
    const Yftp::YShareFolderStartRequest start(startXml);
    QVERIFY(start.ok);
    QCOMPARE(start.path, QStringLiteral("/alice/Yelvo/Sync/Project"));
    QVERIFY(!start.uuid.isEmpty());
    QVERIFY(start.time.isValid());
    // bob becomes a member directly in the store, with no invitation to accept first.
    m_fx.emulator->withStore([&](yemu::Store &store) { QVERIFY(store.addMember(start.uuid, "bob", "web")); });

    // Bob sees the share in his own sync area.
    const QString bobToken = m_fx.emulator->createAccessToken("bob");
    const Exchange list = exchange("GET", url("/rest/webrest/bob/action/listFolderShares"), {}, auth(bobToken));
    Yftp::SharedFolderList shares("bob");
    shares.read(list.body);
    QCOMPARE(int(shares.folders()->size()), 1);
    // The owner's /alice/Yelvo/Sync/Project appears under bob's own root, with the same path
    // inside the sync area. The member list names bob but not the owner.
    QCOMPARE(shares.folders()->front().path, QStringLiteral("/bob/Yelvo/Sync/Project"));
    QCOMPARE(shares.folders()->front().owner, QStringLiteral("alice"));
    QCOMPARE(shares.folders()->front().members, QStringList{"bob"});

    // Dissolving needs the web token and ownership; the answer confirms the removal.
    const QByteArray body = "uuid=" + start.uuid.toUtf8() + "&deleteMembersFolder=true";
    // The bearer token is valid here, so it isn't enough by itself. The refused request must leave
    // the share in place, because the next one has to find it.
    QCOMPARE(exchange("POST", url("/rest/webrest/alice/action/unshareFolderShare?authToken=wrong"), body, form).status,
             401);
    const Exchange removed = exchange(
        "POST", url("/rest/webrest/alice/action/unshareFolderShare?authToken=" + QUrl::toPercentEncoding(webToken)), body,
        form);
    QCOMPARE(removed.status, 200);
    QXmlStreamReader removedXml(removed.body);
    // Puts the reader on the root element before readSharedFolder() gets it.
    removedXml.readNextStartElement();
    QVERIFY(Yftp::isDeleteSuccess(Yftp::readSharedFolder(removedXml, "alice")));
    const Exchange none = exchange("GET", url("/rest/webrest/alice/action/listFolderShares"), {}, auth());
    Yftp::SharedFolderList empty("alice");
    empty.read(none.body);
    QCOMPARE(int(empty.folders()->size()), 0);
}

void TestRest::maintenancePaths()
{
    m_fx.emulator->addMaintenanceTask("alice", "UPLOAD_CHECKSUMS");
    m_fx.emulator->addMaintenanceTask("alice", "DEVICE_CHECK");
    m_fx.emulator->addReuploadChecksum("alice", "0cc175b9c0f1b6a831c399e269772661");
    const QList<QPair<QByteArray, QByteArray>> xmlAuth{bearer(m_token), {"Accept", "application/xml"}};
    // Collects the text of each element with this name at any depth, in document order. On
    // malformed XML atEnd() becomes true, so the loop ends with what was read up to then.
    auto texts = [](const QByteArray &body, const QString &element) {
        QStringList out;
        QXmlStreamReader reader(body);
        while (!reader.atEnd()) {
            if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == element)
                out << reader.readElementText();
        }
        return out;
    };
    // The tasks must come back in the order in which they were added.
    QCOMPARE(texts(exchange("GET", url("/opin/tasks/alice/getTasks"), {}, xmlAuth).body, "clientTask"),
             QStringList({"UPLOAD_CHECKSUMS", "DEVICE_CHECK"}));
    QCOMPARE(texts(exchange("GET", url("/opin/tasks/alice/UPLOAD_CHECKSUMS/getInfo"), {}, xmlAuth).body, "checksum"),
             QStringList{"0cc175b9c0f1b6a831c399e269772661"});
    QCOMPARE(exchange("GET", url("/opin/tasks/bob/getTasks"), {}, xmlAuth).status, 403);

    // The device check lists what the mount point holds.
    QCOMPARE(exchange("POST", url("/yfs/alice/PC"), "type=PC", {bearer(m_token)}).status, 200);
    QCOMPARE(exchange("POST", url("/yfs/alice/PC/C:"), "x", {bearer(m_token)}).status, 200);
    m_fx.emulator->withStore([](yemu::Store &store) {
        QString md5, why;
        yemu::Node file;
        // The content is stored first, since the revision refers to it by MD5. The file holds the
        // single letter "a", whose MD5 is the value expected below and whose size is the 1 passed
        // on.
        QVERIFY(store.putBlob("a", &md5));
        QVERIFY(store.addRevision("alice", {"alice", "PC", "C:", "a.txt"}, md5, 1, 0, 0, &file, &why, "PC"));
    });
    const Exchange check = exchange("GET", url("/opin/devicecheck/alice/getMountPointFileList/PC/C:"), {}, xmlAuth);
    QCOMPARE(texts(check.body, "md5"), QStringList{"0cc175b9c0f1b6a831c399e269772661"});
    QCOMPARE(texts(check.body, "path"), QStringList{"/alice/PC/C:/a.txt"});

    QCOMPARE(exchange("POST", url("/opin/tasks/alice/UPLOAD_CHECKSUMS/storeTaskStats"), "{\"found\":1}", auth()).status,
             200);
    QCOMPARE(m_fx.emulator->posts("taskstats").size(), 1);

    // Installation by code is public.
    m_fx.emulator->setAutoInstallation("ABC123", {{"username", "alice"}, {"one-time-token", "t"}, {"device-name", "PC"}});
    // Sent without a bearer token: the code in the address is all that the caller has.
    const Exchange config = exchange("GET", url("/opin/public/auto_installation/ABC123"), {},
                                     {{"Accept", "application/json"}});
    QCOMPARE(config.status, 200);
    QCOMPARE(config.json().value("device-name").toString(), QStringLiteral("PC"));
    // An unknown code is a 404, not an empty configuration.
    QCOMPARE(exchange("GET", url("/opin/public/auto_installation/NOPE")).status, 404);
}

void TestRest::statisticsAndHooks()
{
    QCOMPARE(exchange("POST", url(QStringLiteral("/stats/batch/desktop?apikey=") + yemu::Options().statsApiKey),
                      "[{\"xid\":\"1\"},{\"xid\":\"2\"}]", {{"Content-Type", "application/json"}})
                 .status,
             200);
    QCOMPARE(exchange("POST", url("/stats/batch/desktop"), "[]", {{"Content-Type", "application/json"}}).status, 401);
    // A key with the wrong value is refused just like a missing one.
    QCOMPARE(exchange("POST", url("/stats/batch/desktop?apikey=k"), "[]", {{"Content-Type", "application/json"}}).status,
             401);
    // One post is kept as one record, here the array with its two entries. The refused posts come
    // later and don't affect first().
    QCOMPARE(QJsonDocument::fromJson(m_fx.emulator->posts("stats").first()).array().size(), 2);
    QCOMPARE(exchange("POST", url("/hooks/intercom/user"), "{\"user_id\":\"alice\"}", auth()).status, 200);
    // The same hook without a bearer token; the count below shows that it wasn't recorded.
    QCOMPARE(exchange("POST", url("/hooks/intercom/user"), "{}", {{"Content-Type", "application/json"}}).status, 401);
    QCOMPARE(m_fx.emulator->posts("intercom").size(), 1);

    // A diagnostics file is kept with its path and checksum.
    QCOMPARE(exchange("POST", url("/diagnostics/upload/report-1/logfile/yelvo.log"), "log lines",
                      {{"Content-Type", "application/octet-stream"},
                       {"x-yelvo-crashlogger-apikey", yemu::Options().diagnosticsApiKey.toLatin1()},
                       {"x-yelvo-crashlogger-checksum", "229b71225940a78ce3fd5eecf328821a"},
                       {"x-yelvo-crashlogger-size", "9"}})
                 .status,
             200);
    // The record describes the upload in JSON and isn't the log text itself. "log lines" has 9
    // characters, which matches the size header and the size read back.
    const QJsonObject diagnostics = QJsonDocument::fromJson(m_fx.emulator->posts("diagnostics").first()).object();
    QCOMPARE(diagnostics.value("path").toString(), QStringLiteral("/diagnostics/upload/report-1/logfile/yelvo.log"));
    QCOMPARE(diagnostics.value("size").toInt(), 9);
}

void TestRest::updateChannel()
{
    // The returned MD5 goes into the document, so document and file agree without a fixed value in
    // the test. The size of 15 is the length of "installer bytes" and has to change with it.
    const QString md5 = m_fx.emulator->addUpdateFile("files/setup.exe", "installer bytes");
    const QByteArray document = "<channel><version>2.0.0</version><pc><bin><url>/update/files/setup.exe</url>"
                                "<size>15</size><md5>" + md5.toLatin1() + "</md5><name>setup.exe</name></bin></pc></channel>";
    // The last argument shows up as the x-forceupdate header of the answer.
    m_fx.emulator->setUpdateDocument("stable/channel.xml", document, true);
    const Exchange answer = exchange("GET", url("/update/stable/channel.xml"));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.headers.value("x-forceupdate"), QByteArray("true"));
    QXmlStreamReader reader(answer.body);
    // Read with the client's own parser, so the element names in the document have to be those it
    // looks for.
    const Yftp::Channel channel(reader);
    QCOMPARE(channel.version, QStringLiteral("2.0.0"));
    QCOMPARE(channel.winInstaller.md5, md5);
    // The address in the document has no host, so url() puts the emulator's in front. None of the
    // update requests carries a token.
    const Exchange file = exchange("GET", url(channel.winInstaller.url));
    QCOMPARE(file.body, QByteArray("installer bytes"));
    QCOMPARE(exchange("GET", url("/update/none")).status, 404);
}

// Runs with a QCoreApplication, as nothing here needs a display.
QTEST_GUILESS_MAIN(TestRest)
#include "tst_rest.moc"
