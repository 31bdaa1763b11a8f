/*
 * Carries messages between the client and the set-up window over a loopback TCP link. Incoming
 * bytes go through the reader to on_message, which makes the window from the app_config message
 * and hands it the others, holding back those that come too early. Outgoing steps start as signals
 * of the window, become JSON in the small send functions and leave through send. The hello with
 * the secret has to be the first message on the link. Once the link drops, the socket and writer
 * are gone for good and link_lost tells the owner.
 */
#include "rpc.h"

#include "logging.h"
#include "openidcconfig.h"
#include "setupdialog.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTranslator>

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("RPC");

const char *const SecretVariable = "YELVO_SETUP_SECRET";

// Messages kept for a window that does not exist yet; more are dropped.
constexpr int MaxHeld = 16;

// Must list the same types as the switch in hand_to_window: a type missing here is refused as
// invalid, and one missing there is dropped silently.
bool addresses_window(qint64 type)
{
    switch (type) {
    case login_ipc::openid_config:
    case login_ipc::login_response:
    case login_ipc::create_device_response:
    case login_ipc::add_backup_folders_response:
    case login_ipc::setup_sync_response:
    case login_ipc::install_by_code_response:
    case login_ipc::install_by_code_user:
    case login_ipc::raise_window:
        return true;
    default:
        return false;
    }
}

} // namespace

// Works once per process: the variable is removed after reading, so a second call returns an empty
// array.
QByteArray rpc::take_secret()
{
    const QByteArray value = qgetenv(SecretVariable);
    qunsetenv(SecretVariable);
    return value;
}

rpc::rpc(quint16 port_, QByteArray secret_)
    : port(port_), secret(std::move(secret_)), reader(std::make_shared<login_ipc::reader>())
{
}

rpc::~rpc()
{
    // The writer was made with the socket's pointer, so it is released before the socket.
    writer.reset();
    if (socket) {
        socket->disconnect(this);
        delete socket;
    }
    // The callback holds a pointer to this object, and the window may live on if someone else
    // shares it.
    if (dialog)
        dialog->finish_callback = nullptr;
}

// The usual way in; the other overload lets a caller put its own handler in place of on_message.
bool rpc::connect_to_server()
{
    return connect_to_server([this](qint64 type, QByteArray payload) { on_message(type, payload); });
}

// Blocks the calling thread until the link is up or ConnectTimeoutMs has passed. The members are
// set only after success, so a failed call leaves no half-open link behind and send keeps
// returning false.
bool rpc::connect_to_server(handler_func handler_)
{
    YLOG_DEBUG(logger, "ipc::connecting on %1", port);
    auto *s = new QTcpSocket();
    s->connectToHost(QStringLiteral("127.0.0.1"), port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!s->waitForConnected(ConnectTimeoutMs)) {
        YLOG_DEBUG(logger, "ipc::error could not connect %1", s->errorString());
        delete s;
        return false;
    }
    YLOG_DEBUG(logger, "ipc::connected to server");
    if (secret.isEmpty())
        YLOG_WARN(logger, "no one-time secret from the client; it will refuse the link");
    // Stored before anything is read, since on_ready_read passes it to the reader with every block
    // of bytes.
    handler = std::move(handler_);
    socket = s;
    writer = std::make_shared<login_ipc::writer>(socket);
    // The client reads nothing else before this.
    writer->write(login_ipc::helper_hello,
                  QJsonDocument(QJsonObject{{QStringLiteral("secret"), QString::fromLatin1(secret)}})
                      .toJson(QJsonDocument::Compact));
    connect(socket, &QTcpSocket::readyRead, socket, [this] { on_ready_read(); }, Qt::DirectConnection);
    connect(socket, &QTcpSocket::disconnected, socket, [this] { on_disconnected(); }, Qt::DirectConnection);
    // Bytes that arrived during the wait.
    if (socket->bytesAvailable() > 0)
        on_ready_read();
    return true;
}

void rpc::on_ready_read()
{
    // The socket is checked again on each round because a handler may end the link, and
    // on_disconnected then sets it to null.
    while (socket && socket->bytesAvailable() > 0) {
        const QByteArray bytes = socket->readAll();
        if (!reader->read(bytes, handler)) {
            YLOG_WARN(logger, "ipc::error malformed frame from the client; closing the link");
            // The abort raises disconnected, so a malformed frame ends in link_lost just as a link
            // closed by the client does.
            socket->abort();
            return;
        }
    }
}

