/*
 * Loads the root certificates at start-up and hands them to the chain check in sslverify.
 * setup_tls() gets the bytes from readBundle(), loads them through TLSConfig and pins the
 * resulting certificates; if the bytes cannot be read, it installs the system's certificates and
 * returns false.
 */
#include "tlssetup.h"

#include "sslverify.h"
#include "tlsconfig.h"
#include "ywsettings.h"

#include <QFile>
#include <QSslConfiguration>

#include <log4cxx/logger.h>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr yw = log4cxx::Logger::getLogger("YW");
    return yw;
}

bool readBundle(QByteArray *bytes)
{
    const QString configured = YWSettings::instance()->rootBundleFile();
    if (configured.isEmpty()) {
        bool ok = false;
        *bytes = TLSConfig::bundledRoots(&ok);
        return ok;
    }
    QFile file(configured);
    // A configured file that cannot be opened is a failure; the built-in bundle is not tried in
    // its place.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    return true;
}

// Without a usable bundle the system's authorities are trusted, by Qt and by
// the chain check alike.
void useSystemCertificates()
{
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    // Starting from the current default configuration keeps its other settings; only the CA list
    // is replaced.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(system);
    QSslConfiguration::setDefaultConfiguration(config);
    sslverify::add_certificates(system);
    LOG4CXX_WARN(logger(), QStringLiteral("Trusting the %1 certificates of the system").arg(system.size()).toStdString());
}

} // namespace

// Follows the same choice as readBundle(), so the error message in setup_tls() names the source
// that was really tried. Both must change together.
QString root_bundle_source()
{
    const QString configured = YWSettings::instance()->rootBundleFile();
    return configured.isEmpty() ? QStringLiteral(":root_bundle") : configured;
}

bool setup_tls()
{
    LOG4CXX_TRACE(logger(), "bool YelvoWorld::setup_tls()");
    QByteArray bundle;
    if (!readBundle(&bundle)) {
        LOG4CXX_ERROR(logger(), QStringLiteral("Unable to read certificates from %1").arg(root_bundle_source()).toStdString());
        useSystemCertificates();
        return false;
    }
    TLSConfig config(bundle);
    if (!config.ensureLoaded()) {
        if (config.state() != TLSConfig::Failed)
            useSystemCertificates();
        return false;
    }
    sslverify::add_certificates(config.certificates());
    return true;
}

} // namespace Yftp
