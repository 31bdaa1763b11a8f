#include "ynetworkaccessmanager.h"

#include "requesturl.h"
#include "sslverify.h"
#include "tcpnodelay.h"

#include <QMetaObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>

#include <log4cxx/logger.h>

#include <atomic>

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("YNAM");
const log4cxx::LoggerPtr replyLogger = log4cxx::Logger::getLogger("YNR");

std::atomic<bool> g_networkDisabled{false};

QMutex g_domainMutex;
QString g_crashReportDomain;

const char kDisabledText[] = "Network access is disabled.";
// Set on a reply that was stopped because its peer chain is not pinned.
const char kRejectedChain[] = "yelvo.rejectedChain";

// A reply that fails at once, for requests made after disable_network().
class DisabledReply : public QNetworkReply
{
public:
    DisabledReply(const QNetworkRequest &request, QNetworkAccessManager::Operation operation, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        open(QIODevice::ReadOnly);
        setError(QNetworkReply::UnknownNetworkError, QString::fromLatin1(kDisabledText));
        // Like Qt's own disabled reply it runs until it reports, so that a
        // request attaches it and reads the failure from its answer.
        QTimer::singleShot(0, this, [this] {
            setFinished(true);
            emit errorOccurred(QNetworkReply::UnknownNetworkError);
            emit finished();
        });
    }
    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

bool isExemptHost(const QString &host)
{
    QMutexLocker lock(&g_domainMutex);
    const QString domain = g_crashReportDomain;
    lock.unlock();
    if (domain.isEmpty())
        return false;
    return host.compare(domain, Qt::CaseInsensitive) == 0
           || host.endsWith(QLatin1Char('.') + domain, Qt::CaseInsensitive);
}

} // namespace

// ---------------------------------------------------------------- YNetworkReply

YNetworkReply::YNetworkReply(const QNetworkRequest &request, QNetworkReply *reply)
    : request(request), reply(reply), url(request.url().toString())
{
    connect(reply, &QNetworkReply::finished, this, &YNetworkReply::finished);
    connect(reply, &QNetworkReply::uploadProgress, this, &YNetworkReply::uploadProgress);
    connect(reply, &QNetworkReply::sslErrors, this, &YNetworkReply::sslErrors);
}

YNetworkReply::~YNetworkReply()
{
    if (reply)
        reply->deleteLater();
}

void YNetworkReply::sslErrors(const QList<QSslError> &errors)
{
    // Logged only: the transfer carries the bearer token and file contents,
    // so a TLS error ends it.
    for (const QSslError &error : errors) {
        if (replyLogger->isWarnEnabled())
            LOG4CXX_WARN(replyLogger, QStringLiteral("tls error: [%1]").arg(error.errorString()).toStdString());
    }
}

// ---------------------------------------------------------------- YNetworkAccessManager

YNetworkAccessManager::YNetworkAccessManager()
    : YNetworkAccessManager(ManagerFactory())
{
}

YNetworkAccessManager::YNetworkAccessManager(ManagerFactory factory)
    : m_factory(factory ? std::move(factory) : [] { return new QNetworkAccessManager; })
    , m_manager(m_factory())
{
    connectManager();
}

YNetworkAccessManager::~YNetworkAccessManager()
{
    // The replies still parented to the manager go with it; their removal
    // actions must find the map still there, or not run at all.
    m_manager.reset();
}

void YNetworkAccessManager::connectManager()
{
    connect(m_manager.get(), &QNetworkAccessManager::encrypted, this, &YNetworkAccessManager::encrypted);
}

QNetworkReply *YNetworkAccessManager::send(const QNetworkRequest &request, bool isGet,
                                           const std::function<QNetworkReply *(QNetworkAccessManager &)> &send)
{
    if (g_networkDisabled)
        return new DisabledReply(request, isGet ? QNetworkAccessManager::GetOperation : QNetworkAccessManager::PostOperation,
                                 m_manager.get());
    replace_if_stuck();
    QNetworkReply *reply = send(*m_manager);
    track(reply);
    return reply;
}

QNetworkReply *YNetworkAccessManager::get(const QNetworkRequest &request)
{
    return send(request, true, [&](QNetworkAccessManager &manager) { return manager.get(request); });
}

QNetworkReply *YNetworkAccessManager::post(const QNetworkRequest &request, const QByteArray &body)
{
    return send(request, false, [&](QNetworkAccessManager &manager) { return manager.post(request, body); });
}

QNetworkReply *YNetworkAccessManager::post_device(const QNetworkRequest &request, QIODevice *body)
{
    return send(request, false, [&](QNetworkAccessManager &manager) { return manager.post(request, body); });
}