void rpc::on_disconnected()
{
    YLOG_DEBUG(logger, "ipc::disconnected");
    if (!socket)
        return;
    writer.reset();
    // Deleted later, because this runs inside a signal of that very socket.
    socket->deleteLater();
    // Cleared before link_lost is emitted, so that a slot which calls send gets false instead of
    // reaching a dead socket.
    socket = nullptr;
    emit link_lost();
}

// True means that the message was handed to the writer, not that the client has received it.
bool rpc::send(qint64 type, const QByteArray &payload)
{
    if (!socket || !writer) {
        YLOG_WARN(logger, "ipc::error write with no active socket");
        return false;
    }
    writer->write(type, payload);
    return true;
}

void rpc::on_message(qint64 type, const QByteArray &payload)
{
    YLOG_DEBUG(logger, "got message:%1 data:%2 bytes of data", login_ipc::message_type_name(type), payload.size());
    // Comes before the check for a window, since this message creates it. A further one replaces
    // the window with a new one.
    if (type == login_ipc::app_config) {
        create_window(payload);
        return;
    }
    // An unknown type is logged and dropped, and the link stays open.
    if (!addresses_window(type)) {
        YLOG_WARN(logger, "invalid message received");
        return;
    }
    if (!dialog) {
        // The client sends its settings first; whatever comes before them
        // waits for the window.
        if (held.size() >= MaxHeld) {
            // The newest message is the one dropped; the 16 already held keep their order.
            YLOG_WARN(logger, "too many messages before the settings; dropping one");
            return;
        }
        held << qMakePair(type, payload);
        return;
    }
    hand_to_window(type, payload);
}

// Needs an existing window: on_message holds messages back until there is one, and create_window
// calls this only after making it.
void rpc::hand_to_window(qint64 type, const QByteArray &payload)
{
    SetupDialog *w = dialog.get();
    switch (type) {
    case login_ipc::openid_config: {
        // When no configuration comes out of the payload, an empty one takes its place, so the
        // window always gets an object and the flag below can be read.
        auto cfg = yauth::openidcconfig::from_json(payload);
        if (!cfg)
            cfg = std::make_shared<yauth::openidcconfig>();
        // The configuration's own flag: an unloaded one makes the window ask again.
        w->start_local_server(cfg, cfg->loaded);
        break;
    }
    case login_ipc::login_response: {
        const login_response r = login_response::from_json(payload);
        w->login_response(r.error, r.url, r.devices);
        break;
    }
    case login_ipc::create_device_response:
        w->device_created(read_error_response(payload));
        break;
    case login_ipc::add_backup_folders_response:
        w->added_backup_folders(read_error_response(payload));
        break;
    case login_ipc::setup_sync_response:
        w->setup_sync(read_error_response(payload));
        break;
    case login_ipc::install_by_code_response:
        w->show_error(read_error_response(payload));
        break;
    case login_ipc::install_by_code_user: {
        const user_info user = read_user_info(payload);
        w->confirm_auto_install(user.name, user.email, user.error);
        break;
    }
    case login_ipc::raise_window:
        YLOG_DEBUG(logger, "ping pong");
        w->show();
        w->raise();
        w->activateWindow();
        break;
    default:
        break;
    }
}

