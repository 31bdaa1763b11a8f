/*
 * Carries one HTTP request from the wait for a token to the finished signal. A subclass's start()
 * calls get() or a post, sendWithToken() sends when the token arrives, and send() connects the
 * reply. networkFinished() then has classify() choose an error or call parseData(), and calls
 * handleError(). Only when the reply object is destroyed does replyGone() finish the request or
 * prepare a retry. Flags for abort, time-out and excess size record why a reply was stopped,
 * because all three end it in the same way.
 */
#include "networkrequest.h"

#include "downloadratecontroller.h"
#include "tokendestination.h"
#include "tokensource.h"
#include "utils.h"
#include "ynetworkaccessmanager.h"

#include <QAtomicInt>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>

#include <limits>

#include <log4cxx/logger.h>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YFTPR");
    return l;
}

// Atomic because requests may be created on several threads. The id also stands for the request at
// the rate controller and in the finished signal.
QAtomicInt g_nextRequestId(1);
// The time-out counts idle seconds on the process clock.
constexpr int TimeoutTickMs = 1000;

bool isSuccessStatus(int status)
{
    return status == 200 || status == 201 || status == 206;
}

} // namespace

ServerError readServerError(const QByteArray &body)
{
    return readErrorDocument(body);
}

// A size limit is preset for whole answers only; 0 means no limit, as the other kinds pass the
// body on in pieces.
NetworkRequest::NetworkRequest(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent, int kind,
                               DownloadRateController *rateController)
    : QObject(parent),
      m_kind(kind),
      m_id(g_nextRequestId.fetchAndAddOrdered(1)),
      m_rateController(rateController),
      m_networkAccess(networkAccess),
      m_root(std::move(root)),
      m_maxBodySize(kind == WholeAnswer ? DefaultMaxBodySize : 0)
{
}

NetworkRequest::~NetworkRequest()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->deleteLater();
    }
}

QStringHash NetworkRequest::metadata() const
{
    return QStringHash();
}

QString NetworkRequest::localPath() const
{
    return QString();
}

QByteArray NetworkRequest::data() const
{
    return QByteArray();
}

void NetworkRequest::handleError() {}

void NetworkRequest::addData(const QByteArray &) {}

void NetworkRequest::stalled() {}

qint64 NetworkRequest::sinkRoom()
{
    return std::numeric_limits<qint64>::max();
}

// With a maximum of 2, an attempt count of 2 still allows a retry and 3 does not; resetForRetry()
// raises the count.
bool NetworkRequest::retry()
{
    return m_maxRetries >= 1 && m_attempts <= m_maxRetries;
}

// Flags left over would spoil the next attempt: m_replyHandled would make its answer look like a
// doubled signal, m_aborted would cancel it before it is sent, and m_timedOut would turn its
// result into a time-out. m_isFinished needs no reset, since finish() has not run when replyGone()
// chooses a retry.
void NetworkRequest::resetForRetry()
{
    m_error.clear();
    m_serverError = ServerError();
    ++m_attempts;
    m_sent = false;
    m_replyHandled = false;
    m_aborted = false;
    m_timedOut = false;
    m_bodyTooLarge = false;
    LOG4CXX_TRACE(logger(), QStringLiteral("Retrying %1").arg(description()).toStdString());
}

QNetworkRequest NetworkRequest::createRequest(const QString &path, const QStringHash &query, bool underServicePath)
{
    return buildRequest(buildUrl(path, query, underServicePath));
}

QNetworkRequest NetworkRequest::buildRequest(const QUrl &url)
{
    return Yftp::buildRequest(url, m_root.device, &m_xId);
}

Error NetworkRequest::setError(const Error &e)
{
    m_error = e;
    return m_error;
}

Error NetworkRequest::setError(int code)
{
    return setError(Error(code, QString()));
}

