/*
 * Makes a throwaway certificate authority in memory and issues server certificates signed with its
 * key, plus a TCP server that speaks TLS with such an identity. Certificates and keys are kept as
 * PEM and parsed into Qt objects on request.
 */
#include "testca.h"

#include "tlsidentity.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

#include <atomic>

namespace {

// Shared by all authorities in the process, so that no two certificates ordered here carry the
// same serial; atomic because tests may issue from several threads.
std::atomic<long> serialCounter{1};

yemu::CertificateOrder testSpec(const QString &commonName, int validDays, bool isCa, const QStringList &altNames)
{
    yemu::CertificateOrder order;
    order.commonName = commonName;
    order.organization = QStringLiteral("Yelvo Tests");
    order.validDays = validDays;
    order.isCa = isCa;
    order.altNames = altNames;
    order.serial = serialCounter.fetch_add(1);
    return order;
}

} // namespace

QSslCertificate TestCa::Issued::certificate() const
{
    return QSslCertificate(certificatePem, QSsl::Pem);
}

QSslKey TestCa::Issued::key() const
{
    // Read as RSA: a PEM key of another kind would give a null key.
    return QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
}

TestCa::TestCa(const QString &commonName)
{
    const yemu::CertificateAndKey made = yemu::makeCertificate(testSpec(commonName, 30, true, {}));
    m_caKeyPem = made.keyPem;
    m_caCertPem = made.certificatePem;
}

QSslCertificate TestCa::caCertificate() const
{
    return QSslCertificate(m_caCertPem, QSsl::Pem);
}

TestCa::Issued TestCa::issue(const QString &commonName, const QStringList &altNames, int validDays) const
{
    // Without a usable authority the result has empty PEM fields.
    if (!isValid())
        return {};
    const yemu::CertificateAndKey made =
        yemu::makeCertificate(testSpec(commonName, validDays, false, altNames), m_caCertPem, m_caKeyPem);
    return Issued{made.certificatePem, made.keyPem};
}

const TestCa::Issued &TestCa::defaultServer() const
{
    // Issued on first use and then kept, so the certificate and key getters below return halves of
    // the same pair. An empty result is not kept: the next call tries again.
    if (m_server.certificatePem.isEmpty())
        m_server = issue(QStringLiteral("localhost"),
                         {QStringLiteral("127.0.0.1"), QStringLiteral("::1"), QStringLiteral("localhost")});
    return m_server;
}

QByteArray TestCa::serverCertificatePem() const { return defaultServer().certificatePem; }
QByteArray TestCa::serverKeyPem() const { return defaultServer().keyPem; }
QSslCertificate TestCa::serverCertificate() const { return defaultServer().certificate(); }
QSslKey TestCa::serverKey() const { return defaultServer().key(); }

QList<QSslCertificate> TestCa::serverChain() const
{
    // The server's own certificate comes first, then its issuer, the order TLS sends a chain in.
    return {serverCertificate(), caCertificate()};
}

TestTlsServer::TestTlsServer(const TestCa::Issued &identity, QObject *parent)
    : QTcpServer(parent), m_identity(identity)
{
}

void TestTlsServer::incomingConnection(qintptr descriptor)
{
    // Each connection replaces m_socket, while earlier sockets stay children of the server. The
    // socket is not queued, so nextPendingConnection() does not return it.
    m_socket = new QSslSocket(this);
    m_socket->setSocketDescriptor(descriptor);
    // Certificate and key must be set before startServerEncryption(), since the handshake presents
    // them.
    m_socket->setLocalCertificate(m_identity.certificate());
    m_socket->setPrivateKey(m_identity.key());
    m_socket->startServerEncryption();
}
