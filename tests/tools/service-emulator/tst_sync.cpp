// What the sync engine speaks with the emulator: the tree operations and
// listings of the sync area through the client's stub and list readers, a
// second device of the account, shares between an owner and a member with
// the share pages, the disabled client, diagnostics uploads and the faults of
// these paths.

#include "../../lib/yftp/emulatorclient.h"

#include "answers.h"

#include "listtasks.h"
#include "requestfactories.h"
#include "sharetasks.h"
#include "tokenstore.h"
#include "yftplists.h"
#include "yftpxml.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

struct Reply
{
    bool done = false;
    QByteArray body;
    Error err;
};

QByteArray md5Of(const QByteArray &data) { return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex(); }

} // namespace

class TestSync : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void treeOperationsOfTheSyncArea();
    void refusedTreeOperations_data();
    void refusedTreeOperations();
    void listingsCountWhatTheyHold();
    void listingTotalsComeAheadOfTheRows_data();
    void listingTotalsComeAheadOfTheRows();
    void listingIsOfOneMoment();
    void streamedListingBytesAreThoseOfAnXmlWriter_data();
    void streamedListingBytesAreThoseOfAnXmlWriter();
    void otherDeviceChanges_data();
    void otherDeviceChanges();
    void shareFromOwnerToMember();
    void memberFolderShowsTheShareInIt();
    void sharePagesNeedASignedInPartOfTheShare();
    void disabledClient();
    void diagnosticsUploads();
    void faultsOnTheNewPaths_data();
    void faultsOnTheNewPaths();

private:
    yemu::Emulator &emu() { return m_client.emulator(); }
    Reply post(const QString &uri, const Yftp::QStringHash &params);
    Reply get(const QString &uri, const Yftp::QStringHash &params = {});
    // Sends through send and waits for the answer.
    Reply await(const std::function<void(Yftp::stub::BodyCallback)> &send);
    QString sync(const QString &rest) const { return QStringLiteral("/alice/Yelvo/Sync") + rest; }
    bool put(const QString &path, const QByteArray &content, const QString &user = QStringLiteral("alice"))
    {
        yemu::DeviceChange change{user, QStringLiteral("Phone"), QStringLiteral("put"), path, QString(), content};
        QString why;
        const bool ok = emu().changeAsDevice(change, &why);
        if (!ok)
            qWarning("put %s: %s", qPrintable(path), qPrintable(why));
        return ok;
    }
    QUrl url(const QString &pathAndQuery) const
    {
        return QUrl(m_client.fixture.emulator->httpUrl().toString() + pathAndQuery);
    }
    // Signs in on the share page; gives the session cookie.
    QByteArray signInOnPage(const QString &uuid, const QString &user, const QString &password);

    EmulatorClient m_client;
    std::shared_ptr<Yftp::stub> m_stub;
    YNetworkAccessManager m_nam;
    QTemporaryDir m_local;
    QString m_bobToken;
};

void TestSync::initTestCase()
{
    QVERIFY(m_client.start(false));
    QVERIFY(emu().addAccount("bob", "bob-password"));
    QVERIFY(emu().addAccount("carol", "carol-password"));
    m_bobToken = emu().createAccessToken("bob");
    YWSettings::instance()->setValue(settingkeys::YauthApiHost, emu().httpUrl().toString());
    TokenStore::create([] { return QStringLiteral("alice"); });
    Yftp::stub::initialize();
    m_stub = Yftp::stub::create();
}

void TestSync::cleanupTestCase()
{
    m_stub.reset();
    Yftp::stub::shutdown();
}

void TestSync::init()
{
    emu().clearFaults();
    emu().setClientDisabled("alice", false);
}

Reply TestSync::post(const QString &uri, const Yftp::QStringHash &params)
{
    return await([&](Yftp::stub::BodyCallback done) { m_stub->post_and_process(uri, std::move(done), params); });
}

Reply TestSync::get(const QString &uri, const Yftp::QStringHash &params)
{
    return await([&](Yftp::stub::BodyCallback done) { m_stub->get_and_process(uri, std::move(done), params); });
}

Reply TestSync::await(const std::function<void(Yftp::stub::BodyCallback)> &send)
{
    auto reply = std::make_shared<Reply>();
    send([reply](const QByteArray &body, const Error &err) {
        reply->body = body;
        reply->err = err;
        reply->done = true;
    });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(reply->done, 20000); }();
    return *reply;
}

