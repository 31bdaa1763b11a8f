/*
 * Turns the push service's JSON texts into records and builds the subscription text that goes the
 * other way. An event text goes to the YNotification constructor, which maps its kind and subtype
 * to numbers and fills at most one of the path, meta and photos parts. Unreadable input raises no
 * error but leaves default values, so a caller learns from isValid(), or accepted() for a
 * subscription reply, whether the result is usable. Accessors for an absent part answer with an
 * empty or zero value. Copies of a record share their parts through pointers, which decides what
 * the setters affect.
 */
#include "ynotification.h"

#include "yftpxml.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace YNote {

// These constants are visible to other sources because the header declares them extern; a
// namespace-scope const without that declaration would be local to this file.
const char *const UnauthorizedText = "401 - Unauthorized";
const char *const DisabledText = "483 - Disabled client. Please Upgrade";
const char *const PingText = "{\"PING\":\"Ok\"}";
const char *const PongText = "{\"PONG\":\"ok\"}";
const char *const SubscribeAll = "ALL";

namespace {

// One row of the table that maps a wire text to a Subtype number. Several texts may share a
// number, as DELETE and DELETE_DIR do.
struct WireSubtype
{
    const char *text;
    int subtype;
    // True when the letter case must match too: "new_upload" is recognised, "account_quota_locked"
    // is not.
    bool exact;
};

// Tried in this order; the first match wins.
const WireSubtype kWireSubtypes[] = {
    {"NEW_UPLOAD", Upload, false},
    {"INTERN_COPY", Copy, false},
    {"RESTORE", Upload, false},
    {"RESTORE_DIR", RestoreDir, false},
    {"DELETE", Delete, false},
    {"DELETE_DIR", Delete, false},
    {"HARD_DELETE_DIR", HardDelete, false},
    {"HARD_DELETE_FILE", HardDelete, false},
    {"CREATE_MP", CreateMountpointEvent, false},
    {"MOVE_FILE", MoveFileEvent, false},
    {"MOVE_DIR", MoveDir, false},
    {"CREATE_DIR", Folder, false},
    {"PARTIAL_UPLOAD", Upload, false},
    {"FOLDERSHARE_MOUNTED", FolderShared, false},
    {"DELETE_DEVICE", DeleteDevice, false},
    {"COPY_DIR", CopyDir, false},
    {"COPY", Copy, false},
    {"HARD_DELETE_MP", HardDeleteMountpoint, false},
    {"INIT_SHARE_FOLDER", ShareInitiated, false},
    {"LEAVE_SHARE_FOLDER", ShareUserLeft, false},
    {"UNSHARE_SHARED_FOLDER", ShareUnshared, false},
    {"ACCEPT_SHARE_FOLDER_INVITE", ShareInviteAccepted, false},
    {"OWNER_REMOVED_MEMBER", ShareUserRemoved, false},
    {"ACCOUNT_READ_LOCKED", AccountLocked, false},
    {"ACCOUNT_WRITE_LOCKED", AccountWriteLocked, false},
    {"ACCOUNT_BREACH_LOCKED", AccountWriteBreachLocked, true},
    {"ACCOUNT_UNLOCKED", AccountUnlocked, false},
    {"ACCOUNT_QUOTA_LOCKED", AccountQuotaLocked, true},
    {"SUBSCRIPTION_CHANGE", SubscriptionChange, true},
    {"FOLDER_SHARE_INVITE_SENT", ShareInviteSent, true},
    {"VERIFY_MISSING_CHECKSUMS", VerifyMissingChecksums, true},
    {"MISSING_CHECKSUMS", MissingChecksums, true},
    {"ACCOUNT_SOON_TERMINATE", AccountSoonTerminated, true},
    {"TERMINATED_ACCOUNT", AccountSoonTerminated, true},
    {"DesktopNotification", DesktopNotification, true},
};

// Indexed by the Subtype number, so the order must follow the enum exactly: entry 0 is
// UnsupportedSubEventType and entry 38 is MISSING_CHECKSUMS. A new subtype needs its name at the
// same position.
const char *const kSubtypeNames[] = {
    "UnsupportedSubEventType", "Delete", "HardDelete", "Upload", "Restore", "Copy", "CopyDir", "MoveDir",
    "MoveFileEvent", "Folder", "RestoreDir", "FolderShared", "DeleteDevice", "HARD_DELETE_MP", "ShareEvent",
    "UnshareEvent", "CreateDeviceEvent", "DeleteDeviceEvent", "CreateMountpointEvent", "DeleteMountpointEvent",
    "AccountUnlocked", "AccountLocked", "AccountWriteLocked", "AccountWriteBreachLocked", "AccountTerminated",
    "SubscriptionChange", "AccountQuotaLocked", "AccountSoonTerminated", "Invited to share", "Share initiated",
    "Share invite accepted", "Share user left", "Share user removed", "Share unshared", "ArchiveCompleted",
    "DeleteDeviceCompleted", "DesktopNotification", "VERIFY_MISSING_CHECKSUMS", "MISSING_CHECKSUMS",
};

// Reads a whole text as a base-10 number. Empty text, trailing letters ("12x") and a value beyond
// 64 bits all give 0, so a caller cannot tell these from a real "0".
qint64 decimal(const QString &text)
{
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok ? n : 0;
}

// A service time is UTC: read as local time first, one in the hour that
// summer time skips here would not exist.
qint64 wireTime(const QString &text)
{
    const QDateTime t = Yftp::parseServiceTime(text);
    // An unreadable time becomes InvalidTime, not 0, because 0 is a real moment, the start of
    // 1970.
    return t.isValid() ? t.toSecsSinceEpoch() : InvalidTime;
}

// Builds the path part from the event's "D" object. The result is never null, even when "D" is
// missing or empty.
std::shared_ptr<path_data> parsePath(const QJsonObject &d)
{
    auto p = std::make_shared<path_data>();
    // toString() gives an empty string for a missing member and for one that is not a JSON string.
    // Numbers are therefore expected as quoted text: "size":"12" gives 12, while "size":12 gives
    // 0.
    const auto s = [&d](const char *key) { return d.value(QLatin1String(key)).toString(); };
    p->from = s("FROM");
    p->to = s("TO");
    p->created = wireTime(s("created"));
    p->modified = wireTime(s("modified"));
    p->md5 = s("md5");
    p->mimeType = s("mimeType");
    p->dfs = s("dfs");
    p->xId = s("x-id");
    p->actorDevice = s("actorDevice");
    p->revision = decimal(s("revision"));
    p->size = decimal(s("size"));
    p->uuid = QUuid::fromString(s("uuid"));
    p->fileUuid = QUuid::fromString(s("fileuuid"));
    return p;
}

// Builds the meta part from "D". Members that are absent stay out of the map, so the presence of a
// key tells whether the event carried it.
std::shared_ptr<meta_data> parseMeta(const QJsonObject &d)
{
    auto m = std::make_shared<meta_data>();
    // Copies a member under a key that may differ from its wire name: "shareId" is stored as
    // "SHAREID", the key describe() looks up. A member that is not a string is skipped, while an
    // empty string is stored.
    const auto take = [&](const char *member, const char *key) {
        const QJsonValue v = d.value(QLatin1String(member));
        if (v.isString())
            m->values.insert(QLatin1String(key), v.toString());
    };
    take("owner", "owner");
    take("members", "members");
    // The path is kept outside the map, so an event with nothing but a path still has an empty
    // map, which describe() tests.
    if (d.value(QLatin1String("FROM")).isString())
        m->from = d.value(QLatin1String("FROM")).toString();
    take("shareId", "SHAREID");
    take("userRemoved", "USERREMOVED");
    take("deleteOnUnshare", "deleteOnUnshare");
    const QJsonValue sums = d.value(QLatin1String("checksums"));
    if (sums.isArray()) {
        // An element that is not a string is added as an empty one, so the list keeps the length
        // and positions of the array.
        for (const QJsonValue &v : sums.toArray())
            m->checksums << v.toString();
    }
    if (d.value(QLatin1String("actorName")).isString())
        m->actorName = d.value(QLatin1String("actorName")).toString();
    return m;
}

std::shared_ptr<photos_data> parsePhotos(const QJsonObject &d)
{
    auto p = std::make_shared<photos_data>();
    // Without a string here the default text from photos_data stays in place.
    if (d.value(QLatin1String("share_uri")).isString())
        p->shareUri = d.value(QLatin1String("share_uri")).toString();
    const QJsonObject messages = d.value(QLatin1String("messages")).toObject();
    // The member names are the language keys that localizedMessage() searches. If "messages" is
    // missing or not an object the loop does not run, and isValid() later rejects the empty map.
    for (auto it = messages.begin(); it != messages.end(); ++it) {
        if (it.value().isString())
            p->messages.insert(it.key(), it.value().toString());
    }
    return p;
}

} // namespace

