/*
 * Sends the HTTP requests that create, refresh, migrate and end sign-in tokens, and reports token
 * results through the token_ready signal. POSTs go through post(), which gives each one an id in
 * m_pending and a time limit; post_finished() then removes the id and passes status, body and
 * reply to the request's callback. GETs take a shorter path without that bookkeeping, and their
 * callers connect to the reply themselves. One refresh runs at a time, and some failures are
 * queued and retried after a growing delay, on a fresh network manager if a timeout asked for it.
 * Members have no lock, so calls, timers and replies belong on this object's thread; only the
 * process-wide session id is guarded.
 */
#include "networkthread.h"

#include "endpoints.h"
#include "formbody.h"
#include "jsonfields.h"
#include "openidcconfigmaintainer.h"
#include "clock.h"
#include "requesturl.h"
#include "tokendestination.h"
#include "utils.h"

#include "ynetworkaccessmanager.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkRequest>
#include <QTimer>
#include <QTimerEvent>
#include <QUrl>
#include <QXmlStreamReader>

#include <log4cxx/logger.h>

#include <algorithm>

namespace yauth {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("YAUTHNT");

// Shared by all instances in the process, hence the lock. The id is empty until the first post()
// fills it and is not changed after that, so requests of a later networkthread carry the same one.
QMutex sessionIdLock;
QByteArray sessionId;

qint64 nowMs()
{
    return yclock::nowMs();
}

// Labels a reply in the log, so that the error and completion lines of one request can be matched.
// It is an identity only; the pointer is not followed.
QString hexAddress(const void *pointer)
{
    return QString::number(reinterpret_cast<quintptr>(pointer), 16);
}

// Header values that carry credentials are never written to the log.
QByteArray loggableHeader(const QByteArray &name, const QByteArray &value)
{
    // Header names are compared in lower case because HTTP treats them without regard to case:
    // "Set-Cookie" and "set-cookie" are both redacted.
    const QByteArray lower = name.toLower();
    if (lower == "authorization" || lower == "cookie" || lower == "set-cookie")
        return QByteArrayLiteral("<redacted>");
    return value;
}

// Failures are emitted with an empty token object rather than a null pointer, so a token_ready
// handler has to test is_complete() to tell whether it got a token.
std::shared_ptr<token> emptyToken()
{
    return std::make_shared<token>();
}

std::shared_ptr<error> codeError(int code)
{
    return std::make_shared<error>(code);
}

std::shared_ptr<error> textError(const QString &text)
{
    return std::make_shared<error>(text);
}

// A successful answer that holds no usable token is a failure, not a success.
std::shared_ptr<error> checkAnswer(const std::shared_ptr<token> &t, std::shared_ptr<error> err)
{
    // An error that is already set passes through unchanged, so its code survives; only an "ok"
    // beside an incomplete token is replaced.
    if (err->ok() && !t->is_complete())
        return textError(QStringLiteral("The token answer holds no usable token"));
    return err;
}

// A missing reply maps to an error value, so that it can't be mistaken for NoError by the callers
// that branch on the result.
QNetworkReply::NetworkError errorOf(QNetworkReply *reply)
{
    return reply ? reply->error() : QNetworkReply::UnknownNetworkError;
}

// Qt's error text repeats the whole address: it goes out redacted like every logged address.
QString errorStringOf(QNetworkReply *reply)
{
    return reply ? Yftp::redactUrl(reply->errorString(), reply->request().url()) : QString();
}

// The answer to a request that was never sent because its destination may not
// receive credentials: it fails at once, through the event loop, as a reply
// that could not be made would.
class RefusedReply : public QNetworkReply
{
public:
    // The state is complete when the constructor returns, but the signals are queued: post() and
    // the callers of get() connect to finished after they receive the reply and would miss a
    // signal emitted here. The request is stored because logging and error texts read its URL
    // later.
    RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, const QString &reason,
                 QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        setError(QNetworkReply::ContentAccessDenied, reason);
        setFinished(true);
        QMetaObject::invokeMethod(this, [this] {
            emit errorOccurred(QNetworkReply::ContentAccessDenied);
            emit finished();
        }, Qt::QueuedConnection);
    }
    // The outcome is fixed in the constructor and finished is already queued, so there is nothing
    // to cancel.
    void abort() override {}

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

} // namespace