YNetworkReply *YNetworkAccessManager::post_tracked(const QNetworkRequest &request, const QByteArray &body)
{
    return new YNetworkReply(request, post(request, body));
}

YNetworkReply *YNetworkAccessManager::post_tracked_device(const QNetworkRequest &request, QIODevice *body)
{
    return new YNetworkReply(request, post_device(request, body));
}

void YNetworkAccessManager::disable_network()
{
    g_networkDisabled = true;
}

bool YNetworkAccessManager::network_disabled()
{
    return g_networkDisabled;
}

QByteArray YNetworkAccessManager::reply_key(QNetworkReply *reply)
{
    return QString::asprintf("%p", static_cast<void *>(reply)).toLatin1() + ':' + reply->url().toString().toUtf8();
}

Error YNetworkAccessManager::ssl_error(QNetworkReply *reply)
{
    if (!reply)
        return Error();
    if (reply->property(kRejectedChain).toBool())
        return Error(Error::SSLError,
                     QStringLiteral("The certificate chain of %1 is not trusted").arg(reply->url().host()));
    if (reply->error() == QNetworkReply::SslHandshakeFailedError)
        return Error(Error::SSLError, reply->errorString());
    return Error();
}

void YNetworkAccessManager::setCrashReportDomain(const QString &domain)
{
    QMutexLocker lock(&g_domainMutex);
    g_crashReportDomain = domain;
}

QString YNetworkAccessManager::crashReportDomain()
{
    QMutexLocker lock(&g_domainMutex);
    return g_crashReportDomain;
}

void YNetworkAccessManager::track(QNetworkReply *reply)
{
    const QByteArray key = reply_key(reply);
    m_replies.insert(key, reply);
    connect(reply, &QNetworkReply::finished, this, &YNetworkAccessManager::finished);
    if (m_lowDelay) {
        // Once the whole body is with the socket, the connection is surely
        // there: from now on it sends at once, and it acknowledges the
        // answer (and what of it arrived already) at once.
        const QUrl url = reply->url();
        const quint16 port =
            quint16(url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80));
        // Qt tells of the last byte more than once: the first time does it.
        connect(reply, &QNetworkReply::uploadProgress, this,
                [port, done = std::make_shared<bool>(false)](qint64 sent, qint64 total) {
                    if (sent == total && !*done) {
                        *done = true;
                        platform::lowDelayOnConnectionsTo(port, platform::NoDelay | platform::QuickAck);
                    }
                });
        // The answer's headers are in: their acknowledgement goes now (a
        // peer with Nagle's algorithm on holds the body back until it comes).
        connect(reply, &QNetworkReply::metaDataChanged, this,
                [port] { platform::lowDelayOnConnectionsTo(port, platform::QuickAck); });
    }
    // The entry leaves when the reply object goes, not when it finishes; also
    // when its owner deletes it before it finished, so that no entry outlives
    // its reply.
    connect(reply, &QObject::destroyed, this, [this, key] {
        if (!g_networkDisabled)
            m_replies.remove(key);
    });
}

void YNetworkAccessManager::finished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    disconnect(reply, &QNetworkReply::finished, this, &YNetworkAccessManager::finished);
    if (reply->errorString().contains(QLatin1String("Network access is disabled"), Qt::CaseInsensitive)) {
        LOG4CXX_WARN(logger, QStringLiteral("Detected stuck qnam on : %1 [%2]")
                                 .arg(Yftp::logUrl(reply->url()))
                                 .arg(m_replies.size())
                                 .toStdString());
        for (auto it = m_replies.cbegin(); it != m_replies.cend(); ++it) {
            if (it.value())
                LOG4CXX_TRACE(logger, QStringLiteral(" => %1").arg(Yftp::logUrl(it.value()->url())).toStdString());
        }
        m_stuck = true;
    }
}

void YNetworkAccessManager::replace_if_stuck()
{
    if (!m_stuck || !m_replies.isEmpty())
        return;
    LOG4CXX_TRACE(logger, "Replacing stuck qnam");
    m_manager.reset(m_factory());
    connectManager();
    m_stuck = false;
}

void YNetworkAccessManager::encrypted(QNetworkReply *reply)
{
    if (isExemptHost(reply->url().host()))
        return;
    if (sslverify::check_chain(reply->sslConfiguration().peerCertificateChain()))
        return;
    LOG4CXX_WARN(logger, QStringLiteral("Untrusted certificate chain for %1; request stopped")
                             .arg(reply->url().host())
                             .toStdString());
    reply->setProperty(kRejectedChain, true);
    reply->abort();
}
