/*
 * Sends one file to the service in two HTTP requests, an allocate POST and then a POST of the
 * bytes, and reports the result at most once through a completion callback. start() gets a token,
 * token_answer() starts the idle timer, and allocate_answer() then finishes, parks the allocation
 * at the data gate or goes on to send_data(), whose reply ends in data_answer(). These paths meet
 * in finish(), which keeps the first result and leaves the report to finishedRequest(). m_reply is
 * set while a request is in flight, m_heldAllocation while the file waits for its place; abort()
 * acts by these two.
 */
#include "uploadinstance.h"

#include "clock.h"
#include "logging.h"
#include "ratecontroller.h"
#include "requesturl.h"
#include "statusrules.h"
#include "tokendestination.h"
#include "uploaddevice.h"
#include "uploadobserver.h"
#include "yauth.h"
#include "ynetworkaccessmanager.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimerEvent>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace yupl {

namespace {

// The idle time-out bounds how long the network and the service may take, which
// does not shrink when a test runs the process clock faster: it is measured
// in real time.
qint64 realSteadyMs()
{
    // A steady clock does not follow changes of the wall clock, so setting the system time neither
    // fakes nor hides idle time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("U");
    return l;
}

// An accented letter can be one code point or a base letter plus a combining mark, and a file
// system may keep the second form. The path is tried as given first, then decomposed, so a file is
// not called missing over its spelling alone.
bool exists_in_either_form(const QString &path)
{
    return QFileInfo::exists(path) || QFileInfo::exists(path.normalized(QString::NormalizationForm_D));
}

} // namespace

// Never returns null: a body that is not a JSON object gives a record with its fields untouched,
// and a missing or wrongly typed field reads as an empty string or 0. Callers can therefore read
// the fields without checking first.
std::shared_ptr<uploaderror> uploaderror::from_json(const QByteArray &body)
{
    auto e = std::make_shared<uploaderror>();
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return e;
    const QJsonObject o = doc.object();
    e->message = o.value(QStringLiteral("message")).toString();
    e->xid = o.value(QStringLiteral("x-id")).toString();
    e->cause = o.value(QStringLiteral("cause")).toString();
    e->code = o.value(QStringLiteral("code")).toInt();
    return e;
}

// The order decides the result. Our own abort wins over whatever the network reports, then come
// connection failures, which need no look at the body, then the shared status table, and last a
// generic error built from the body's record.
Error classify_upload_error(bool aborted, QNetworkReply::NetworkError network, const QString &networkText, int status,
                            const QByteArray &body)
{
    if (aborted)
        return Error(Error::Cancelled, QString());
    switch (network) {
    case QNetworkReply::ConnectionRefusedError:
        return Error(Error::HostNotFound, QStringLiteral("Connection refused"));
    case QNetworkReply::RemoteHostClosedError:
        return Error(Error::HostNotFound, QStringLiteral("Connection reset"));
    case QNetworkReply::HostNotFoundError:
        return Error(Error::HostNotFound, QStringLiteral("Host not found"));
    case QNetworkReply::SslHandshakeFailedError:
        return Error(Error::SSLError, networkText);
    default:
        break;
    }
    // The shared status table with the transfer's rules: causes in any
    // case, and a lock answer with an unknown cause falls to code 4 below.
    const auto record = uploaderror::from_json(body);
    Error decided;
    if (Yftp::classifyStatus(status, record->cause, Yftp::StatusRules::uploadTransfer(), &decided))
        return decided;
    if (record->code == 0 && record->xid.isEmpty() && record->message.isEmpty()) {
        // No error record in the answer: say what did come.
        if (status == 0)
            return Error(Error::UnkownError, QStringLiteral("No answer from the service: %1").arg(networkText));
        return Error(Error::UnkownError, QStringLiteral("The service answered HTTP %1 without an error record").arg(status));
    }
    // The two texts are filled in by one arg() call, so a "%3" inside the xid is not taken for a
    // placeholder. Code 7, xid "a" and message "b" give "code:7 xid:a message:b".
    return Error(Error::UnkownError,
                 QStringLiteral("code:%1 xid:%2 message:%3").arg(record->code).arg(record->xid, record->message));
}

