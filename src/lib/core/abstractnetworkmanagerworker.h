#pragma once

#include "abstractmanagerworker.h"

#include <QHash>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>
#include <type_traits>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class YNetworkAccessManager;
namespace Yftp {
class Connection;
class Device;
}

// A worker that talks to the file service: it carries the account's
// credentials, the device record and one connection per mount point, and runs
// a reachability check of the credentials with a 60-second quarantine after a
// failed check.
//
// The file-service types live in a higher layer; this class only stores them,
// so the constructor and device() are templates that the caller instantiates
// with the complete Yftp::Device, and networkAccess() with YNetworkAccessManager.
class AbstractNetworkManagerWorker : public AbstractManagerWorker
{
    Q_OBJECT

public:
    enum CheckState { CheckIdle = 0, CheckPending = 1, CheckSucceeded = 2, CheckFailed = 3, CheckQuarantined = 4 };

    static constexpr int DefaultQuarantineInterval = 60000;

    template <class Device>
    AbstractNetworkManagerWorker(const QString &user, const QString &password, const Device &device,
                                 QObject *owner = nullptr)
        : AbstractNetworkManagerWorker(user, password,
                                       std::shared_ptr<const void>(std::make_shared<const Device>(device)),
                                       owner)
    {
        static_assert(std::is_same<Device, Yftp::Device>::value, "the device record is a Yftp::Device");
    }
    ~AbstractNetworkManagerWorker() override;

    template <class Device = Yftp::Device>
    const Device &device() const
    {
        static_assert(std::is_same<Device, Yftp::Device>::value, "the device record is a Yftp::Device");
        return *static_cast<const Device *>(m_device.get());
    }

    // The worker's network access object, made on first use and owned by the worker.
    template <class Access = YNetworkAccessManager>
    Access *networkAccess()
    {
        static_assert(std::is_same<Access, YNetworkAccessManager>::value, "the access object is a YNetworkAccessManager");
        if (!m_networkAccess)
            m_networkAccess = std::shared_ptr<void>(std::make_shared<Access>());
        return static_cast<Access *>(m_networkAccess.get());
    }

    // One step of the reachability check; the network worker calls it from doWork.
    void checkConnection();
    int checkState() const { return m_checkState; }

    // Where the check is sent: the service's web host; the path "/yfs/<user>"
    // is appended. Without it a check counts as failed.
    void setCheckBaseUrl(const QUrl &url) { m_checkBaseUrl = url; }
    void setQuarantineInterval(int ms) { m_quarantineInterval = ms; }

    // The GET request the check sends for the current credentials.
    QNetworkRequest checkRequest() const;

protected slots:
    void checkFinished();
    void unquarantineCheck();

protected:
    // Sends the check request; the default goes through a plain network access
    // manager owned by the worker. Subclasses may route it elsewhere.
    virtual QNetworkReply *sendCheckRequest(const QNetworkRequest &request);

    // Credentials in use and the last confirmed ones.
    QString m_user;
    QString m_password;
    QString m_verifiedUser;
    QString m_verifiedPassword;

    // One file-service connection per mount point id.
    QHash<int, std::shared_ptr<Yftp::Connection>> m_connections;

private:
    AbstractNetworkManagerWorker(const QString &user, const QString &password,
                                 std::shared_ptr<const void> device, QObject *owner);

    std::shared_ptr<const void> m_device;
    std::shared_ptr<void> m_networkAccess;
    QNetworkAccessManager *m_checkAccess = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer *m_quarantineTimer = nullptr;
    QUrl m_checkBaseUrl;
    int m_checkState = CheckIdle;
    int m_quarantineInterval = DefaultQuarantineInterval;
};
