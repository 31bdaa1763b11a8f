// The set-up session driven by a fake helper program against the service emulator.

#include "accountuser.h"
#include "capturedlog.h"
#include "clientstate.h"
#include "requestcontext.h"
#include "setupfolders.h"
#include "emulator.h"
#include "endpoints.h"
#include "login.h"
#include "login_ipc.h"
#include "openidcconfig.h"
#include "openidcconfigmaintainer.h"
#include "setupservices.h"
#include "tokenstore.h"
#include "whitelabel.h"
#include "yauth.h"
#include "yftpstub.h"
#include "ywsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

namespace {

using Frame = QPair<qint64, QByteArray>;

// Bytes that are not a JSON object give an empty object, so lookups in it return their defaults
// and the comparison in the test fails, not the parsing.
QJsonObject objectOf(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// Gives -1 when the answer has no numeric error type. Type 0 means success, so a default of 0
// would let an empty or broken answer pass as one.
int errorType(const QByteArray &payload)
{
    return objectOf(payload).value(QStringLiteral("error")).toObject().value(QStringLiteral("type")).toInt(-1);
}

QString errorMessage(const QByteArray &payload)
{
    return objectOf(payload).value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
}

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson();
}

// The test's end of one fake helper's control connection.
struct Helper
{
    // Belongs to m_control, as QTcpServer is the parent of the sockets it hands out. Destroying a
    // Helper therefore does not close the connection, and the fake program, which exits when its
    // control connection drops, keeps running.
    QTcpSocket *socket = nullptr;
    login_ipc::reader reader;
    std::unique_ptr<login_ipc::writer> writer;
    // Frames of the client that no next() call has taken yet, in order of arrival. The control
    // frames 9100 and 9101 are not put here, so an empty list means that the client sent nothing
    // that is still unread.
    QList<Frame> received;
    // Stays 0 until the helper's 9100 frame has been read, which waitForHelper() uses as its sign
    // that the helper has reported.
    quint16 port = 0;
    QJsonObject hello;
    // Set once 9101 has been read and not reset. It changes only inside pump(), so a test that
    // waits for it has to call pump() in each round.
    bool linkClosed = false;

    // Takes what has arrived on the control connection and sorts it: 9100 fills hello and port,
    // 9101 sets linkClosed, and the rest is queued for next(). It does not wait, so the event loop
    // must run between calls for new bytes to come in.
    void pump()
    {
        if (!socket)
            return;
        reader.read(socket->readAll(), [this](qint64 type, QByteArray payload) {
            if (type == 9100) {
                hello = objectOf(payload);
                port = static_cast<quint16>(hello.value(QStringLiteral("port")).toInt());
            } else if (type == 9101) {
                linkClosed = true;
            } else {
                received.append({type, payload});
            }
        });
    }
    // The fake helper acts on 9001, 9002, 9003, 9005 and 9006 itself and passes other kinds on to
    // the client as if it had made them. The writer must be set, which waitForHelper() does.
    void send(qint64 type, const QByteArray &payload = QByteArray())
    {
        writer->write(type, payload);
    }
    // The next frame of the given kind from the client, waiting at most timeoutMs.
    std::optional<QByteArray> next(qint64 type, int timeoutMs = 15000)
    {
        // Frames of other kinds stay queued, so a test may ask for them later and in another order
        // than they came; among frames of one kind the oldest is taken first. With a timeout of 0
        // the loop body does not run and even a queued frame is not found.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            pump();
            for (int i = 0; i < received.size(); ++i) {
                if (received.at(i).first == type)
                    return received.takeAt(i).second;
            }
            // The session under test lives in this process and thread, so waiting must run the
            // event loop. A plain sleep would stop the session as well and the frame would not
            // come.
            QTest::qWait(10);
        }
        return std::nullopt;
    }
};

} // namespace

// Each test starts a run on the shared login object, takes the fake helper's control connection
// from m_control and plays the helper through it. The session's answers come back as frames in a
// Helper, and the end of the run as an entry in m_outcomes. The slots run in the order of their
// declaration on one object with one emulator, so accounts, settings and the signed-in user carry
// over from test to test; init() resets only the recorded results, the helper's mode and the
// emulator's faults.
class TestLogin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void wholeCatalogue();
    void readLockedAccount();
    void foldersAreChecked_data();
    void foldersAreChecked();
    void reauthorisation_data();
    void reauthorisation();
    void crashAndRestart();
    void cancelAndExit_data();
    void cancelAndExit();
    void onlyTheHelperGetsIn_data();
    void onlyTheHelperGetsIn();
    void intrudersAreClosed();
    void idleConnectionsDoNotLockTheHelperOut();
    void malformedFrameDropsLink();
    void helperThatDoesNotStart();
    void secondStart();