// Makes no network manager yet. init() creates it, and post(), get() and load_config() create one
// on demand if they are called first. m_created later goes into the hash for the session id.
networkthread::networkthread(yauthconfig config, QObject *parent)
    : QObject(parent),
      m_flag(config.flag),
      m_user_agent(config.user_agent),
      m_brand_code(config.brand_code),
      m_created(nowMs())
{
    endpoints::register_token_destinations();
}

networkthread::~networkthread()
{
    // Replies still running belong to our managers, which go with us; their
    // finished handlers must not run against a half-destroyed object.
    for (const auto &pending : std::as_const(m_pending)) {
        // The reply is a guarded pointer and may have become null if the reply was deleted first.
        if (pending->reply)
            pending->reply->disconnect(this);
    }
}

// Delay before retry number n, counted from 0; a negative n counts as 0. The table gives 5, 10, 15
// and 30 seconds, then the formula takes over: n = 4 gives 5000 * 4 + 35000 = 55000 ms, n = 5
// gives 60000 ms, and from n = 17 on the result stays at 120000 ms.
int networkthread::retry_delay_ms(int n)
{
    static const int first[] = {5000, 10000, 15000, 30000};
    if (n < 0)
        n = 0;
    if (n < 4)
        return first[n];
    return qMin(5000 * n + 35000, 120000);
}

QByteArray networkthread::encode_form(const form &values)
{
    return encodeFormBody(values);
}

// Returns a copy taken under the lock. The result is empty as long as no POST has been made in
// this process.
QByteArray networkthread::client_session_id()
{
    QMutexLocker lock(&sessionIdLock);
    return sessionId;
}

void networkthread::init()
{
    // A second run would swap the network manager under running requests and connect the reset
    // handler below twice.
    if (m_started) {
        LOG4CXX_WARN(logger, "already started");
        return;
    }
    m_network = std::make_shared<YNetworkAccessManager>();
    m_maintainer = openidcconfigmaintainer::instance();
    m_started = true;
    // Any complete token ends the failure streak, whatever error is emitted with it: the next
    // failure counts as the first and waits 5000 ms again. The direct connection applies the reset
    // during the emit, before the code that emitted goes on.
    connect(this, &networkthread::token_ready, this,
            [this](std::shared_ptr<yauth::token> t, std::shared_ptr<yauth::error>) {
                if (t && t->is_complete()) {
                    m_failures = 0;
                    m_retry_index = 0;
                }
            },
            Qt::DirectConnection);
}

// Sends the body and returns at once; done runs later from post_finished(), also for a refused
// destination or a timeout. The caller's request is modified, as the common headers are added to
// it. post_finished() deletes the reply, so callers must not keep the returned pointer beyond
// done.
QNetworkReply *networkthread::post(QNetworkRequest &request, const QByteArray &body, post_done done)
{
    {
        QMutexLocker lock(&sessionIdLock);
        // The first POST of the process fixes the id: the SHA-1, as 40 hex digits, of a decimal
        // number (current time plus creation time of this object) followed by the body. Test and
        // assignment happen under one lock, so two threads can't each make their own id.
        if (sessionId.isEmpty()) {
            QCryptographicHash hash(QCryptographicHash::Sha1);
            hash.addData(QByteArray::number(nowMs() + m_created));
            hash.addData(body);
            sessionId = hash.result().toHex();
        }
        request.setRawHeader("User-Agent", m_user_agent);
        request.setRawHeader("Accept", "application/json");
        request.setRawHeader("X-Client-SessionID", sessionId);
        request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    }

    LOG4CXX_DEBUG(logger, QStringLiteral("POST %1").arg(Yftp::logUrl(request.url())).toStdString());
    // The check avoids building the header strings when trace logging is off.
    if (logger->isTraceEnabled()) {
        const auto headers = request.rawHeaderList();
        for (const QByteArray &name : headers) {
            LOG4CXX_TRACE(logger, QStringLiteral("POST [header] %1 %2")
                                      .arg(QString::fromLatin1(name),
                                           QString::fromLatin1(loggableHeader(name, request.rawHeader(name))))
                                      .toStdString());
        }
        // The body holds codes, secrets and tokens: only its size is logged.
        LOG4CXX_TRACE(logger, QStringLiteral("POST [data] %1 bytes").arg(body.size()).toStdString());
    }

    if (!m_network) {
        // Not started: make the manager now rather than fail.
        m_network = std::make_shared<YNetworkAccessManager>();
    }
    // Retired managers are also released here, since their last reply may be deleted long after
    // replace_network() ran.
    drop_idle_networks();
    const qint64 started = nowMs();
    // The destination is checked before anything is sent. A refused request still gets a reply
    // object, so it takes the same route through m_pending and post_finished() and its callback
    // runs like that of any failed request.
    const Error refused = ytoken::tokenDestinationError(request.url());
    if (refused.isError())
        LOG4CXX_WARN(logger, refused.text.toStdString());
    QNetworkReply *reply = refused.isError() ? new RefusedReply(QNetworkAccessManager::PostOperation, request, refused.text, this)
                                             : m_network->post(request, body);
    // Ids come from a counter, while a reply's address could be reused. A time limit that fires
    // after its request has finished therefore finds no entry instead of hitting a newer request.
    const int id = ++m_counter;
    auto pending = std::make_shared<networkthread::request>();
    pending->reply = reply;
    m_pending.insert(id, pending);

    connect(reply, &QNetworkReply::finished, this,
            [this, id, started, done = std::move(done), reply]() { post_finished(id, started, done, reply); });
    // This timer is not cancelled when the reply finishes; post_timed_out() then finds the id gone
    // and returns. It limits the whole request, not just the silence between two packets.
    QTimer::singleShot(yclock::limitMs(post_timeout_ms), Qt::CoarseTimer, this, [this, id]() { post_timed_out(id); });
    return reply;
}

