#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace yauth {

// The small HTTP/1.0 server that receives the identity provider's redirect
// after a sign-in in a browser. It listens on both loopback addresses
// (127.0.0.1 and ::1) on one port the system picks, since the redirect names
// "localhost" and a browser may resolve that either way. Each connection
// sends one request; the server reads it up to the blank line after the
// headers, answers it with one page and closes the connection.
//
// Bounds: the request line and headers together may hold at most
// MaxRequestBytes; at most MaxConnections connections are open at once (a
// further one is closed at once); a connection that has not sent a whole
// request within RequestTimeoutMs is closed. Malformed or oversized requests
// get a short error answer and reach no one.
class httpserver : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxRequestBytes = 8 * 1024;
    static constexpr int MaxConnections = 4;
    static constexpr int RequestTimeoutMs = 10 * 1000;

    enum Method { Unknown = 0, Head = 1, Get = 2, Put = 3, Post = 4, Delete = 5 };

    // One parsed request.
    struct Request
    {
        Method method = Unknown;
        QUrl url;
        quint8 major = 0;
        quint8 minor = 0;
        QMap<QByteArray, QByteArray> headers;
    };

    // What a request is answered with.
    struct Answer
    {
        int status = 200;
        QByteArray page;
    };

    // Decides the page for one request (method text, decoded path, query
    // parameters); runs on the server's thread before the answer is written.
    using responder_func = std::function<Answer(const QString &method, const QString &path, const QVariantMap &params)>;

    httpserver();
    ~httpserver() override;

    // The page for requests when no responder is set.
    void set_reply(const QByteArray &page);
    void set_responder(responder_func responder);

    // Starts listening once; false when already started or when no loopback
    // address could be opened.
    bool start(const QString &path);

    int port() const { return m_port; }
    QString path() const { return m_path; }
    int open_connections() const { return m_clients.size(); }

    // Parses a whole request head (request line and headers, the blank line
    // included); false when it is malformed. Used by read_data and the fuzz target.
    static bool parse_request(const QByteArray &head, quint16 port, Request *request);

signals:
    // One per answered request that is not for the icon path; the method text
    // is always "GET".
    void request(const QString &method, const QString &path, const QVariantMap &params);

private:
    struct Client
    {
        QByteArray head;
        QTimer *timer = nullptr;
    };

    void accept_pending(QTcpServer *server);
    void serve(QTcpSocket *socket);
    void read_data(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const QUrl &url, Method method);
    void reject(QTcpSocket *socket, int status, const char *why);
    void forget(QTcpSocket *socket);

    QString m_path;
    QString m_message = QStringLiteral("Callback received. Feel free to close this page.");
    QByteArray m_reply;
    responder_func m_responder;
    int m_port = -1;
    bool m_started = false;
    QList<QTcpServer *> m_servers;
    QMap<QTcpSocket *, Client> m_clients;
};

} // namespace yauth

// The page the setup helper's callback server answers a successful sign-in with.
QByteArray login_success_page();
// A page in the same style with a title and a line of text (escaped here).
QByteArray login_message_page(const QString &title, const QString &text);