private:
    std::unique_ptr<Helper> waitForHelper(int timeoutMs = 15000);
    std::unique_ptr<Helper> connectHelper();
    QString authorizationCode(const QByteArray &configJson, const QString &user, const QString &password);

    // Declared before the emulator, whose data folder lies in it: members are destroyed in reverse
    // order, so the emulator goes before its files.
    QTemporaryDir m_dir;
    std::unique_ptr<yemu::Emulator> m_emulator;
    QTcpServer m_control;
    std::shared_ptr<login> m_login;
    // The results with which runs completed. Tests wait for a size of 1, and some look again after
    // a pause, because a run has to complete once and not twice.
    QList<Error> m_outcomes;
    // The answer given to a prompt of the session. Unset counts as false, so a test that wants the
    // helper restarted after a crash sets it to true first.
    std::optional<bool> m_restartAnswer;
    // The prompts asked since init(), in order, whatever the answer was.
    QList<login::Prompt> m_prompts;
    struct Memory
    {
        QMutex lock;
        QHash<QString, QByteArray> values;
    };
    // Stands in for the credential storage. The callbacks given to yauth::start() hold their own
    // reference, so the values outlive this object if the library still needs them. Both callbacks
    // take the lock before they touch the values.
    std::shared_ptr<Memory> m_memory = std::make_shared<Memory>();
};

void TestLogin::initTestCase()
{
    QVERIFY(m_dir.isValid());
    yemu::Options options;
    options.dataDir = m_dir.path() + QStringLiteral("/emulator");
    options.https = false;
    m_emulator = std::make_unique<yemu::Emulator>(options);
    QString why;
    QVERIFY2(m_emulator->start(&why), qPrintable(why));
    yemu::Account alice;
    alice.email = QStringLiteral("alice@example.org");
    QVERIFY(m_emulator->addAccount(QStringLiteral("alice"), QStringLiteral("alice-password"), alice));
    QVERIFY(m_emulator->addAccount(QStringLiteral("bob"), QStringLiteral("bob-password")));

    // The emulator describes its settings as KEY=value pairs separated by spaces. section() with
    // start 1 and no end keeps what follows the first equals sign, so "A=b=c" gives the key "A"
    // and the value "b=c". Keys that are not declared settings are passed over.
    for (const QString &pair : m_emulator->settingsLine(false).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = pair.section(QLatin1Char('='), 0, 0);
        const QString value = pair.section(QLatin1Char('='), 1);
        for (const SettingKey &declared : YWSettings::declaredKeys()) {
            if (declared.key() == key)
                YWSettings::instance()->setValue(declared, value);
        }
    }
    const QString host = QStringLiteral("127.0.0.1:%1").arg(m_emulator->httpUrl().port());
    ServiceHosts hosts;
    hosts.web = hosts.fileService = hosts.download = hosts.upload = hosts.tasks = hosts.api = hosts.development = host;
    setServiceHosts(hosts);
    yauth::endpoints::set_value(yauth::endpoints::ApiHostKey, m_emulator->httpUrl().toString());
    yauth::openidcconfigmaintainer::instance()->reset();

    auto memory = m_memory;
    yauth::yauthconfig config;
    config.user_agent = "yelvo-login-test";
    config.brand_code = QStringLiteral("CUST");
    yauth::start(yauth::startconfig{
        [memory](const QString &key) {
            QMutexLocker guard(&memory->lock);
            return memory->values.value(key);
        },
        [memory](const QString &key, const QByteArray &value) {
            QMutexLocker guard(&memory->lock);
            memory->values.insert(key, value);
        },
        [] { return std::make_shared<yauth::credentials>(); }, config});
    yauth::initialize();
    // File service requests get their token from yauth on demand. The answer callback is copied
    // into the inner lambda because the token may come after this function has returned.
    Yftp::initialize("yelvo-login-test", "Test PC", ClientRequestContext::endpoints(), [](Yftp::TokenAnswer answer) {
        yauth::request_access_token([answer](const QString &token, const Error &error) { answer(token, error); });
    });
    // The file service's requests name the account that set-up signed in.
    Yftp::setUserNameSource([] { return clientstate::instance()->uname(); });
    Yftp::stub::initialize();
    TokenStore::create([] { return clientstate::instance()->uname(); });

    // Port 0 lets the system choose a free port. The number goes into the environment before any
    // run starts, since the fake helper reads it there and exits with status 3 if it cannot
    // connect.
    QVERIFY(m_control.listen(QHostAddress::LocalHost, 0));
    qputenv("FAKE_HELPER_CONTROL_PORT", QByteArray::number(m_control.serverPort()));
    m_login = login::instance();
    m_login->setHelperProgram(QStringLiteral(FAKE_HELPER_PATH));
    // Answers at once, inside the call, so a test has to set m_restartAnswer before it causes the
    // prompt.
    m_login->setPrompt([this](login::Prompt prompt, std::function<void(bool)> answer) {
        m_prompts << prompt;
        answer(m_restartAnswer.value_or(false));
    });
}

