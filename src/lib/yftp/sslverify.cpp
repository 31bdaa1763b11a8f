/*
 * Checks certificates with OpenSSL against a pinned list. add_certificates() extends the
 * process-wide list and hands a copy to the single instance as its trusted list; check_chain()
 * then asks that instance about the certificates of a chain, one by one. g_pinnedMutex guards the
 * pinned list and m_mutex the instance's two lists, and the two are not held together.
 */
#include "sslverify.h"

#include <QAtomicInt>
#include <QDebug>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace {

QMutex g_pinnedMutex;
QList<QSslCertificate> g_pinned;
QAtomicInt g_untrustedSeen;

struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
struct StoreFree { void operator()(X509_STORE *s) const { X509_STORE_free(s); } };
struct ContextFree { void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); } };

// Returns null when OpenSSL cannot parse the encoding. d2i_X509 advances the pointer it is given,
// so it gets the local variable data, while der keeps the bytes alive during the call.
std::unique_ptr<X509, X509Free> toX509(const QSslCertificate &certificate)
{
    const QByteArray der = certificate.toDer();
    const unsigned char *data = reinterpret_cast<const unsigned char *>(der.constData());
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &data, der.size()));
}

} // namespace

sslverify &sslverify::instance()
{
    static sslverify store;
    return store;
}

void sslverify::add_certificates(const QList<QSslCertificate> &certificates)
{
    QList<QSslCertificate> all;
    {
        QMutexLocker lock(&g_pinnedMutex);
        for (const QSslCertificate &certificate : certificates) {
            // Looking in the growing list also drops a certificate that occurs twice in the same
            // argument.
            if (!g_pinned.contains(certificate))
                g_pinned.append(certificate);
        }
        all = g_pinned;
    }
    instance().set_trusted(all);
}

QList<QSslCertificate> sslverify::pinned_certificates()
{
    QMutexLocker lock(&g_pinnedMutex);
    return g_pinned;
}

bool sslverify::check_chain(const QList<QSslCertificate> &chain)
{
    sslverify &store = instance();
    // From the end nearest the root to the server's own certificate.
    for (int i = chain.size() - 1; i >= 0; --i) {
        // The remembered list is asked first, which spares building a new OpenSSL store for a
        // certificate that has already passed.
        if (store.is_verified(chain.at(i)) || store.verify(chain.at(i)))
            return true;
    }
    // Counted once: the marker says whether it happened at all.
    if (g_untrustedSeen.loadAcquire() < 1)
        g_untrustedSeen.fetchAndAddOrdered(1);
    return false;
}

int sslverify::untrusted_chain_seen()
{
    return g_untrustedSeen.loadAcquire();
}

void sslverify::set_trusted(const QList<QSslCertificate> &certificates)
{
    QMutexLocker lock(&m_mutex);
    m_trusted = certificates;
}

bool sslverify::is_verified(const QSslCertificate &certificate) const
{
    QMutexLocker lock(&m_mutex);
    return m_verified.contains(certificate);
}

bool sslverify::verify(const QSslCertificate &certificate)
{
    QMutexLocker lock(&m_mutex);
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) {
        qWarning() << "unable to create x509_store";
        return false;
    }
    for (const QSslCertificate &trusted : qAsConst(m_trusted)) {
        const auto x509 = toX509(trusted);
        // The store takes its own reference.
        if (!x509 || X509_STORE_add_cert(store.get(), x509.get()) != 1) {
            qWarning() << "unable to add certificate to store";
            // One trusted certificate that cannot be added fails the whole check, whatever the
            // candidate is.
            return false;
        }
    }
    const auto candidate = toX509(certificate);
    std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
    // The last argument, the list of extra untrusted certificates, is null, so a path can be built
    // only through the store. The context refers to store and candidate; being declared last, it
    // is freed first.
    if (!candidate || !context || X509_STORE_CTX_init(context.get(), store.get(), candidate.get(), nullptr) != 1) {
        qWarning() << "unable to initialize store context";
        return false;
    }
    if (X509_verify_cert(context.get()) != 1)
        return false;
    m_verified.append(certificate);
    return true;
}