uploadinstance::uploadinstance(std::shared_ptr<uploadrequest> request, std::shared_ptr<YNetworkAccessManager> network,
                               std::shared_ptr<uploadobserver> observer, std::shared_ptr<yauth::store> store,
                               decorate_func decorate, QString allocate_url)
    : m_request(std::move(request)), m_network(std::move(network)), m_observer(std::move(observer)),
      m_store(std::move(store)), m_decorate(std::move(decorate)), m_allocateUrl(std::move(allocate_url))
{
    // Only a positive value replaces the default idle limit; 0 or a negative one leaves m_timeout
    // as it was. The value is in seconds, as timerEvent() compares it.
    if (m_request && m_request->data && m_request->data->timeout > 0) {
        m_timeout = m_request->data->timeout;
        YLOG_DEBUG(logger(), "[%1] Overriding timeout. Set to %2s", m_requestId, m_timeout);
    }
}

// Destroying a running instance stops its transfer without calling the completion.
uploadinstance::~uploadinstance()
{
    // Disconnecting comes first because aborting a reply makes it emit finished, which would call
    // back into an object being destroyed. The abort also runs before the members go, m_device
    // among them, from which a streamed body is read.
    if (m_reply) {
        // Gone before its answer (the upload thread ends): the reply goes with us.
        m_reply->disconnect(this);
        if (m_reply->reply)
            m_reply->reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
}

// Call once per instance: the completion is stored here and used up by finishedRequest(). The
// QPointer in each callback covers an instance that is dropped before its token arrives; the
// callback then does nothing.
void uploadinstance::start(completion_func completion)
{
    m_completion = std::move(completion);
    if (!m_store || !m_store->manager_handle()) {
        // Without a running sign-in library no token would ever come. The
        // completion never runs inside start().
        QPointer<uploadinstance> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self)
                    self->finish(Error(Error::UnkownError, QStringLiteral("The sign-in library is not running")));
            },
            Qt::QueuedConnection);
        return;
    }
    QPointer<uploadinstance> self(this);
    // Still queued although the token is at hand: token_answer() can finish at once, for instance
    // on a refused address, and the completion would then run inside start().
    if (auto usable = m_store->usable_token()) {
        // The manager would answer with this very token: each file's two
        // requests go without the round trip through the sign-in thread.
        QMetaObject::invokeMethod(
            this,
            [self, usable] {
                if (self)
                    self->token_answer(usable, std::make_shared<yauth::error>());
            },
            Qt::QueuedConnection);
        return;
    }
    m_store->get([self](std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> error) {
        if (self)
            self->token_answer(std::move(token), std::move(error));
    });
}

// Entered from the queued call or from the store's callback. An answer that comes after the
// finish, or a second one, is ignored, so no second allocate request goes out.
void uploadinstance::token_answer(std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> error)
{
    if (m_finishing || m_token)
        return;
    if (!token || !token->is_complete()) {
        // An abort during the wait for the token only set m_aborted, so a failed sign-in is then
        // reported as the cancel it was asked to be, without the sign-in error's text.
        if (m_aborted)
            finish(Error(Error::Cancelled, QString()));
        else
            finish(Error(Error::UnkownError, error ? error->message() : QString()));
        return;
    }
    m_token = std::move(token);
    // The idle time starts here, so the wait for the token does not count towards the time-out.
    m_lastActivity = realSteadyMs();
    m_stallTimer = startTimer(yclock::realMs(StallCheckMs), Qt::CoarseTimer);
    send_allocate();
}

// Needs m_token, so it may run only after token_answer() has accepted one. The id is made on the
// first call and kept, so the allocate and the data request of one file carry the same X-ID.
void uploadinstance::set_common_headers(QNetworkRequest &request)
{
    if (m_requestId.isEmpty())
        m_requestId = Yftp::randomId();
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("X-ID", m_requestId.toLatin1());
    m_token->authorize(request);
}

