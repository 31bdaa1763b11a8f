/*
 * Posts a small user profile as JSON to a hook on the API host, away from the caller's thread. A
 * pusher checks the data and queues a call to the one shared worker, which asks for an access
 * token, posts the body when the token arrives and reports the HTTP status through pushed().
 * pusher::initialize() has to come before instance(): a pusher keeps the worker that existed when
 * it was made, and without one its calls do nothing.
 */
#include "intercom.h"

#include "clock.h"
#include "logging.h"
#include "requestcontext.h"
#include "requesturl.h"
#include "servicethread.h"
#include "tokendestination.h"
#include "tokensource.h"
#include "ynetworkaccessmanager.h"

#include <QJsonDocument>
#include <QMutex>
#include <QNetworkReply>
#include <QPointer>

namespace intercom {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("INTERCOM");
    return l;
}

// Guards the two pointers below. Pushers hold their own shared pointer to the worker and so use it
// without this lock.
QMutex g_mutex;
ServiceThread *g_thread = nullptr;
std::shared_ptr<worker> g_worker;

} // namespace

// Both time fields take the same nowSecs, so they cannot differ within one message.
QJsonObject data::to_json(qint64 nowSecs) const
{
    return QJsonObject{{QStringLiteral("user_id"), userId},
                       {QStringLiteral("last_request_at"), nowSecs},
                       {QStringLiteral("custom_attributes"),
                        QJsonObject{{QStringLiteral("desktop_last_seen_at"), nowSecs},
                                    {QStringLiteral("desktop_version"), clientVersion},
                                    {QStringLiteral("desktop_os"), os},
                                    {QStringLiteral("desktop_update_channel"), updateChannel}}}};
}

QJsonObject data::to_json() const
{
    return to_json(yclock::nowSecs());
}

QByteArray data::body() const
{
    return QJsonDocument(to_json()).toJson();
}

QString hookUrl()
{
    return ClientRequestContext::apiHost() + QStringLiteral("/hooks/intercom/user");
}

// ---------------------------------------------------------------- worker

worker::worker() = default;

worker::~worker() = default;

void worker::initialize()
{
    // Creates the network on first use and again after stop() has released it; push() calls this
    // too, so it must stay harmless when repeated.
    if (!m_network)
        m_network = std::make_shared<YNetworkAccessManager>();
}

void worker::push(intercom::data data)
{
    initialize();
    // The token may arrive after the worker is gone; the QPointer is null by then and the callback
    // returns without touching it.
    QPointer<worker> self(this);
    Yftp::requestAccessToken(this, [self, data](const QString &accessToken, const Error &error) {
        if (!self)
            return;
        // An empty token counts as a failure even without an error. No request goes out, and
        // observers get status 0.
        if (error.isError() || accessToken.isEmpty()) {
            YLOG_TRACE(logger(), "invalid token for intercom push : %1",
                       error.isError() ? error.message() : QStringLiteral("no token"));
            emit self->pushed(0);
            return;
        }
        QNetworkRequest request{QUrl(hookUrl())};
        // Tested before authorize(), so that the token is not attached to a request whose address
        // is refused.
        const Error refused = ytoken::tokenDestinationError(request.url());
        if (refused.isError()) {
            YLOG_WARN(logger(), "intercom push not sent: %1", refused.message());
            emit self->pushed(0);
            return;
        }
        request.setRawHeader("Accept", "application/json");
        request.setRawHeader("Content-Type", "application/json");
        Yftp::authorize(request, accessToken);
        QNetworkReply *reply = self->m_network->post(request, data.body());
        QObject::connect(reply, &QNetworkReply::finished, self.data(), [self, reply] {
            // Without an HTTP answer the attribute is an invalid QVariant, which toInt() turns
            // into 0.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            YLOG_TRACE(logger(), "Got %1 %2", status, Yftp::logUrl(reply->url()));
            // The reply is still emitting finished() here, so it must not be deleted directly.
            reply->deleteLater();
            if (self)
                emit self->pushed(status);
        });
    });
}

void worker::stop()
{
    m_network.reset();
}

// Posts nothing and does not emit pushed(); once a token is there, the key and the body are only
// traced.
void worker::notify(QString key, intercom::data data)
{
    QPointer<worker> self(this);
    Yftp::requestAccessToken(this, [self, key, data](const QString &accessToken, const Error &error) {
        if (!self)
            return;
        if (error.isError() || accessToken.isEmpty()) {
            YLOG_TRACE(logger(), "invalid tokenf or intercom notify : %1",
                       error.isError() ? error.message() : QStringLiteral("no token"));
            return;
        }
        YLOG_TRACE(logger(), "pretending to push intercom key: %1 => %2", key, QString::fromUtf8(data.body()));
    });
}

// ---------------------------------------------------------------- pusher

void pusher::initialize()
{
    // Held to the end, so that two callers at once cannot create two threads or two workers.
    QMutexLocker lock(&g_mutex);
    if (g_thread && g_thread->isRunning())
        return;
    // Queued calls copy their arguments by registered type, so this has to happen before the first
    // push or notify is queued.
    qRegisterMetaType<intercom::data>("intercom::data");
    if (!g_thread)
        g_thread = new ServiceThread(QStringLiteral("intercom"));
    g_thread->start(QThread::InheritPriority);
    // After a shutdown() the same worker is kept when the thread starts again, so existing pushers
    // stay usable and the connection below is made only once.
    if (!g_worker) {
        g_worker = std::make_shared<worker>();
        g_worker->moveToThread(g_thread);
        // The network goes on the worker's own thread as that thread ends,
        // however it is stopped: a request still under way has objects there
        // that are freed through the thread's last deferred deletes. Left to
        // the exit, destroyed from another thread, it left them behind.
        worker *w = g_worker.get();
        // A direct connection runs stop() on the ending thread, which emits finished() itself; a
        // queued call would find no event loop there to deliver it.
        QObject::connect(g_thread, &QThread::finished, w, [w] { w->stop(); }, Qt::DirectConnection);
    }
    QMetaObject::invokeMethod(g_worker.get(), "initialize", Qt::QueuedConnection);
}

std::shared_ptr<pusher> pusher::instance()
{
    return std::make_shared<pusher>(currentWorker());
}

std::shared_ptr<worker> pusher::currentWorker()
{
    QMutexLocker lock(&g_mutex);
    return g_worker;
}

pusher::pusher(std::shared_ptr<worker> w) : m_worker(std::move(w)) {}

void pusher::push(const intercom::data &data)
{
    if (!data.isValid()) {
        qWarning("Unable to push invalid data");
        return;
    }
    // The slot is found by its name at run time, so renaming it or changing its parameter breaks
    // this call without a compile error.
    if (m_worker)
        QMetaObject::invokeMethod(m_worker.get(), "push", Qt::QueuedConnection, Q_ARG(intercom::data, data));
}

void pusher::notify(const QString &key, const intercom::data &data)
{
    if (!data.isValid()) {
        qWarning("unable to notify with invalid data");
        return;
    }
    if (m_worker)
        QMetaObject::invokeMethod(m_worker.get(), "notify", Qt::QueuedConnection, Q_ARG(QString, key),
                                  Q_ARG(intercom::data, data));
}

// g_mutex stays locked while the thread is being stopped, so initialize() and instance() block
// meanwhile. worker::stop() must therefore not take this mutex. The thread and worker pointers
// remain set, and initialize() relies on that to start again.
void shutdown()
{
    QMutexLocker lock(&g_mutex);
    if (g_thread)
        g_thread->stop(100, ServiceThread::Leak);
}

} // namespace intercom
