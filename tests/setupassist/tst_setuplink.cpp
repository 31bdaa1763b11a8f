// The helper's end of the set-up link, against a loopback server that plays
// the client: the proof of the secret, the window made from message 1, the
// messages that came before it, the senders, the end of the wizard and the
// loss of the link.

#include "clock.h"
#include "error.h"
#include "identityobj.h"
#include "login_ipc.h"
#include "openidcconfig.h"
#include "rpc.h"
#include "setupdialog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <optional>

namespace {

using Frame = QPair<qint64, QByteArray>;

// The client's end of one link.
struct Client
{
    // Tests listen on port 0, so the system picks a free port, and its number is then handed to
    // the rpc under test.
    QTcpServer server;
    // Null until accept() has run. The server is the parent of the socket, so it is deleted with
    // the Client and must not be deleted by a test.
    QTcpSocket *socket = nullptr;
    login_ipc::reader reader;
    // Frames in order of arrival. pump() appends and next() takes from the front, so when two
    // frames come in one read the second waits for the following next().
    QList<Frame> frames;
    std::unique_ptr<login_ipc::writer> writer;

    // Called after connect_to_server() has returned: the system completes a loopback connection
    // from the listen queue, so both ends can live in one thread. The writer needs the socket and
    // is therefore made only here.
    bool accept()
    {
        if (!server.waitForNewConnection(5000))
            return false;
        socket = server.nextPendingConnection();
        writer = std::make_unique<login_ipc::writer>(socket);
        return true;
    }
    void pump()
    {
        // The rpc under test runs in this same thread, so it can only react while events are
        // processed. Without this call both ends would wait for each other.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (socket && socket->bytesAvailable())
            reader.read(socket->readAll(), [this](qint64 type, QByteArray payload) { frames << Frame(type, payload); });
    }
    // The next frame, waited for within 5 s.
    std::optional<Frame> next(int timeoutMs = 5000)
    {
        QElapsedTimer waited;
        waited.start();
        // Returns as soon as one frame is there. With next(300) and a silent link the loop runs
        // for about 300 ms and the result is nullopt, which is how a test shows that nothing was
        // sent.
        while (frames.isEmpty() && waited.elapsed() < timeoutMs) {
            pump();
            // Sleeps up to 20 ms for new bytes instead of spinning; the bytes themselves are
            // parsed by the pump() of the next round.
            if (frames.isEmpty() && socket)
                socket->waitForReadyRead(20);
        }
        if (frames.isEmpty())
            return std::nullopt;
        return frames.takeFirst();
    }
    // Needs accept() first, for the writer and the socket. The wait pushes the bytes out without
    // an event loop; the helper's end sees them only once events run, in settle() or next().
    void send(qint64 type, const QByteArray &payload)
    {
        writer->write(type, payload);
        socket->waitForBytesWritten(1000);
    }
};

// The smallest settings that give a window. The short name shows up in the welcome title.
QByteArray settings_json(bool initialsetup)
{
    return QJsonDocument(QJsonObject{{"whitelabel_shortname", "Yelvocloud"},
                                     {"settings_language", "xx"},
                                     {"settings_initialsetup", initialsetup}})
        .toJson();
}

// Serialised by openidcconfig itself, so the payload has the real shape. Both variants are equal
// but for the loaded flag, which makes that flag alone responsible for a different reaction.
QByteArray config_json(bool loaded)
{
    yauth::openidcconfig cfg;
    cfg.callback = QStringLiteral("/callback");
    cfg.clientid = QStringLiteral("desktop");
    cfg.loaded = loaded;
    // The identity is held by pointer and has to exist before its fields are filled in below.
    cfg.identity = std::make_shared<yauth::identityobj>();
    cfg.identity->authorization_endpoint = QStringLiteral("https://id.example.org/authorize");
    cfg.identity->response_types_supported = QStringList{QStringLiteral("code")};
    cfg.identity->scopes_supported = QStringList{QStringLiteral("openid")};
    return cfg.to_json();
}

// Waits for the link's window to take what was sent.
bool settle(rpc &link, const std::function<bool()> &done)
{
    QElapsedTimer waited;
    waited.start();
    // Polls the condition while running the event loop that delivers the messages. The condition
    // is evaluated once more on return, so a timeout yields false and fails the caller's QVERIFY.
    while (!done() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    Q_UNUSED(link)
    return done();
}

} // namespace

// The link tests share one opening: listen, connect, accept, and take the hello frame. The hello
// has to be taken first, or a later next() would return it in place of the expected answer.
class TestSetupLink : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the other slots. The shared pointer must be a known metatype before it can
    // travel in a queued signal or be recorded by a signal spy.
    void initTestCase() { qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>(); }