// Runs once the reply has finished, whether it succeeded, failed or was aborted. The reply stays
// valid while done runs, because deleteLater() waits for the event loop; anything done needs after
// that must be copied.
void networkthread::post_finished(int id, qint64 started, const post_done &done, QNetworkReply *reply)
{
    // Removed before done is called, so that queue_refresh_retry(), which runs inside done, sees
    // only the other requests in m_pending.
    m_pending.remove(id);
    // Without an HTTP answer, as after a lookup failure, the attribute is missing and the status
    // becomes 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply is closed and has no body.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    const QString url = Yftp::logUrl(reply->request().url());
    const qint64 elapsed = nowMs() - started;

    LOG4CXX_DEBUG(logger, QStringLiteral("POSTED %1 %2 (in %3ms)").arg(status).arg(url).arg(elapsed).toStdString());
    if (logger->isTraceEnabled()) {
        const auto headers = reply->rawHeaderPairs();
        for (const auto &header : headers) {
            LOG4CXX_TRACE(logger, QStringLiteral("POSTED [header] %1 %2")
                                      .arg(QString::fromLatin1(header.first),
                                           QString::fromLatin1(loggableHeader(header.first, header.second)))
                                      .toStdString());
        }
        LOG4CXX_TRACE(logger, QStringLiteral("POSTED [data] %1 bytes").arg(body.size()).toStdString());
    }
    if (reply->error() != QNetworkReply::NoError) {
        LOG4CXX_DEBUG(logger, QStringLiteral("Error : %3ms [%1] %2 0x%4")
                                  .arg(status)
                                  .arg(Yftp::redactUrl(reply->errorString(), reply->request().url()))
                                  .arg(elapsed)
                                  .arg(hexAddress(reply))
                                  .toStdString());
    }
    LOG4CXX_DEBUG(logger, QStringLiteral("Completed %1").arg(hexAddress(reply)).toStdString());
    done(status, body, reply);
    reply->deleteLater();
}

// Ends a request that outlived its limit. Aborting a running reply makes Qt emit finished with
// OperationCanceledError, so the cleanup and the callback happen in post_finished().
// refresh_answer() recognizes a timeout by that same error.
void networkthread::post_timed_out(int id)
{
    const auto it = m_pending.constFind(id);
    if (it == m_pending.constEnd())
        return;
    LOG4CXX_WARN(logger, QStringLiteral("Timeout refresh_token: %1").arg(m_pending.size()).toStdString());
    // Copied out of the map because abort() can emit finished before it returns; post_finished()
    // then removes the entry and the iterator is no longer valid.
    const QPointer<QNetworkReply> reply = it.value()->reply;
    if (reply)
        reply->abort();
    else
        m_pending.remove(id);
}

QNetworkReply *networkthread::post_form(QNetworkRequest &request, const form &values, post_done done)
{
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    return post(request, encode_form(values), std::move(done));
}

QNetworkReply *networkthread::post_json(QNetworkRequest &request, const QJsonObject &object, post_done done)
{
    request.setRawHeader("Content-Type", "application/json");
    return post(request, QJsonDocument(object).toJson(), std::move(done));
}

