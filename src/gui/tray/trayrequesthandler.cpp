/*
 * Turns an address into a signed-in page visit: addRequest queues it, requestToken moves the head
 * of the queue into the current slot and asks the token source, and receiveToken opens the current
 * request and those queued behind it with the one answer. While a current request exists no second
 * token is asked for, so addresses added meanwhile just wait. An unusable token drops all of them.
 */
#include "trayrequesthandler.h"

#include "logging.h"
#include "redirectpage.h"
#include "whitelabel.h"
#include "ywsettings.h"


namespace YTray {

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("TrayRequestHandler");
    return l;
}

} // namespace

RequestHandler::RequestHandler(QObject *parent) : QObject(parent)
{
    m_opener = [](const QUrl &url) { openUrlViaRedirectPage(url, WhiteLabel::instance()->productName()); };
    m_tokenSource = [](RequestHandler *handler) {
        TokenStore *store = TokenStore::instance();
        if (!store) {
            // Queued, so receiveToken runs from the event loop and not inside the requestToken
            // call that is still on the stack.
            QMetaObject::invokeMethod(handler, "receiveToken", Qt::QueuedConnection, Q_ARG(YToken, YToken()));
            return;
        }
        store->getToken(handler, [handler](YToken token, Error err) {
            if (err.isError())
                token.valid = false;
            handler->receiveToken(token);
        });
    };
}

void RequestHandler::setOpener(Opener opener)
{
    m_opener = std::move(opener);
}

void RequestHandler::setTokenSource(TokenSource source)
{
    m_tokenSource = std::move(source);
}

void RequestHandler::setUserName(const QString &name)
{
    if (m_userName.isEmpty())
        m_userName = name;
}

void RequestHandler::addRequest(const QUrl &url)
{
    if (url.scheme() == QLatin1String("mailto")) {
        if (m_opener)
            m_opener(url);
        return;
    }
    if (m_hasCurrent && m_current.url == url) {
        YLOG_INFO(logger(), "Duplicate request of current [%1]", url.toString(QUrl::RemoveQuery));
        return;
    }
    for (const Request &r : qAsConst(m_pending)) {
        if (r.url == url) {
            YLOG_INFO(logger(), "Duplicate request %1", url.toString(QUrl::RemoveQuery));
            return;
        }
    }
    Request request;
    request.url = url;
    m_pending.append(request);
    YLOG_INFO(logger(), "Added request %1", url.toString(QUrl::RemoveQuery));
    requestToken();
}

void RequestHandler::requestToken()
{
    if (m_hasCurrent) {
        YLOG_DEBUG(logger(), "already got current request");
        return;
    }
    if (m_pending.isEmpty())
        return;
    m_current = m_pending.takeFirst();
    m_hasCurrent = true;
    YLOG_INFO(logger(), "Getting token for %1", m_current.url.toString(QUrl::RemoveQuery));
    if (m_tokenSource)
        m_tokenSource(this);
}

void RequestHandler::receiveToken(YToken token)
{
    if (!m_hasCurrent)
        return;
    if (!token.valid || token.token.isEmpty()) {
        YLOG_ERROR(logger(), "Invalid token. Cannot start request");
        m_pending.clear();
        m_hasCurrent = false;
        m_current = Request();
        return;
    }
    Request current = m_current;
    current.token = token;
    // The list is copied and the state cleared before anything is opened, so an opener that calls
    // addRequest finds a free slot and does not change the list being walked.
    QList<Request> waiting = m_pending;
    m_pending.clear();
    m_hasCurrent = false;
    m_current = Request();
    openWithToken(current);
    for (Request r : waiting) {
        r.token = token;
        openWithToken(r);
    }
    requestToken();
}

void RequestHandler::openWithToken(const Request &request)
{
    // Without a name from setUserName the settings' name is taken, in lower case, and kept for
    // later requests.
    if (m_userName.isEmpty())
        m_userName = YWSettings::instance()->uname().toLower();
    YLOG_INFO(logger(), "Opening %1", request.url.toString(QUrl::RemoveQuery));
    QString query = QStringLiteral("username=") + QString::fromLatin1(QUrl::toPercentEncoding(m_userName)) +
                    QStringLiteral("&token=") + QString::fromLatin1(QUrl::toPercentEncoding(request.token.token));
    // The address's own query follows in its encoded form, and strict mode takes the result as it
    // stands: "a=1" becomes "username=u&token=t&a=1".
    const QString own = request.url.query(QUrl::FullyEncoded);
    if (!own.isEmpty())
        query += QLatin1Char('&') + own;
    QUrl url = request.url;
    url.setQuery(query, QUrl::StrictMode);
    if (m_opener)
        m_opener(url);
}

} // namespace YTray
