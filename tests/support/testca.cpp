#include "testca.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>

namespace {

struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::atomic<long> serialCounter{1};

PkeyPtr makeKey()
{
    return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
}

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

QByteArray keyToPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioBytes(bio.get());
}

QByteArray certToPem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    return bioBytes(bio.get());
}

PkeyPtr keyFromPem(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

X509Ptr certFromPem(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool addExtension(X509 *cert, X509 *issuer, int nid, const QByteArray &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

void setName(X509_NAME *name, const QString &commonName)
{
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("Yelvo Tests"), -1, -1, 0);
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
}

// Creates a certificate for `key`, signed by `signKey`; a null issuer makes it self-signed.
X509Ptr makeCert(EVP_PKEY *key, const QString &commonName, X509 *issuer, EVP_PKEY *signKey,
                 int validDays, bool isCa, const QStringList &altNames)
{
    X509Ptr cert(X509_new());
    if (!cert)
        return {};
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serialCounter.fetch_add(1));
    if (validDays >= 0) {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(validDays) * 86400);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(validDays) * 86400 * 2);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(validDays) * 86400);
    }
    X509_set_pubkey(cert.get(), key);
    setName(X509_get_subject_name(cert.get()), commonName);
    X509 *issuerCert = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));

    bool ok = true;
    if (isCa) {
        ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(cert.get(), issuerCert, NID_key_usage,
                                "critical,digitalSignature,keyEncipherment");
        ok = ok && addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
    }
    ok = ok && addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    if (issuer)
        ok = ok && addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    if (!altNames.isEmpty()) {
        QStringList entries;
        for (const QString &name : altNames) {
            QHostAddress address;
            entries << (address.setAddress(name) ? QStringLiteral("IP:") : QStringLiteral("DNS:")) + name;
        }
        ok = ok && addExtension(cert.get(), issuerCert, NID_subject_alt_name, entries.join(',').toUtf8());
    }
    if (!ok || X509_sign(cert.get(), signKey, EVP_sha256()) <= 0)
        return {};
    return cert;
}

} // namespace

QSslCertificate TestCa::Issued::certificate() const
{
    return QSslCertificate(certificatePem, QSsl::Pem);
}

QSslKey TestCa::Issued::key() const
{
    return QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
}

TestCa::TestCa(const QString &commonName)
{
    PkeyPtr key = makeKey();
    if (!key)
        return;
    X509Ptr cert = makeCert(key.get(), commonName, nullptr, key.get(), 30, true, {});
    if (!cert)
        return;
    m_caKeyPem = keyToPem(key.get());
    m_caCertPem = certToPem(cert.get());
}

QSslCertificate TestCa::caCertificate() const
{
    return QSslCertificate(m_caCertPem, QSsl::Pem);
}

TestCa::Issued TestCa::issue(const QString &commonName, const QStringList &altNames, int validDays) const
{
    PkeyPtr caKey = keyFromPem(m_caKeyPem);
    X509Ptr caCert = certFromPem(m_caCertPem);
    PkeyPtr key = makeKey();
    if (!caKey || !caCert || !key)
        return {};
    X509Ptr cert = makeCert(key.get(), commonName, caCert.get(), caKey.get(), validDays, false, altNames);
    if (!cert)
        return {};
    return Issued{certToPem(cert.get()), keyToPem(key.get())};
}

const TestCa::Issued &TestCa::defaultServer() const
{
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
    return {serverCertificate(), caCertificate()};
}

TestTlsServer::TestTlsServer(const TestCa::Issued &identity, QObject *parent)
    : QTcpServer(parent), m_identity(identity)
{
}

void TestTlsServer::incomingConnection(qintptr descriptor)
{
    m_socket = new QSslSocket(this);
    m_socket->setSocketDescriptor(descriptor);
    m_socket->setLocalCertificate(m_identity.certificate());
    m_socket->setPrivateKey(m_identity.key());
    m_socket->startServerEncryption();
}