// Unlike post(), this adds no User-Agent, Accept or session header and doesn't enter the reply in
// m_pending. The caller sets headers, connects to finished and deletes the reply. The transfer
// timeout fires when no bytes move for that long, so a slow but steady answer may take longer in
// total.
QNetworkReply *networkthread::get(QNetworkRequest &request)
{
    if (!m_network)
        m_network = std::make_shared<YNetworkAccessManager>();
    // The service's GETs are bounded like the POSTs, so that a silent server never stalls a migration.
    request.setTransferTimeout(yclock::limitMs(post_timeout_ms));
    const Error refused = ytoken::tokenDestinationError(request.url());
    if (refused.isError()) {
        LOG4CXX_WARN(logger, refused.text.toStdString());
        return new RefusedReply(QNetworkAccessManager::GetOperation, request, refused.text, this);
    }
    return m_network->get(request);
}

// Exchanges the authorization code for a token. The redirect address and the code verifier come
// from the same cfg that the sign-in page was opened with, since the service compares them with
// that earlier request.
void networkthread::create_token(std::shared_ptr<openidcconfig> cfg, QString code)
{
    if (!cfg || !cfg->identity || cfg->identity->token_endpoint.isEmpty()) {
        LOG4CXX_WARN(logger, "create_token without a loaded configuration");
        emit token_ready(emptyToken(), textError(QStringLiteral("No token endpoint in the sign-in configuration")));
        return;
    }
    const form values = {
        {QStringLiteral("code"), code},
        {QStringLiteral("redirect_uri"), cfg->redirect_uri()},
        {QStringLiteral("client_id"), cfg->clientid},
        {QStringLiteral("client_secret"), cfg->clientsecret},
        {QStringLiteral("code_verifier"), cfg->code_verifier},
        {QStringLiteral("grant_type"), identityobj::grant_type()},
    };
    QNetworkRequest request{QUrl(cfg->identity->token_endpoint)};
    post_form(request, values, [this, cfg](int status, QByteArray body, QNetworkReply *reply) {
        auto t = make_token(body);
        // The answer body has no sign-in configuration, so it is attached here; a later refresh
        // takes client id and secret from it, and logout() takes the end-session address from the
        // identity.
        t->set_identity(cfg->identity);
        t->set_openidconfig(cfg);
        t->set_registration(cfg->reg);
        auto parsed = error::from_json(body);
        const auto netError = errorOf(reply);

        // The order of the cases matters. An empty body comes first, as there is nothing to parse
        // and Qt's text is the best description. The two-factor code must be tested before the
        // general 400, which would turn it into AuthenticationRequired. A parsed error that is ok
        // can still become a failure in checkAnswer() if the token is incomplete.
        std::shared_ptr<error> err;
        if (body.isEmpty()) {
            err = textError(errorStringOf(reply));
        } else if (status == 400 && parsed->code() == error::TwoFactorRequired) {
            err = parsed;
        } else if (status == 400) {
            err = codeError(error::AuthenticationRequired);
        } else if (status == 401) {
            err = parsed;
        } else if (netError == QNetworkReply::NoError) {
            err = parsed;
            m_retry_index = 0;
        } else if (netError == QNetworkReply::HostNotFoundError || netError == QNetworkReply::ProxyNotFoundError) {
            err = codeError(error::TextError);
        } else {
            err = parsed;
        }
        emit token_ready(t, checkAnswer(t, err));
    });
}

// Obtains a token without a browser, by sending yfstoken as the password of a password grant. Any
// status but 200 is reported with an empty token and the service's error_description, which is
// blank if the body is not such a JSON object.
void networkthread::setup_from_yfstoken(QString username, QString yfstoken, std::shared_ptr<openidcconfig> cfg)
{
    if (!cfg || !cfg->identity || cfg->identity->token_endpoint.isEmpty()) {
        emit token_ready(emptyToken(), textError(QStringLiteral("Unable to initialize openid from ott grant: no configuration")));
        return;
    }
    const form values = {
        {QStringLiteral("client_id"), cfg->clientid},
        {QStringLiteral("client_secret"), cfg->clientsecret},
        {QStringLiteral("grant_type"), QStringLiteral("password")},
        {QStringLiteral("username"), username},
        {QStringLiteral("password"), yfstoken},
        {QStringLiteral("scope"), QStringLiteral("offline_access openid")},
    };
    QNetworkRequest request{QUrl(cfg->identity->token_endpoint)};
    post_form(request, values, [this, cfg](int status, QByteArray body, QNetworkReply *) {
        qDebug() << "resp" << status << body.size() << "bytes";
        if (status == 200) {
            auto t = make_token(body);
            t->set_openidconfig(cfg);
            t->set_identity(cfg->identity);
            emit token_ready(t, checkAnswer(t, std::make_shared<error>()));
            return;
        }
        const QJsonObject answer = json::parse_object(body);
        const QString description = answer.value(QStringLiteral("error_description")).toString();
        LOG4CXX_WARN(logger, QStringLiteral("Error patching ott => openidc [%1] => %2")
                                 .arg(status)
                                 .arg(answer.value(QStringLiteral("error")).toString())
                                 .toStdString());
        emit token_ready(emptyToken(),
                         textError(QStringLiteral("Unable to initialize openid from ott grant: %1").arg(description)));
    });
}

