/*
 * Installs a PEM bundle as the CA list of Qt's default TLS configuration and remembers the outcome
 * in m_state. ensureLoaded() is the entry for repeated use: it answers from the state and runs
 * load() while nothing has been decided. addCaCertificates() works on the same process-wide
 * default, so it must come after load(), which replaces the whole list.
 */
#include "tlsconfig.h"

#include "logging.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>

#include <openssl/crypto.h>

// Q_INIT_RESOURCE declares an external function, so it has to be used outside any namespace.
static void initRootBundleResource()
{
    Q_INIT_RESOURCE(rootbundle);
}

namespace {
const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("TLSCFG");
}

TLSConfig::TLSConfig(const QByteArray &bundle, QObject *parent) : QObject(parent), m_bundle(bundle) {}

bool TLSConfig::ensureLoaded()
{
    switch (m_state) {
    case Failed: return false;
    case Loaded: return true;
    case NotLoaded: break;
    }
    return load();
}

bool TLSConfig::load()
{
    OPENSSL_init_crypto(0, nullptr);
    YLOG_INFO(logger, QStringLiteral("Version : %1"), OpenSSL_version(OPENSSL_VERSION));

    if (!QSslSocket::supportsSsl()) {
        m_state = Failed;
        return false;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (config.isNull()) {
        m_state = Failed;
        return false;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(m_bundle, QSsl::Pem);
    // The state stays as it was, so unlike the two failures above this one lets ensureLoaded()
    // parse the bundle again.
    if (certificates.isEmpty()) {
        LOG4CXX_WARN(logger, "Invalid certificate bundle");
        return false;
    }
    config.setCaCertificates(certificates);
    // Sockets created from now on take this list; existing connections keep theirs.
    QSslConfiguration::setDefaultConfiguration(config);
    m_certificates = certificates;
    m_state = Loaded;
    return true;
}

QByteArray TLSConfig::bundledRoots(bool *ok)
{
    initRootBundleResource();
    QFile file(QStringLiteral(":root_bundle"));
    const bool opened = file.open(QIODevice::ReadOnly);
    if (ok)
        *ok = opened;
    return opened ? file.readAll() : QByteArray();
}

void TLSConfig::addCaCertificates(const QList<QSslCertificate> &certificates)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> cas = config.caCertificates();
    for (const QSslCertificate &certificate : certificates) {
        // Checked against the growing list, so a certificate given twice is added once.
        if (!cas.contains(certificate))
            cas << certificate;
    }
    config.setCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(config);
}
