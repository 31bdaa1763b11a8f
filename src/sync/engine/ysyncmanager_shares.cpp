// The sync manager's part in shared folders: starting a share for a local
// folder, opening a share's web page, and turning pushed share changes into
// changes of the share set, sync events and user notifications.

#include "ysyncmanager.h"

#include "formbody.h"
#include "logging.h"
#include "notificationcenter.h"
#include "requesturl.h"
#include "sharedfoldermanager.h"
#include "syncdata.h"
#include "synctrash.h"
#include "ydeletepathevent.h"
#include "yftpstub.h"
#include "yftptypes.h"
#include "yftpxml.h"
#include "yrestoreevent.h"
#include "ysynccontext.h"
#include "ysynceventqueue.h"

#include <QPointer>
#include <QUrlQuery>
#include <QXmlStreamReader>

namespace YSync {

namespace {

// The static is built on the first call, so no other static object has to exist before it. log4cxx
// hands out one logger per name, so these lines go to the same "YSMW" logger as the manager's
// remote intake.
const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YSMW");
    return l;
}

// The kinds of shared-folder notifications the user is told.
enum ShareNotice {
    // notify() passes these numbers on as plain ints for the kind of the notification, so a
    // renumbered entry would reach the notification centre as another kind.
    MemberJoined = 2,
    MemberLeft = 3,
    FolderUnshared = 4,
    InvitationReceived = 5,
    UserJoined = 6,
    UserLeft = 7,
};

// Callers give the folder's name first and the person second, while the notification's constructor
// takes them the other way round. Both are strings, so the compiler would not notice a swap. The
// callback only logs, and allows for a null notification.
void notify(int kind, const QString &name, const QString &who)
{
    notifications::post(std::make_shared<notifications::notification>(
        kind, who, name, [](std::shared_ptr<notifications::notification> n) {
            YLOG_DEBUG(logger(), "Share notification shown %1", n ? n->folder() : QString());
        }));
}

QString lastSection(const QString &path)
{
    // Without a "/" lastIndexOf gives -1, so mid(0) returns the whole string. "/a/b/c" gives "c",
    // and a path ending in "/" gives an empty name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

// Empty without a context or settings. add_meta_event compares this name with the people in a
// pushed change to tell this account's own joining or leaving from another member's.
QString YSyncManager::userName() const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    return settings ? settings->username : QString();
}

// The page is appended straight to the host, so it has to begin with "/".
QUrl YSyncManager::webPage(const QString &page, const QString &shareId) const
{
    // The web site's host as the service texts name it; the service's own
    // host when none is named.
    const QString web = m_serviceTexts[2];
    QUrl url(web.isEmpty() ? Yftp::hostFor(Yftp::QStringHash()) + page : QStringLiteral("https://") + web + page);
    // QUrlQuery takes percent sequences as already encoded and leaves a plus sign as it is, so the
    // id is encoded beforehand: "a+b" goes out as "a%2Bb" and cannot be read as "a b".
    url.setQuery(QUrlQuery{{QStringLiteral("uuid"), QString::fromLatin1(QUrl::toPercentEncoding(shareId))}});
    return url;
}

// Ends in one of three ways: an error for the user when another share lies around or inside the
// folder, the edit page when the folder is shared already, or a request to the service whose
// answer onShareRequestReply handles. The sync root itself is refused too, as the folder has to
// lie strictly below it.
void YSyncManager::SharePathsRequest(QString localpath)
{
    const auto shares = m_context ? m_context->sharedFolderManager() : nullptr;
    const auto stub = m_context ? m_context->stub() : nullptr;
    if (!shares || !stub)
        return;
    // Done before any comparison, so that a path such as C:\s\a is checked and looked up as
    // C:/s/a.
    localpath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Only a folder of the sync folder can be shared.
    const auto settings = m_context->settings();
    if (!settings || !isStrictlyBelow(settings->local, localpath)) {
        YLOG_ERROR(logger(), "Not a folder of the sync folder %1", Log::escaped(localpath));
        return;
    }
    const QString remote = m_context->toRemotePath(localpath);
    QString around;
    if (shares->shareContaining(localpath, around)) {
        YLOG_ERROR(logger(), "Share parent conflict for %1", localpath);
        // The lengths tell which way the two folders nest: for "/s/a/b" a conflict with "/s/a" is
        // shorter, so the folder lies inside that share. A longer conflicting path means that the
        // share lies inside the folder.
        const QString explanation = around.size() < localpath.size()
                                        ? tr("The folder you attempted to share is inside the shared folder '%1'.").arg(around)
                                        : tr("The folder you attempted to share already contains the shared folder '%1'.")
                                              .arg(around);
        emit sync_error(tr("Unable to share folder"), explanation + QStringLiteral("\n\n") + tr("Nested sharing is not possible"));
        return;
    }
    if (shares->containsPath(localpath)) {
        YLOG_TRACE(logger(), "Getting %1", localpath);
        GotViewShareCommand(shares->shareForPath(localpath));
        return;
    }
    YLOG_DEBUG(logger(), "Share initiated for %1", localpath);
    Error refused;
    // The name becomes one segment of the URL's path, so it is encoded as such. An empty result
    // ends the request here, since the URL would then name no user.
    const QByteArray user = Yftp::encodePathSegment(userName(), &refused);
    if (user.isEmpty())
        return;
    const QString url = Yftp::hostFor(Yftp::QStringHash()) + QStringLiteral("/rest/webrest/") + QString::fromLatin1(user)
                        + QStringLiteral("/action/initFolderShare");
    // The answer may come after the manager is gone, which turns the QPointer null. The context is
    // tested as well because onShareRequestReply uses it unchecked, and both paths are captured by
    // value to outlive this call.
    QPointer<YSyncManager> self(this);
    stub->post_and_process_data(url, encodeFormBody(FormItems{{QStringLiteral("path"), remote}}),
                                "application/x-www-form-urlencoded",
                                [self, localpath, remote](QByteArray body, Error err) {
                                    if (self && self->m_context)
                                        self->onShareRequestReply(localpath, remote, body, err);
                                });
}

// Runs once the service has answered initFolderShare. A failed request or an answer without a
// share id ends in a message to the user; otherwise the share is recorded here and its web page
// opened, where the user carries on.
void YSyncManager::onShareRequestReply(const QString &localpath, const QString &remote, const QByteArray &body,
                                       Error error)
{
    if (error.isError()) {
        YLOG_ERROR(logger(), "Unable to complete share request %1", error.message());
        // The service names the exception in its message or its answer; the
        // file-service client reads its status "not found" as DoesNotExist.
        if (error.code() == Error::DoesNotExist || error.message().contains(QLatin1String("NoSuchPathException"))
            || body.contains("NoSuchPathException"))
            emit sync_error(tr("Unable to share folder"),
                            tr("The folder could not be shared. It has not yet been synchronized to the server.\n\n"
                               "Please try again later"));
        else
            emit sync_error(tr("Unable to share folder"), error.message());
        return;
    }
    QXmlStreamReader reader(body);
    const Yftp::YShareFolderStartRequest answer(reader);
    const SharedFolder share(answer.uuid, localpath, remote, userName(), QStringList());
    const auto shares = m_context->sharedFolderManager();
    if (answer.uuid.isEmpty()) {
        YLOG_ERROR(logger(), "Unable to complete share request %1", QStringLiteral("no share id in the answer"));
        emit sync_error(tr("Unable to share folder"), tr("The service gave no share for the folder."));
        return;
    }
    // The ShareInitiated push for this same share may have come before the answer and added it
    // already. A share that cannot be added is only logged, and the page still opens, because the
    // service has the share by then.
    if (shares && !shares->containsPath(localpath)) {
        if (shares->addSharedFolder(share))
            YLOG_TRACE(logger(), "Added share after completed share request! %2 - %1", share.toString(), localpath);
        else
            YLOG_ERROR(logger(), "Unable to add locally shared folder to state etc..");
    }
    const QUrl url = webPage(QStringLiteral("/share/newFolderShare"), answer.uuid);
    YLOG_DEBUG(logger(), "share init ok. redirect to: %1", url.toString());
    emit openUrl(url);
}

void YSyncManager::GotShareCommand(QStringList paths)
{
    // Only the first path is shared; further ones are dropped, and an empty list does nothing.
    if (!paths.isEmpty())
        SharePathsRequest(paths.first());
}

// Changes nothing in the share set. SharePathsRequest also comes here when the folder is already
// shared.
void YSyncManager::GotViewShareCommand(YSync::SharedFolder folder)
{
    const QUrl url = webPage(QStringLiteral("/share/edit"), folder.shareId());
    YLOG_TRACE(logger(), "OPEN SHARE URL: %1", url.toString());
    emit openUrl(url);
}

void YSyncManager::GotViewOnlineCommand(QStringList paths)
{
    if (paths.isEmpty() || !m_context)
        return;
    QString remote = m_context->toRemotePath(paths.first());
    remote.remove(QLatin1Char('\\'));
    YLOG_TRACE(logger(), "User wants to view the following file/folder online %1", remote);
}

// Each kind of change updates the share set first, and queues sync events or tells the user only
// if that worked. A failed update therefore neither deletes nor fetches a folder.
void YSyncManager::add_meta_event(YNote::YNotification &note)
{
    // Only the last id is remembered: of A, A the second is dropped, but of A, B, A the third
    // passes. The checks against the share set below then catch most repeats, such as a share
    // already added or a member already listed.
    if (note.uuid().isNull() || note.uuid() == m_lastMetaUuid)
        return;
    m_lastMetaUuid = note.uuid();
    if (m_authenticationFailed || !m_context)
        return;
    const auto shares = m_context->sharedFolderManager();
    if (!shares)
        return;
    YLOG_TRACE(logger(), "META %1", note.describe());
    // P is the path on the service, A the one who acted and U the account signed in here.
    // Comparing A or a named member with U decides whether a change concerns this account or
    // somebody else.
    const QString P = note.path();
    const QString A = note.actorName();
    const QString U = userName();
    // The path comes from the service: it is acted on only when it maps into
    // the sync folder.
    const QString local = mapRemote(P);
    const QHash<QString, QString> meta = note.metaValues();
    switch (note.subtype()) {
    case YNote::ShareUnshared: {
        if (local.isEmpty() || !shares->containsPath(P)) {
            YLOG_WARN(logger(), "Folder could not be unshared as it is not already unshared %1", P);
            return;
        }
        // Copied before clearShare, since the owner and the name are still needed once the share
        // has left the set.
        const SharedFolder share = shares->shareForPath(P);
        if (!shares->clearShare(share)) {
            YLOG_ERROR(logger(), "Unable to clear shared folder as owner %1", share.toString());
            return;
        }
        // When a share ends, its owner keeps the folder and only gets a notice. For a member the
        // folder goes away, so its deletion is queued as well.
        if (share.isOwner(U)) {
            notify(FolderUnshared, share.name(), note.ownerOrActor());
        } else {
            addEvent(new YDeletePathEvent(P, note.uuid()));
            notify(UserLeft, share.name(), note.ownerOrActor());
        }
        return;
    }
    case YNote::ShareInitiated:
        // The device that started the share may have recorded it from its own request; there this
        // push changes nothing.
        if (local.isEmpty() || shares->containsPath(P))
            return;
        if (!shares->addSharedFolder(SharedFolder(meta.value(QStringLiteral("SHAREID")), local, P, note.user(), {})))
            YLOG_ERROR(logger(), "Unable to add share after init from other device %1", P);
        return;
    case YNote::ShareUserLeft:
    case YNote::ShareUserRemoved: {
        // With "ann" acting and USERREMOVED naming "bob", a removal gives "bob". A removal without
        // USERREMOVED falls back to "ann", and so does a member's own leaving, where the value is
        // not looked at.
        const bool left = note.subtype() == YNote::ShareUserLeft;
        // Who left: the member the service names, else the one who acted.
        const QString who = left ? A : meta.value(QStringLiteral("USERREMOVED"), A);
        if (local.isEmpty() || !shares->containsPath(P)) {
            // Once this account's share has been dropped here, a report of its own leaving is
            // expected and only confirms it. For another member it means that the local share set
            // lacks a share the service has.
            if (who == U)
                YLOG_TRACE(logger(), "Leaving shared folder %1 confirmed", P);
            else
                YLOG_ERROR(logger(), "Unable to remove member from shared folder as the folder is not shared. Should "
                                     "probably refresh our local shares against the server....");
            return;
        }
        SharedFolder share = shares->shareForPath(P);
        if (who == U) {
            if (!shares->removeRemoteShare(P)) {
                YLOG_ERROR(logger(), "Unable to leave shared folder %1", P);
                return;
            }
            // Downloads bound for the folder are given up before its deletion is queued, so that
            // they do not go on filling a folder about to go. The local path comes from the copy
            // taken before the share was removed.
            m_queue->abandonDownloadsUnder(share.localPath());
            addEvent(new YDeletePathEvent(P, note.uuid()));
            notify(UserLeft, share.name(), note.ownerOrActor());
            return;
        }
        // This changes only the local copy; the share set learns of it through updateSharedFolder
        // below. It fails for somebody who is not a member, and then nothing is stored.
        if (!share.removeMember(who)) {
            YLOG_ERROR(logger(), "You should not have received this event. ...... %1 - %2", share.toString(),
                       note.describe());
            return;
        }
        if (!shares->updateSharedFolder(share)) {
            YLOG_ERROR(logger(), "Unable to remove member from shared folder %1 - %1", share.toString());
            return;
        }
        // Other members' share sets are updated too, but only the owner is told that someone left.
        if (share.isOwner(U))
            notify(MemberLeft, share.name(), who);
        return;
    }
    case YNote::ShareInviteAccepted: {
        YLOG_TRACE(logger(), "Invite accepted: %1", P);
        if (!local.isEmpty() && shares->containsPath(P)) {
            SharedFolder share = shares->shareForPath(P);
            // Fails when the person is already listed, so an acceptance reported twice neither
            // stores the share again nor notifies twice.
            if (!share.addMember(A)) {
                YLOG_ERROR(logger(), "Unable to add member to shared folder %2. Already a member %1", A, P);
                return;
            }
            if (!shares->updateSharedFolder(share)) {
                YLOG_ERROR(logger(), "Unable to update shared folder %2 after adding member %1", A, P);
                return;
            }
            notify(MemberJoined, share.name(), A);
            return;
        }
        // A share unknown here can only be set up by this account's own acceptance; another
        // person's joining gives no reason to add the folder.
        if (A != U) {
            YLOG_ERROR(logger(), "Unable to add member to shared folder as the folder is not shared. Should probably "
                                 "refresh our local shares against the server....");
            return;
        }
        if (local.isEmpty()) {
            YLOG_ERROR(logger(), "Unable to add folder shared with you");
            return;
        }
        // Empty parts are skipped because splitting an empty string gives one empty entry, which
        // would count as a member without a name. "ann,,bob" gives "ann" and "bob".
        const SharedFolder share(meta.value(QStringLiteral("SHAREID")), local, P, meta.value(QStringLiteral("owner")),
                                 meta.value(QStringLiteral("members")).split(QLatin1Char(','), Qt::SkipEmptyParts));
        if (!shares->addSharedFolder(share)) {
            YLOG_ERROR(logger(), "Unable to add folder shared with you");
            return;
        }
        // Queued only after the share is in the set. The folder already exists on the service, so
        // it is brought down as a restored one.
        addEvent(new YRestoreEvent(P, note.uuid()));
        notify(UserJoined, share.name(), note.ownerOrActor());
        return;
    }
    case YNote::ShareInviteSent:
        // An invitation changes neither the share set nor the sync folder until it is accepted.
        // The path serves only for the name shown, so it need not map to a local one.
        notify(InvitationReceived, lastSection(P), note.ownerOrActor());
        return;
    default:
        YLOG_TRACE(logger(), "Unhandled meta event %1", note.describe());
        return;
    }
}

} // namespace YSync