// Builds the window in a fixed order: translation, window, signal connections, then the messages
// held so far. The translator comes first so that texts translated while the window is built are
// already in the client's language.
void rpc::create_window(const QByteArray &payload)
{
    auto settings = std::make_shared<app_settings>(app_settings::from_json(payload));

    if (translator)
        QCoreApplication::removeTranslator(translator.get());
    translator = std::make_shared<QTranslator>();
    QCoreApplication::installTranslator(translator.get());
    // "de" and "pt_BR" pass the check below, the latter loading setupassist_pt_BR.qm. An empty
    // code, "pt-BR" or "../de" does not pass, and the window keeps its untranslated texts.
    const QString language = settings->settings_language;
    // A language code only: no folder, delimiter or suffix gets into the name.
    const bool plain = !language.isEmpty()
                       && std::all_of(language.begin(), language.end(), [](QChar c) {
                              return c.isLetterOrNumber() || c == QLatin1Char('_');
                          });
    if (plain && translator->load(QStringLiteral(":/res/lang/setupassist_%1.qm").arg(language)))
        YLOG_DEBUG(logger, "loaded translation [%1]", language);
    else
        YLOG_WARN(logger, "Unable to load translator for [%1]", language);

    if (dialog) {
        // Cleared before the old window is hidden, so that its end cannot be reported to the
        // client as the end of the set-up.
        dialog->finish_callback = nullptr;
        dialog->disconnect(this);
        dialog->hide();
    }
    dialog = std::make_shared<SetupDialog>(settings);
    SetupDialog *w = dialog.get();
    // Set before show, because Qt applies a changed modality only when the window is next shown.
    if (!settings->settings_initialsetup)
        w->setWindowModality(Qt::ApplicationModal);
    w->show();
    w->raise();
    w->finish_callback = [this](Error err) { on_quit(err); };

    connect(w, &SetupDialog::install_by_code_please, w, [this](const QString &code) { send_install_by_code(code); },
            Qt::DirectConnection);
    connect(w, &SetupDialog::login_request, w,
            [this](std::shared_ptr<yauth::openidcconfig> cfg, const QString &code) { send_login_request(cfg, code); },
            Qt::DirectConnection);
    connect(w, &SetupDialog::device_create_request, w,
            [this](const QString &device, const QString &display) { send_create_device_request(device, display); },
            Qt::DirectConnection);
    connect(w, &SetupDialog::add_backup_folders_request, w,
            [this](const QList<backup_folder> &folders) { send_add_backup_folders_request(folders); },
            Qt::DirectConnection);
    connect(w, &SetupDialog::setup_sync_request_please, w,
            [this](const setup_sync_request &req) { send_setup_sync_request(req); }, Qt::DirectConnection);
    connect(w, &SetupDialog::quit, w, [this] { send_quit(); }, Qt::DirectConnection);
    connect(w, &SetupDialog::need_new_config, w, [this] { send_need_new_config(); }, Qt::DirectConnection);
    connect(w, &SetupDialog::processInstallResponseNameOKResponse, w,
            [this](bool ok) { send_install_confirmation(ok); }, Qt::DirectConnection);
    // Sent when the signals are connected but before the held messages go in, so a slot meets the
    // window before any of them has reached it.
    emit window_created(w);

    // Copied and cleared first, so that a nested create_window cannot deliver the same messages
    // again.
    const QList<QPair<qint64, QByteArray>> waiting = held;
    held.clear();
    for (const auto &message : waiting) {
        // If a message led to another window being made, the rest are dropped and not handed to
        // the new one.
        if (dialog.get() != w)
            break;
        hand_to_window(message.first, message.second);
    }
}

// Turns the way the wizard ended into one message: NoError becomes wizard_completed, ExitPlease
// becomes wizard_autosetup_completed, and everything else becomes quitplease.
void rpc::on_quit(const Error &err)
{
    switch (err.code()) {
    case Error::Cancelled:
        YLOG_WARN(logger, "setup wizard was cancelled");
        send_quit();
        break;
    case Error::ExitPlease:
        YLOG_WARN(logger, "setup wizard auto setup completed. please exit");
        send(login_ipc::wizard_autosetup_completed, QByteArray());
        break;
    case Error::NoError:
        YLOG_DEBUG(logger, "setup wizard completed succesfully");
        send(login_ipc::wizard_completed, QByteArray());
        break;
    default:
        // The client waits for an end: an end it does not know is a cancel.
        YLOG_WARN(logger, "setup wizard ended with an unexpected error: %1", err.message());
        send_quit();
        break;
    }
}

// Like the other send functions below, this ignores the result of send: a step taken after the
// link is lost is logged and goes nowhere.
void rpc::send_login_request(const std::shared_ptr<yauth::openidcconfig> &cfg, const QString &code)
{
    send(login_ipc::login_request, login_request_json(cfg, code));
}

void rpc::send_create_device_request(const QString &device_name, const QString &display_name)
{
    send(login_ipc::create_device_request, create_device_request_json(device_name, display_name));
}

void rpc::send_add_backup_folders_request(const QList<backup_folder> &folders)
{
    send(login_ipc::add_backup_folders_request, add_backup_folders_request_json(folders));
}

void rpc::send_setup_sync_request(const setup_sync_request &req)
{
    send(login_ipc::setup_sync_request, req.to_json());
}

void rpc::send_install_by_code(const QString &code)
{
    send(login_ipc::install_by_code_request, install_by_code_json(code));
}

// A refusal has no message of its own; it ends the set-up as a cancel does.
void rpc::send_install_confirmation(bool ok)
{
    if (ok)
        send(login_ipc::install_by_code_confirm, install_confirmation_json());
    else
        send_quit();
}

void rpc::send_need_new_config()
{
    send(login_ipc::need_new_config, QByteArray());
}

// Shared by a cancel, an unexpected error, a refused install and the window's quit signal, which
// the message itself does not tell apart.
void rpc::send_quit()
{
    send(login_ipc::quitplease, QByteArray());
}