void TestLogin::init()
{
    m_outcomes.clear();
    m_prompts.clear();
    m_restartAnswer.reset();
    // The mode is part of the process environment and would otherwise stay as
    // onlyTheHelperGetsIn() set it for an earlier row.
    qputenv("FAKE_HELPER_MODE", "normal");
    m_emulator->clearFaults();
}

void TestLogin::cleanup()
{
    // A run a test left open ends here, so that the next one starts idle.
    if (login::isBusy()) {
        auto helper = waitForHelper(100);
        Q_UNUSED(helper);
    }
}

void TestLogin::cleanupTestCase()
{
    // The test's hold on the session goes first, then the file service stub and last yauth, which
    // supplies the tokens: the reverse of the order in which they were set up.
    m_login.reset();
    Yftp::stub::shutdown();
    yauth::shutdown();
}

// Waits for a fake helper's control connection and for its 9100 report. Returns null when no
// helper connected within timeoutMs. The report has five seconds of its own after that, and the
// helper is returned even if the port is still 0. The helper has not connected to the session's
// link at this point, so a test can act before it does.
std::unique_ptr<Helper> TestLogin::waitForHelper(int timeoutMs)
{
    // The session launches the helper from the event loop, so the loop runs while waiting.
    QElapsedTimer waited;
    waited.start();
    while (!m_control.hasPendingConnections() && waited.elapsed() < timeoutMs)
        QTest::qWait(10);
    if (!m_control.hasPendingConnections())
        return nullptr;
    auto helper = std::make_unique<Helper>();
    helper->socket = m_control.nextPendingConnection();
    helper->writer = std::make_unique<login_ipc::writer>(helper->socket);
    QElapsedTimer timer;
    timer.start();
    while (helper->port == 0 && timer.elapsed() < 5000) {
        QTest::qWait(10);
        helper->pump();
    }
    return helper;
}

// Tells the helper to connect to the session's link and, in the modes that have a secret to send,
// to say hello. It returns without waiting for that, so callers wait for a first frame such as
// openid_config before they rely on the link.
std::unique_ptr<Helper> TestLogin::connectHelper()
{
    auto helper = waitForHelper();
    if (!helper)
        return nullptr;
    helper->send(9005);
    return helper;
}

// Plays the browser's part of the sign-in: it posts the user's name and password to the
// authorization endpoint and takes the code from the query of the Location header. An unusable
// configuration, a refused sign-in or a timeout gives an empty string.
QString TestLogin::authorizationCode(const QByteArray &configJson, const QString &user, const QString &password)
{
    auto cfg = yauth::openidcconfig::from_json(configJson);
    if (!cfg || !cfg->identity)
        return QString();
    QNetworkAccessManager network;
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("client_id"), cfg->clientid);
    form.addQueryItem(QStringLiteral("redirect_uri"), QStringLiteral("http://localhost:4711/callback"));
    form.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    // With the "plain" method the challenge is the verifier itself. The tests therefore put the
    // same 43 letters into cfg->code_verifier, and port 4711 and "/callback" to match the redirect
    // address above; otherwise the code could not be redeemed.
    form.addQueryItem(QStringLiteral("code_challenge"), QString(43, QLatin1Char('v')));
    form.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("plain"));
    form.addQueryItem(QStringLiteral("username"), user);
    form.addQueryItem(QStringLiteral("password"), password);
    QNetworkRequest request{QUrl(cfg->identity->authorization_endpoint)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    QNetworkReply *reply = network.post(request, form.toString(QUrl::FullyEncoded).toUtf8());
    // Attaching the spy after post() misses nothing, because the reply finishes only once the
    // event loop runs, which happens inside wait().
    QSignalSpy done(reply, &QNetworkReply::finished);
    done.wait(10000);
    const QUrl location = reply->header(QNetworkRequest::LocationHeader).toUrl();
    reply->deleteLater();
    return QUrlQuery(location).queryItemValue(QStringLiteral("code"));
}