void TestSync::treeOperationsOfTheSyncArea()
{
    const QVector<yemu::Change> before = emu().changes();

    // mkDir: the answer is the folder, not deleted.
    const Reply made = post(sync("/Work/Plans"), {{"mkDir", "true"}});
    QCOMPARE(made.err.code(), 0);
    QXmlStreamReader madeXml(made.body);
    const Yftp::Folder folder(madeXml);
    QCOMPARE(folder.name, QStringLiteral("Plans"));
    QVERIFY(!folder.deleted);

    // mv renames a file; the answer names the new place.
    QVERIFY(put("Work/Plans/a.txt", "one"));
    const Reply moved = post(sync("/Work/Plans/a.txt"), {{"mv", sync("/Work/Plans/b.txt")}});
    QCOMPARE(moved.err.code(), 0);
    QXmlStreamReader movedXml(moved.body);
    const Yftp::File file(movedXml);
    QCOMPARE(file.abspath, sync("/Work/Plans/b.txt"));
    QCOMPARE(file.activeRevision().md5, QString::fromLatin1(md5Of("one")));

    // mvDir moves a folder with what it holds.
    QCOMPARE(post(sync("/Work/Plans"), {{"mvDir", sync("/Archive/Plans")}}).err.code(), 0);
    QVERIFY(m_client.exists(sync("/Archive/Plans/b.txt")));
    QVERIFY(!m_client.exists(sync("/Work/Plans")));

    // The metadata of one file carries its active revision.
    QVERIFY(put("Archive/Plans/b.txt", "two"));
    const Reply meta = get(sync("/Archive/Plans/b.txt"));
    QCOMPARE(meta.err.code(), 0);
    QXmlStreamReader metaXml(meta.body);
    const Yftp::File current(metaXml);
    QCOMPARE(current.activeRevision().number, 2);
    QCOMPARE(current.activeRevision().md5, QString::fromLatin1(md5Of("two")));
    QCOMPARE(current.activeRevision().state, QStringLiteral("COMPLETED"));

    // A dl that names the checksum the client saw deletes only that
    // content: a newer revision stays. dl and dlDir answer with the
    // "deleted" attribute.
    const Reply stale = post(sync("/Archive/Plans/b.txt"), {{"dl", "true"}, {"md5", md5Of("one")}});
    QVERIFY2(stale.err.message().contains("Constraint violation"), qPrintable(stale.err.message()));
    bool gone = true;
    QVERIFY(m_client.exists(sync("/Archive/Plans/b.txt"), &gone));
    QVERIFY(!gone);
    const Reply deletedFile =
        post(sync("/Archive/Plans/b.txt"), {{"dl", "true"}, {"md5", QString::fromLatin1(md5Of("two")).toUpper()}});
    QXmlStreamReader fileXml(deletedFile.body);
    QVERIFY(Yftp::File(fileXml).deleted);
    const Reply deletedFolder = post(sync("/Archive"), {{"dlDir", "true"}});
    QXmlStreamReader folderXml(deletedFolder.body);
    QVERIFY(Yftp::Folder(folderXml).deleted);

    // Every change reached the state with the device that made it: the
    // client's own name from its request header, or the second device.
    const QVector<yemu::Change> after = emu().changes().mid(before.size());
    QStringList seen;
    for (const yemu::Change &c : after)
        seen << c.kind + " " + c.device;
    QVERIFY2(seen.contains("mkdir Test PC") && seen.contains("upload Phone") && seen.contains("move Test PC")
                 && seen.contains("delete Test PC"),
             qPrintable(seen.join(", ")));
    for (const yemu::Change &c : after)
        QCOMPARE(c.user, QStringLiteral("alice"));
}

void TestSync::refusedTreeOperations_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("text"); // what the client's error says

    QTest::newRow("move onto an existing file")
        << "/alice/Yelvo/Sync/R/x.txt" << "mv" << "/alice/Yelvo/Sync/R/y.txt" << "Constraint violation";
    QTest::newRow("folder where a file is") << "/alice/Yelvo/Sync/R/x.txt" << "mkDir" << "true"
                                            << "Constraint violation";
    QTest::newRow("delete what is not there") << "/alice/Yelvo/Sync/R/none.txt" << "dl" << "true" << "Does not exist";
    QTest::newRow("move what is not there") << "/alice/Yelvo/Sync/R/none.txt" << "mv" << "/alice/Yelvo/Sync/R/z.txt"
                                            << "Does not exist";
    QTest::newRow("move into another account")
        << "/alice/Yelvo/Sync/R/x.txt" << "mv" << "/bob/Yelvo/Sync/x.txt" << "";
    QTest::newRow("move out through dot-dot")
        << "/alice/Yelvo/Sync/R/x.txt" << "mv" << "/alice/Yelvo/Sync/../../../bob/Yelvo/Sync/x.txt" << "";
    QTest::newRow("delete in another account") << "/bob/Yelvo/Sync" << "dlDir" << "true" << "";
}

void TestSync::refusedTreeOperations()
{
    QFETCH(QString, path);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, text);
    QVERIFY(put("R/x.txt", "x"));
    QVERIFY(put("R/y.txt", "y"));
    QVERIFY(put("/bob/Yelvo/Sync/keep.txt", "bob's", "bob"));
    const Reply reply = post(path, {{key, value}});
    QVERIFY(reply.err.isError());
    if (!text.isEmpty())
        QVERIFY2(reply.err.message().contains(text), qPrintable(reply.err.message()));
    // Nothing moved or went, here or in the other account.
    QVERIFY(m_client.exists(sync("/R/x.txt")));
    bool deleted = true;
    m_client.exists("/bob/Yelvo/Sync/keep.txt", &deleted);
    QVERIFY(!deleted);
    QVERIFY(!m_client.exists("/bob/Yelvo/Sync/x.txt"));
}