// Starts a refresh unless a retry is queued or a refresh is already running. In those two cases
// the call is dropped without a signal, and the caller is served by the outcome of the earlier
// refresh. Input that can't be refreshed is answered at once through token_ready, before this
// function returns.
void networkthread::refresh_token(std::shared_ptr<token> t, std::shared_ptr<registration> reg)
{
    if (!m_retry_queue.empty()) {
        LOG4CXX_DEBUG(logger, "waiting to retry failed refresh");
        return;
    }
    if (!t || !t->is_complete()) {
        LOG4CXX_WARN(logger, "Invalid token for refresh");
        emit token_ready(t ? t : emptyToken(), codeError(error::AuthenticationRequired));
        return;
    }
    // A legacy token is refreshed with the client data of its registration, so it needs one with a
    // client id. This check also guarantees that reg is not null in the else branch below.
    if (!t->has_id_token() && (!reg || reg->client_id.isEmpty())) {
        LOG4CXX_DEBUG(logger, "uninitialized token for refresh");
        emit token_ready(emptyToken(), codeError(error::Uninitialized));
        return;
    }
    if (m_refreshing) {
        LOG4CXX_DEBUG(logger, "waiting for existing refresh to complete");
        return;
    }
    // Set after the last early return; refresh_answer() clears it. An early return below this line
    // would block later refreshes until a retry timer resets the flag.
    m_refreshing = true;

    form values;
    // Tokens with an id token use the client of their OpenID configuration; legacy ones use the
    // registration and the upper-case grant type.
    if (t->has_id_token()) {
        const auto cfg = t->openidconfig();
        values.insert(QStringLiteral("client_id"), cfg ? cfg->clientid : QString());
        values.insert(QStringLiteral("client_secret"), cfg ? cfg->clientsecret : QString());
        values.insert(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    } else {
        LOG4CXX_DEBUG(logger, QStringLiteral("Refreshing old yauth token %1").arg(t->expiry_text()).toStdString());
        // The registration carries the client secret: only its client id is logged.
        LOG4CXX_DEBUG(logger, QStringLiteral("Reg %1").arg(reg->client_id).toStdString());
        values.insert(QStringLiteral("client_id"), reg->client_id);
        values.insert(QStringLiteral("client_secret"), reg->client_secret);
        values.insert(QStringLiteral("grant_type"), QStringLiteral("REFRESH_TOKEN"));
    }
    values.insert(QStringLiteral("refresh_token"), t->refresh_token());

    QNetworkRequest request(t->token_endpoint_url());
    post_form(request, values, [this, t, reg](int status, QByteArray body, QNetworkReply *reply) {
        refresh_answer(t, reg, status, body, reply);
    });
}

// Decides whether a refresh is finished or is tried again. Rejected credentials (401, which Qt
// reports as AuthenticationRequiredError, or 400) and unresolved host names are reported
// immediately. Other network errors are queued for a retry when m_flag is set and reported
// otherwise.
void networkthread::refresh_answer(std::shared_ptr<token> old, std::shared_ptr<registration> reg,
                                   int status, const QByteArray &body, QNetworkReply *reply)
{
    // Cleared before any signal, so that a slot of token_ready can start the next refresh
    // directly.
    m_refreshing = false;
    auto t = make_token(body);
    // Carried over from the old token, as the next refresh and the logout depend on them.
    if (old->has_id_token()) {
        t->set_identity(old->identity());
        t->set_openidconfig(old->openidconfig());
    }
    auto parsed = error::from_json(body);
    const auto netError = errorOf(reply);

    // A refresh answer may leave the refresh token out: the old one then stays valid.
    if (netError == QNetworkReply::NoError && !t->access_token().isEmpty() && t->refresh_token().isEmpty())
        t->set_refresh_token(old->refresh_token());

    if (netError == QNetworkReply::AuthenticationRequiredError || status == 400) {
        emit token_ready(t, codeError(error::AuthenticationRequired));
    } else if (netError == QNetworkReply::NoError) {
        m_retry_index = 0;
        emit token_ready(t, checkAnswer(t, parsed));
    } else if (netError == QNetworkReply::HostNotFoundError || netError == QNetworkReply::ProxyNotFoundError) {
        emit token_ready(t, codeError(error::TextError));
    } else if (!m_flag) {
        emit token_ready(t, parsed->ok() ? textError(errorStringOf(reply)) : parsed);
    } else {
        // When the body names no error, Qt's redacted text is used, so that a failed request is
        // not reported as ok.
        std::shared_ptr<error> err = parsed->ok() ? textError(errorStringOf(reply)) : parsed;
        if (netError == QNetworkReply::OperationCanceledError) {
            LOG4CXX_DEBUG(logger, QStringLiteral("Detected and counted timeout %1").arg(hexAddress(reply)).toStdString());
            err = error::timed_out();
        }
        queue_refresh_retry(old, reg, err);
    }
}

// Counts the failure and schedules another attempt. Until the count reaches max_refresh_failures
// nothing goes out through token_ready, only retried; the failure that reaches it is reported and
// the count starts over. m_retry_index is not reset then, so the delays go on from where they
// were.
void networkthread::queue_refresh_retry(std::shared_ptr<token> t, std::shared_ptr<registration> reg,
                                        std::shared_ptr<error> err)
{
    if (++m_failures >= max_refresh_failures) {
        m_failures = 0;
        emit token_ready(t, err);
        return;
    }
    LOG4CXX_DEBUG(logger, QStringLiteral("queing refresh (%3) retry o: %1 f: %2")
                              .arg(m_pending.size())
                              .arg(m_retry_queue.size())
                              .arg(err->timeout() ? QStringLiteral("timeout") : QStringLiteral("other"))
                              .toStdString());
    // The timed-out request has already left m_pending, so an empty map means no other POST is in
    // flight. The manager is only marked here; timerEvent() replaces it just before the retry.
    if (m_pending.isEmpty() && err->timeout()) {
        LOG4CXX_WARN(logger, "queued reset of auth nam");
        m_reset_requested = true;
    }
    arm_retry_timer();
    emit retried();
    m_retry_queue.push_back(std::make_shared<QPair<std::shared_ptr<token>, std::shared_ptr<registration>>>(t, reg));
}

// One timer serves all queued retries. If it is running, its delay stays and the index doesn't
// advance. Otherwise successive calls give 5000, 10000, 15000 ms and so on.
void networkthread::arm_retry_timer()
{
    if (m_retry_timer != -1)
        return;
    m_last_delay = retry_delay_ms(m_retry_index++);
    LOG4CXX_DEBUG(logger, QStringLiteral("retry timer set to %1ms").arg(m_last_delay).toStdString());
    m_retry_timer = startTimer(yclock::realMs(m_last_delay), Qt::CoarseTimer);
}

// Gives later requests a new manager. The old one moves to m_retired while it still has tracked
// replies, because destroying it would delete them before they finish.
void networkthread::replace_network()
{
    drop_idle_networks();
    if (m_network && m_network->trackedCount() > 0)
        m_retired.push_back(m_network);
    m_network = std::make_shared<YNetworkAccessManager>();
}

void networkthread::drop_idle_networks()
{
    // A manager deletes its replies with it: it goes only once they are all gone.
    m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                   [](const auto &network) { return network->trackedCount() == 0; }),
                    m_retired.end());
}

