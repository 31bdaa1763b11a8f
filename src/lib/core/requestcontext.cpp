/*
 * Holds the identity that the client's requests carry and builds the addresses they go to. The
 * identity setters write to one mutex-guarded context, and clientRequestContext() hands out copies
 * of it, adding the user agent on first use from the product name, application version and OS
 * description. Applying headers to a request then works on such a copy and needs no lock.
 * Addresses don't come from that context: they are worked out at each call from the service hosts
 * and, for the REST API, a setting that goes first.
 */
#include "requestcontext.h"

#include "whitelabel.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkRequest>
#include <QUrl>

namespace {

// Guards the process-wide context; never held while another mutex is taken.
QMutex contextMutex;
ClientRequestContext context;

} // namespace

QString osSystemName(const platform::OsVersionRecord &record)
{
    using Record = platform::OsVersionRecord;
    if (record.family != Record::Windows)
        return record.name.isEmpty() ? QStringLiteral("Unknown") : record.name;
    // Whatever is not marked as a workstation is named as a server, so 6.1 gives "Windows 7" or
    // "Windows Server 2008 R2".
    const bool workstation = record.productType == Record::Workstation;
    if (record.major == 5 && record.minor == 1)
        return QStringLiteral("Windows XP");
    if (record.major == 5 && record.minor == 2) {
        if (!record.serverR2 && (record.suiteMask & Record::SuiteWhServer))
            return QStringLiteral("WWindows Home Server");
        return QStringLiteral("Windows Server 2003");
    }
    if (record.major == 6) {
        switch (record.minor) {
        case 0: return workstation ? QStringLiteral("Windows Vista") : QStringLiteral("Windows Server 2008");
        case 1: return workstation ? QStringLiteral("Windows 7") : QStringLiteral("Windows Server 2008 R2");
        case 2: return workstation ? QStringLiteral("Windows 8") : QStringLiteral("Windows Server 2012");
        case 3: return workstation ? QStringLiteral("Windows 8.1") : QStringLiteral("Windows Server 2012 R2");
        default: break;
        }
    }
    return QStringLiteral("Unsupported Windows version");
}

QString describeOs(const platform::OsVersionRecord &record)
{
    using Record = platform::OsVersionRecord;
    // Spaces become underscores so that the name stays one field of the space-separated result:
    // Windows 6.1 build 7601 on a 64-bit workstation gives "Windows_7 6.1.7601 x86_64".
    QString name = osSystemName(record);
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    const QString version = QStringLiteral("%1.%2.%3").arg(record.major).arg(record.minor).arg(record.build);
    QString architecture;
    // A four-character machine name such as "i386" or "i686" is reported as "x86"; other non-empty
    // names outside Windows pass through unchanged.
    if (record.processorArchitecture == Record::ArchitectureAmd64)
        architecture = QStringLiteral("x86_64");
    else if (record.family == Record::Windows || record.machine.isEmpty()
             || (record.machine.size() == 4 && record.machine.startsWith(QLatin1Char('i'))
                 && record.machine.endsWith(QLatin1String("86"))))
        architecture = QStringLiteral("x86");
    else
        architecture = record.machine;
    // The three texts go in with one arg() call, so a "%1" inside a system name is not taken for a
    // placeholder.
    return QStringLiteral("%1 %2 %3").arg(name, version, architecture);
}

QString osDescription()
{
    // Initialising a function-local static is thread-safe, so concurrent first calls still compute
    // the text once.
    static const QString description = describeOs(platform::currentOsVersion());
    return description;
}

// "My App", "1.2" and "Linux 6.1.0 x86_64" give "Desktop_My_App 1.2 Linux 6.1.0 x86_64".
QByteArray buildUserAgent(const QString &productName, const QString &version, const QString &os)
{
    QString product = productName;
    product.replace(QLatin1Char(' '), QLatin1Char('_'));
    QString agent = QStringLiteral("Desktop_") + product + QLatin1Char(' ') + version + QLatin1Char(' ') + os;
    // The UTF-8 bytes of "ø" read as Latin-1.
    agent.replace(QString(QChar(0x00C3)) + QChar(0x00B8), QStringLiteral("o"));
    return agent.toLatin1();
}

