#pragma once

#include "osinfo.h"

#include <QByteArray>
#include <QHash>
#include <QString>

class QNetworkRequest;

// How every request of the client identifies itself, and where each service lives.
struct ClientRequestContext
{
    using Endpoints = QHash<QString, QHash<QString, QString>>;

    int flag = 0;
    QString deviceName;
    QString baseUrl;
    QString clientId;
    QString sid;
    QByteArray m_userAgent;

    QByteArray userAgent() const { return m_userAgent; }

    // Service key -> endpoint key -> base address, for example
    // endpoints()["api"]["api"] is the REST API base.
    static Endpoints endpoints();
    // The base address of the service's REST API: the setting "yauth/apihost"
    // when set, else the "api" service host, with a scheme and no trailing "/".
    // The one place that decides it.
    static QString apiHost();
    // The REST API's allocate address for uploads.
    static QString allocateUrl();

    // Sets "User-Agent", "X-YelvoAPIVersion" and, when the device name is
    // known, "X-Yfs-DeviceName". Returns true.
    bool applyHeaders(QNetworkRequest &request) const;
};

// The process-wide context, with the user agent built on first use.
ClientRequestContext clientRequestContext();

void setClientIdentity(const QString &clientId, const QString &sid, const QString &deviceName);
void setClientIdentityHost(const QString &baseUrl);
void setClientIdentityFlag(int flag);

// "https://" + host for a bare host name. A host given with a port gets
// "http://" only when it is a loopback host, every other host "https://".
// A text that already names a scheme is returned as it is.
QString ensureScheme(const QString &host);

// The operating system as the user agent describes it ("Linux 6.1.0 x86_64"),
// computed once per process.
QString osDescription();

// The pieces of the OS description, as pure functions of a version record.
QString osSystemName(const platform::OsVersionRecord &record);
QString describeOs(const platform::OsVersionRecord &record);
// The user agent for a product name, version and OS description.
QByteArray buildUserAgent(const QString &productName, const QString &version, const QString &os);