// The four texts go in with one arg() call, so a percent sign and digit inside the server's
// message are not taken for a place marker.
Error NetworkRequest::errorText(const ServerError &e, const QString &url)
{
    return setError(Error(Error::YfsError, QStringLiteral("[%1 : %2]%3 : %4  %5")
                                               .arg(e.code)
                                               .arg(e.hostname, e.reason, e.message, url)));
}

// Covers failures that start() returns at once, such as a path that cannot be encoded; an error
// already stored is kept. Failures after the token wait do not come this way, because get() and
// the posts return no error and report through the finished signal.
Error NetworkRequest::startAndReport()
{
    const Error started = start();
    if (started.code() != Error::NoError) {
        if (m_error.code() == Error::NoError)
            m_error = started;
        finish();
    }
    return started;
}

// The signal is queued, so it arrives after the current call has returned, and m_isFinished lets
// it go out once. Clearing m_waitingForToken makes sendWithToken() ignore a token that comes
// later.
void NetworkRequest::finish()
{
    if (m_isFinished) {
        qWarning("Yftp::NetworkRequest::finish() double finish : %d", m_id);
        return;
    }
    m_isFinished = true;
    m_waitingForToken = false;
    QMetaObject::invokeMethod(this, "finished", Qt::QueuedConnection, Q_ARG(int, m_id));
}

// Values below 1 leave the present setting alone. A further call changes just the limit while the
// timer runs on; after a time-out, which deletes the timer, it creates a new one.
void NetworkRequest::setTimeout(int seconds)
{
    if (seconds < 1)
        return;
    m_timeoutSeconds = seconds;
    if (!m_timeoutTimer) {
        m_timeoutTimer = new QTimer(this);
        connect(m_timeoutTimer, &QTimer::timeout, this, &NetworkRequest::timeoutTick);
        // A limit on real work: it does not shrink when a test runs the clock faster.
        m_timeoutTimer->start(yclock::limitMs(TimeoutTickMs));
    }
}

void NetworkRequest::restartIdleClock()
{
    m_idleClock.restart();
}

Error NetworkRequest::get(const QNetworkRequest &r)
{
    request = r;
    sendWithToken(Method::Get, QByteArray(), nullptr, {});
    return Error();
}

Error NetworkRequest::getWithoutToken(const QNetworkRequest &r)
{
    request = r;
    QNetworkReply *reply = m_networkAccess->get(request);
    limitReadBuffer(reply);
    if (isPlainRequest(request))
        LOG4CXX_DEBUG(logger(), QStringLiteral("GET  [%1] %2").arg(m_id).arg(logUrl(reply->url())).toStdString());
    return send(reply);
}

Error NetworkRequest::postForm(const QNetworkRequest &r, const QByteArray &body)
{
    request = r;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    sendWithToken(Method::Post, body, nullptr, {});
    return Error();
}

Error NetworkRequest::postData(const QNetworkRequest &r, const QString &contentType, const QByteArray &body)
{
    request = r;
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType.toUtf8());
    sendWithToken(Method::Post, body, nullptr, {});
    return Error();
}

// The callback gets the result of send(), which tells whether the transfer started, not how it
// ended. It is not called when the request ends earlier, for instance on a token error.
Error NetworkRequest::postDevice(const QNetworkRequest &r, QIODevice *body, std::function<void(Error)> sent)
{
    request = r;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    sendWithToken(Method::PostDevice, QByteArray(), body, std::move(sent));
    return Error();
}

