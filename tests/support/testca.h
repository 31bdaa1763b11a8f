#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTcpServer>

class QSslSocket;

// A throw-away certificate authority for loopback TLS tests. It creates an
// RSA key and a self-signed CA certificate on construction, and issues server
// certificates (by default for 127.0.0.1, ::1 and localhost) signed by it.
//
//     TestCa ca;
//     server.setLocalCertificate(ca.serverCertificate());
//     server.setPrivateKey(ca.serverKey());
//     client.addCaCertificate(ca.caCertificate());
class TestCa
{
public:
    struct Issued {
        QByteArray certificatePem;
        QByteArray keyPem;
        QSslCertificate certificate() const;
        QSslKey key() const;
    };

    explicit TestCa(const QString &commonName = QStringLiteral("Yelvo Test CA"));

    bool isValid() const { return !m_caCertPem.isEmpty(); }

    QByteArray caCertificatePem() const { return m_caCertPem; }
    QByteArray caKeyPem() const { return m_caKeyPem; }
    QSslCertificate caCertificate() const;

    // The default server certificate for 127.0.0.1, ::1 and localhost; made on first use.
    QByteArray serverCertificatePem() const;
    QByteArray serverKeyPem() const;
    QSslCertificate serverCertificate() const;
    QSslKey serverKey() const;
    // The server certificate followed by the CA, for servers that send a chain.
    QList<QSslCertificate> serverChain() const;

    // Issues a further certificate. Entries of altNames that parse as IP
    // addresses become IP subject alternative names, the rest DNS names.
    // validDays may be negative to make a certificate that has already expired.
    Issued issue(const QString &commonName, const QStringList &altNames, int validDays = 30) const;

private:
    const Issued &defaultServer() const;

    QByteArray m_caCertPem;
    QByteArray m_caKeyPem;
    mutable Issued m_server;
};

// A loopback server that answers every connection with a TLS handshake using
// the given certificate and key; enough to test how a client judges a server.
class TestTlsServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit TestTlsServer(const TestCa::Issued &identity, QObject *parent = nullptr);
    bool listenOnLoopback() { return listen(QHostAddress::LocalHost); }
    QSslSocket *lastSocket() const { return m_socket; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    TestCa::Issued m_identity;
    QSslSocket *m_socket = nullptr;
};
