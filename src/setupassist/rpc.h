#pragma once

#include "error.h"
#include "login_ipc.h"
#include "setupfolders.h"
#include "setupmessages.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>

#include <functional>
#include <memory>

class QTcpSocket;
class QTranslator;
class SetupDialog;
namespace yauth {
class openidcconfig;
}

// The setup helper's end of the link to the client: connects to the client's
// loopback port, proves with the one-time secret that it is the helper the
// client started, turns the client's messages into window calls and the
// window's signals into messages. One object for the life of the process,
// GUI thread only.
class rpc : public QObject
{
    Q_OBJECT

public:
    using handler_func = std::function<void(qint64 type, QByteArray payload)>;

    static constexpr int ConnectTimeoutMs = 2000;

    // Reads the one-time secret the client put into the environment and
    // removes it there, so that nothing the helper starts (a browser) inherits it.
    static QByteArray take_secret();

    rpc(quint16 port, QByteArray secret);
    ~rpc() override;

    // Connects within ConnectTimeoutMs and sends the proof of the secret as
    // the first frame; the handler gets every whole frame that arrives.
    bool connect_to_server(handler_func handler);
    // The same with on_message as the handler.
    bool connect_to_server();

    // False when there is no link (the message is dropped).
    bool send(qint64 type, const QByteArray &payload);
    bool connected() const { return socket != nullptr; }

    // Dispatches one message from the client.
    void on_message(qint64 type, const QByteArray &payload);
    // The window's finish callback: reports the wizard's end to the client.
    void on_quit(const Error &err);

    void send_login_request(const std::shared_ptr<yauth::openidcconfig> &cfg, const QString &code);
    void send_create_device_request(const QString &device_name, const QString &display_name);
    void send_add_backup_folders_request(const QList<backup_folder> &folders);
    void send_setup_sync_request(const setup_sync_request &req);
    void send_install_by_code(const QString &code);
    void send_install_confirmation(bool ok);
    void send_need_new_config();
    void send_quit();

    SetupDialog *window() const { return dialog.get(); }
    int held_messages() const { return held.size(); }

signals:
    void link_lost();
    void window_created(SetupDialog *window);

private:
    void on_ready_read();
    void on_disconnected();
    void create_window(const QByteArray &payload);
    void hand_to_window(qint64 type, const QByteArray &payload);

    quint16 port;
    QByteArray secret;
    QTcpSocket *socket = nullptr;
    std::shared_ptr<login_ipc::reader> reader;
    std::shared_ptr<login_ipc::writer> writer;
    handler_func handler;
    std::shared_ptr<QTranslator> translator;
    std::shared_ptr<SetupDialog> dialog;
    // Messages for the window that came before it existed.
    QList<QPair<qint64, QByteArray>> held;
};