void uploadinstance::send_allocate()
{
    // Catches an abort that came while the token was awaited, when there was no reply to stop.
    if (m_aborted) {
        finish(Error(Error::Cancelled, QString()));
        return;
    }
    const QUrl url(m_allocateUrl);
    const Error refused = ytoken::tokenDestinationError(url);
    // Checked before set_common_headers() puts the token on the request, so a refused address ends
    // the upload with nothing sent.
    if (refused.isError()) {
        YLOG_WARN(logger(), "[%1] %2", m_requestId, refused.text);
        finish(refused);
        return;
    }
    const QByteArray body = m_request->allocate_body();
    QNetworkRequest request(url);
    set_common_headers(request);
    // The content headers are set after the decorator and replace values it may have given them.
    // In send_data() the decorator runs last, so there its own values stand.
    if (m_decorate)
        m_decorate(request);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    YLOG_TRACE(logger(), "[%1] POST [%2]", m_requestId, m_allocateUrl);
    const qint64 size = m_request->data->size;
    if (m_observer)
        m_observer->update(m_request->data->localpath, Allocating, 0, size);
    m_lastActivity = realSteadyMs();
    m_reply = m_network->post_tracked(request, body);
    m_sendStartMs = yclock::steadyMs();
    connect(m_reply, &YNetworkReply::finished, this, &uploadinstance::allocate_answer);
}

// Turns a failed reply into the error to report, for both requests. The caller reads the body
// beforehand and passes it in, because a reply's data can be read only once.
Error uploadinstance::canceled_or_classified(QNetworkReply *reply, int status, const QByteArray &body)
{
    if (!reply)
        return Error(Error::UnkownError, QStringLiteral("The answer was lost"));
    // A chain refused by the pinned-bundle check is stopped by the wrapper,
    // which reads as a cancel: it is a TLS failure, not ours.
    const Error ssl = YNetworkAccessManager::ssl_error(reply);
    if (ssl.isError())
        return m_aborted ? Error(Error::Cancelled, QString()) : ssl;
    // A cancel without an HTTP status means the request was stopped before an answer came;
    // m_timedOut tells the idle timer's stop from a requested one.
    if (status == 0 && reply->error() == QNetworkReply::OperationCanceledError)
        return Error(m_timedOut ? Error::Timeout : Error::Cancelled, QString());
    // Reached only when the outcome is neither a TLS failure nor a cancel without an answer; those
    // return above and leave the request's earlier last_status in place.
    m_request->last_status = status;
    return classify_upload_error(m_aborted, reply->error(), reply->errorString(), status, body);
}

// Decides from the status whether bytes must follow: 200 and 201 complete the upload without them,
// 202 and 207 ask for them, and the rest is classified as a failure. A network error on the reply
// turns a good status into a failure too.
void uploadinstance::allocate_answer()
{
    m_lastActivity = realSteadyMs();
    YNetworkReply *wrapper = m_reply;
    // Cleared first, so that an abort() from here on does not reach for a reply that is already
    // done.
    m_reply = nullptr;
    if (!wrapper)
        return;
    wrapper->disconnect(this);
    QNetworkReply *reply = wrapper->reply;
    const qint64 resp = reply ? reply->rawHeader("X-RESP").toLongLong() : 0;
    const qint64 size = m_request->data->size;
    // Reports the allocate step as complete whatever the answer was; success or failure travels
    // through finish().
    if (m_observer)
        m_observer->update(m_request->data->localpath, Allocating, size, size);
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const qint64 elapsed = yclock::steadyMs() - m_sendStartMs;
    YLOG_TRACE(logger(), "[%1] POSTED [%2] [%3] in %4ms (%5ms) [%6]", m_requestId, status, m_allocateUrl, elapsed,
               resp, m_request->data->localpath);
    // The deletion waits for the event loop, so the reply can still be read below and finish() can
    // still connect to its destroyed signal.
    wrapper->deleteLater();

    // The request may carry a value from an earlier attempt, so it is reset before the status is
    // looked at. Only a 200 sets it; a 201 also completes the file but leaves it false.
    m_request->already_held = false;
    if (status == 200 || status == 201) {
        if (reply && reply->error() == QNetworkReply::NoError) {
            m_request->already_held = status == 200;
            YLOG_DEBUG(logger(), "allocate ok id:%1 checksum:%2 size:%3 in %4ms => %5", m_requestId,
                       m_request->checksum(), QString::number(size), elapsed, m_request->data->localpath);
            finish(Error(), wrapper);
            return;
        }
    }
    if ((status == 202 || status == 207) && reply && reply->error() == QNetworkReply::NoError) {
        // In this mode the allocation itself is the goal: the answer's body is not read and no
        // bytes are sent.
        if (m_allocateOnly) {
            finish(Error(), wrapper);
            return;
        }
        auto alloc = allocation::from_json(reply->readAll());
        if (m_dataGate) {
            // The bytes go when the engine has a free place for them.
            m_heldAllocation = std::move(alloc);
            // The allocation is stored before the gate is called, so the gate may call
            // send_held_data() at once. Until that call the instance has no reply, and abort() can
            // finish it directly.
            m_dataGate(this);
            return;
        }
        send_data(alloc);
        return;
    }
    const QByteArray body = reply ? reply->readAll() : QByteArray();
    finish(canceled_or_classified(reply, status, body), wrapper);
}

