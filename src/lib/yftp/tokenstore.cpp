/*
 * Serves web tokens from one held token and fetches a new one when it is missing or too old.
 * getToken() answers from m_held or adds the request to m_pending. push() moves pending requests
 * to m_waiting and, unless a fetch is running, asks for an access token; fetch() sends the GET,
 * and finished() stores the token and answers the waiting requests. m_mutex guards the token, both
 * lists and m_fetching, and is released before answers are handed out. create() has to run before
 * instance() can return a store.
 */
#include "tokenstore.h"

#include "clock.h"
#include "deliveron.h"
#include "requestcontext.h"
#include "requesturl.h"
#include "tokendestination.h"
#include "tokensource.h"
#include "ynetworkaccessmanager.h"

#include <QNetworkReply>
#include <QTimerEvent>
#include <QXmlStreamReader>

#include <log4cxx/logger.h>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TStore");
    return l;
}

QMutex g_instanceMutex;
TokenStore *g_instance = nullptr;

// The service that creates web tokens: the service's API host, as the client
// resolves it everywhere.
QString apiHost()
{
    return ClientRequestContext::apiHost();
}

} // namespace

void YToken::fromReply(QXmlStreamReader &reader)
{
    username.clear();
    token.clear();
    while (!reader.atEnd() && !reader.hasError()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const bool isToken = reader.name() == QLatin1String("authToken");
        const bool isUser = reader.name() == QLatin1String("username");
        if (!isToken && !isUser)
            continue; // "token" and anything else: step into it
        // An empty element is followed directly by its end tag, so its field stays empty.
        if (reader.readNext() == QXmlStreamReader::Characters) {
            if (isToken)
                token = reader.text().toString();
            else
                username = reader.text().toString();
        }
    }
    // Says only that the XML was read without error. A document without an authToken passes here,
    // which is why fromXml() also requires a non-empty token.
    valid = !reader.hasError();
}

// Returns true when the token can not be used: it was never obtained or is older than maxAgeMs.
// With a token obtained at 5000 and a maximum age of 1000, the result is false at 6000 and true at
// 6001. getToken() therefore serves the held token when this returns false.
bool YToken::isValid(const YToken &token, qint64 obtainedAtMs, qint64 maxAgeMs)
{
    if (!token.valid)
        return true;
    return yclock::nowMs() - obtainedAtMs > maxAgeMs;
}

YToken YToken::fromXml(const QByteArray &body)
{
    YToken result;
    QXmlStreamReader reader(body);
    result.fromReply(reader);
    result.valid = result.valid && !result.token.isEmpty();
    return result;
}

void TokenStore::create(std::function<QString()> userNameProvider)
{
    QMutexLocker lock(&g_instanceMutex);
    // The first call decides; a later one leaves the store and its user name provider as they are.
    if (!g_instance)
        g_instance = new TokenStore(std::move(userNameProvider));
}

TokenStore *TokenStore::instance()
{
    QMutexLocker lock(&g_instanceMutex);
    return g_instance;
}

TokenStore::TokenStore(std::function<QString()> userNameProvider, QObject *parent)
    : QObject(parent),
      m_userNameProvider(std::move(userNameProvider)),
      m_networkAccess(std::make_shared<YNetworkAccessManager>())
{
    qRegisterMetaType<YToken>("YToken");
    m_timerId = startTimer(yclock::realMs(TickMs), Qt::CoarseTimer);
}