void TestLogin::wholeCatalogue()
{
    QVERIFY(!login::isBusy());
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    QVERIFY(login::isBusy());
    auto helper = connectHelper();
    QVERIFY(helper);
    // The secret came through the environment; the only argument is the port.
    QCOMPARE(helper->hello.value(QStringLiteral("secretSeen")).toBool(), true);
    // The list includes the program's own path, so one argument makes two entries.
    QCOMPARE(helper->hello.value(QStringLiteral("args")).toArray().size(), 2);
    // Once the helper has been let in, the session no longer listens and listeningPort() is 0. The
    // port is then compared with itself, so this line checks something only while the session
    // still listens.
    QCOMPARE(helper->port, m_login->listeningPort() ? m_login->listeningPort() : helper->port);

    const auto settings = helper->next(login_ipc::app_config);
    QVERIFY(settings);
    const QJsonObject app = objectOf(*settings);
    QCOMPARE(app.value(QStringLiteral("settings_initialsetup")).toBool(), true);
    QCOMPARE(app.value(QStringLiteral("whitelabel_shortname")).toString(), WhiteLabel::instance()->productName());
    QVERIFY(!app.value(QStringLiteral("settings_local_device_name")).toString().isEmpty());
    const auto openid = helper->next(login_ipc::openid_config);
    QVERIFY(openid);

    // 555 and 666.
    login::raiseWizard();
    // value_or("none") turns a missing frame into a failed comparison that shows "none", where
    // reading an empty optional would be undefined.
    QCOMPARE(helper->next(login_ipc::raise_window).value_or("none"), QByteArray("{}"));
    helper->send(login_ipc::need_new_config);
    QCOMPARE(helper->next(login_ipc::openid_config).value_or("none"), *openid);

    // Sign-in with a code.
    const QString code = authorizationCode(*openid, QStringLiteral("alice"), QStringLiteral("alice-password"));
    QVERIFY(!code.isEmpty());
    auto cfg = yauth::openidcconfig::from_json(*openid);
    cfg->port = 4711;
    cfg->callback = QStringLiteral("/callback");
    cfg->code_verifier = QString(43, QLatin1Char('v'));
    cfg->code_challenge = cfg->code_verifier;
    cfg->code_challenge_method = QStringLiteral("plain");
    helper->send(login_ipc::login_request,
                 json({{QStringLiteral("code"), code}, {QStringLiteral("cfg"), cfg->write_client()}}));
    // Sign-in gets 30 seconds instead of the usual 15.
    const auto signedIn = helper->next(login_ipc::login_response, 30000);
    QVERIFY(signedIn);
    QCOMPARE(errorType(*signedIn), 0);
    QCOMPARE(errorMessage(*signedIn), QStringLiteral("Great success?"));
    QCOMPARE(clientstate::instance()->uname(), QStringLiteral("alice"));
    QCOMPARE(clientstate::instance()->email(), QStringLiteral("alice@example.org"));

    // Device.
    helper->send(login_ipc::create_device_request,
                 json({{QStringLiteral("devicename"), QStringLiteral("Desk")},
                       {QStringLiteral("displayname"), QStringLiteral("My desk")}}));
    const auto device = helper->next(login_ipc::create_device_response);
    QVERIFY(device);
    QCOMPARE(errorType(*device), 0);
    QCOMPARE(YWSettings::instance()->devName(), QStringLiteral("Desk"));
    // A QVERIFY inside this lambda returns from the lambda only: a missing node marks the test as
    // failed, but the lines after it still run.
    m_emulator->withStore([](yemu::Store &store) { QVERIFY(store.node(QStringLiteral("/alice/Desk")).has_value()); });

    // Backup folders.
    QTemporaryDir folders;
    QVERIFY(QDir().mkpath(folders.path() + QStringLiteral("/Music")));
    QVERIFY(QDir().mkpath(folders.path() + QStringLiteral("/Work")));
    helper->send(login_ipc::add_backup_folders_request,
                 json({{QStringLiteral("folders"),
                        QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Music")},
                                               {QStringLiteral("path"), folders.path() + QStringLiteral("/Music")}},
                                   QJsonObject{{QStringLiteral("name"), QStringLiteral("Work")},
                                               {QStringLiteral("path"), folders.path() + QStringLiteral("/Work")}}}}}));
    const auto added = helper->next(login_ipc::add_backup_folders_response);
    QVERIFY(added);
    QCOMPARE(errorType(*added), 0);
    m_emulator->withStore(
        [](yemu::Store &store) { QVERIFY(store.node(QStringLiteral("/alice/Desk/Work")).has_value()); });

    // Sync: whatever "remote" says, the account's sync area is set up.
    const QString local = folders.path() + QStringLiteral("/Sync");
    // The request names a remote folder outside alice's account. The state file read below must
    // name /alice/Yelvo/Sync, so the value from the helper is not used.
    helper->send(login_ipc::setup_sync_request, json({{QStringLiteral("remote"), QStringLiteral("/someone/else")},
                                                      {QStringLiteral("local"), local}}));
    const auto synced = helper->next(login_ipc::setup_sync_response);
    QVERIFY(synced);
    QCOMPARE(errorType(*synced), 0);
    QFile state(local + QStringLiteral("/.yelvocloudsyncstate"));
    QVERIFY(state.open(QIODevice::ReadOnly));
    QCOMPARE(objectOf(state.readAll()).value(QStringLiteral("remote")).toString(), QStringLiteral("/alice/Yelvo/Sync"));
    QCOMPARE(YWSettings::instance()->syncLocalLocation(), local);

    // Install by code: confirmed before a lookup, a code of another brand, then one of ours.
    // The codes are secrets of the installation and stay out of the log.
    CapturedLog codeLog;
    helper->send(login_ipc::install_by_code_confirm, json({}));
    const auto early = helper->next(login_ipc::install_by_code_response);
    QVERIFY(early);
    QCOMPARE(errorType(*early), int(Error::InvalidState));
    // The run was started for the brand CUST, so a code that belongs to ACME has to be refused.
    // The answer must then carry no name either, although the emulator knows one for this code.
    m_emulator->setAutoInstallation(QStringLiteral("OTHER1"), {{QStringLiteral("brand-name"), QStringLiteral("ACME")},
                                                               {QStringLiteral("username"), QStringLiteral("alice")},
                                                               {QStringLiteral("name"), QStringLiteral("Alice")},
                                                               {QStringLiteral("email"), QStringLiteral("a@x")}});
    helper->send(login_ipc::install_by_code_request, json({{QStringLiteral("code"), QStringLiteral("OTHER1")}}));
    const auto foreign = helper->next(login_ipc::install_by_code_user);
    QVERIFY(foreign);
    QCOMPARE(errorMessage(*foreign), QStringLiteral("Invalid brand for code"));
    QCOMPARE(objectOf(*foreign).value(QStringLiteral("name")).toString(), QString());
    // A full answer of our own brand. The one-time token comes from the emulator for alice, and
    // the only default backup folder has a name the client does not know, which must not make the
    // installation fail.
    m_emulator->setAutoInstallation(
        QStringLiteral("GOOD1"),
        {{QStringLiteral("brand-name"), QStringLiteral("CUST")},
         {QStringLiteral("username"), QStringLiteral("alice")},
         {QStringLiteral("name"), QStringLiteral("Alice A.")},
         {QStringLiteral("email"), QStringLiteral("alice@example.org")},
         {QStringLiteral("one-time-token"), m_emulator->createOneTimeToken(QStringLiteral("alice"))},
         {QStringLiteral("configurable-options"),
          QJsonObject{{QStringLiteral("default-backup-folders"), QJsonArray{QStringLiteral("nothing-known")}}}}});
    helper->send(login_ipc::install_by_code_request, json({{QStringLiteral("code"), QStringLiteral("GOOD1")}}));
    const auto user = helper->next(login_ipc::install_by_code_user);
    QVERIFY(user);
    QCOMPARE(errorType(*user), 0);
    QCOMPARE(objectOf(*user).value(QStringLiteral("name")).toString(), QStringLiteral("Alice A."));
    QCOMPARE(objectOf(*user).value(QStringLiteral("email")).toString(), QStringLiteral("alice@example.org"));
    helper->send(login_ipc::install_by_code_confirm, json({}));
    const auto installed = helper->next(login_ipc::install_by_code_response, 30000);
    QVERIFY(installed);
    QVERIFY2(errorType(*installed) == 0, installed->constData());
    // The manual steps above set the device name "Desk" and a sync folder in the temporary
    // directory. Installing by code replaces both with the defaults.
    QCOMPARE(YWSettings::instance()->devName(), getComputerName());
    QCOMPARE(YWSettings::instance()->syncLocalLocation(), YWSettings::instance()->defaultSyncFolder());
    QVERIFY(codeLog.contains(QStringLiteral("auto_installation/<redacted>")));
    QVERIFY(!codeLog.contains(QStringLiteral("GOOD1")));
    QVERIFY(!codeLog.contains(QStringLiteral("OTHER1")));

    // The end of the wizard completes the run once, with success.
    helper->send(login_ipc::wizard_completed);
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
    QCOMPARE(m_outcomes.first().code(), 0);
    QVERIFY(!login::isBusy());
    QVERIFY(!m_login->hasWriter());
    // Leaves time for a second completion to show up; without the pause the size would be compared
    // too early to notice one.
    QTest::qWait(100);
    QCOMPARE(m_outcomes.size(), 1);
}