void NetworkRequest::sendWithToken(Method method, const QByteArray &body, QIODevice *device,
                                   std::function<void(Error)> sent)
{
    m_waitingForToken = true;
    // The device may be deleted during the token wait; the pointer then becomes null and the
    // request fails below instead of reading freed memory.
    QPointer<QIODevice> bodyDevice(device);
    requestAccessToken(this, [this, method, body, bodyDevice, sent](const QString &token, const Error &tokenError) {
        if (!m_waitingForToken)
            return; // finished meanwhile (aborted while waiting)
        m_waitingForToken = false;
        if (m_aborted) {
            // Aborted before the token came: nothing is sent.
            setError(Error::Cancelled);
            finish();
            return;
        }
        if (tokenError.code() != Error::NoError) {
            if (method != Method::PostDevice)
                LOG4CXX_TRACE(logger(), QStringLiteral("Error getting token : %1").arg(tokenError.message()).toStdString());
            setError(Error(Error::UnkownError, tokenError.message()));
            finish();
            return;
        }
        // The destination is checked before authorize(), so a refused one ends the request with no
        // token attached and nothing sent.
        const Error refused = ytoken::tokenDestinationError(request.url());
        if (refused.isError()) {
            setError(refused);
            finish();
            return;
        }
        authorize(request, token);
        QNetworkReply *reply = nullptr;
        switch (method) {
        case Method::Get:
            reply = m_networkAccess->get(request);
            limitReadBuffer(reply);
            break;
        case Method::Post:
            reply = m_networkAccess->post(request, body);
            break;
        case Method::PostDevice:
            if (!bodyDevice) {
                setError(Error(Error::UnkownError, QStringLiteral("Upload source is gone")));
                finish();
                return;
            }
            reply = m_networkAccess->post_device(request, bodyDevice.data());
            break;
        }
        if (isPlainRequest(request)) {
            LOG4CXX_DEBUG(logger(), QStringLiteral("%1 [%2] %3")
                                        .arg(method == Method::Get ? QStringLiteral("GET ") : QStringLiteral("POST"))
                                        .arg(m_id)
                                        .arg(logUrl(reply->url()))
                                        .toStdString());
        }
        const Error result = send(reply);
        if (sent)
            sent(result);
        if (result.code() != Error::NoError) {
            setError(result);
            finish();
        }
    });
}

Error NetworkRequest::send(QNetworkReply *reply)
{
    if (!reply || !reply->isRunning()) {
        if (reply)
            reply->deleteLater();
        return setError(Error(Error::UnkownError, QStringLiteral("Unable to start http request")));
    }
    if (m_reply) {
        return setError(Error(Error::UnkownError, QStringLiteral("Double Send(QNetworkReply*) detected for %1")
                                                      .arg(logUrl(m_reply->url()))));
    }
    m_sent = true;
    m_idleClock.start();
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, &NetworkRequest::networkFinished);
    connect(reply, &QNetworkReply::uploadProgress, this, &NetworkRequest::progress_update);
    connect(reply, &QNetworkReply::downloadProgress, this, &NetworkRequest::progress_update);
    connect(reply, &QNetworkReply::sslErrors, this, &NetworkRequest::sslerror);
    // Two checks are needed: the announced length stops a large answer at its headers, and the
    // received count catches one that announces no length, where the header reads as 0 and passes.
    if (m_maxBodySize > 0) {
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            if (m_reply)
                checkBodySize(m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
        });
        connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) { checkBodySize(received); });
    }
    m_sendClock.start();
    if (m_kind == RateControlled) {
        connect(reply, &QNetworkReply::readyRead, this, &NetworkRequest::readyRead);
        // When the allowance is used up, the bounded buffer fills and the network signals no new
        // data. These signals start the reading again.
        if (m_rateController) {
            connect(m_rateController, &DownloadRateController::starvedDownloadsGogo, this, &NetworkRequest::readyRead);
            connect(m_rateController, &DownloadRateController::otherDownloadsGogo, this, &NetworkRequest::readyRead);
        }
    }
    return Error();
}

// Under a rate, the small buffer keeps the network from running ahead of the allowance. If neither
// setting applies, Qt's default stays, which has no limit.
void NetworkRequest::limitReadBuffer(QNetworkReply *reply) const
{
    if (!reply)
        return;
    if (m_kind == RateControlled && m_rateController && m_rateController->rate() != 0)
        reply->setReadBufferSize(4096);
    else if (m_readBufferLimit > 0)
        reply->setReadBufferSize(m_readBufferLimit);
}

