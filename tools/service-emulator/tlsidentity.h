#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

typedef struct ssl_ctx_st SSL_CTX;

namespace yemu {

// What a made certificate says of itself.
struct CertificateOrder
{
    QString commonName;
    QString organization;
    // Days from now it stays valid; a negative count makes one that ran out
    // that many days ago (and began twice as long ago).
    int validDays = 30;
    bool isCa = false;
    // Subject alternative names: addresses become "IP:", the rest "DNS:".
    QStringList altNames;
    // 0: a random serial number.
    long serial = 0;
};

struct CertificateAndKey
{
    QByteArray certificatePem;
    QByteArray keyPem;
};

// A fresh RSA 2048 key and a certificate for it, signed by the issuer given
// in PEM (self-signed when there is none). Both empty on failure.
CertificateAndKey makeCertificate(const CertificateOrder &order, const QByteArray &issuerCertificatePem = QByteArray(),
                                  const QByteArray &issuerKeyPem = QByteArray());

// Puts a server's certificate, its key and the extra chain certificates, all
// in PEM, into an OpenSSL context; false when any of them is unusable.
bool useServerIdentity(SSL_CTX &ctx, const QByteArray &certificatePem, const QByteArray &keyPem,
                       const QList<QByteArray> &chainPems = {});

// A certificate authority made at start and the server certificate it signs
// for 127.0.0.1 and localhost, all in PEM.
struct TlsIdentity
{
    QByteArray caCertificatePem;
    QByteArray serverCertificatePem;
    QByteArray serverKeyPem;

    bool isValid() const { return !caCertificatePem.isEmpty() && !serverKeyPem.isEmpty(); }
    // A fresh identity (RSA 2048, valid for 30 days).
    static TlsIdentity make();
};

} // namespace yemu