void TestLogin::readLockedAccount()
{
    // The lock stops neither the authorization step nor the exchange of the code at the emulator;
    // it shows up in the answer to the login request.
    yemu::Account carol;
    carol.lock = yemu::LockKind::Read;
    carol.lockCause = QStringLiteral("PAYMENT_LOCK");
    QVERIFY(m_emulator->addAccount(QStringLiteral("carol"), QStringLiteral("carol-password"), carol));
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    auto helper = connectHelper();
    QVERIFY(helper);
    const auto openid = helper->next(login_ipc::openid_config);
    QVERIFY(openid);
    const QString code = authorizationCode(*openid, QStringLiteral("carol"), QStringLiteral("carol-password"));
    auto cfg = yauth::openidcconfig::from_json(*openid);
    cfg->port = 4711;
    cfg->callback = QStringLiteral("/callback");
    cfg->code_verifier = QString(43, QLatin1Char('v'));
    helper->send(login_ipc::login_request,
                 json({{QStringLiteral("code"), code}, {QStringLiteral("cfg"), cfg->write_client()}}));
    const auto answer = helper->next(login_ipc::login_response, 30000);
    QVERIFY(answer);
    // The helper learns of the lock and where the account can be paid for.
    const int type = errorType(*answer);
    // Any type from 47 to 52 is accepted. The payload is printed on failure, since the number
    // alone would not tell what the session answered.
    QVERIFY2(type >= 47 && type <= 52, answer->constData());
    QVERIFY2(objectOf(*answer).value(QStringLiteral("url")).toString().contains(QStringLiteral("?token=")),
             answer->constData());
    helper->send(login_ipc::quitplease);
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
}

