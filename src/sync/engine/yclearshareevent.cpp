/*
 * Ends a folder share on the server and then deletes the local folder through an inner delete
 * event. Control runs from start through the token answer to send, from the server's answer to
 * replied, and from the inner event to deleteEventCompleted. A failure before the local delete
 * completes the event at once and leaves the folder alone. The token and server answers can arrive
 * after an abort or after deletion, so both callbacks check a QPointer and the aborting flag is
 * tested before any further step.
 */
#include "yclearshareevent.h"

#include "formbody.h"
#include "logging.h"
#include "requesturl.h"
#include "sharedfoldermanager.h"
#include "syncdata.h"
#include "tokenstore.h"
#include "yftpstub.h"
#include "yftpxml.h"
#include "ylocaldeleteevent.h"
#include "ysynccontext.h"

#include <QDebug>
#include <QPointer>
#include <QXmlStreamReader>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("ClearShareEvent");
    return l;
}

} // namespace

YClearShareEvent::YClearShareEvent(int owner, const SharedFolder &share)
    : YAbstractEvent(QStringLiteral("ClearShareEvent")), m_owner(owner), m_share(share)
{
    if (Yftp::stub::isRunning())
        m_stub = Yftp::stub::create();
}

// The inner event has no parent object, so this event owns it and must delete it if it has not
// completed yet.
YClearShareEvent::~YClearShareEvent()
{
    if (m_cancellable)
        m_cancellable->cancel();
    delete m_inner;
}

// For the encoded segment "ann" an owner gets "/rest/webrest/ann/action/unshareFolderShare", a
// member the same path ending in "leaveFolderShare". A user name that encodes to nothing gives an
// empty path, which send treats as failure.
QByteArray YClearShareEvent::requestPath(const QString &user, bool owner)
{
    Error refused;
    const QByteArray segment = Yftp::encodePathSegment(user, &refused);
    if (segment.isEmpty())
        return QByteArray();
    return "/rest/webrest/" + segment + "/action/" + (owner ? "unshareFolderShare" : "leaveFolderShare");
}

// The body is the same for unsharing and for leaving; only the path tells the two apart.
QByteArray YClearShareEvent::requestBody(const QString &shareId)
{
    // Through the one form encoder: the id cannot add a field.
    return encodeFormBody(FormItems{{QStringLiteral("uuid"), shareId},
                                    {QStringLiteral("deleteMembersFolder"), QStringLiteral("true")}});
}

bool YClearShareEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    const auto settings = m_context ? m_context->settings() : nullptr;
    const QString user = settings ? settings->username : QString();
    // The share actions want a web token beside the bearer token.
    if (TokenStore *tokens = TokenStore::instance()) {
        QPointer<YClearShareEvent> self(this);
        tokens->getToken(this, [self, user](YToken token, Error err) {
            // The order matters: self must be known to exist before its aborting flag is read.
            if (!self || self->m_aborting)
                return;
            if (err.isError()) {
                YLOG_ERROR(logger(), "There was a problem clearing the share %1", self->m_share.localPath());
                // start has already returned true by now, so the failure can only be reported
                // through completion, with m_success left unset.
                QMetaObject::invokeMethod(self.data(), "eventCompleted", Qt::QueuedConnection);
                return;
            }
            self->send(user, token.token);
        });
    } else {
        // Without a token store the request goes out with no authToken in its query; send leaves
        // the field out for an empty token.
        send(user, QString());
    }
    return true;
}

void YClearShareEvent::send(const QString &user, const QString &webToken)
{
    const QByteArray path = requestPath(user, m_share.isOwner(user));
    // No request is made without a user segment or a stub, yet the event still completes, so
    // whoever waits for it is not left hanging.
    if (path.isEmpty() || !m_stub) {
        YLOG_ERROR(logger(), "There was a problem clearing the share %1", m_share.localPath());
        QMetaObject::invokeMethod(this, "eventCompleted", Qt::QueuedConnection);
        return;
    }
    Yftp::QStringHash query;
    if (!webToken.isEmpty())
        query.insert(QStringLiteral("authToken"), webToken);
    const QString url = Yftp::hostFor(Yftp::QStringHash()) + QString::fromLatin1(path);
    // The answer is bound to a guarded reference: an event deleted after an
    // abort is never reached.
    QPointer<YClearShareEvent> self(this);
    // Replaces the cancellable made by the base constructor, so that an abort or the destructor
    // now cancels this request.
    m_cancellable = m_stub->post_and_process_data(
        url, requestBody(m_share.shareId()), "application/x-www-form-urlencoded",
        [self, user](QByteArray body, Error err) {
            if (self)
                self->replied(user, body, err);
        },
        query);
}

void YClearShareEvent::replied(const QString &user, const QByteArray &body, Error error)
{
    // Returns without completing, since abortEvent has already told its caller that the event is
    // over.
    if (m_aborting)
        return;
    QXmlStreamReader reader(body);
    const Yftp::SharedFolderInfo info = Yftp::readSharedFolder(reader, user);
    // An owner's request can come back without an error and still not have removed the share, so
    // the answer itself must confirm it. For a member who leaves, the absence of an error is
    // enough.
    if (!error.isError() && m_share.isOwner(user) && !Yftp::isDeleteSuccess(info))
        error = Error(QStringLiteral("Shared folder was not unshared as expected"));
    // Provisional on success: the result of the local delete overwrites it in
    // deleteEventCompleted.
    m_success = !error.isError();
    if (!m_success) {
        YLOG_ERROR(logger(), "There was a problem clearing the share %1", m_share.localPath());
        QMetaObject::invokeMethod(this, "eventCompleted", Qt::QueuedConnection);
        return;
    }
    const auto shares = m_context ? m_context->sharedFolderManager() : nullptr;
    if (shares && shares->hasDotfile(m_share.localPath())) {
        shares->ensureDotfile(m_share.localPath());
        YLOG_TRACE(logger(), "Cleared dotfile for %1", m_share.localPath());
    }
    YLOG_TRACE(logger(), "Successfully cleared a share %1", m_share.localPath());
    YLOG_TRACE(logger(), "Since we ate the normal delete event we should redo it now");
    m_inner = new YLocalDeleteEvent(m_share.localPath());
    // Connected before the inner event starts, so its completion cannot be missed.
    connect(m_inner, &YAbstractEvent::eventCompleted, this, &YClearShareEvent::deleteEventCompleted);
    m_inner->start();
}

bool YClearShareEvent::abortEvent()
{
    qDebug("bool YSync::YClearShareEvent::abortEvent()");
    m_aborting = true;
    if (m_cancellable)
        m_cancellable->cancel();
    if (m_inner)
        m_inner->abortEvent();
    // True lets the caller delete this event at once, even with an answer outstanding: the
    // callbacks hold only guarded references, and the destructor deletes the inner event.
    return true;
}

QString YClearShareEvent::description() const
{
    return (m_owner != 0 ? QStringLiteral("REMOVE SHARE %1") : QStringLiteral("LEAVE SHARE %1")).arg(m_share.toString());
}

void YClearShareEvent::deleteEventCompleted()
{
    auto *inner = qobject_cast<YLocalDeleteEvent *>(sender());
    // Reacts only to the current inner event, so a direct call or another sender changes nothing.
    if (!inner || inner != m_inner)
        return;
    m_success = inner->succeeded();
    // Cleared first so that the destructor does not delete the object a second time. The deletion
    // itself is deferred because the inner event is still emitting the signal that led here.
    m_inner = nullptr;
    inner->deleteLater();
    QMetaObject::invokeMethod(this, "eventCompleted", Qt::QueuedConnection);
}

} // namespace YSync
