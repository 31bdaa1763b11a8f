#include "abstractnetworkmanagerworker.h"

#include "clock.h"
#include "utils.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

AbstractNetworkManagerWorker::AbstractNetworkManagerWorker(const QString &user, const QString &password,
                                                           const Yftp::Device &device, QObject *owner)
    : AbstractManagerWorker(owner)
    , m_user(user)
    , m_password(password)
    , m_verifiedUser(user)
    , m_verifiedPassword(password)
    , m_device(device)
{
}

AbstractNetworkManagerWorker::~AbstractNetworkManagerWorker()
{
    stopBeforeDestruction();
    // A worker that ran has released these on its thread already.
    releaseThreadObjects();
    m_connections.clear();
}

void AbstractNetworkManagerWorker::run()
{
    AbstractManagerWorker::run();
    releaseThreadObjects();
}

void AbstractNetworkManagerWorker::releaseThreadObjects()
{
    // The reply, the quarantine timer and the access managers were made on
    // the worker thread; they go here, so that no timer is stopped from
    // another thread. A check that was under way is sent again after a
    // restart; a quarantine is armed again by the next check.
    if (m_reply) {
        QNetworkReply *reply = m_reply.data();
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        delete reply;
    }
    if (m_checkState == CheckPending)
        m_checkState = CheckIdle;
    delete m_quarantineTimer;
    m_quarantineTimer = nullptr;
    delete m_checkAccess;
    m_checkAccess = nullptr;
    m_networkAccess.reset();
}

QNetworkRequest AbstractNetworkManagerWorker::checkRequest() const
{
    QUrl url = m_checkBaseUrl;
    // The user name is one path segment; one that would name another path
    // leaves the address empty, so that the password goes nowhere.
    if (is_path_segment_name(m_user))
        url.setPath(QStringLiteral("/yfs/") + QString::fromLatin1(QUrl::toPercentEncoding(m_user, "@")),
                    QUrl::TolerantMode);
    else
        url = QUrl();
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/xml");
    request.setRawHeader("User-Agent", "Desktop_Client");
    const QByteArray basic = (m_user + QLatin1Char(':') + m_password).toUtf8().toBase64();
    request.setRawHeader("Authorization", "Basic " + basic);
    return request;
}

QNetworkReply *AbstractNetworkManagerWorker::sendCheckRequest(const QNetworkRequest &request)
{
    if (!m_checkAccess)
        m_checkAccess = new QNetworkAccessManager;
    return m_checkAccess->get(request);
}

void AbstractNetworkManagerWorker::checkConnection()
{
    if (m_user == m_verifiedUser && m_password == m_verifiedPassword)
        return;
    switch (m_checkState) {
    case CheckIdle: {
        // The check carries the password: it goes only over TLS (or to this machine).
        const bool loopback = m_checkBaseUrl.host() == QLatin1String("127.0.0.1")
                              || m_checkBaseUrl.host() == QLatin1String("localhost")
                              || m_checkBaseUrl.host() == QLatin1String("::1");
        if (!m_checkBaseUrl.isValid() || m_checkBaseUrl.host().isEmpty()
            || (m_checkBaseUrl.scheme() != QLatin1String("https") && !loopback)) {
            m_checkState = CheckFailed;
            return;
        }
        QNetworkReply *reply = sendCheckRequest(checkRequest());
        if (!reply) {
            m_checkState = CheckFailed;
            return;
        }
        m_reply = reply;
        connect(reply, &QNetworkReply::finished, this, &AbstractNetworkManagerWorker::checkFinished);
        m_checkState = CheckPending;
        return;
    }
    case CheckSucceeded:
        m_verifiedUser = m_user;
        m_verifiedPassword = m_password;
        m_checkState = CheckIdle;
        return;
    case CheckFailed:
        m_checkState = CheckQuarantined;
        armQuarantine();
        return;
    case CheckQuarantined:
        // A quarantine whose timer went with an earlier run of the thread.
        if (!m_quarantineTimer || !m_quarantineTimer->isActive())
            armQuarantine();
        return;
    default: // pending
        return;
    }
}

void AbstractNetworkManagerWorker::armQuarantine()
{
    if (!m_quarantineTimer) {
        m_quarantineTimer = new QTimer;
        m_quarantineTimer->setSingleShot(true);
        connect(m_quarantineTimer, &QTimer::timeout, this, &AbstractNetworkManagerWorker::unquarantineCheck);
    }
    yclock::start(m_quarantineTimer, m_quarantineInterval);
}

void AbstractNetworkManagerWorker::checkFinished()
{
    QNetworkReply *reply = m_reply ? m_reply.data() : qobject_cast<QNetworkReply *>(sender());
    m_reply = nullptr;
    if (!reply)
        return;
    m_checkState = reply->error() != QNetworkReply::NoError ? CheckFailed : CheckSucceeded;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
}

void AbstractNetworkManagerWorker::unquarantineCheck()
{
    m_checkState = CheckIdle;
}