void TestSync::listingsCountWhatTheyHold()
{
    QVERIFY(put("L/one.txt", "1"));
    QVERIFY(put("L/one.txt", "11"));
    QVERIFY(put("L/sub/two.txt", "22"));
    QVERIFY(put("L/sub/gone.txt", "3"));
    QVERIFY(emu().changeAsDevice({"alice", "Phone", "mkdir", "L/empty", QString(), QByteArray()}));
    QVERIFY(emu().changeAsDevice({"alice", "Phone", "rm", "L/sub/gone.txt", QString(), QByteArray()}));

    // The streamed listing: paths below the account's Yelvo area, totals in "stats", revisions in "cr".
    QByteArray streamed;
    bool ended = false;
    Error streamError;
    m_stub->stream_and_process(
        sync("/L"),
        [&](const QByteArray &chunk, bool last, const Error &err) {
            streamed += chunk;
            if (last) {
                ended = true;
                streamError = err;
            }
            return true;
        },
        {{"mode", "liststream"}});
    QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);
    QCOMPARE(streamError.code(), 0);
    Yftp::ModeListStreamResult stream;
    stream.read(streamed);
    const auto data = stream.data();
    QCOMPARE(data->fileCount, data->expectedFiles);
    QCOMPARE(data->folderCount, data->expectedFolders);
    QCOMPARE(data->fileCount, 2);
    QCOMPARE(data->folderCount, 3); // L, L/sub, L/empty
    QMap<QString, int> revisions;
    for (const auto &e : data->entries)
        revisions.insert(e.path, e.cr);
    QCOMPARE(revisions, (QMap<QString, int>{{"/Sync/L/one.txt", 2}, {"/Sync/L/sub/two.txt", 1}}));

    // The full listing through the client's task, checked against the totals of its headers.
    const ServerPath root(QStringLiteral("Yelvo"), QStringLiteral("Sync"), m_local.path());
    std::unique_ptr<Yftp::ModeListTask> list(Yftp::makeModeListTask(root, m_local.path() + "/L", &m_nam));
    QCOMPARE(finishedError(list.get()).code(), 0);
    QVERIFY(list->result()->isComplete());
    QCOMPARE(list->result()->data()->fileCount, 2);
    QCOMPARE(list->result()->data()->deletedFileCount, 1);
}

// The totals go out in the headers before the rows are read: they must come
// to what the rows hold, deleted entries and shares of others included.
void TestSync::listingTotalsComeAheadOfTheRows_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("below");
    QTest::newRow("full listing of a folder") << "list" << "/Tot";
    QTest::newRow("full listing of the sync area") << "list" << "";
    QTest::newRow("streamed listing of a folder") << "liststream" << "/Tot";
    QTest::newRow("streamed listing of the sync area") << "liststream" << "";
}

void TestSync::listingTotalsComeAheadOfTheRows()
{
    QFETCH(QString, mode);
    QFETCH(QString, below);
    static bool made = false;
    if (!made) {
        made = true;
        QVERIFY(put("Tot/one.txt", "1"));
        QVERIFY(put("Tot/gone.txt", "2"));
        QVERIFY(put("Tot/Old/in.txt", "3"));
        QVERIFY(emu().changeAsDevice({"alice", "Phone", "rm", "Tot/gone.txt", QString(), QByteArray()}));
        QVERIFY(emu().changeAsDevice({"alice", "Phone", "rm", "Tot/Old", QString(), QByteArray()}));
        // Carol's shares: one placed in alice's folder, one where alice has no folder yet.
        QVERIFY(put("Tot/Box/a.txt", "a", "carol"));
        QVERIFY(put("Tot/Box/sub/b.txt", "b", "carol"));
        QVERIFY(put("Far/Away/Deep/c.txt", "c", "carol"));
        emu().withStore([](yemu::Store &store) {
            for (const QString path : {"/carol/Yelvo/Sync/Tot/Box", "/carol/Yelvo/Sync/Far/Away/Deep"})
                QVERIFY(store.addMember(store.createShare("carol", path, "web").uuid, "alice", "web"));
        });
    }
    const Exchange listed = exchange("GET", url("/yfs" + sync(below) + "?mode=" + mode), {},
                                     {bearer(emu().createAccessToken("alice"))});
    QCOMPARE(listed.status, 200);
    const int files = listed.headers.value("path_list_total_files").toInt();
    const int folders = listed.headers.value("path_list_total_folders").toInt();
    QVERIFY(listed.body.contains("Box/sub/b.txt") || listed.body.contains("<filename>b.txt</filename>"));
    if (mode == "list") {
        Yftp::ModeListResult result;
        result.read(listed.body);
        result.setExpected(files, folders);
        QVERIFY2(result.isComplete(), listed.headers.value("path_list_total_folders").constData());
        QVERIFY(result.data()->deletedFileCount >= 2);
    } else {
        Yftp::ModeListStreamResult result;
        result.read(listed.body);
        QCOMPARE(result.data()->fileCount, files);
        QCOMPARE(result.data()->folderCount, folders);
        QCOMPARE(result.data()->expectedFiles, files);
        QCOMPARE(result.data()->expectedFolders, folders);
        QCOMPARE(listed.body.contains("c.txt"), below.isEmpty());
    }
}