void TestLogin::foldersAreChecked_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    QTest::newRow("relative backup folder") << int(login_ipc::add_backup_folders_request) << QStringLiteral("Documents");
    QTest::newRow("missing backup folder") << int(login_ipc::add_backup_folders_request)
                                           << QStringLiteral("/nonexistent/folder");
    // "APPDATA" is a placeholder that the test replaces with the real folder, so "APPDATA/sync"
    // becomes appDir() + "/sync". It must exist, as the test creates it, or the row would be
    // refused merely as a missing folder.
    QTest::newRow("application data as backup folder") << int(login_ipc::add_backup_folders_request)
                                                       << QStringLiteral("APPDATA");
    QTest::newRow("below application data as sync folder") << int(login_ipc::setup_sync_request)
                                                           << QStringLiteral("APPDATA/sync");
    QTest::newRow("relative sync folder") << int(login_ipc::setup_sync_request) << QStringLiteral("sync");
}

void TestLogin::foldersAreChecked()
{
    QFETCH(int, kind);
    QFETCH(QString, path);
    const QString appdata = YWSettings::instance()->appDir();
    QVERIFY(QDir().mkpath(appdata));
    path.replace(QStringLiteral("APPDATA"), appdata);
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    auto helper = connectHelper();
    QVERIFY(helper);
    QVERIFY(helper->next(login_ipc::openid_config));
    const QString before = YWSettings::instance()->syncLocalLocation();
    // The two requests have different shapes: backup folders come as a list of name and path, the
    // sync folder as the single value "local".
    if (kind == login_ipc::add_backup_folders_request)
        helper->send(kind, json({{QStringLiteral("folders"),
                                  QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("x")},
                                                         {QStringLiteral("path"), path}}}}}));
    else
        helper->send(kind, json({{QStringLiteral("local"), path}}));
    // Relies on each of these two responses having the number that follows its request. The
    // numbers are part of the protocol, so renumbering one of them would make this wait for the
    // wrong frame.
    const auto answer = helper->next(kind + 1);
    QVERIFY(answer);
    QCOMPARE(errorType(*answer), int(Error::InvalidRequest));
    // A refused request must leave the stored sync folder as it was, also when the request was for
    // a backup folder.
    QCOMPARE(YWSettings::instance()->syncLocalLocation(), before);
    helper->send(login_ipc::quitplease);
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
    QCOMPARE(m_outcomes.first().code(), int(Error::Cancelled));
}

void TestLogin::reauthorisation_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("code");
    QTest::newRow("same account") << QStringLiteral("alice") << 0;
    QTest::newRow("another account") << QStringLiteral("bob") << int(Error::ResetTriggered);
}