// The gate's counterpart, called when a place is free. It does nothing when no allocation is held,
// so a call after an abort or a second call is harmless.
void uploadinstance::send_held_data()
{
    if (!m_heldAllocation || m_finishing)
        return;
    auto alloc = std::move(m_heldAllocation);
    m_heldAllocation.reset();
    // The wait for a place is no stall of the transfer.
    m_lastActivity = realSteadyMs();
    send_data(std::move(alloc));
}

// Checks the allocation, the address and the file before a byte goes out, since all of them may
// have changed or failed while the file waited at the gate. Each failed check finishes the request
// without a data POST.
void uploadinstance::send_data(std::shared_ptr<allocation> alloc)
{
    if (m_aborted) {
        finish(Error(Error::Cancelled, QString()));
        return;
    }
    if (!alloc->invalid.isEmpty()) {
        const Error e(Error::InvalidState,
                      QStringLiteral("The allocate answer's %1 lies beyond the 64-bit range").arg(alloc->invalid));
        YLOG_WARN(logger(), "[%1] %2", m_requestId, e.message());
        finish(e);
        return;
    }
    const QUrl url(alloc->upload_url);
    // The token goes only where the service lives.
    const Error refused = ytoken::tokenDestinationError(url);
    if (refused.isError()) {
        YLOG_WARN(logger(), "[%1] %2", m_requestId, refused.text);
        finish(refused);
        return;
    }
    QNetworkRequest request(url);
    set_common_headers(request);

    const auto data = m_request->data;
    if (!exists_in_either_form(data->localpath)) {
        YLOG_WARN(logger(), "[%1] File no longer exists => %2", m_requestId, data->localpath);
        finish(Error(Error::DoesNotExist, QString()));
        return;
    }
    // The allocation was made for the size and checksum of the file as first seen; other bytes
    // would not match it.
    if (!data->unchanged()) {
        YLOG_WARN(logger(), "[%1] file changed prior to upload => %2", m_requestId, data->localpath);
        finish(Error(Error::DataChanged, QString()));
        return;
    }
    // The bytes come from the request's own path when it has one, while the checks above and the
    // progress reports stay with localpath.
    const QString own = m_request->path.isEmpty() ? data->localpath : m_request->path;
    m_device = std::make_shared<Yftp::UploadDevice>(own, data->size);
    if (!m_device->open(QIODevice::ReadOnly)) {
        const Error e(Error::UnkownError, QString::fromLocal8Bit(std::strerror(errno)));
        YLOG_WARN(logger(), "Unable to open file for upload : %1", e.message());
        finish(e);
        return;
    }
    qint64 resume = alloc->resume_pos;
    // With 1000 bytes, positions 0 to 999 are usable, while -1, 1000 and 1001 lead to a restart.
    // An empty file at position 0 is no restart, hence the test for a size above 0.
    if (resume < 0 || resume > data->size || (resume == data->size && data->size > 0)) {
        // The service holds every byte without having completed the upload, or
        // names a place outside the file: the upload is sent again from 0,
        // which the service accepts and completes. Once: a service that
        // answers so again fails the file instead of taking it for ever.
        if (m_request->restartedFromZero) {
            const Error e(Error::InvalidState, QStringLiteral("The service asks again to resume at %1 of %2 bytes")
                                                   .arg(resume)
                                                   .arg(data->size));
            YLOG_WARN(logger(), "[%1] %2 => %3", m_requestId, e.message(), data->localpath);
            finish(e);
            return;
        }
        YLOG_WARN(logger(), "[%1] Resume position %2 of %3 bytes; sending from 0 => %4", m_requestId, resume,
                  data->size, data->localpath);
        // Kept on the request and not on this instance, so it still counts when the same request
        // is tried again by another instance.
        m_request->restartedFromZero = true;
        resume = 0;
    }
    if (resume > 0) {
        // The range's end is inclusive: resuming at 400 of 1000 bytes gives "bytes=400-999" and a
        // Content-Length of 600.
        request.setRawHeader("Range", QStringLiteral("bytes=%1-%2").arg(resume).arg(data->size - 1).toLatin1());
        YLOG_DEBUG(logger(), "Resuming %1 @ %2 / %3", data->localpath, resume, data->size);
        if (!m_device->seek(resume)) {
            finish(Error(Error::UnkownError, QStringLiteral("Unable to seek to offset of file")));
            return;
        }
        m_startOffset = resume;
    }
    request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    request.setRawHeader("Content-Type", "application/octet-stream");
    request.setRawHeader("Content-Length", QByteArray::number(data->size - resume));
    RateController *rc = RateController::instance();
    request.setRawHeader("x-clientbwlimit", QByteArray::number(rc ? rc->rate() : 0));
    request.setRawHeader("x-clientuploadsmax", QByteArray::number(RateController::maxUploads()));
    if (m_decorate)
        m_decorate(request);

    // The upload address is the service's capability for this upload: its
    // last segment and query stay out of the log.
    QUrl shown = QUrl(alloc->upload_url).adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    shown.setPath(shown.path().section(QLatin1Char('/'), 0, -2) + QStringLiteral("/<redacted>"));
    YLOG_TRACE(logger(), "[%1] POST [%2]", m_requestId, shown.toString());
    if (m_observer)
        m_observer->update(data->localpath, Uploading, 0, data->size);
    // A small body read here goes out with the request's head: the network
    // thread never comes back to this thread for more bytes. One that the
    // rate controller does not grant at once streams as any other.
    const qint64 remaining = data->size - resume;
    QByteArray whole;
    bool inOnePiece = false;
    // The limit also keeps the cast to int in range. An empty file reads nothing and counts as one
    // piece, so it goes out with an empty body.
    if (remaining <= WholeBodyBytes) {
        whole.resize(int(remaining));
        const qint64 got = remaining > 0 ? m_device->read(whole.data(), remaining) : 0;
        inOnePiece = got == remaining;
        // A short read has moved the device, so it goes back to the start position; otherwise the
        // streamed body would lack the bytes already read.
        if (!inOnePiece && !m_device->seek(resume)) {
            finish(Error(Error::UnkownError, QStringLiteral("Unable to seek to offset of file")));
            return;
        }
    }
    m_reply = inOnePiece ? m_network->post_tracked(request, whole)
                         : m_network->post_tracked_device(request, m_device.get());
    m_lastActivity = realSteadyMs();
    m_sendStartMs = yclock::steadyMs();
    m_progressConnection = connect(m_reply, &YNetworkReply::uploadProgress, this, &uploadinstance::progress);
    connect(m_reply, &YNetworkReply::finished, this, &uploadinstance::data_answer);
}