    void secretLeavesTheEnvironment()
    {
        qputenv("YELVO_SETUP_SECRET", "0123abcd");
        // Reading also removes the variable, so processes started later do not inherit the secret.
        // A second call therefore finds nothing and returns an empty value.
        QCOMPARE(rpc::take_secret(), QByteArray("0123abcd"));
        QVERIFY(!qEnvironmentVariableIsSet("YELVO_SETUP_SECRET"));
        QVERIFY(rpc::take_secret().isEmpty());
    }

    void provesTheSecretFirst()
    {
        Client client;
        QVERIFY(client.server.listen(QHostAddress::LocalHost, 0));
        rpc link(client.server.serverPort(), "0123abcd");
        QVERIFY(link.connect_to_server());
        QVERIFY(client.accept());
        const auto hello = client.next();
        QVERIFY(hello);
        // The client has sent nothing at this point, so the helper must speak first and unasked.
        QCOMPARE(hello->first, qint64(login_ipc::helper_hello));
        QCOMPARE(QJsonDocument::fromJson(hello->second).object().value("secret").toString(), QStringLiteral("0123abcd"));
    }

    void noListenerNoLink()
    {
        // Listening and closing again yields a port number on which nobody listens.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        rpc link(port, "x");
        QVERIFY(!link.connect_to_server());
        // On a link that never connected, send() reports false.
        QVERIFY(!link.send(login_ipc::quitplease, QByteArray()));
    }

    void messagesBeforeTheWindowWait()
    {
        yclock::ScopedClock clock(50);
        Client client;
        QVERIFY(client.server.listen(QHostAddress::LocalHost, 0));
        rpc link(client.server.serverPort(), "s");
        QVERIFY(link.connect_to_server());
        QVERIFY(client.accept());
        QVERIFY(client.next());
        // A configuration and a raise before the settings: kept for the window.
        client.send(login_ipc::openid_config, config_json(true));
        client.send(login_ipc::raise_window, "{}");
        // Both messages have to be counted before the settings are sent, otherwise the test would
        // not show that they were held.
        QVERIFY(settle(link, [&] { return link.held_messages() == 2; }));
        QVERIFY(!link.window());
        client.send(login_ipc::app_config, settings_json(true));
        QVERIFY(settle(link, [&] { return link.window() != nullptr; }));
        // Making the window also empties the queue, so held messages are delivered once.
        QCOMPARE(link.held_messages(), 0);
        // The configuration reached the window: its callback server listens.
        QVERIFY(link.window()->callback_server()->port() > 0);
        QVERIFY(link.window()->isVisible());
        // A language without a catalogue leaves the source texts.
        QCOMPARE(link.window()->page_title(SetupDialog::WelcomePage), QStringLiteral("Welcome to Yelvocloud"));

        // An unloaded configuration makes the window ask again (666, empty).
        client.send(login_ipc::openid_config, config_json(false));
        // next() takes the oldest frame, so this also shows that the loaded configuration before
        // it caused no message to the client.
        const auto again = client.next();
        QVERIFY(again);
        QCOMPARE(again->first, qint64(login_ipc::need_new_config));
        QVERIFY(again->second.isEmpty());
    }

    void windowSignalsBecomeMessages()
    {
        Client client;
        QVERIFY(client.server.listen(QHostAddress::LocalHost, 0));
        rpc link(client.server.serverPort(), "s");
        QVERIFY(link.connect_to_server());
        QVERIFY(client.accept());
        QVERIFY(client.next());
        client.send(login_ipc::app_config, settings_json(true));
        QVERIFY(settle(link, [&] { return link.window() != nullptr; }));
        SetupDialog *w = link.window();

        // The signals are emitted by hand, which tests the translation into messages without
        // walking through the pages. The first argument becomes devicename.
        emit w->device_create_request(QStringLiteral("Work PC"), QStringLiteral("work pc"));
        auto frame = client.next();
        QVERIFY(frame);
        QCOMPARE(frame->first, qint64(login_ipc::create_device_request));
        QCOMPARE(QJsonDocument::fromJson(frame->second).object().value("devicename").toString(), QStringLiteral("Work PC"));
        // One signal leads to two messages: true confirms the installation by code, false ends the
        // set-up with quitplease.
        emit w->processInstallResponseNameOKResponse(true);
        frame = client.next();
        QVERIFY(frame);
        QCOMPARE(frame->first, qint64(login_ipc::install_by_code_confirm));
        emit w->processInstallResponseNameOKResponse(false);
        frame = client.next();
        QVERIFY(frame);
        QCOMPARE(frame->first, qint64(login_ipc::quitplease));
        QVERIFY(frame->second.isEmpty());

        // The client's answer reaches the window's slot.
        client.send(login_ipc::login_response,
                    R"({"error": {"type": 0, "message": ""}, "url": "", "devices": ["Work PC"]})");
        // Error type 0 counts as success, so the window moves on to the backup page and keeps the
        // device list.
        QVERIFY(settle(link, [&] { return w->current_page() == SetupDialog::BackupInfoPage; }));
        QCOMPARE(w->device_names(), QStringList{QStringLiteral("Work PC")});
    }

