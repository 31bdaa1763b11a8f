#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

// A small HTTP CONNECT proxy on 127.0.0.1 for tests. It reads one CONNECT
// request per connection, checks "Proxy-Authorization" when credentials are
// set (answering 407 otherwise), connects to the requested target and then
// relays bytes both ways. In silent mode it accepts connections and never
// answers. Runs on the thread that made it.
class HttpConnectProxy : public QObject
{
    Q_OBJECT
public:
    explicit HttpConnectProxy(QObject *parent = nullptr);
    ~HttpConnectProxy() override;

    bool listen();
    quint16 port() const { return m_server.serverPort(); }

    void requireCredentials(const QString &user, const QString &password);
    void setSilent(bool silent) { m_silent = silent; }

    int connectRequests() const { return m_connects; }
    int refusedAuth() const { return m_refused; }
    QByteArray lastTarget() const { return m_lastTarget; }

private:
    void accept();

    QTcpServer m_server;
    QByteArray m_credentials; // "user:password" in Base64; empty: none needed
    bool m_silent = false;
    int m_connects = 0;
    int m_refused = 0;
    QByteArray m_lastTarget;
};