// Each report restarts the idle time, so a slow but moving transfer is not timed out however long
// it takes.
void uploadinstance::progress(qlonglong completed, qlonglong total)
{
    m_lastActivity = realSteadyMs();
    m_sent = completed;
    if (m_observer)
        m_observer->update(m_request->data->localpath, Uploading, completed, total);
}

// Success needs 200 or 204 and no network error; other outcomes are classified as in the allocate
// step. The device is marked closed before the reply is looked at, as no more of the file is to be
// sent.
void uploadinstance::data_answer()
{
    if (m_device)
        m_device->setClosed(true);
    YNetworkReply *wrapper = m_reply;
    m_reply = nullptr;
    if (!wrapper)
        return;
    disconnect(m_progressConnection);
    wrapper->disconnect(this);
    QNetworkReply *reply = wrapper->reply;
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const qint64 elapsed = yclock::steadyMs() - m_sendStartMs;
    const auto data = m_request->data;
    YLOG_TRACE(logger(), "[%1] POSTED [%2] [%3] in %4ms [%5]", m_requestId, status, wrapper->url, elapsed,
               data->localpath);
    wrapper->deleteLater();
    if ((status == 200 || status == 204) && reply && reply->error() == QNetworkReply::NoError) {
        const QString name = (m_request->path.isEmpty() || m_request->path == data->localpath)
                                 ? data->localpath
                                 : QStringLiteral("%1 (%2)").arg(data->localpath, m_request->path);
        YLOG_DEBUG(logger(), "upload ok id:%1 checksum:%2 size:%3 in %4ms %5", m_requestId, m_request->checksum(),
                   QString::number(data->size), elapsed, name);
        finish(Error(), wrapper);
        return;
    }
    const QByteArray body = reply ? reply->readAll() : QByteArray();
    finish(canceled_or_classified(reply, status, body), wrapper);
}