void networkthread::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_retry_timer || m_retry_timer == -1) {
        QObject::timerEvent(event);
        return;
    }
    if (!m_retry_queue.empty()) {
        if (m_reset_requested) {
            m_reset_requested = false;
            replace_network();
            LOG4CXX_WARN(logger, "reset auth nam");
        }
        // Only the newest queued pair is retried. It is copied and the queue emptied before
        // refresh_token() is called, which would otherwise see a waiting retry and return without
        // sending.
        const auto last = m_retry_queue.back();
        m_retry_queue.clear();
        LOG4CXX_DEBUG(logger, "retrying failed refresh");
        // With the flag still set, refresh_token() would return early and the retry, already taken
        // from the queue, would be lost.
        if (m_refreshing) {
            LOG4CXX_WARN(logger, "reset invalid state for value: isRefreshing");
            m_refreshing = false;
        }
        refresh_token(last->first, last->second);
    }
    // Qt timers repeat, so this one must be killed. A retry that fails comes back through the
    // event loop, finds m_retry_timer at -1 and arms a new timer with the next delay.
    if (m_retry_queue.empty() && m_retry_timer != -1) {
        killTimer(m_retry_timer);
        m_retry_timer = -1;
    }
}

// Ends the session at the service if the token has an end-session address. The callback runs in
// every case: directly when there is nothing to send, otherwise after the POST has finished. Its
// outcome is ignored, so an unreachable service delays the sign-out but doesn't prevent it.
void networkthread::logout(std::shared_ptr<token> t, std::function<void()> callback)
{
    if (!t) {
        callback();
        return;
    }
    LOG4CXX_DEBUG(logger, t->expiry_text().toStdString());
    if (t->identity()) {
        LOG4CXX_TRACE(logger, QStringLiteral("%1 => %2")
                                  .arg(QLatin1String(Q_FUNC_INFO), t->identity()->end_session_endpoint)
                                  .toStdString());
    }
    if (!t->has_id_token() || !t->identity() || t->identity()->end_session_endpoint.isEmpty()) {
        callback();
        return;
    }
    QNetworkRequest request{QUrl(t->identity()->end_session_endpoint)};
    t->authorize(request);
    const auto cfg = t->openidconfig();
    const form values = {
        {QStringLiteral("client_id"), cfg ? cfg->clientid : QString()},
        {QStringLiteral("refresh_token"), t->refresh_token()},
    };
    post_form(request, values, [callback](int, QByteArray, QNetworkReply *) { callback(); });
}

