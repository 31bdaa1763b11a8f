#pragma once

#include <QList>
#include <QMutex>
#include <QSslCertificate>

// The process-wide check of TLS peer chains against the pinned certificate
// bundle, shared by the network access wrappers of every thread. The TLS
// set-up hands the bundle over once at start-up (add_certificates).
class sslverify
{
public:
    static sslverify &instance();

    // Adds certificates to the pinned bundle and trusts the whole bundle.
    static void add_certificates(const QList<QSslCertificate> &certificates);
    static QList<QSslCertificate> pinned_certificates();

    // A chain (server first) is accepted when any of its certificates was
    // verified before or verifies against the trusted list now. An empty
    // chain is not.
    static bool check_chain(const QList<QSslCertificate> &chain);
    // How many peer chains were not accepted (counted up to 1).
    static int untrusted_chain_seen();

    void set_trusted(const QList<QSslCertificate> &certificates);
    bool is_verified(const QSslCertificate &certificate) const;
    // OpenSSL's verification of one certificate against the trusted list
    // (signatures, validity dates, a path to a trusted certificate; no host
    // name test). A certificate that passes is remembered as verified.
    bool verify(const QSslCertificate &certificate);

private:
    sslverify() = default;

    QList<QSslCertificate> m_trusted;
    QList<QSslCertificate> m_verified;
    mutable QMutex m_mutex;
};
