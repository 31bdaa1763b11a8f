#pragma once

#include "error.h"

#include <QMetaObject>
#include <QNetworkProxy>
#include <QString>

#include <functional>
#include <memory>

class QTcpSocket;

// Checks proxy settings before they are saved: opens a TCP connection to the
// service's public web host on port 443 (or the port the configured web host
// names) through an HTTP proxy made from the settings, and tells whether the
// connection came up. A check still connecting after 10 seconds (on the
// process clock) is aborted and reported as a failure.
//
// Used on the thread of its owner; one check at a time.
class ProxyVerifier
{
public:
    static constexpr qint64 TimeoutMs = 10000;

    ProxyVerifier();
    ~ProxyVerifier();
    ProxyVerifier(const ProxyVerifier &other);
    ProxyVerifier &operator=(const ProxyVerifier &other);

    void setHost(const QString &host) { m_host = host; }
    void setPort(int port) { m_port = port; }
    void setCredentials(const QString &user, const QString &password);

    QNetworkProxy proxy() const;
    // The host and port the check connects to through the proxy.
    static QString targetHost();
    static quint16 targetPort();

    // Runs one check; done is called once with the outcome (code 0: the
    // connection came up; otherwise Error::UnkownError with the socket's
    // text, or a time-out text).
    void verify(std::function<void(Error)> done);

private:
    void release();

    QString m_host;
    int m_port = 0;
    bool m_authenticate = false;
    QString m_user;
    QString m_password;
    std::shared_ptr<QTcpSocket> m_socket;
    QMetaObject::Connection m_stateConnection;
};