// The kind must match in letter case, unlike most subtypes; "path" gives UnknownKind, which
// isValid() rejects.
int type_from_string(const QString &text)
{
    if (text == QLatin1String("PATH"))
        return PathKind;
    if (text == QLatin1String("META"))
        return MetaKind;
    if (text == QLatin1String("JOB"))
        return JobKind;
    if (text == QLatin1String("PHOTOS"))
        return PhotosKind;
    return UnknownKind;
}

int subtype_from_string(const QString &text)
{
    for (const WireSubtype &w : kWireSubtypes) {
        // The whole text is compared, not a prefix, so "DELETE" does not catch "DELETE_DIR" or
        // "DELETE_DEVICE".
        if (text.compare(QLatin1String(w.text), w.exact ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0)
            return w.subtype;
    }
    return UnsupportedSubEventType;
}

QString subtype_name(int subtype)
{
    // Keeps the index inside kSubtypeNames. The bound names the last subtype, so it has to move
    // when one is added after it.
    if (subtype < 0 || subtype > MissingChecksums)
        return QStringLiteral("Invalid event");
    return QLatin1String(kSubtypeNames[subtype]);
}

QByteArray subscription_request(const QString &userAgent)
{
    // The request spells the member "path" in lower case, while parse_subscription() reads "PATH"
    // from the reply; JSON names are case-sensitive. Going through QJsonObject also escapes quotes
    // and backslashes in the user agent.
    const QJsonObject inner{{QStringLiteral("path"), QLatin1String(SubscribeAll)}, {QStringLiteral("UA"), userAgent}};
    return QJsonDocument(QJsonObject{{QStringLiteral("SUBSCRIBE"), inner}}).toJson(QJsonDocument::Compact);
}

bool is_pong(const QString &text)
{
    // Spacing counts even though letter case does not: a pong with a blank after the colon is not
    // recognised.
    return text.compare(QLatin1String(PongText), Qt::CaseInsensitive) == 0;
}

QString reply_error(const QByteArray &text)
{
    // Text that is not JSON gives an empty object and so an empty result, the same as a reply
    // without an error. An empty result alone does not prove that the reply was well formed.
    return QJsonDocument::fromJson(text).object().value(QLatin1String("error")).toString();
}

std::shared_ptr<subscription> parse_subscription(const QByteArray &text)
{
    // The result is never null. A missing "PATH" leaves the default "Invalid" and an unreadable
    // "LAST_UUID" gives a null id; either one makes accepted() return false.
    auto sub = std::make_shared<subscription>();
    const QJsonObject object = QJsonDocument::fromJson(text).object().value(QLatin1String("SUBSCRIBE")).toObject();
    const QJsonValue path = object.value(QLatin1String("PATH"));
    if (path.isString())
        sub->path = path.toString();
    sub->last = QUuid::fromString(object.value(QLatin1String("LAST_UUID")).toString());
    return sub;
}

// ---------------------------------------------------------------- YNotification

YNotification::YNotification(const QByteArray &json)
{
    const QJsonObject event = QJsonDocument::fromJson(json).object().value(QLatin1String("EVENT")).toObject();
    // Stops before any field is set, so the record keeps UnknownKind and a null id, and isValid()
    // returns false.
    if (event.isEmpty())
        return;
    const auto s = [&event](const char *key) { return event.value(QLatin1String(key)).toString(); };
    m_type = type_from_string(s("T"));
    // The wire text is kept beside the number, so an unsupported subtype can still be named
    // through subtypeText().
    m_subtypeText = s("ST");
    m_subtype = subtype_from_string(m_subtypeText);
    // "TS" counts milliseconds, while created and modified hold seconds. An unreadable "TS"
    // becomes 0, which is the start of 1970 and still a valid QDateTime.
    m_time = QDateTime::fromMSecsSinceEpoch(decimal(s("TS")), Qt::UTC);
    m_user = s("U");
    m_actor.setActor(s("A"));
    // The event's own id, separate from the "uuid" inside "D" that parsePath() stores in the path
    // part.
    m_uuid = QUuid::fromString(s("uuid"));
    const QJsonObject d = event.value(QLatin1String("D")).toObject();
    switch (m_type) {
    case PathKind:
        m_path = parsePath(d);
        // The device name sits in "D" and not beside the actor, so it can be set only once the
        // path part is parsed.
        m_actor.setDevice(m_path->actorDevice);
        break;
    case MetaKind:
        m_meta = parseMeta(d);
        break;
    case PhotosKind:
        m_photos = parsePhotos(d);
        break;
    // JOB and unknown kinds get no part; the common fields stay readable, but isValid() returns
    // false for them.
    default:
        break;
    }
}

// The path part is created first because the setters for checksum, times, size and revision do
// nothing without one. Id and time stay unset, so isValid() returns false for a record made this
// way.
YNotification::YNotification(int subtype, const QString &user, const QString &actor, const QString &path,
                             const QString &toPath)
    : m_path(std::make_shared<path_data>()), m_type(PathKind), m_subtype(subtype), m_user(user)
{
    m_path->from = path;
    m_path->to = toPath;
    m_actor.setActor(actor);
}

// Also leaves user and actor empty; setUser() and setActor() can supply them.
YNotification::YNotification(int subtype, const QString &path)
    : m_path(std::make_shared<path_data>()), m_type(PathKind), m_subtype(subtype)
{
    m_path->from = path;
}

QString YNotification::path() const
{
    // PATH and META events both name a path, each in its own part; a PHOTOS event has none.
    if (m_path)
        return m_path->from;
    if (m_meta)
        return m_meta->from;
    return QString();
}

QString YNotification::toPath() const { return m_path ? m_path->to : QString(); }
QString YNotification::md5() const { return m_path ? m_path->md5 : QString(); }
// A time of 0 here can mean that there is no path part, whereas InvalidTime means that the part
// exists but its time was not readable.
qint64 YNotification::created() const { return m_path ? m_path->created : 0; }
qint64 YNotification::modified() const { return m_path ? m_path->modified : 0; }
qint64 YNotification::size() const { return m_path ? m_path->size : 0; }
// Keeps the low 32 bits of the stored 64-bit number: 4294967298 (2^32 + 2) comes back as 2, and
// 4294967295 as -1.
int YNotification::revision() const { return m_path ? int(quint32(quint64(m_path->revision))) : 0; }

QString YNotification::actorDisplayName() const
{
    // An empty name counts as missing here, so the actor's name is used instead.
    if (m_meta && !m_meta->actorName.isEmpty())
        return m_meta->actorName;
    return actorName();
}

QString YNotification::ownerOrActor() const
{
    // Tests for the key, not for text: an owner sent as an empty string is returned empty and does
    // not fall back to the actor.
    if (m_meta && m_meta->values.contains(QStringLiteral("owner")))
        return m_meta->values.value(QStringLiteral("owner"));
    return actorName();
}

QHash<QString, QString> YNotification::metaValues() const { return m_meta ? m_meta->values : QHash<QString, QString>(); }
QStringList YNotification::checksums() const { return m_meta ? m_meta->checksums : QStringList(); }
QString YNotification::shareUri() const { return m_photos ? m_photos->shareUri : QString(); }

QString YNotification::localizedMessage(const QString &language) const
{
    if (!m_photos)
        return QString();
    // The key must match exactly: "de_AT" does not find "de" but falls to the English text, and
    // without that to an empty string.
    const auto it = m_photos->messages.constFind(language);
    if (it != m_photos->messages.constEnd())
        return it.value();
    return m_photos->messages.value(QStringLiteral("en"));
}

// Like the next four setters, writes into the path part itself, so copies of this record that
// share the part see the new value. Without a path part the call does nothing.
void YNotification::setMd5(const QString &md5)
{
    if (m_path)
        m_path->md5 = md5;
}
void YNotification::setCreated(qint64 secs)
{
    if (m_path)
        m_path->created = secs;
}
void YNotification::setModified(qint64 secs)
{
    if (m_path)
        m_path->modified = secs;
}
void YNotification::setSize(qint64 size)
{
    if (m_path)
        m_path->size = size;
}
void YNotification::setRevision(int revision)
{
    if (m_path)
        m_path->revision = revision;
}
// Gives this record a path part of its own before changing it, so a later setMd5() or setSize() no
// longer reaches earlier copies. A META or PHOTOS record is left as it is.
void YNotification::setPaths(const QString &path, const QString &toPath)
{
    if (!m_path)
        return;
    // The path part may be shared with the copies this record was made from.
    m_path = std::make_shared<path_data>(*m_path);
    m_path->from = path;
    m_path->to = toPath;
}

bool YNotification::isValid() const
{
    // The fields every kind needs. They come from the event itself, not from "D", so they can be
    // checked before the parts.
    if (m_type == UnknownKind || m_subtype == UnsupportedSubEventType || m_user.isEmpty() || actorName().isEmpty()
        || m_uuid.isNull() || !m_time.isValid())
        return false;
    switch (m_type) {
    case PathKind:
        if (path().isEmpty()) {
            qDebug("NO PATH");
            return false;
        }
        if (m_subtype == CreateMountpointEvent)
            return true;
        // These add file content, so a checksum is required; folder changes, moves and deletions
        // pass with just a path.
        if (m_subtype == Upload || m_subtype == Restore || m_subtype == Copy)
            return !md5().isEmpty() && size() != -1;
        return true;
    case MetaKind:
        // The ranges rely on the enum's numbering: 20 to 23, 25 to 27 and 31 to 33 pass.
        // AccountTerminated (24) lies between two ranges and is refused, so renumbering or
        // inserting a subtype changes what is accepted.
        if ((m_subtype >= AccountUnlocked && m_subtype <= AccountWriteBreachLocked)
            || (m_subtype >= SubscriptionChange && m_subtype <= AccountSoonTerminated)
            || (m_subtype >= ShareUserLeft && m_subtype <= ShareUnshared) || m_subtype == VerifyMissingChecksums
            || m_subtype == MissingChecksums)
            return true;
        // Covers 28 to 30, where the event has to name the share's owner; ownerOrActor() would
        // otherwise report the actor as the owner.
        if (m_subtype >= ShareInviteSent && m_subtype <= ShareInviteAccepted) {
            if (m_meta && m_meta->values.contains(QStringLiteral("owner")))
                return true;
            qDebug("INVALID TO THE END");
            return false;
        }
        qDebug("Invalid meta event subtype");
        return false;
    case PhotosKind:
        // At least one message is needed, in any language; localizedMessage() may still return
        // nothing if neither the wanted language nor English is there.
        if (m_subtype == DesktopNotification && m_photos && !m_photos->messages.isEmpty())
            return true;
        break;
    default:
        break;
    }
    qDebug("INVALID TO THE END");
    return false;
}

QString YNotification::describe() const
{
    // META events return from this block, so the account cases in the switch below serve records
    // of other kinds.
    if (m_type == MetaKind) {
        QString meta;
        // Owner and share id are shown when the map holds anything. Checksums are counted only if
        // it is empty, so three of them give "META checksums[3]"; the bare path comes last.
        if (m_meta && !m_meta->values.isEmpty())
            meta = QStringLiteral("[%1] [%2] [%3]")
                       .arg(m_meta->from, m_meta->values.value(QStringLiteral("owner")),
                            m_meta->values.value(QStringLiteral("SHAREID")));
        else if (m_meta && !m_meta->checksums.isEmpty())
            meta = QStringLiteral("META checksums[%1]").arg(m_meta->checksums.size());
        else if (m_meta)
            meta = m_meta->from;
        return QStringLiteral(" Meta event %1 %2 - %3").arg(subtype_name(m_subtype), path(), meta);
    }
    const QString actorText = m_actor.displayName();
    const QString id = m_uuid.toString();
    switch (m_subtype) {
    case Delete:
    case HardDelete:
    case HardDeleteMountpoint:
        // Passing the strings in one arg() call replaces the markers in a single pass, so a "%1"
        // inside a file name is not taken for a marker. Chained calls would substitute into it.
        return QStringLiteral(" ### %3 %4 %1 - %2")
            .arg(path(), id, actorText,
                 m_subtype == Delete ? QStringLiteral("Deleted") : QStringLiteral("Removed"));
    case Upload:
    case Restore:
    case Copy:
        // The markers are numbered by argument, not by position: the line reads actor, path,
        // checksum, size, time. The numbers are turned into strings first to fit the same single
        // arg() call.
        return QStringLiteral(" ### %5 Uploaded  %3 - %1 - %2 - %4")
            .arg(md5(), QString::number(size()), path(), QString::number(modified()), actorText);
    case MoveDir:
    case MoveFileEvent:
        return QStringLiteral(" ### %4 Moved %1 >> %2 - %3").arg(path(), toPath(), id, actorText);
    case Folder:
        return QStringLiteral(" ### %3 Added folder %2 - %1").arg(path(), id, actorText);
    case RestoreDir:
    case FolderShared:
        return QStringLiteral(" ### %3 Restored %1 - %2").arg(path(), id, actorText);
    case CopyDir:
        return QStringLiteral(" ### %3 Copied %1 to %2").arg(path(), toPath(), actorText);
    case DeleteDevice:
        // Sections count from 0 and a leading slash makes section 0 empty, so "/a/b/c" gives "b".
        // A shorter path gives an empty name.
        return QStringLiteral(" ### Device deleted %1").arg(path().section(QLatin1Char('/'), 2, 2));
    case AccountUnlocked: return QStringLiteral(" ### Account unlocked...");
    case AccountLocked: return QStringLiteral(" ### Account locked...");
    case AccountWriteLocked: return QStringLiteral(" ### Account write locked");
    case AccountWriteBreachLocked: return QStringLiteral(" ### AccountWriteBreachLocked");
    case AccountTerminated: return QStringLiteral(" ### AccountTerminated");
    case SubscriptionChange: return QStringLiteral(" ### SubscriptionChange");
    case AccountQuotaLocked: return QStringLiteral(" ### AccountQuotaLocked");
    default: return QStringLiteral(" ### - Invalid event");
    }
}

} // namespace YNote