void TestLogin::reauthorisation()
{
    QFETCH(QString, user);
    QFETCH(int, code);
    // The account that the client already knows. The run compares the new sign-in with it: alice
    // again ends with 0, bob with ResetTriggered.
    clientstate::instance()->setUname(QStringLiteral("alice"));
    // start() renews the sign-in of a client that is already set up, unlike start_setup(). The
    // helper sees the difference in settings_initialsetup, which is false here.
    QVERIFY(m_login->start(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    auto helper = connectHelper();
    QVERIFY(helper);
    const auto settings = helper->next(login_ipc::app_config);
    QVERIFY(settings);
    QCOMPARE(objectOf(*settings).value(QStringLiteral("settings_initialsetup")).toBool(), false);
    const auto openid = helper->next(login_ipc::openid_config);
    QVERIFY(openid);
    const QString authCode = authorizationCode(*openid, user, user + QStringLiteral("-password"));
    QVERIFY(!authCode.isEmpty());
    auto cfg = yauth::openidcconfig::from_json(*openid);
    cfg->port = 4711;
    cfg->callback = QStringLiteral("/callback");
    cfg->code_verifier = QString(43, QLatin1Char('v'));
    helper->send(login_ipc::login_request,
                 json({{QStringLiteral("code"), authCode}, {QStringLiteral("cfg"), cfg->write_client()}}));
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 30000);
    QCOMPARE(m_outcomes.first().code(), code);
    // The helper gets no answer: the run is over.
    QVERIFY(!helper->next(login_ipc::login_response, 300));
    // The prompt about a different account must appear exactly in the row with bob. init() left
    // m_restartAnswer unset, so it is answered with false, and the run still ends with
    // ResetTriggered.
    QCOMPARE(m_prompts.contains(login::Prompt::DifferentAccount), code != 0);
    QVERIFY(!login::isBusy());
}

void TestLogin::crashAndRestart()
{
    // Set before the crash because the prompt is answered from inside the callback.
    m_restartAnswer = true;
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    auto first = connectHelper();
    QVERIFY(first);
    QVERIFY(first->next(login_ipc::openid_config));
    first->send(9002);
    // A new helper starts, on a new port, and gets the start-up messages again.
    auto second = connectHelper();
    QVERIFY(second);
    QVERIFY(second->port != 0);
    QVERIFY(second->next(login_ipc::app_config));
    QVERIFY(second->next(login_ipc::openid_config));
    // One crash asks one question. The run itself goes on, so no outcome may have been recorded by
    // now.
    QCOMPARE(m_prompts, QList<login::Prompt>{login::Prompt::HelperCrashed});
    QVERIFY(m_outcomes.isEmpty());
    QVERIFY(login::isBusy());

    // A crash answered with "quit" ends the run as cancelled.
    m_restartAnswer = false;
    second->send(9002);
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
    QCOMPARE(m_outcomes.first().code(), int(Error::Cancelled));
}

void TestLogin::cancelAndExit_data()
{
    QTest::addColumn<QList<int>>("controls");
    QTest::addColumn<QByteArray>("stderrText");
    // The list holds the frames to send in order. Frame 9001 makes the fake exit with status 0,
    // the payload given to it below; quitplease is passed on to the client. The last row writes a
    // line to standard error and then crashes.
    QTest::newRow("quit message, then exit") << QList<int>{login_ipc::quitplease, 9001} << QByteArray();
    QTest::newRow("exit without end message") << QList<int>{9001} << QByteArray();
    QTest::newRow("cancelled, then crash") << QList<int>{9003, 9002} << QByteArray("\"setup wizard was cancelled\"\n");
}

void TestLogin::cancelAndExit()
{
    QFETCH(QList<int>, controls);
    QFETCH(QByteArray, stderrText);
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    auto helper = connectHelper();
    QVERIFY(helper);
    QVERIFY(helper->next(login_ipc::openid_config));
    for (int control : controls) {
        helper->send(control, control == 9003 ? stderrText : QByteArray("0"));
        // Gives the session time to handle one step before the next; the text on standard error,
        // for one, should be there before the crash.
        QTest::qWait(100);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
    QCOMPARE(m_outcomes.first().code(), int(Error::Cancelled));
    // No row may ask about a restart. In the last one the helper does crash, as in
    // crashAndRestart(), but its line on standard error marks the end as a cancellation.
    QVERIFY(m_prompts.isEmpty());
    QTest::qWait(200);
    QCOMPARE(m_outcomes.size(), 1);
}

void TestLogin::onlyTheHelperGetsIn_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::newRow("no secret") << QByteArray("nosecret");
    QTest::newRow("wrong secret") << QByteArray("wrongsecret");
    // The fake sends the right secret with the kind 4294967296 + helper_hello. Cut down to 32 bits
    // this equals helper_hello, so the session must compare the full 64-bit kind to turn it away.
    QTest::newRow("hello kind beyond 32 bits") << QByteArray("widekind");
}

void TestLogin::onlyTheHelperGetsIn()
{
    QFETCH(QByteArray, mode);
    qputenv("FAKE_HELPER_MODE", mode);
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    auto helper = connectHelper();
    QVERIFY(helper);
    // Without the secret the first request closes the link and nothing is sent.
    helper->send(login_ipc::create_device_request, json({{QStringLiteral("devicename"), QStringLiteral("X")}}));
    // The comma expression pumps in each round and then tests the flag, which would not change
    // without pump().
    QTRY_VERIFY_WITH_TIMEOUT((helper->pump(), helper->linkClosed), 10000);
    // The start-up frames app_config and openid_config would be in this list if the session had
    // taken the connection for its helper.
    QVERIFY(helper->received.isEmpty());
    QVERIFY(!m_login->hasWriter());
    // The link is closed but the program still runs, held by its control connection. Its exit is
    // what ends the run.
    helper->send(9001, "0");
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
}

void TestLogin::intrudersAreClosed()
{
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    // Not connectHelper(): the fake holds back its own connection until 9005, which gives the
    // intruders the first turn on the port it reported.
    auto helper = waitForHelper();
    QVERIFY(helper);
    // Before the helper connects: one intruder guesses the secret, one stays silent.
    QTcpSocket guesser;
    guesser.connectToHost(QHostAddress::LocalHost, helper->port);
    QVERIFY(guesser.waitForConnected(5000));
    // The frame itself is well formed, so only the secret in it can be the reason for the close.
    guesser.write(login_ipc::frame(login_ipc::helper_hello, R"({"secret":"guess"})"));
    QTRY_VERIFY_WITH_TIMEOUT(guesser.state() == QAbstractSocket::UnconnectedState, 5000);
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, helper->port);
    QVERIFY(silent.waitForConnected(5000));
    // Lets the session accept the silent connection before the helper's arrives.
    QTest::qWait(50);

    helper->send(9005);
    QVERIFY(helper->next(login_ipc::openid_config));
    // Once the helper is in, the silent one is closed and nobody else gets in.
    QTRY_VERIFY_WITH_TIMEOUT(silent.state() == QAbstractSocket::UnconnectedState, 5000);
    // Nothing was sent to the silent connection before it was closed, not even the start-up
    // frames.
    QCOMPARE(silent.bytesAvailable(), 0);
    QCOMPARE(m_login->listeningPort(), quint16(0));
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, helper->port);
    // The result is not checked because the attempt may fail at once or be accepted and then
    // closed. Both end in the unconnected state, which is what counts.
    late.waitForConnected(2000);
    QTRY_VERIFY_WITH_TIMEOUT(late.state() == QAbstractSocket::UnconnectedState, 5000);

    helper->send(login_ipc::quitplease);
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
}