// A listing long enough to go out in many pieces is read from the state as
// it stood when it was asked for, even when the state changes while it is
// sent: its rows and its totals stay of one moment.
void TestSync::listingIsOfOneMoment()
{
    emu().withStore([](yemu::Store &store) {
        for (int i = 0; i < 800; ++i) {
            yemu::Node node;
            QString why;
            QVERIFY(store.addRevision("alice", {"alice", "Yelvo", "Sync", "Bulk", QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0'))},
                                      QString::fromLatin1(md5Of(QByteArray::number(i))), 1, 0, 0, &node, &why, "Phone"));
        }
    });
    QVERIFY(put("Snap/old.txt", "old"));
    yemu::Fault stall;
    stall.kind = yemu::Fault::StallBody;
    stall.pathPattern = "^/yfs/alice/Yelvo/Sync$";
    stall.afterBytes = 100;
    stall.times = 1;
    emu().addFault(stall);
    QNetworkAccessManager nam;
    QNetworkRequest request(url("/yfs/alice/Yelvo/Sync?mode=liststream"));
    request.setRawHeader("Authorization", "Bearer " + emu().createAccessToken("alice").toLatin1());
    QNetworkReply *reply = nam.get(request);
    QByteArray received;
    connect(reply, &QNetworkReply::readyRead, [&] { received += reply->readAll(); });
    QTRY_VERIFY_WITH_TIMEOUT(received.size() >= 100, 20000);
    QVERIFY(!reply->isFinished());
    // Meanwhile the other device changes what the listing has yet to send.
    QVERIFY(put("Snap/new.txt", "new"));
    QVERIFY(emu().changeAsDevice({"alice", "Phone", "rm", "Snap/old.txt", QString(), QByteArray()}));
    emu().releaseStalled();
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
    received += reply->readAll();
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(received.size() > 2 * 64 * 1024);
    Yftp::ModeListStreamResult stream;
    stream.read(received);
    QStringList paths;
    for (const auto &e : stream.data()->entries)
        paths << e.path;
    QVERIFY(paths.contains("/Sync/Snap/old.txt"));
    QVERIFY(!paths.contains("/Sync/Snap/new.txt"));
    QCOMPARE(stream.data()->fileCount, stream.data()->expectedFiles);
    QCOMPARE(stream.data()->folderCount, stream.data()->expectedFolders);
    QCOMPARE(reply->rawHeader("path_list_total_files").toInt(), stream.data()->fileCount);
    delete reply;
    // The log entry counts what went out once it has gone.
    QCOMPARE(emu().requests().last().sent, qint64(received.size()));

    const Reply after = get(sync(""), {{"mode", "liststream"}});
    QVERIFY(after.body.contains("<filename>new.txt</filename>"));
    QVERIFY(!after.body.contains("<filename>old.txt</filename>"));
}

// The streamed listing is written by hand for speed: byte for byte what
// QXmlStreamWriter writes of the same elements, names that need escaping or
// are outside ASCII included, and cut like it where a name cannot be written.
void TestSync::streamedListingBytesAreThoseOfAnXmlWriter_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "plain-name_1.txt";
    QTest::newRow("markup characters") << "a&b <c> \"d\" 'e'.txt";
    QTest::newRow("an entity as text") << "&amp;&#38;.txt";
    QTest::newRow("outside ASCII") << QString::fromUtf8("Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt");
    QTest::newRow("blanks") << " tab\tline\nreturn\r ";
    QTest::newRow("control character") << "bell\x07.txt";
    QTest::newRow("lone surrogate") << QString("half") + QChar(0xd800) + ".txt";
    QTest::newRow("delete character") << "del\x7f.txt";
}

void TestSync::streamedListingBytesAreThoseOfAnXmlWriter()
{
    QFETCH(QString, name);
    // An account of its own: a listing cut by a name would cut the others' too.
    static const bool added = emu().addAccount("writer", "writer-password");
    QVERIFY(added);
    const QString folder = QStringLiteral("Bytes%1").arg(QTest::currentDataTag()).remove(QLatin1Char(' '));
    const qint64 created = 1700000000, modified = 1700003661;
    yemu::Node file;
    emu().withStore([&](yemu::Store &store) {
        QString why;
        QVERIFY2(store.addRevision("writer", {"writer", "Yelvo", "Sync", folder, name, name}, QString(md5Of("x")), 12345,
                                   created, modified, &file, &why, "Phone"),
                 qPrintable(why));
    });
    // The name as the state keeps it (UTF-8, so a lone surrogate does not last).
    const QString kept = file.name;

    QByteArray expected;
    QXmlStreamWriter w(&expected);
    w.writeStartDocument();
    w.writeStartElement("list");
    w.writeStartElement("folder");
    w.writeTextElement("path", "/Sync/" + folder);
    w.writeEndElement();
    w.writeStartElement("folder");
    w.writeTextElement("path", "/Sync/" + folder + "/" + kept);
    w.writeEndElement();
    w.writeStartElement("file");
    w.writeTextElement("path", "/Sync/" + folder + "/" + kept);
    w.writeTextElement("filename", kept);
    w.writeTextElement("size", "12345");
    w.writeTextElement("md5", QString(md5Of("x")));
    w.writeTextElement("cr", QString::number(file.current()->number));
    w.writeTextElement("created", "2023-11-14T22:13:20Z");
    w.writeTextElement("modified", "2023-11-14T23:14:21Z");
    w.writeEndElement();
    w.writeStartElement("stats");
    w.writeTextElement("files", "1");
    w.writeTextElement("folders", "2");
    w.writeEndDocument();

    QByteArray written;
    int files = -1, folders = -1;
    bool made = false;
    emu().withStore([&](yemu::Store &store) {
        const auto root = store.node("/writer/Yelvo/Sync/" + folder);
        QVERIFY(root);
        made = yemu::xml::modeListStream(store, *root, yemu::xml::Grafts(), [&written](const char *data, qint64 size) {
            written.append(data, int(size));
            return true;
        }, &files, &folders);
    });
    QCOMPARE(made, !w.hasError());
    if (made) {
        QCOMPARE(written, expected);
        QCOMPARE(files, 1);
        QCOMPARE(folders, 2);
    } else {
        QVERIFY(written.isEmpty());
    }
}