// Success means status 200 exactly; any other status, even 204, is passed on as an error. Without
// a token the request goes out unauthorized.
void networkthread::set_session_name(std::shared_ptr<token> t, QString device_name, std::function<void(Error)> callback)
{
    QNetworkRequest request{QUrl(endpoints::api_host() + QStringLiteral("/usersessions/v1/sessions"))};
    if (t)
        t->authorize(request);
    post_json(request, QJsonObject{{QStringLiteral("device_name"), device_name}},
              [callback](int status, QByteArray, QNetworkReply *reply) {
                  if (status == 200)
                      callback(Error());
                  else
                      callback(Error(Error::UnkownError, errorStringOf(reply)));
              });
}

// Also works before init(), as both objects it needs are made on demand. The callback gets the
// configuration and a flag that tells whether loading succeeded; do_patch() checks both.
void networkthread::load_config(QString provider, std::function<void(std::shared_ptr<openidcconfig>, bool)> callback)
{
    if (!m_maintainer)
        m_maintainer = openidcconfigmaintainer::instance();
    if (!m_network)
        m_network = std::make_shared<YNetworkAccessManager>();
    m_maintainer->get(m_network, provider, openidcconfigmaintainer::done_func(std::move(callback)), 0);
}

// Reads the customer's brand code and user name with the given token, which must not be null. The
// callback gets the token back along with the data. On a status other than 200 both strings are
// empty and the error text is the answer's body; a field missing from a good answer is an empty
// string without an error.
void networkthread::get_user_info_for_patch(std::shared_ptr<token> t, user_info_func callback)
{
    LOG4CXX_DEBUG(logger, "getting userinfo prior to patch");
    QNetworkRequest request{QUrl(endpoints::api_host() + QStringLiteral("/account/v1/customer"))};
    request.setRawHeader("User-Agent", m_user_agent);
    t->authorize(request);
    QNetworkReply *reply = get(request);
    connect(reply, &QNetworkReply::finished, this, [reply, t, callback]() {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        if (status == 200) {
            const QJsonObject answer = json::parse_object(body);
            callback(t, answer.value(QStringLiteral("brand_code")).toString(),
                     answer.value(QStringLiteral("username")).toString(), Error());
        } else {
            callback(t, QString(), QString(), Error(Error::UnkownError, QString::fromUtf8(body)));
        }
    });
}