    // Each row pairs the code given to finish_callback() with the message type the client must
    // receive.
    void endOfTheWizard_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<qint64>("message");
        QTest::newRow("done") << int(Error::NoError) << qint64(login_ipc::wizard_completed);
        QTest::newRow("auto set-up, exit") << int(Error::ExitPlease) << qint64(login_ipc::wizard_autosetup_completed);
        QTest::newRow("cancelled") << int(Error::Cancelled) << qint64(login_ipc::quitplease);
        // The client waits for an end: anything else ends as a cancel.
        QTest::newRow("unexpected") << int(Error::NotAvailiable) << qint64(login_ipc::quitplease);
    }

    void endOfTheWizard()
    {
        QFETCH(int, code);
        QFETCH(qint64, message);
        Client client;
        QVERIFY(client.server.listen(QHostAddress::LocalHost, 0));
        rpc link(client.server.serverPort(), "s");
        QVERIFY(link.connect_to_server());
        QVERIFY(client.accept());
        QVERIFY(client.next());
        client.send(login_ipc::app_config, settings_json(true));
        QVERIFY(settle(link, [&] { return link.window() != nullptr; }));
        // The text is the same for every row: only the code selects the message, and the payload
        // stays empty.
        link.window()->finish_callback(Error(code, QStringLiteral("odd")));
        const auto frame = client.next();
        QVERIFY(frame);
        QCOMPARE(frame->first, message);
        QVERIFY(frame->second.isEmpty());
    }

    void closingTheWindowCancels()
    {
        Client client;
        QVERIFY(client.server.listen(QHostAddress::LocalHost, 0));
        rpc link(client.server.serverPort(), "s");
        QVERIFY(link.connect_to_server());
        QVERIFY(client.accept());
        QVERIFY(client.next());
        client.send(login_ipc::app_config, settings_json(false));
        QVERIFY(settle(link, [&] { return link.window() != nullptr; }));
        // These settings carry settings_initialsetup false, and the window is expected to block
        // the application's other windows.
        QCOMPARE(link.window()->windowModality(), Qt::ApplicationModal);
        link.window()->close();
        const auto frame = client.next();
        QVERIFY(frame);
        QCOMPARE(frame->first, qint64(login_ipc::quitplease));
        // Once only.
        link.window()->close();
        // The short timeout is enough here because the test expects silence; the full 5 s would
        // only be spent waiting.
        QVERIFY(!client.next(300));
    }

    void lossOfTheLink()
    {
        Client client;
        QVERIFY(client.server.listen(QHostAddress::LocalHost, 0));
        rpc link(client.server.serverPort(), "s");
        // Set up before connecting, so no early signal is missed.
        QSignalSpy lost(&link, &rpc::link_lost);
        QVERIFY(link.connect_to_server());
        QVERIFY(client.accept());
        QVERIFY(client.next());
        client.socket->disconnectFromHost();
        // wait() runs the event loop, in which the helper's socket notices the disconnect.
        QVERIFY(lost.wait(5000));
        QVERIFY(!link.connected());
        QVERIFY(!link.send(login_ipc::wizard_completed, QByteArray()));
    }

    void brokenFramesEndTheLink()
    {
        Client client;
        QVERIFY(client.server.listen(QHostAddress::LocalHost, 0));
        rpc link(client.server.serverPort(), "s");
        QSignalSpy lost(&link, &rpc::link_lost);
        QVERIFY(link.connect_to_server());
        QVERIFY(client.accept());
        QVERIFY(client.next());
        // An announced length beyond the bound.
        QByteArray header = login_ipc::frame(login_ipc::app_config, QByteArray()).left(login_ipc::header_size);
        // Starts from a valid header and changes one byte. No payload follows, so the link has to
        // end on the header alone.
        header[1] = 0x7f;
        // Written straight to the socket, since the writer builds the frames itself.
        client.socket->write(header);
        QVERIFY(lost.wait(5000));
        // The frame type is app_config, which would make the window if the frame were accepted.
        QVERIFY(!link.window());
    }
};

// The window is a widget, so the tests need the full application object and not just an event
// loop.
QTEST_MAIN(TestSetupLink)
#include "tst_setuplink.moc"