void TestLogin::idleConnectionsDoNotLockTheHelperOut()
{
    // Created before the run so that it catches the messages about the connections dropped below.
    CapturedLog log;
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    auto helper = waitForHelper();
    QVERIFY(helper);
    // Many more idle loopback connections than are read at once, before the helper connects.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 4 * login::MaxUnproven; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, helper->port);
        QVERIFY(socket->waitForConnected(5000));
        idle.push_back(std::move(socket));
    }
    QTest::qWait(200);

    helper->send(9005);
    QVERIFY(helper->next(login_ipc::openid_config));
    QVERIFY(m_login->hasWriter());
    // Each dropped connection is not a line of its own.
    QVERIFY2(log.count(QStringLiteral("connection to the set-up link")) <= 2, qPrintable(log.lines().join('\n')));

    helper->send(login_ipc::quitplease);
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
}

void TestLogin::malformedFrameDropsLink()
{
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    auto helper = connectHelper();
    QVERIFY(helper);
    QVERIFY(helper->next(login_ipc::openid_config));
    QByteArray bad;
    // Sixteen bytes, two 64-bit numbers in QDataStream's big-endian order, the first of them
    // negative. Frame 9006 passes them on untouched, where send() with another kind would wrap
    // them in a valid frame.
    QDataStream(&bad, QIODevice::WriteOnly) << qint64(-5) << qint64(3);
    helper->send(9006, bad);
    QTRY_VERIFY_WITH_TIMEOUT((helper->pump(), helper->linkClosed), 10000);
    // The link was in use until now, so this shows that one bad frame ends it even for a helper
    // that had proved itself.
    QVERIFY(!m_login->hasWriter());
    helper->send(9001, "0");
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
    QCOMPARE(m_outcomes.first().code(), int(Error::Cancelled));
}

void TestLogin::helperThatDoesNotStart()
{
    m_login->setHelperProgram(m_dir.path() + QStringLiteral("/no-such-helper"));
    // The call itself still returns 0. That the program cannot be started is reported later,
    // through the callback.
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
    QVERIFY(m_outcomes.first().code() != 0);
    QVERIFY(!login::isBusy());
    // The login object is shared by the tests, so the real path has to be back before the next one
    // starts a run.
    m_login->setHelperProgram(QStringLiteral(FAKE_HELPER_PATH));
}

void TestLogin::secondStart()
{
    QList<Error> second;
    QVERIFY(m_login->start(QStringLiteral("CUST"), [this](Error e) { m_outcomes << e; }).code() == 0);
    // The refusal is the return value alone. The callback is not called for it: at the end of the
    // test the list holds one entry, from the later start_setup().
    QCOMPARE(m_login->start(QStringLiteral("CUST"), [&](Error e) { second << e; }).code(), int(Error::AlreadyStarted));
    auto helper = connectHelper();
    QVERIFY(helper);
    QVERIFY(helper->next(login_ipc::openid_config));
    QVERIFY(m_outcomes.isEmpty());

    // A new first set-up replaces the run, which completes with an error.
    QVERIFY(m_login->start_setup(QStringLiteral("CUST"), [&](Error e) { second << e; }).code() == 0);
    // Compared without waiting, so the old run must have completed by the time start_setup()
    // returns.
    QCOMPARE(m_outcomes.size(), 1);
    QCOMPARE(m_outcomes.first().code(), int(Error::AlreadyStarted));
    auto next = connectHelper();
    QVERIFY(next);
    QVERIFY(next->next(login_ipc::openid_config));
    next->send(login_ipc::quitplease);
    // Also keeps the test from returning while the session holds a callback that refers to the
    // local list.
    QTRY_COMPARE_WITH_TIMEOUT(second.size(), 1, 10000);
    QCOMPARE(second.first().code(), int(Error::Cancelled));
}

QTEST_MAIN(TestLogin)
#include "tst_login.moc"