// A body of exactly the limit passes. m_bodyTooLarge is set before the abort because the reply
// emits finished during that call, and classify() needs the flag to tell this case from a cancel.
void NetworkRequest::checkBodySize(qint64 received)
{
    if (m_maxBodySize <= 0 || received <= m_maxBodySize || m_bodyTooLarge || !m_reply)
        return;
    // The answer would be kept whole in memory: stop it as it arrives.
    m_bodyTooLarge = true;
    LOG4CXX_WARN(logger(), QStringLiteral("Answer larger than %1 bytes: %2")
                               .arg(m_maxBodySize)
                               .arg(logUrl(m_reply->url()))
                               .toStdString());
    m_reply->abort();
}

// A running reply is aborted and ends through networkFinished(), while a token wait ends right
// here. In other states only the flag is set, for example when the answer has already been
// handled.
void NetworkRequest::abort()
{
    if (m_aborted) {
        qDebug() << "DUPLICATE ABORT WARNING AWARNING" << m_id;
        return;
    }
    m_aborted = true;
    LOG4CXX_TRACE(logger(), QStringLiteral("Aborted %1").arg(description()).toStdString());
    if (m_reply && m_reply->isRunning()) {
        m_reply->abort();
    } else if (m_waitingForToken && !m_isFinished) {
        // Still waiting for the token: the request will never be sent.
        setError(Error::Cancelled);
        finish();
    }
}

void NetworkRequest::networkFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply || sender() != reply)
        return;
    if (m_replyHandled) {
        qWarning("Double emit of QNetworkReply::finished() detected : %s", qPrintable(logUrl(reply->url())));
        return;
    }
    m_replyHandled = true;

    // Names and values are both lowered, so lookups need lower-case names and the values lose
    // their case.
    m_replyHeaders.clear();
    for (const auto &pair : reply->rawHeaderPairs())
        m_replyHeaders.insert(QString::fromUtf8(pair.first).toLower(), QString::fromUtf8(pair.second).toLower());
    // For a rate-controlled download this is just what readyRead() has not taken yet; on success
    // that rest goes to parseData(), not addData().
    const QByteArray body = reply->readAll();
    m_httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    // The order counts: handleError() sees the error that classify() chose and may set another,
    // and replyGone() acts on the final one.
    classify(reply, body);
    logExchange(reply);
    handleError();
    if (m_rateController)
        m_rateController->endRateControllerForId(m_id);

    // With m_reply cleared, send() accepts a new reply on a retry. Dropping the controller's
    // signals keeps that send() from connecting them twice.
    m_reply = nullptr;
    if (m_kind == RateControlled && m_rateController)
        m_rateController->disconnect(this);
    // This must precede the connect below, as it would remove that connection too.
    reply->disconnect(this);
    connect(reply, &QObject::destroyed, this, &NetworkRequest::replyGone);
    reply->deleteLater();
}

