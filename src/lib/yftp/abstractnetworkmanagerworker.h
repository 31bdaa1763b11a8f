#pragma once

#include "abstractmanagerworker.h"
#include "yftptypes.h"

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
}

// A worker that talks to the file service: it carries the account's
// credentials, the device record and one connection per mount point, and runs
// a reachability check of the credentials with a 60-second quarantine after a
// failed check.
//
// The network access wrapper and the connections live in the file-service
// layer above; this class only holds them, so networkAccess() is a template
// that the caller instantiates with the complete YNetworkAccessManager.
class AbstractNetworkManagerWorker : public AbstractManagerWorker
{
    Q_OBJECT

public:
    enum CheckState { CheckIdle = 0, CheckPending = 1, CheckSucceeded = 2, CheckFailed = 3, CheckQuarantined = 4 };

    static constexpr int DefaultQuarantineInterval = 60000;

    AbstractNetworkManagerWorker(const QString &user, const QString &password, const Yftp::Device &device,
                                 QObject *owner = nullptr);
    ~AbstractNetworkManagerWorker() override;

    const Yftp::Device &device() const { return m_device; }

    // The worker's network access object, made on first use and owned by the
    // worker; use it on the worker's thread only (it goes when the thread ends
    // and is made anew after a restart).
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
    // is appended. Without it, or when it is not https (loopback hosts
    // excepted), a check counts as failed: the check carries the password.
    void setCheckBaseUrl(const QUrl &url) { m_checkBaseUrl = url; }
    // The nominal quarantine after a failed check (60000 ms) on the process clock (yclock).
    void setQuarantineInterval(int ms) { m_quarantineInterval = ms; }

    // The GET request the check sends for the current credentials.
    QNetworkRequest checkRequest() const;

protected slots:
    void checkFinished();
    void unquarantineCheck();

protected:
    // The thread body of the base, then the objects the thread made for the
    // check and the network access object go, on the thread they belong to.
    void run() override;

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
    void releaseThreadObjects();
    void armQuarantine();

    Yftp::Device m_device;
    std::shared_ptr<void> m_networkAccess;
    QNetworkAccessManager *m_checkAccess = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer *m_quarantineTimer = nullptr;
    QUrl m_checkBaseUrl;
    int m_checkState = CheckIdle;
    int m_quarantineInterval = DefaultQuarantineInterval;
};