void TestSync::otherDeviceChanges_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("ok");
    QTest::newRow("put") << "put" << "D/new.txt" << "" << true;
    QTest::newRow("mkdir") << "mkdir" << "D/Folder" << "" << true;
    QTest::newRow("rm") << "rm" << "D/base.txt" << "" << true;
    QTest::newRow("mv") << "mv" << "D/base.txt" << "D/moved.txt" << true;
    QTest::newRow("whole path") << "put" << "/alice/Yelvo/Sync/D/whole.txt" << "" << true;
    QTest::newRow("dot-dot") << "put" << "../../bob/Yelvo/Sync/x.txt" << "" << false;
    QTest::newRow("mv onto a file") << "mv" << "D/base.txt" << "D/other.txt" << false;
    QTest::newRow("rm of nothing") << "rm" << "D/none.txt" << "" << false;
    QTest::newRow("unknown change") << "chmod" << "D/base.txt" << "" << false;
}

void TestSync::otherDeviceChanges()
{
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(QString, target);
    QFETCH(bool, ok);
    QVERIFY(put("D/base.txt", "base"));
    QVERIFY(put("D/other.txt", "other"));
    const int before = emu().changes().size();

    // Through the admin path, as the command line sends it.
    const QJsonObject change{{"user", "alice"},  {"device", "Tablet"}, {"op", op},
                             {"path", path},     {"target", target},   {"content", QString::fromLatin1(QByteArray("new").toBase64())}};
    const Exchange answer = exchange("POST", url("/_admin/device"), QJsonDocument(change).toJson(),
                                     {{"X-Emulator-Key", emu().adminKey().toLatin1()},
                                      {"Content-Type", "application/json"}});
    QCOMPARE(answer.status == 200, ok);
    const QVector<yemu::Change> changes = emu().changes().mid(before);
    if (!ok) {
        QVERIFY(changes.isEmpty());
        QVERIFY(!m_client.exists("/bob/Yelvo/Sync/x.txt"));
        return;
    }
    QVERIFY(!changes.isEmpty());
    QCOMPARE(changes.last().device, QStringLiteral("Tablet"));
    // The change shows in the client's listing of the sync area.
    const Reply listed = get(sync(""), {{"mode", "liststream"}});
    Yftp::ModeListStreamResult stream;
    stream.read(listed.body);
    QStringList files;
    for (const auto &e : stream.data()->entries)
        files << e.path;
    if (op == "put")
        QVERIFY(files.contains("/Sync/D/" + path.section('/', -1)));
    else if (op == "rm")
        QVERIFY(!files.contains("/Sync/D/base.txt"));
    else if (op == "mv")
        QVERIFY(files.contains("/Sync/D/moved.txt") && !files.contains("/Sync/D/base.txt"));
    else
        QVERIFY(stream.data()->folders.count("/Sync/D/Folder") == 1);
    // Back to the start for the next row.
    emu().changeAsDevice({"alice", "Phone", "mv", "D/moved.txt", "D/base.txt", QByteArray()});
    emu().withStore([](yemu::Store &store) { store.setDeleted("/alice/Yelvo/Sync/D/base.txt", false, "Phone"); });
}

QByteArray TestSync::signInOnPage(const QString &uuid, const QString &user, const QString &password)
{
    const Exchange signIn = exchange("POST", url("/share/edit?uuid=" + uuid),
                                     "username=" + user.toUtf8() + "&password=" + password.toUtf8());
    if (signIn.status != 303)
        return QByteArray();
    const auto cookies = QNetworkCookie::parseCookies(signIn.headers.value("set-cookie"));
    return cookies.isEmpty() ? QByteArray() : cookies.first().name() + '=' + cookies.first().value();
}

namespace {
QString formCheck(const QByteArray &page)
{
    const int at = page.indexOf("name=\"check\" value=\"");
    return at < 0 ? QString() : QString::fromLatin1(page.mid(at + 20, 32));
}
} // namespace