TokenStore::~TokenStore()
{
    if (m_reply) {
        // abort() emits finished() at once, so the connection is cut first; otherwise the slot
        // would run on an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void TokenStore::getToken(QObject *requester, std::function<void(YToken, Error)> callback)
{
    if (!callback)
        return;
    QObject *context = requester ? requester : this;
    QMutexLocker lock(&m_mutex);
    if (!YToken::isValid(m_held, m_heldAtMs, CacheMs)) {
        const YToken held = m_held;
        // Unlocked first, so that the delivery does not happen under m_mutex.
        lock.unlock();
        deliverOn(context, [callback = std::move(callback), held] { callback(held, Error()); });
        return;
    }
    for (const auto &request : m_pending) {
        if (request->address == context) {
            // Served all the same, by the same fetch.
            LOG4CXX_WARN(logger(), QString::asprintf("Duplicate token request : %p", requester).toStdString());
            break;
        }
    }
    auto request = std::make_shared<Request>();
    request->requester = context;
    request->address = context;
    request->callback = std::move(callback);
    m_pending.push_back(request);
    // Queued because the fetch belongs on the store's own thread, while getToken() may be called
    // from another. Three quick asks queue three calls: the first push() takes all three requests
    // and the others find the list empty.
    QMetaObject::invokeMethod(this, "push", Qt::QueuedConnection);
}

void TokenStore::push()
{
    QMutexLocker lock(&m_mutex);
    if (m_pending.empty())
        return;
    m_waiting.insert(m_waiting.end(), m_pending.begin(), m_pending.end());
    m_pending.clear();
    if (m_fetching)
        return; // the fetch in flight serves them
    // Set while the lock is still held, so that no second push() can start a fetch beside this
    // one. It stays set until fetch() fails or finished() runs.
    m_fetching = true;
    lock.unlock();
    Yftp::requestAccessToken(this, [this](const QString &accessToken, const Error &error) { fetch(accessToken, error); });
}

void TokenStore::answer(const std::vector<std::shared_ptr<Request>> &requests, const YToken &token, const Error &error)
{
    for (const auto &request : requests) {
        // On the requester's thread, or not at all once it is gone.
        deliverOn(request->requester.data(), [callback = request->callback, token, error] { callback(token, error); });
    }
}

void TokenStore::fetch(const QString &accessToken, const Error &error)
{
    QMutexLocker lock(&m_mutex);
    std::vector<std::shared_ptr<Request>> failed;
    Error failure;
    // Each failure in this method falls through to the end, where the waiting requests get the
    // error and m_fetching is cleared. Without that reset no later push() could fetch again.
    if (error.code() != Error::NoError) {
        LOG4CXX_WARN(logger(), QStringLiteral("Error getting token : %1").arg(error.message()).toStdString());
        failure = Error(Error::UnkownError, error.message());
    } else {
        const QString user = m_userNameProvider ? m_userNameProvider() : QString();
        Error invalid;
        const QByteArray segment = Yftp::encodePathSegment(user, &invalid);
        if (user.isEmpty()) {
            failure = Error(Error::UnkownError, QStringLiteral("No username detected"));
        } else if (invalid.code() != Error::NoError) {
            failure = invalid;
        } else {
            QNetworkRequest request(QUrl::fromEncoded(apiHost().toLatin1() + "/rest/token/" + segment + "/createToken"));
            // The access token only goes to a host of the service.
            failure = ytoken::tokenDestinationError(request.url());
            if (!failure.isError()) {
                Yftp::authorize(request, accessToken);
                request.setRawHeader("User-Agent", Yftp::userAgent());
                m_reply = m_networkAccess->get(request);
                m_aborted = false;
                m_sentAt.start();
                connect(m_reply, &QNetworkReply::finished, this, &TokenStore::finished);
                LOG4CXX_TRACE(logger(), QStringLiteral("Getting token for %1 receivers").arg(m_waiting.size()).toStdString());
                return;
            }
        }
    }
    failed.swap(m_waiting);
    m_fetching = false;
    lock.unlock();
    answer(failed, YToken(), failure);
}

void TokenStore::finished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    QMutexLocker lock(&m_mutex);
    // Cleared under the lock so that timerEvent() no longer sees a reply that has ended.
    if (reply == m_reply)
        m_reply = nullptr;
    m_aborted = false;
    Error outcome;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200) {
        const YToken token = YToken::fromXml(reply->readAll());
        if (token.valid) {
            m_held = token;
            m_heldAtMs = yclock::nowMs();
        } else {
            outcome = Error(Error::UnkownError, QStringLiteral("Unreadable token answer"));
        }
    } else {
        outcome = Error(Error::UnkownError, Yftp::redactUrl(reply->errorString(), reply->url()));
    }
    std::vector<std::shared_ptr<Request>> served;
    served.swap(m_waiting);
    m_fetching = false;
    // After a failed fetch this is whatever was held before, so a callback has to test the error
    // before it uses the token.
    const YToken held = m_held;
    lock.unlock();
    reply->deleteLater();
    answer(served, held, outcome);
    // Requests that arrived meanwhile were moved to waiting by push and are served above;
    // anything still pending starts the next fetch.
    push();
}

void TokenStore::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timerId) {
        QObject::timerEvent(event);
        return;
    }
    push();
    QMutexLocker lock(&m_mutex);
    if (m_reply && !m_aborted && m_sentAt.isValid() && m_sentAt.elapsed() > yclock::limitMs(DeadlineMs)) {
        // Marks the reply so that the next tick does not abort it again; fetch() and finished()
        // reset the mark.
        m_aborted = true;
        QNetworkReply *reply = m_reply;
        // abort() runs finished() before it returns, and finished() locks m_mutex, so keeping the
        // lock would block this thread for good. The pointer is copied first because finished()
        // clears m_reply. The waiting requests get their answer there too.
        lock.unlock();
        reply->abort();
    }
}
