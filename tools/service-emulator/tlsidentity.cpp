/*
 * Makes RSA certificates with OpenSSL and loads them into a TLS server context. TlsIdentity::make
 * first creates a self-signed authority, then a server certificate signed by it, each through
 * makeCertificate, which generates the key and lets makeCert fill in and sign the certificate.
 * Results travel as PEM text, so OpenSSL objects live only inside a call and are parsed again when
 * useServerIdentity needs them. Failures show as empty results or false, and callers have to check
 * for them.
 */
#include "tlsidentity.h"

#include <QHostAddress>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace yemu {

namespace {

// Deleters for the owning pointers below, so that every early return frees its OpenSSL objects.
struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The data pointer belongs to the BIO; QByteArray copies the bytes, so the result stays valid
// after the BIO is freed.
QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

QByteArray certToPem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    return bioBytes(bio.get());
}

QByteArray keyToPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher or passphrase is given, so the key is written unencrypted and keyFromPem can read
    // it back without one.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioBytes(bio.get());
}

X509Ptr certFromPem(const QByteArray &pem)
{
    // The BIO reads straight from pem's buffer without a copy, so pem has to outlive it. Empty or
    // unreadable text gives a null pointer.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr keyFromPem(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context
// supplies the subject and issuer certificates that "hash" and "keyid" take their values from.
bool addExtension(X509 *cert, X509 *issuer, int nid, const QByteArray &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext)
        return false;
    // X509_add_ext stores its own copy, so ext is freed whether or not it succeeds.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

void addNameEntry(X509_NAME *name, const char *field, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    // The first -1 lets OpenSSL measure the text up to its null byte; the second appends the
    // entry, so the order of calls is the order in the name.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(utf8.constData()),
                               -1, -1, 0);
}

void setSerial(X509 *cert, long serial)
{
    if (serial != 0) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        return;
    }
    unsigned char bytes[8];
    RAND_bytes(bytes, sizeof bytes);
    // Clearing the top bit keeps the number below 2^63, so its DER form needs no leading zero byte
    // to stay positive.
    bytes[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
}

// A null issuer means self-signed, and signKey must then be the certificate's own key. Null is
// returned if an extension or the signature fails.
X509Ptr makeCert(const CertificateOrder &order, EVP_PKEY *key, X509 *issuer, EVP_PKEY *signKey)
{
    X509Ptr cert(X509_new());
    if (!cert)
        return {};
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    setSerial(cert.get(), order.serial);
    if (order.validDays >= 0) {
        // Starting an hour ago lets a client whose clock is a little behind accept the certificate
        // at once.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(order.validDays) * 86400);
    } else {
        // With validDays -3 it begins 518400 seconds (6 days) ago and ends 259200 seconds (3 days)
        // ago, so the start still lies before the end.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(order.validDays) * 86400 * 2);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(order.validDays) * 86400);
    }
    // Has to come before the extensions: the subject key identifier "hash" is computed from this
    // key.
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    addNameEntry(name, "O", order.organization);
    addNameEntry(name, "CN", order.commonName);
    X509 *issuerCert = issuer ? issuer : cert.get();
    // For a self-signed certificate this copies its own subject, so the name entries must be in
    // place by now.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));

    bool ok = true;
    if (order.isCa) {
        ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
    }
    ok = ok && addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    // "keyid:always" fails if the issuer has no subject key identifier; certificates made here get
    // one just above.
    if (issuer)
        ok = ok && addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    if (!order.altNames.isEmpty()) {
        QStringList entries;
        for (const QString &altName : order.altNames) {
            QHostAddress address;
            entries << (address.setAddress(altName) ? QStringLiteral("IP:") : QStringLiteral("DNS:")) + altName;
        }
        ok = ok && addExtension(cert.get(), issuerCert, NID_subject_alt_name, entries.join(QLatin1Char(',')).toUtf8());
    }
    // Signing comes last, since the signature covers everything set before it. X509_sign returns
    // the signature's size, or 0 on failure.
    if (!ok || X509_sign(cert.get(), signKey, EVP_sha256()) <= 0)
        return {};
    return cert;
}

} // namespace

CertificateAndKey makeCertificate(const CertificateOrder &order, const QByteArray &issuerCertificatePem,
                                  const QByteArray &issuerKeyPem)
{
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    if (!key)
        return {};
    X509Ptr issuer;
    PkeyPtr issuerKey;
    // One half of an issuer is enough to enter here and then fail, so a missing key or certificate
    // does not quietly give a self-signed result.
    if (!issuerCertificatePem.isEmpty() || !issuerKeyPem.isEmpty()) {
        issuer = certFromPem(issuerCertificatePem);
        issuerKey = keyFromPem(issuerKeyPem);
        if (!issuer || !issuerKey)
            return {};
    }
    X509Ptr cert = makeCert(order, key.get(), issuer.get(), issuer ? issuerKey.get() : key.get());
    if (!cert)
        return {};
    CertificateAndKey made{certToPem(cert.get()), keyToPem(key.get())};
    if (made.certificatePem.isEmpty() || made.keyPem.isEmpty())
        return {};
    return made;
}

bool useServerIdentity(SSL_CTX &ctx, const QByteArray &certificatePem, const QByteArray &keyPem,
                       const QList<QByteArray> &chainPems)
{
    const X509Ptr cert = certFromPem(certificatePem);
    const PkeyPtr key = keyFromPem(keyPem);
    // The certificate goes in before the key, so that OpenSSL checks the key against it and
    // refuses a mismatch. The context keeps its own references, so both local pointers may free
    // theirs.
    bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert.get()) == 1
              && SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1;
    // The loop goes on after a failure, so when the result is false the context may be partly
    // filled.
    for (const QByteArray &pem : chainPems) {
        X509Ptr extra = certFromPem(pem);
        // On success the context takes the certificate over.
        if (extra && SSL_CTX_add_extra_chain_cert(&ctx, extra.get()) == 1)
            extra.release();
        else
            ok = false;
    }
    return ok;
}

TlsIdentity TlsIdentity::make()
{
    // Stays empty until both certificates are made, so a failure at either step returns an
    // identity for which isValid() is false.
    TlsIdentity identity;
    CertificateOrder caSpec;
    caSpec.commonName = QStringLiteral("Yelvo Emulator CA");
    caSpec.organization = QStringLiteral("Yelvo Emulator");
    caSpec.isCa = true;
    // The authority's key is used for the one signature below and not kept in the identity, so
    // nothing more can be signed by this authority later.
    const CertificateAndKey ca = makeCertificate(caSpec);
    if (ca.certificatePem.isEmpty())
        return identity;
    CertificateOrder serverSpec;
    serverSpec.commonName = QStringLiteral("127.0.0.1");
    serverSpec.organization = caSpec.organization;
    serverSpec.altNames = QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("localhost")};
    const CertificateAndKey server = makeCertificate(serverSpec, ca.certificatePem, ca.keyPem);
    if (server.certificatePem.isEmpty())
        return identity;
    identity.caCertificatePem = ca.certificatePem;
    identity.serverCertificatePem = server.certificatePem;
    identity.serverKeyPem = server.keyPem;
    return identity;
}

} // namespace yemu
