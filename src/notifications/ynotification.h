#pragma once

#include "eventactor.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>

// The push service's side of the conversation: the texts on the WebSocket,
// the subscription reply and the event record.
namespace YNote {

// Event kinds ("T").
enum Kind { UnknownKind = 0, PathKind = 1, MetaKind = 2, JobKind = 3, PhotosKind = 4 };

// Event subtypes ("ST"), the numbers every consumer tests.
enum Subtype {
    UnsupportedSubEventType = 0,
    Delete = 1,
    HardDelete = 2,
    Upload = 3,
    Restore = 4,
    Copy = 5,
    CopyDir = 6,
    MoveDir = 7,
    MoveFileEvent = 8,
    Folder = 9,
    RestoreDir = 10,
    FolderShared = 11,
    DeleteDevice = 12,
    HardDeleteMountpoint = 13,
    ShareEvent = 14,
    UnshareEvent = 15,
    CreateDeviceEvent = 16,
    DeleteDeviceEvent = 17,
    CreateMountpointEvent = 18,
    DeleteMountpointEvent = 19,
    AccountUnlocked = 20,
    AccountLocked = 21,
    AccountWriteLocked = 22,
    AccountWriteBreachLocked = 23,
    AccountTerminated = 24,
    SubscriptionChange = 25,
    AccountQuotaLocked = 26,
    AccountSoonTerminated = 27,
    ShareInviteSent = 28,
    ShareInitiated = 29,
    ShareInviteAccepted = 30,
    ShareUserLeft = 31,
    ShareUserRemoved = 32,
    ShareUnshared = 33,
    ArchiveCompleted = 34,
    DeleteDeviceCompleted = 35,
    DesktopNotification = 36,
    VerifyMissingChecksums = 37,
    MissingChecksums = 38,
};

// Texts of the protocol.
extern const char *const UnauthorizedText; // "401 - Unauthorized"
extern const char *const DisabledText;     // "483 - Disabled client. Please Upgrade"
extern const char *const PingText;         // {"PING":"Ok"}
extern const char *const PongText;         // {"PONG":"ok"}
extern const char *const SubscribeAll;     // "ALL"

// The time that stands for an unreadable "created" or "modified".
constexpr qint64 InvalidTime = 4294967295LL;

int type_from_string(const QString &text);
int subtype_from_string(const QString &text);
QString subtype_name(int subtype);

// The subscription request for every change, as a JSON object text.
QByteArray subscription_request(const QString &userAgent);
// Whether a text is the pong (the whole text, any letter case).
bool is_pong(const QString &text);
// The "error" member of a reply, empty when there is none.
QString reply_error(const QByteArray &text);

struct subscription
{
    QString path = QStringLiteral("Invalid");
    QUuid last;

    // A usable reply: a last event id and the path "ALL".
    bool accepted() const { return !last.isNull() && path == QLatin1String(SubscribeAll); }
};

std::shared_ptr<subscription> parse_subscription(const QByteArray &text);

struct path_data
{
    QString from;
    QString to;
    qint64 created = InvalidTime;
    qint64 modified = InvalidTime;
    QString md5;
    QString mimeType;
    QString dfs;
    QString xId;
    QString actorDevice;
    qint64 revision = 0;
    qint64 size = 0;
    QUuid uuid;
    QUuid fileUuid;
};

struct meta_data
{
    QHash<QString, QString> values;
    QStringList checksums;
    QString from;
    QString actorName;
};

struct photos_data
{
    QString shareUri = QStringLiteral("invalid share uri");
    QHash<QString, QString> messages;
};

// One change on the service. Made on the notification thread and then only
// read, shared through std::shared_ptr.
class YNotification
{
public:
    YNotification() = default;
    // Parses an event text; anything unreadable leaves the empty record.
    explicit YNotification(const QByteArray &json);
    // A PATH event the client makes itself.
    YNotification(int subtype, const QString &user, const QString &actor, const QString &path, const QString &toPath);
    YNotification(int subtype, const QString &path);

    int type() const { return m_type; }
    int subtype() const { return m_subtype; }
    QUuid uuid() const { return m_uuid; }
    QDateTime time() const { return m_time; }
    QString user() const { return m_user; }
    QString subtypeText() const { return m_subtypeText; }
    QString path() const;
    QString toPath() const;
    QString md5() const;
    qint64 created() const;
    qint64 modified() const;
    qint64 size() const;
    int revision() const;
    EventActor actor() const { return m_actor; }
    QString actorName() const { return m_actor.actor(); }
    QString actorDisplayName() const;
    // The share's owner when the event names one, else the actor.
    QString ownerOrActor() const;
    QHash<QString, QString> metaValues() const;
    QStringList checksums() const;
    QString shareUri() const;
    QString localizedMessage(const QString &language) const;
    QString describe() const;

    std::shared_ptr<const path_data> pathPart() const { return m_path; }
    std::shared_ptr<const meta_data> metaPart() const { return m_meta; }
    std::shared_ptr<const photos_data> photosPart() const { return m_photos; }

    void setMd5(const QString &md5);
    void setActor(const QString &actor) { m_actor.setActor(actor); }
    void setActorNames(const QString &sharePath, const QString &shareName) { m_actor.setShare(sharePath, shareName); }
    void setCreated(qint64 secs);
    void setModified(qint64 secs);
    void setSize(qint64 size);
    void setRevision(int revision);
    void setUser(const QString &user) { m_user = user; }
    // Names other paths for the change; copies of this record keep theirs.
    void setPaths(const QString &path, const QString &toPath);

    bool isDelete() const { return m_subtype == Delete || m_subtype == HardDelete || m_subtype == HardDeleteMountpoint; }
    bool isFileAdded() const { return m_subtype == Upload || m_subtype == Restore || m_subtype == Copy; }
    bool isFileChange() const { return isFileAdded() || m_subtype == MoveFileEvent; }
    bool isCopy() const { return m_subtype == Copy || m_subtype == CopyDir; }
    bool isMove() const { return m_subtype == MoveDir || m_subtype == MoveFileEvent; }
    bool isFolderCreated() const { return m_subtype == Folder; }
    bool isFolderRestoreOrShare() const { return m_subtype == RestoreDir || m_subtype == FolderShared; }
    bool isShareInitiated() const { return m_type == MetaKind && m_subtype == ShareInitiated; }
    bool isShareInviteAccepted() const { return m_type == MetaKind && m_subtype == ShareInviteAccepted; }
    bool isShareUserLeft() const { return m_type == MetaKind && m_subtype == ShareUserLeft; }
    bool isShareUserRemoved() const { return m_type == MetaKind && m_subtype == ShareUserRemoved; }
    bool isShareUnshared() const { return m_type == MetaKind && m_subtype == ShareUnshared; }
    bool isValid() const;

private:
    std::shared_ptr<path_data> m_path;
    std::shared_ptr<meta_data> m_meta;
    std::shared_ptr<photos_data> m_photos;
    QUuid m_uuid;
    int m_type = UnknownKind;
    int m_subtype = UnsupportedSubEventType;
    QDateTime m_time;
    QString m_user;
    QString m_subtypeText;
    EventActor m_actor;
};

} // namespace YNote

Q_DECLARE_METATYPE(std::shared_ptr<YNote::subscription>)
Q_DECLARE_METATYPE(std::shared_ptr<YNote::YNotification>)