void TestSync::shareFromOwnerToMember()
{
    // The owner shares a folder with the client's own share task.
    QVERIFY(put("Team/plan.txt", "plan"));
    auto create = std::make_shared<Yftp::CreateShareRequestData>();
    create->path = QStringLiteral("/alice/Yelvo/Sync/Team");
    std::unique_ptr<Yftp::CreateSharedFolderTask> task(Yftp::makeCreateSharedFolderTask(create, &m_nam));
    QCOMPARE(finishedError(task.get()).code(), 0);
    QVERIFY(create->answer && create->answer->ok);
    const QString uuid = create->answer->uuid;

    const auto bobSees = [&] {
        const Exchange list =
            exchange("GET", url("/rest/webrest/bob/action/listFolderShares"), {}, {bearer(m_bobToken)});
        Yftp::SharedFolderList shares("bob");
        shares.read(list.body);
        return int(shares.folders()->size());
    };
    const auto bobReads = [&](const QString &rest) {
        return exchange("GET", url("/yfs/bob/Yelvo/Sync/Team" + rest + "?mode=bin"), {}, {bearer(m_bobToken)});
    };
    // Invited on the owner's page, bob sees nothing of it yet.
    const QByteArray aliceSession = signInOnPage(uuid, "alice", "alice-password");
    QVERIFY(!aliceSession.isEmpty());
    const Exchange ownerPage = exchange("GET", url("/share/edit?uuid=" + uuid), {}, {{"Cookie", aliceSession}});
    QCOMPARE(ownerPage.status, 200);
    const Exchange invited =
        exchange("POST", url("/share/edit?uuid=" + uuid),
                 "action=invite&member=bob&check=" + formCheck(ownerPage.body).toLatin1(), {{"Cookie", aliceSession}});
    QCOMPARE(invited.status, 200);
    QVERIFY(invited.body.contains("<li class=\"invited\">bob</li>"));
    QCOMPARE(bobSees(), 0);
    QCOMPARE(bobReads("/plan.txt").status, 404);

    // Bob joins on his page: the share is in his list and in his sync area.
    const QByteArray bobSession = signInOnPage(uuid, "bob", "bob-password");
    const Exchange bobPage = exchange("GET", url("/share/edit?uuid=" + uuid), {}, {{"Cookie", bobSession}});
    QVERIFY(bobPage.body.contains("value=\"accept\""));
    QCOMPARE(exchange("POST", url("/share/edit?uuid=" + uuid), "action=accept&check=" + formCheck(bobPage.body).toLatin1(),
                      {{"Cookie", bobSession}})
                 .status,
             200);
    QCOMPARE(bobSees(), 1);
    QCOMPARE(bobReads("/plan.txt").body, QByteArray("plan"));

    // The member's listing of his sync area holds the share; the client's
    // list task reads it in the member's place.
    m_client.tokens.token = m_bobToken;
    Yftp::setUserNameSource([] { return QStringLiteral("bob"); });
    const ServerPath root(QStringLiteral("Yelvo"), QStringLiteral("Sync"), m_local.path());
    std::unique_ptr<Yftp::ModeListTask> list(Yftp::makeModeListTask(root, m_local.path(), &m_nam));
    QCOMPARE(finishedError(list.get()).code(), 0);
    QVERIFY(list->result()->isComplete());
    QStringList bobFiles;
    for (const Yftp::File &f : list->result()->data()->files)
        bobFiles << f.path;
    QVERIFY2(bobFiles.contains("/bob/Yelvo/Sync/Team/plan.txt"), qPrintable(bobFiles.join(", ")));

    // What the member changes in the share lands in the owner's folder, by his device.
    QCOMPARE(post("/bob/Yelvo/Sync/Team/Notes", {{"mkDir", "true"}}).err.code(), 0);
    QVERIFY(m_client.exists(sync("/Team/Notes")));
    QCOMPARE(emu().changes().last().device, QStringLiteral("Test PC"));
    QVERIFY(put("Own/mine.txt", "mine", "bob"));
    // Nothing crosses between the accounts, and the share itself is not the member's to delete or move.
    QVERIFY(post("/bob/Yelvo/Sync/Own/mine.txt", {{"mv", "/bob/Yelvo/Sync/Team/mine.txt"}}).err.isError());
    QVERIFY(post("/bob/Yelvo/Sync/Team", {{"dlDir", "true"}}).err.isError());
    QVERIFY(post("/bob/Yelvo/Sync/Team", {{"mvDir", "/bob/Yelvo/Sync/Elsewhere"}}).err.isError());
    bool deleted = true;
    QVERIFY(m_client.exists(sync("/Team"), &deleted));
    QVERIFY(!deleted);
    // A member does not share a folder of someone else's share.
    QCOMPARE(exchange("POST", url("/rest/webrest/bob/action/initFolderShare"), "path=%2Fbob%2FYelvo%2FSync%2FTeam%2FNotes",
                      {bearer(m_bobToken)})
                 .status,
             403);
    m_client.tokens.token = emu().createAccessToken("alice");
    Yftp::setUserNameSource([] { return QStringLiteral("alice"); });

    // Nested shares are refused; dissolving confirms the deletion, and bob's view is gone.
    auto nested = std::make_shared<Yftp::CreateShareRequestData>();
    nested->path = QStringLiteral("/alice/Yelvo/Sync/Team/Notes");
    std::unique_ptr<Yftp::CreateSharedFolderTask> nestedTask(Yftp::makeCreateSharedFolderTask(nested, &m_nam));
    QVERIFY(finishedError(nestedTask.get()).isError());
    auto remove = std::make_shared<Yftp::RemoveShareRequestData>();
    remove->uuid = uuid;
    remove->unshare = 1;
    std::unique_ptr<Yftp::ClearShareRequest> clear(Yftp::makeClearShareRequest(remove, &m_nam));
    QCOMPARE(finishedError(clear.get()).code(), 0);
    QCOMPARE(remove->result.code(), 0);
    QCOMPARE(bobSees(), 0);
    QCOMPARE(bobReads("/plan.txt").status, 404);
    QStringList kinds;
    for (const yemu::Change &c : emu().changes())
        kinds << c.kind;
    QVERIFY(kinds.contains("share") && kinds.contains("invite") && kinds.contains("accept")
            && kinds.contains("unshare"));
}