// The first call wins and later ones are ignored. With a reply, the caller must already have
// scheduled its deletion, since the report waits for its destroyed signal. Without one the
// completion runs before this returns and may drop the instance, so callers return straight
// afterwards.
void uploadinstance::finish(Error error, YNetworkReply *reply)
{
    if (m_finishing)
        return;
    m_finishing = true;
    m_heldAllocation.reset();
    // A time-out stops the transfer through abort(), which would read as a cancel; the flag
    // restores the real reason.
    m_result = m_timedOut ? Error(Error::Timeout, QString()) : std::move(error);
    if (m_stallTimer != -1) {
        killTimer(m_stallTimer);
        m_stallTimer = -1;
    }
    if (reply) {
        // Report once the reply object is gone, so that the caller may drop us at once.
        connect(reply, &QObject::destroyed, this, &uploadinstance::finishedRequest, Qt::QueuedConnection);
        return;
    }
    finishedRequest();
}

void uploadinstance::finishedRequest()
{
    if (m_device && m_device->isOpen())
        m_device->close();
    auto completion = std::move(m_completion);
    m_completion = [](std::shared_ptr<uploadrequest>, Error) {};
    if (completion)
        completion(m_request, m_result);
}

void uploadinstance::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_stallTimer || m_stallTimer == -1)
        return;
    if (m_heldAllocation) {
        // Waiting for a place to send, not for the network.
        m_lastActivity = realSteadyMs();
        return;
    }
    // Whole seconds, rounded down: with a limit of 60, an idle time of 60,999 ms counts as 60 and
    // goes on, and 61,000 ms times out.
    const qint64 idle = (realSteadyMs() - m_lastActivity) / 1000;
    if (idle <= m_timeout)
        return;
    m_timedOut = true;
    YLOG_WARN(logger(), "[%1] Timeout after %2s written: %3 started: %4", m_requestId, idle, m_sent, m_startOffset);
    // The timer is stopped before abort(), whose reply may take a while to end, so the time-out
    // fires once.
    killTimer(m_stallTimer);
    m_stallTimer = -1;
    abort();
}

QString uploadinstance::progress_text() const
{
    if (m_device)
        return QStringLiteral("Uploading (%3) %1/%2").arg(m_device->pos()).arg(m_request->data->size).arg(m_sent);
    return QStringLiteral("Posting");
}

// Works by stage: a held allocation finishes at once, a running request is stopped and reports
// through its finished signal, and otherwise only the flag is set. Repeated calls do nothing.
void uploadinstance::abort()
{
    if (m_aborted)
        return;
    m_aborted = true;
    if (m_heldAllocation) {
        // Allocated, its bytes not sent: nothing on the wire to stop.
        finish(Error(Error::Cancelled, QString()));
        return;
    }
    if (m_reply) {
        YLOG_DEBUG(logger(), "[%1] Aborting [%2] [%3]", m_requestId, progress_text(), m_reply->url);
        if (m_reply->reply)
            m_reply->reply->abort();
        return;
    }
    // No request is running, for example while the token is awaited; send_allocate() or
    // send_data() sees m_aborted and finishes as cancelled.
    YLOG_WARN(logger(), "[%1] No abort possible [%2]", m_requestId, m_request->data->localpath);
}

} // namespace yupl