ClientRequestContext clientRequestContext()
{
    QMutexLocker lock(&contextMutex);
    // The setters leave the user agent alone, so once built it stays; the application version must
    // be set before the first call. The mutex is not recursive: nothing called here may come back
    // for the context.
    if (context.m_userAgent.isEmpty())
        context.m_userAgent = buildUserAgent(WhiteLabel::instance()->productName(),
                                             QCoreApplication::applicationVersion(), osDescription());
    return context;
}

void setClientIdentity(const QString &clientId, const QString &sid, const QString &deviceName)
{
    {
        // The three fields change under one lock, so no copy mixes an old client ID with a new
        // sid. The inner scope releases the lock before the settings are written.
        QMutexLocker lock(&contextMutex);
        context.clientId = clientId;
        context.sid = sid;
        context.deviceName = deviceName;
    }
    YWSettings::instance()->setSID(sid);
    YWSettings::instance()->setDevName(deviceName);
}

void setClientIdentityHost(const QString &baseUrl)
{
    // Read before locking, which keeps the settings call outside the context mutex.
    const QString clientId = YWSettings::instance()->clientId();
    QMutexLocker lock(&contextMutex);
    context.baseUrl = baseUrl;
    context.clientId = clientId;
}

void setClientIdentityFlag(int flag)
{
    QMutexLocker lock(&contextMutex);
    context.flag = flag;
}

QString ensureScheme(const QString &host)
{
    if (host.contains(QLatin1String("://")))
        return host;
    if (!host.contains(QLatin1Char(':')))
        return QStringLiteral("https://") + host;
    const QString name = QUrl(QStringLiteral("//") + host).host();
    QHostAddress address;
    const bool loopback = name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
                          || (address.setAddress(name) && address.isLoopback());
    return (loopback ? QStringLiteral("http://") : QStringLiteral("https://")) + host;
}

ClientRequestContext::Endpoints ClientRequestContext::endpoints()
{
    const ServiceHosts hosts = serviceHosts();
    Endpoints table;
    table[QStringLiteral("mode")][QStringLiteral("bin")] = ensureScheme(hosts.download);
    table[QStringLiteral("umode")][QStringLiteral("nomultipart")] = ensureScheme(hosts.upload);
    table[QStringLiteral("default")][QStringLiteral("default")] = ensureScheme(hosts.fileService);
    table[QStringLiteral("tasks")][QStringLiteral("tasks")] = ensureScheme(hosts.tasks);
    table[QStringLiteral("api")][QStringLiteral("api")] = ensureScheme(hosts.api);
    table[QStringLiteral("mode")][QStringLiteral("liststream2")] = QStringLiteral("https://") + hosts.development;
    table[QStringLiteral("default")][QStringLiteral("brand")] = QStringLiteral("https://") + hosts.api;
    return table;
}

QString ClientRequestContext::apiHost()
{
    QString base = YWSettings::instance()->stringValue(settingkeys::YauthApiHost);
    if (base.isEmpty())
        base = ensureScheme(serviceHosts().api);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

QString ClientRequestContext::allocateUrl()
{
    return apiHost() + QStringLiteral("/files/v1/allocate");
}

bool ClientRequestContext::applyHeaders(QNetworkRequest &request) const
{
    // The agent is filled in by clientRequestContext(); a default-constructed context has an empty
    // one.
    request.setRawHeader("User-Agent", m_userAgent);
    request.setRawHeader("X-YelvoAPIVersion", "2.2");
    if (!deviceName.isEmpty())
        request.setRawHeader("X-Yfs-DeviceName", deviceName.toUtf8());
    return true;
}