// Picks the outcome by the first test that matches. Time-out and size come first, since both abort
// the reply and would otherwise read as a cancel. Of the remaining answers only those with a
// success status reach parseData().
void NetworkRequest::classify(QNetworkReply *reply, const QByteArray &body)
{
    const QUrl url = reply->url();
    const int status = m_httpStatus;
    if (m_timedOut) {
        setError(Error::Timeout);
        return;
    }
    if (m_bodyTooLarge) {
        setError(Error(Error::UnkownError, QStringLiteral("The answer is larger than %1 bytes").arg(m_maxBodySize)));
        return;
    }
    // A chain that fails the pinned-bundle check is stopped by the wrapper:
    // that is a TLS failure, not a cancel.
    const Error tls = YNetworkAccessManager::ssl_error(reply);
    if (!m_aborted && tls.code() != Error::NoError) {
        setError(tls);
        return;
    }
    if (m_aborted || reply->error() == QNetworkReply::OperationCanceledError) {
        setError(Error::Cancelled);
        return;
    }
    if (isSuccessStatus(status)) {
        parseData(body);
        return;
    }
    // For these two codes the cause from the error document has to be known before
    // classifyStatus() decides. For other codes the document is read further down, if no rule has
    // settled the matter.
    if (status == 480 || status == 481)
        m_serverError = readServerError(body);
    Error decided;
    if (classifyStatus(status, m_serverError.cause, StatusRules::requestBase(), &decided)) {
        setError(decided);
        if (decided.code() == Error::Locked) {
            LOG4CXX_WARN(logger(), QStringLiteral("No cause? %1").arg(m_serverError.cause).toStdString());
            LOG4CXX_WARN(logger(), loggable_body(body).toStdString());
        }
        return;
    }
    const QString replyError = redactUrl(reply->errorString(), url);
    if (status == 0
        && (replyError.contains(QLatin1String("Network access is disabled")) || replyError.contains(QLatin1String("not found")))) {
        setError(Error::ConnectionError);
        return;
    }

    m_serverError = readServerError(body);
    if (m_serverError.code != 0) {
        errorText(m_serverError, logUrl(url));
        if (isPlainRequest(reply->request())) {
            LOG4CXX_WARN(logger(), QStringLiteral("Error [%1] %2 [%3] [%4]")
                                       .arg(m_serverError.code)
                                       .arg(m_serverError.message, m_serverError.hostname, m_serverError.requestId)
                                       .toStdString());
        }
    } else {
        setError(Error(Error::UnkownError, QStringLiteral("Http error %1 : %2").arg(status).arg(replyError)));
    }
    // A forbidden character in the address or the local path replaces the error just set, with the
    // address tested first. After a failed TLS handshake this is skipped, because the server never
    // saw the path.
    if (reply->error() != QNetworkReply::SslHandshakeFailedError) {
        if (checkPath(url.toString()).code() == Error::EmojiiInUrl) {
            setError(Error::EmojiiInUrl);
            LOG4CXX_WARN(logger(), QStringLiteral("Illegal emojii in  : %1").arg(logUrl(url)).toStdString());
        } else if (checkPath(localPath()).code() == Error::InvalidAsciiInUrl) {
            setError(Error::InvalidAsciiInUrl);
            LOG4CXX_WARN(logger(), QStringLiteral("Invalid ascii character in filepath %1").arg(localPath()).toStdString());
        }
    }
}

void NetworkRequest::logExchange(QNetworkReply *reply)
{
    if (!isPlainRequest(reply->request()) || !logger()->isDebugEnabled())
        return;
    const QString elapsed = QString::number(m_sendClock.isValid() ? m_sendClock.elapsed() : 0);
    const QString url = logUrl(reply->url());
    QString line;
    // In each branch the address goes in with the last arg() call. A further call would take an
    // escape such as %20 in it for a place marker.
    if (m_error.code() == Error::NoError) {
        line = QStringLiteral("GOT  [%1][%2] %3 in %4ms [%5]").arg(m_id).arg(m_httpStatus).arg(url, elapsed, m_xId);
    } else if (m_httpStatus == 404) {
        line = QStringLiteral("GOT  [%1][%2] %3 in (%4) %5ms [%6]")
                   .arg(m_id)
                   .arg(m_httpStatus)
                   .arg(url, m_error.message(), elapsed, m_xId);
    } else {
        line = QStringLiteral("GOT  [%1][%2] %3 in %4ms : %5 %6 [%7]")
                   .arg(m_id)
                   .arg(m_httpStatus)
                   .arg(url, elapsed, redactUrl(reply->errorString(), reply->url()), m_error.message(), m_xId);
    }
    LOG4CXX_DEBUG(logger(), line.toStdString());
}

// Runs once the reply is destroyed, so no old reply is left when the end is announced or a retry
// prepared. Success, a cancel and a full disk finish at once, without asking retry().
void NetworkRequest::replyGone()
{
    const int code = m_error.code();
    if (code == Error::NoError || code == Error::Cancelled || code == Error::NoSpaceOnDevice) {
        finish();
        return;
    }
    // An answer too large to keep comes back as large on a retry.
    if (!m_bodyTooLarge && retry()) {
        resetForRetry();
        return;
    }
    finish();
}