void TestSync::memberFolderShowsTheShareInIt()
{
    QVERIFY(put("Work/Box/x.txt", "x"));
    QVERIFY(put("Work/mine.txt", "mine", "bob"));
    emu().withStore([](yemu::Store &store) {
        const QString uuid = store.createShare("alice", "/alice/Yelvo/Sync/Work/Box", "web").uuid;
        QVERIFY(store.addMember(uuid, "bob", "web"));
    });
    const auto look = [&](const QString &path) {
        return exchange("GET", url("/yfs" + path), {}, {bearer(m_bobToken)});
    };
    // The member's own folder holds his file and, in his place, the share.
    const Exchange folder = look("/bob/Yelvo/Sync/Work");
    QCOMPARE(folder.status, 200);
    QVERIFY2(folder.body.contains("<abspath>/bob/Yelvo/Sync/Work/Box</abspath>"), folder.body.constData());
    QVERIFY(folder.body.contains("<abspath>/bob/Yelvo/Sync/Work/mine.txt</abspath>"));
    QVERIFY(!folder.body.contains("/alice/"));
    // The share itself shows the owner's files in the member's place.
    const Exchange shared = look("/bob/Yelvo/Sync/Work/Box");
    QVERIFY2(shared.body.contains("<abspath>/bob/Yelvo/Sync/Work/Box/x.txt</abspath>"), shared.body.constData());
    // The owner's folder holds the share as the folder it is, nothing of the member's.
    const Exchange owner = exchange("GET", url("/yfs/alice/Yelvo/Sync/Work"), {},
                                    {bearer(emu().createAccessToken("alice"))});
    QCOMPARE(owner.body.count("<abspath>/alice/Yelvo/Sync/Work/Box</abspath>"), 1);
    QVERIFY(!owner.body.contains("mine.txt"));
}

void TestSync::sharePagesNeedASignedInPartOfTheShare()
{
    QVERIFY(put("Pages/x.txt", "x"));
    QString uuid;
    emu().withStore([&](yemu::Store &store) {
        uuid = store.createShare("alice", "/alice/Yelvo/Sync/Pages", "web").uuid;
    });
    // Without a session: a sign-in form; a wrong password stays there.
    const Exchange anonymous = exchange("GET", url("/share/newFolderShare?uuid=" + uuid));
    QCOMPARE(anonymous.status, 401);
    QVERIFY(anonymous.body.contains("name=\"password\""));
    QCOMPARE(exchange("POST", url("/share/edit?uuid=" + uuid), "username=alice&password=wrong").status, 401);
    // Someone with no part in the share finds no such share.
    const QByteArray carol = signInOnPage(uuid, "carol", "carol-password");
    QCOMPARE(exchange("GET", url("/share/edit?uuid=" + uuid), {}, {{"Cookie", carol}}).status, 404);
    // The owner's new-share page; a form posted without its check is refused.
    const QByteArray alice = signInOnPage(uuid, "alice", "alice-password");
    const Exchange page = exchange("GET", url("/share/newFolderShare?uuid=" + uuid), {}, {{"Cookie", alice}});
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("class=\"new\""));
    QCOMPARE(exchange("POST", url("/share/edit?uuid=" + uuid), "action=invite&member=carol", {{"Cookie", alice}}).status,
             403);
    // A name that is no account cannot be invited.
    QCOMPARE(exchange("POST", url("/share/edit?uuid=" + uuid),
                      "action=invite&member=nobody&check=" + formCheck(page.body).toLatin1(), {{"Cookie", alice}})
                 .status,
             409);
    // A bearer token signs in as well; markup in names is shown as text.
    const Exchange viaToken = exchange("GET", url("/share/edit?uuid=" + uuid + "&x=%3Cb%3E"), {},
                                       {bearer(emu().createAccessToken("alice"))});
    QCOMPARE(viaToken.status, 200);
    QVERIFY(!viaToken.body.contains("<b>"));
}

void TestSync::disabledClient()
{
    QSignalSpy disabled(m_stub.get(), &Yftp::stub::client_disabled);
    const Exchange off = exchange("POST", url("/_admin/client-disabled"), "{\"user\":\"alice\",\"disabled\":true}",
                                  {{"X-Emulator-Key", emu().adminKey().toLatin1()}, {"Content-Type", "application/json"}});
    QCOMPARE(off.status, 200);
    QVERIFY(emu().clientDisabled("alice"));
    const Reply refused = get(sync(""), {{"mode", "list"}});
    QVERIFY(refused.err.isError());
    QTRY_COMPARE_WITH_TIMEOUT(disabled.count(), 1, 10000);
    // Only that account's clients.
    QCOMPARE(exchange("GET", url("/yfs/bob"), {}, {bearer(m_bobToken)}).status, 200);
    emu().setClientDisabled("alice", false);
    QCOMPARE(get(sync("")).err.code(), 0);
}