// First step in turning a legacy token into an OpenID Connect one. create_intermediate_token()
// reads a one-time password from the answer, load_config() fetches the configuration and
// do_patch() trades the password for the new token. A step that fails ends the chain with an empty
// token and a text error.
void networkthread::patch_token(QString devicename, std::shared_ptr<token> t)
{
    Q_UNUSED(devicename);
    // The user name is one path segment: "/", "?" or "#" in it cannot change
    // the target, and a name that percent-encoding keeps as "." or ".." is
    // refused, so that the token never goes to another address.
    if (!is_path_segment_name(t->username())) {
        LOG4CXX_WARN(logger, "Refused a user name that cannot be a path segment");
        emit token_ready(emptyToken(), textError(QStringLiteral("Invalid user name")));
        return;
    }
    // For example, "a/b" becomes "a%2Fb" and stays one segment; "@" is left readable.
    const QString user = QString::fromLatin1(QUrl::toPercentEncoding(t->username(), "@"));
    QUrl url(endpoints::api_host());
    // The name is already encoded, so the path is set in tolerant mode. Decoded mode would encode
    // the percent sign again and turn "%2F" into "%252F".
    url.setPath(url.path(QUrl::FullyEncoded) + QStringLiteral("/rest/token/%1/createToken").arg(user), QUrl::TolerantMode);
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", m_user_agent);
    request.setRawHeader("Accept", "application/json");
    t->authorize(request);
    LOG4CXX_DEBUG(logger, QStringLiteral("path token: %1").arg(t->expiry_text()).toStdString());
    QNetworkReply *reply = get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, t]() { create_intermediate_token(t, reply); });
}

void networkthread::create_intermediate_token(std::shared_ptr<token> t, QNetworkReply *reply)
{
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    if (status != 200) {
        emit token_ready(emptyToken(), textError(QStringLiteral("Unable to create_intermediate_token")));
        LOG4CXX_WARN(logger, QStringLiteral("Error creating intermediate token [%3] => [%1] => %2 bytes")
                                 .arg(status)
                                 .arg(body.size())
                                 .arg(Yftp::logUrl(reply->request().url()))
                                 .toStdString());
        return;
    }
    LOG4CXX_DEBUG(logger, "intermediate token created");
    QString ott;
    QXmlStreamReader xml(body);
    // Takes the text directly after an authToken start tag; if there are several such elements,
    // the last one counts. Malformed XML also ends the loop, since atEnd() is true after a parse
    // error.
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("authToken")) {
            ott.clear();
            if (xml.readNext() == QXmlStreamReader::Characters)
                ott = xml.text().toString();
        }
    }
    // The token and the one-time password are captured by value, as the reply and this call are
    // gone when the configuration arrives later.
    load_config(m_brand_code, [this, t, ott](std::shared_ptr<openidcconfig> cfg, bool loaded) {
        do_patch(t, ott, cfg, loaded);
    });
}

void networkthread::do_patch(std::shared_ptr<token> t, QString ott, std::shared_ptr<openidcconfig> cfg, bool loaded)
{
    if (!loaded || !cfg || !cfg->identity) {
        emit token_ready(emptyToken(), textError(QStringLiteral("Unable to do_patch. Could not load config")));
        return;
    }
    // The client id and secret come from the token's own configuration if it has one, while the
    // endpoint below is that of the freshly loaded cfg.
    const auto own = t->openidconfig() ? t->openidconfig() : cfg;
    const form values = {
        {QStringLiteral("client_id"), own->clientid},
        {QStringLiteral("client_secret"), own->clientsecret},
        {QStringLiteral("grant_type"), QStringLiteral("password")},
        {QStringLiteral("username"), t->username()},
        {QStringLiteral("password"), ott},
        {QStringLiteral("scope"), QStringLiteral("offline_access openid")},
    };
    QNetworkRequest request{QUrl(cfg->identity->token_endpoint)};
    post_form(request, values, [this, t, own](int status, QByteArray body, QNetworkReply *) {
        if (status == 200) {
            auto fresh = make_token(body);
            // The new token keeps the client it was requested with, so that its later refreshes
            // send the same client id and secret.
            fresh->set_openidconfig(own);
            fresh->set_identity(t->identity() ? t->identity() : own->identity);
            fresh->set_registration(own->reg);
            LOG4CXX_DEBUG(logger, "Patch completed yauth => openidc");
            emit token_ready(fresh, checkAnswer(fresh, std::make_shared<error>()));
            return;
        }
        LOG4CXX_WARN(logger, QStringLiteral("Error patching yauth => openidc [%1] => %2 bytes")
                                 .arg(status)
                                 .arg(body.size())
                                 .toStdString());
        emit token_ready(emptyToken(), textError(QStringLiteral("Unable to do_patch")));
    });
}

} // namespace yauth