void NetworkRequest::readyRead()
{
    if (!m_reply)
        return;
    // The body of a failed answer is an error document, not data: it is left
    // for the answer handler.
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && !isSuccessStatus(status.toInt()))
        return;
    if (m_kind == RateControlled) {
        // Reads what the sink has room for; what is left waits in the reply,
        // whose bounded buffer holds the sender back. The reply's buffer
        // frees its room at Qt's end only once it is read empty, so a read
        // cut short by the sink's room goes on as soon as it has more.
        while (m_reply) {
            // With 300 KB buffered and room for 100, the controller is asked for 100. If it grants
            // them all, the loop asks the sink for room again; if it grants 40, those are taken
            // and the call returns.
            const qint64 room = sinkRoom();
            if (room <= 0)
                return; // the sink calls again once it has room
            const qint64 buffered = m_reply->bytesAvailable();
            const qint64 available = qMin(buffered, room);
            if (available <= 0)
                return;
            qint64 allowed = available;
            if (m_rateController)
                allowed = m_rateController->allowance(available, m_id);
            if (allowed <= 0) {
                if (m_rateController)
                    m_rateController->addStarved(m_id);
                return;
            }
            takePieces(allowed);
            if (allowed < available || buffered <= room)
                return; // the rate's share taken, or everything read
        }
    } else if (m_kind == ReadAvailable) {
        takePieces(m_reply->bytesAvailable());
    }
}

// Handling a piece in addData() can end the request and clear m_reply, so the loop tests it before
// each read. Two and a half pieces' worth of bytes are handed on as two full pieces and a half
// one.
void NetworkRequest::takePieces(qint64 bytes)
{
    // Pieces of one size: the allocator hands the memory of a piece that
    // was written and hashed to the next, so a large body takes no more
    // than its queues hold, whatever the network delivers at once.
    while (bytes > 0 && m_reply) {
        const QByteArray piece = m_reply->read(qMin(bytes, PieceSize));
        if (piece.isEmpty())
            break;
        bytes -= piece.size();
        addData(piece);
    }
}

// Upload and download progress both restart the clock, so the time-out measures silence and not
// the total time.
void NetworkRequest::progress_update(qint64, qint64)
{
    m_idleClock.restart();
}

// Idle time counts in whole ticks: with a limit of 60, the time-out comes at 61. From 11 idle
// ticks on, stalled() is called at each tick until progress or the time-out. Before the first send
// the clock is not valid and idle is 0, so the first token wait is not timed.
void NetworkRequest::timeoutTick()
{
    const qint64 idle = m_idleClock.isValid() ? m_idleClock.elapsed() / yclock::limitMs(TimeoutTickMs) : 0;
    if (idle > m_timeoutSeconds && m_reply) {
        // Set before abort(), during which networkFinished() already runs and classify() reads it.
        // The timer goes by deleteLater() because this code runs inside its own signal.
        m_timedOut = true;
        m_timeoutTimer->stop();
        m_timeoutTimer->deleteLater();
        m_timeoutTimer = nullptr;
        LOG4CXX_WARN(logger(), QStringLiteral("Timeout %1 ").arg(logUrl(m_reply->url())).toStdString());
        abort();
    } else if (idle > 10) {
        stalled();
    }
}

// Only logs. It does not call ignoreSslErrors(), and without such a call Qt fails the connection.
void NetworkRequest::sslerror(const QList<QSslError> &errors)
{
    for (const QSslError &e : errors) {
        LOG4CXX_TRACE(logger(), QStringLiteral("Sslerror : %1").arg(e.errorString()).toStdString());
        const QSslCertificate cert = e.certificate();
        for (auto field : {QSslCertificate::Organization, QSslCertificate::CommonName, QSslCertificate::LocalityName,
                           QSslCertificate::OrganizationalUnitName, QSslCertificate::CountryName,
                           QSslCertificate::StateOrProvinceName})
            qDebug() << cert.subjectInfo(field);
    }
}

} // namespace Yftp