void TestSync::diagnosticsUploads()
{
    const auto upload = [&](const QString &path, const QByteArray &body, bool withKey = true,
                            const QByteArray &checksum = QByteArray(),
                            const QByteArray &key = yemu::Options().diagnosticsApiKey.toLatin1()) {
        QList<QPair<QByteArray, QByteArray>> headers{
            {"x-yelvo-crashlogger-session-key", "2026-12-14T10:00:00"},
            {"x-yelvo-crashlogger-checksum", checksum.isEmpty() ? md5Of(body) : checksum},
            {"x-yelvo-crashlogger-size", QByteArray::number(body.size())},
            {"Content-Type", "application/octet-stream"}};
        if (withKey)
            headers << qMakePair(QByteArray("x-yelvo-crashlogger-apikey"), key);
        return exchange("POST", url(path), body, headers).status;
    };
    QCOMPARE(upload("/diagnostics/upload/alice/logfile/yelvo.log", "log lines"), 200);
    QCOMPARE(upload("/diagnostics/upload/alice/info/sessiondata.xml", "<session/>"), 200);
    QCOMPARE(upload("/diagnostics/upload/alice/logfile/yelvo.log", "log lines", false), 401);
    QCOMPARE(upload("/diagnostics/upload/alice/logfile/yelvo.log", "log lines", true, QByteArray(),
                    "K0123456789abcdefghijklmnopqrstu"),
             401);
    QCOMPARE(upload("/diagnostics/upload/alice/logfile/yelvo.log", "log lines", true, md5Of("other")), 400);
    QCOMPARE(upload("/diagnostics/upload/alice/pictures/me.jpg", "x"), 400);
    QCOMPARE(upload("/diagnostics/upload/alice/crash/..", "x"), 400);
    const QList<QByteArray> posts = emu().posts("diagnostics");
    QCOMPARE(posts.size(), 2);
    const QJsonObject first = QJsonDocument::fromJson(posts.first()).object();
    QCOMPARE(first.value("kind").toString(), QStringLiteral("logfile"));
    QCOMPARE(first.value("name").toString(), QStringLiteral("yelvo.log"));
    QCOMPARE(first.value("md5").toString(), QString::fromLatin1(md5Of("log lines")));

    // Uploads held by a delay count as in flight until they are answered.
    emu().clearRequests();
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("^/diagnostics/");
    slow.delayMs = 1500;
    emu().addFault(slow);
    QNetworkAccessManager nam;
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 3; ++i) {
        QNetworkRequest request(url(QStringLiteral("/diagnostics/upload/alice/crash/d%1.dmp").arg(i)));
        request.setRawHeader("x-yelvo-crashlogger-apikey", yemu::Options().diagnosticsApiKey.toLatin1());
        request.setRawHeader("x-yelvo-crashlogger-checksum", md5Of("dump"));
        request.setRawHeader("x-yelvo-crashlogger-size", "4");
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        replies << nam.post(request, QByteArray("dump"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(emu().diagnosticsInFlight(), 3, 10000);
    for (QNetworkReply *r : replies)
        QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 20000);
    QCOMPARE(emu().diagnosticsInFlight(), 0);
    QCOMPARE(emu().diagnosticsInFlightPeak(), 3);
    for (QNetworkReply *r : replies) {
        QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        delete r;
    }
}

void TestSync::faultsOnTheNewPaths_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status"); // -1: no answer arrives whole
    const QByteArray dump = "dump";
    for (const auto &[name, pattern, method, path, body] :
         std::initializer_list<std::tuple<const char *, const char *, QByteArray, const char *, QByteArray>>{
             {"share list", "listFolderShares$", "GET", "/rest/webrest/alice/action/listFolderShares", QByteArray()},
             {"streamed listing", "^/yfs/alice/Yelvo/Sync$", "GET", "/yfs/alice/Yelvo/Sync?mode=liststream", QByteArray()},
             {"move", "^/yfs/alice/Yelvo/Sync/F/f.txt$", "POST",
              "/yfs/alice/Yelvo/Sync/F/f.txt?mv=%2Falice%2FYelvo%2FSync%2FF%2Fg.txt", QByteArray()},
             {"share page", "^/share/edit$", "GET", "/share/edit?uuid=x", QByteArray()},
             {"diagnostics", "^/diagnostics/", "POST", "/diagnostics/upload/alice/crash/f.dmp", dump},
         }) {
        QTest::addRow("%s, status", name) << "status" << pattern << method << path << body << 503;
        QTest::addRow("%s, drop", name) << "drop" << pattern << method << path << body << -1;
        QTest::addRow("%s, cut", name) << "short" << pattern << method << path << body << -1;
    }
}

void TestSync::faultsOnTheNewPaths()
{
    QFETCH(QString, kind);
    QFETCH(QString, pattern);
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    emu().withStore([](yemu::Store &store) { store.purge("/alice/Yelvo/Sync/F"); });
    QVERIFY(put("F/f.txt", "f"));
    // Without end: the network library sends a request again once when its connection closes early.
    const QJsonObject fault{{"kind", kind}, {"path", pattern}, {"status", 503}, {"afterBytes", 2}};
    QCOMPARE(exchange("POST", url("/_admin/faults"), QJsonDocument(fault).toJson(),
                      {{"X-Emulator-Key", emu().adminKey().toLatin1()}, {"Content-Type", "application/json"}})
                 .status,
             200);
    const QList<QPair<QByteArray, QByteArray>> headers{
        bearer(m_client.tokens.token),
        {"x-yelvo-crashlogger-apikey", yemu::Options().diagnosticsApiKey.toLatin1()},
        {"x-yelvo-crashlogger-checksum", md5Of(body)},
        {"x-yelvo-crashlogger-size", QByteArray::number(body.size())}};
    const Exchange faulted = exchange(method, url(path), body, headers);
    if (status > 0)
        QCOMPARE(faulted.status, status);
    // A refused or dropped request changed nothing; a cut answer may come
    // after the change was made.
    const bool move = path.contains("mv=");
    if (!(move && kind == "short"))
        QVERIFY(m_client.exists(sync("/F/f.txt")));
    // Without the fault the path answers again, whole (a move already made
    // finds no source; the page has no share "x").
    emu().clearFaults();
    const Exchange again = exchange(method, url(path), body, headers);
    QVERIFY2(again.status == 200 || again.status == 404, again.body.constData());
    // A dropped or cut answer is an error, or, for a streamed answer whose
    // connection closes between its chunks, the first bytes of the whole one:
    // the network library may take that close for the end of the answer.
    if (status < 0) {
        const bool truncated = faulted.status == again.status && faulted.body.size() < again.body.size()
                               && again.body.startsWith(faulted.body);
        QVERIFY2(faulted.error != QNetworkReply::NoError || truncated,
                 (QByteArray::number(faulted.status) + " [" + faulted.body.left(200) + "]").constData());
    }
}

QTEST_GUILESS_MAIN(TestSync)
#include "tst_sync.moc"
