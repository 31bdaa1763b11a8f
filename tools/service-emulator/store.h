#pragma once

#include "sqlitedb.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <QSet>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace yemu {

enum class LockKind { None = 0, Write = 1, Read = 2 };

struct Account
{
    QString name;
    QString email;
    QString brand = QStringLiteral("CUST");
    qint64 capacity = 10LL * 1024 * 1024 * 1024;
    LockKind lock = LockKind::None;
    QString lockCause;
    bool soonTerminated = false;
};

struct Revision
{
    int number = 0;
    QString state;
    QString md5;
    qint64 size = 0;
    qint64 created = 0;
    qint64 modified = 0;
    qint64 updated = 0;
};

enum class NodeKind { Device = 1, Mountpoint = 2, Folder = 3, File = 4 };

// One entry of an account's tree. Paths are "/user/device/mountpoint/...".
struct Node
{
    QString path;
    QString user;
    NodeKind kind = NodeKind::Folder;
    QString name;
    bool deleted = false;
    QString uuid;
    qint64 created = 0;
    qint64 modified = 0;
    QString deviceType;
    QString clientId;
    QString displayName;
    QVector<Revision> revisions; // newest first; files only
    QString publicSharePath;     // the public link of a shared file, when asked for

    QString parentPath() const { return path.left(path.lastIndexOf(QLatin1Char('/'))); }
    const Revision *current() const { return revisions.isEmpty() ? nullptr : &revisions.first(); }
};

struct TokenInfo
{
    QString user;
    QString kind;
    qint64 expires = 0;
    QJsonObject data;
};

struct Upload
{
    QString id;
    QString user;
    QString path;
    QString md5;
    qint64 size = 0;
    qint64 created = 0;
    qint64 modified = 0;
    qint64 received = 0;
    // A conditional upload completes only while the path holds no other
    // current revision than the one it replaces (empty: none at all).
    bool conditional = false;
    QString replaces;
};

// Why an upload of content md5 may not take the path whose entry is current
// (empty: it may). An unconditional upload always may; a conditional one only
// while the path holds no file, a deleted one, the same content, or the very
// revision it names as the one it replaces.
QString replaceRefusal(const std::optional<Node> &current, bool conditional, const QString &replaces,
                       const QString &md5);

struct Share
{
    QString uuid;
    QString owner;
    QString path; // the owner's folder: "/owner/Yelvo/Sync/..."
    QString title;
    QString status;
    qint64 created = 0;
    QStringList members; // accepted members only
    QStringList invited; // invited, not yet accepted

    // The same folder as a member sees it: in the member's own sync area, at
    // the place it has in the owner's.
    QString pathFor(const QString &user) const;
};

// One change of an account's tree or shares, with the device that made it.
struct Change
{
    QString kind; // "upload", "delete", "restore", "move", "mkdir", "share", "invite", "accept", "leave",
                  // "remove-member", "unshare"
    QString user; // the account whose tree or share changed
    QString path;
    QString target; // moves: where to; share changes: the member
    QString device;
};

// One change of the service as the push endpoint announces it.
struct PushEvent
{
    QString user;                          // the account told about it
    QString kind = QStringLiteral("PATH"); // "PATH" or "META"
    QString subtype;                       // the wire subtype, e.g. "NEW_UPLOAD"
    QString actor;                         // who made it (the acting account, else user)
    QString device;                        // the device it was made from
    QJsonObject data;                      // the event's "D"
};
using ChangeListener = std::function<void(const PushEvent &)>;

// The emulator's state: accounts, tokens, the file tree with revisions,
// uploads in progress, shares and maintenance data, in one SQLite file.
// File contents live beside it, one file per MD5. Not thread-safe: the
// emulator serialises every call.
//
// Every change of an account's tree or shares goes through one of the
// methods below that take a device: the name of the device that made the
// change (the client's "X-Yfs-DeviceName-Base64", the second device of the
// admin path, "web" for the share pages), so that the change can be told
// apart from a client's own.
class Store
{
public:
    bool open(const QString &dataDir, QString *why);
    QString dataDir() const { return m_dir; }

    // Every change the methods below make is handed to the listener (the push
    // endpoint), while the store's caller still holds the emulator's lock:
    // the listener only queues.
    void setChangeListener(ChangeListener listener) { m_changeListener = std::move(listener); }
    // Who acts in the changes the calling thread makes while this lives: a
    // request's account and its device ("X-Yfs-DeviceName-Base64").
    class Acting
    {
    public:
        Acting(const QString &user, const QString &device);
        ~Acting();
        Acting(const Acting &) = delete;
        Acting &operator=(const Acting &) = delete;
        // Names the account once a request's token is read.
        static void setUser(const QString &user);

    private:
        QString m_user, m_device;
    };

    // Accounts. Passwords are kept salted and hashed.
    bool addAccount(const Account &account, const QString &password);
    bool setPassword(const QString &name, const QString &password);
    std::optional<Account> account(const QString &name);
    bool checkPassword(const QString &name, const QString &password);
    bool setLock(const QString &name, LockKind kind, const QString &cause, bool soonTerminated = false);
    // The account's capacity in bytes and its brand (customer group), each
    // when given; announced as a subscription change.
    bool setAccountDetails(const QString &name, std::optional<qint64> capacity, std::optional<QString> brand);
    // Removes a device of the account with everything it holds, as the web
    // pages do; announced as "DELETE_DEVICE". False when there is no such device.
    bool removeDevice(const QString &user, const QString &device);
    // The bytes of the newest revision of every file that is not deleted. A
    // running total per account: summed once, then moved by each new
    // revision; a delete, purge or move sums it afresh at the next ask.
    qint64 usage(const QString &user);

    // Tokens are kept by hash only. lifetime <= 0 means no expiry.
    QString issueToken(const QString &kind, const QString &user, qint64 lifetimeSecs,
                       const QJsonObject &data = QJsonObject());
    // A token once found is remembered (every request shows its token);
    // consuming or revoking tokens forgets what was remembered.
    std::optional<TokenInfo> token(const QString &kind, const QString &value);
    bool consumeToken(const QString &kind, const QString &value);
    void revokeTokens(const QString &kind, const QString &user);

    // The writes made while a Batch lives reach the file in one transaction,
    // committed when the outermost one ends: a request's several changes cost
    // one commit. The caller holds the emulator's lock for the Batch's whole
    // life, so that nothing reads the state half-changed from another
    // connection.
    class Batch
    {
    public:
        explicit Batch(Store &store);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        Store &m_store;
    };

    // The tree.
    std::optional<Node> node(const QString &path);
    // The public link of a shared file ("/share/<code>"); empty when it is
    // not shared. An empty link ends the share.
    QString publicLink(const QString &path);
    bool setPublicLink(const QString &path, const QString &link);
    QVector<Node> children(const QString &path, bool withDeleted = true);
    QVector<Node> descendants(const QString &path);
    // The account's files (not deleted) whose names hold text, ignoring
    // case, in the order of their paths: max of them from the first-th on.
    QVector<Node> searchFiles(const QString &user, const QString &text, int first, int max);
    // Sets a revision's upload state ("COMPLETED", "INCOMPLETE", ...).
    bool setRevisionState(const QString &path, int number, const QString &state);
    // Each entry below path, in the order of the paths, read one at a time,
    // with what a listing writes of it: its path, kind, name, whether it is
    // deleted and, of its current revision only, the number, state, checksum, size
    // and times. visit returns false to stop. False when the reading failed
    // or was stopped.
    bool forEachBelow(const QString &path, const std::function<bool(const Node &)> &visit);
    // How many entries lie below path: files that have a revision, and the
    // other entries; the deleted ones only with withDeleted.
    void countBelow(const QString &path, bool withDeleted, int *files, int *others);
    // The state as it stands now, read through a connection of its own in one
    // read transaction, so that a long answer reads it while other requests
    // go on changing the state. Only for reading; nullptr when it cannot be opened.
    std::unique_ptr<Store> snapshot(QString *why = nullptr);
    bool createDevice(const QString &user, const QString &name, const QString &type, const QString &cid,
                      const QString &display, Node *out);
    // Creates the mount point; an existing one (deleted or not) is returned as it is.
    bool createMountpoint(const QString &user, const QString &device, const QString &name, Node *out);
    // Creates a folder and missing parent folders below an existing mount point.
    bool makeFolders(const QString &user, const QStringList &names, Node *out, QString *why, const QString &device);
    bool setDeleted(const QString &path, bool deleted, const QString &device);
    // Moves an entry and what it holds; a deleted entry at the target is purged first.
    // Shares of the moved folders move with them.
    bool move(const QString &from, const QString &to, const QString &device);
    // Removes an entry, what it holds and its revisions for good.
    void purge(const QString &path);
    // Adds a COMPLETED revision (creating the file and missing folders).
    bool addRevision(const QString &user, const QStringList &names, const QString &md5, qint64 size,
                     qint64 created, qint64 modified, Node *out, QString *why, const QString &device);
    // Whether the account holds a file whose current revision has this checksum.
    bool accountHasContent(const QString &user, const QString &md5, qint64 *size = nullptr);

    // Contents by checksum.
    QString blobPath(const QString &md5) const;
    bool hasBlob(const QString &md5) const;
    // Moves a verified file into the content store.
    bool adoptBlob(const QString &md5, const QString &file);
    bool putBlob(const QByteArray &data, QString *md5);

    // Uploads in progress.
    std::optional<Upload> findUpload(const QString &user, const QString &path, const QString &md5, qint64 size);
    std::optional<Upload> upload(const QString &id);
    Upload createUpload(const QString &user, const QString &path, const QString &md5, qint64 size, qint64 created,
                        qint64 modified);
    // Sets the condition of an upload (the one of its latest allocation).
    void setUploadCondition(const QString &id, bool conditional, const QString &replaces);
    void setReceived(const QString &id, qint64 received);
    void removeUpload(const QString &id);
    QVector<Upload> uploadsBelow(const QString &user, const QString &path);
    QString partialPath(const QString &id) const;

    // Shares (shares.cpp). A user sees a share (in the share list and as a
    // folder of the sync area) only as its owner or once a member.
    Share createShare(const QString &owner, const QString &path, const QString &device);
    // The shares the user owns or is a member of.
    QVector<Share> shares(const QString &user);
    // The shares the user is invited to and has not accepted.
    QVector<Share> invitations(const QString &user);
    std::optional<Share> share(const QString &uuid);
    // The owner's share at this path or around it (a share holding it, or held by it).
    std::optional<Share> shareAround(const QString &owner, const QString &path);
    bool removeShare(const QString &uuid, const QString &device);
    // An invitation of an existing account that is neither owner nor member yet.
    bool inviteMember(const QString &uuid, const QString &user, const QString &device, QString *why);
    // The invited user becomes a member; refused while the user's own sync
    // area holds something at the share's place.
    bool acceptInvitation(const QString &uuid, const QString &user, const QString &device, QString *why);
    // An invitation and the membership at once (tests and the admin path).
    bool addMember(const QString &uuid, const QString &user, const QString &device, QString *why = nullptr);
    // The member leaves (user == the member) or the owner removes a member or an invitation.
    bool leaveShare(const QString &uuid, const QString &user, const QString &device);
    bool removeMember(const QString &uuid, const QString &user, const QString &device);
    // The member's view: a path of the user's sync area that lies in a share
    // the user is a member of, as the owner's path; any other path unchanged.
    // share receives that share when there is one.
    QStringList resolve(const QString &user, const QStringList &names, std::optional<Share> *share = nullptr);

    // The latest changes, oldest first (at most 1000 are kept).
    QVector<Change> changes() const { return QVector<Change>(m_changes.begin(), m_changes.end()); }
    // How many changes were made since the store was opened: the newest
    // (count - an earlier count) of changes() came in since that count.
    qint64 changeCount() const { return m_changeCount; }

    // Clients of an account that the service has disabled (kept in memory):
    // the file service answers 482, the notification socket its refusal.
    void setClientDisabled(const QString &user, bool disabled);
    bool clientDisabled(const QString &user) const { return m_disabledClients.contains(user); }

    // Maintenance data.
    void addTask(const QString &user, const QString &kind);
    QStringList tasks(const QString &user);
    void addReupload(const QString &user, const QString &md5);
    QStringList reuploads(const QString &user);
    void setAutoInstallation(const QString &code, const QJsonObject &config);
    std::optional<QJsonObject> autoInstallation(const QString &code);
    // Bodies that clients post (statistics, hooks, sessions), by kind.
    void addPost(const QString &kind, const QString &user, const QByteArray &body);
    QList<QByteArray> posts(const QString &kind);

private:
    // Gives a state from before conditional uploads their column.
    bool addUploadConditions(QString *why);
    // An empty device: the device of the request acting on this thread.
    void announce(PushEvent change) const;
    void announcePath(const QString &subtype, const Node &node, const QString &to = QString(),
                      const QString &device = QString());
    // A path event of the owner's tree as each member of a share it touches
    // sees it (shares.cpp): a move into or out of a share is a creation or
    // a delete for the members, who never learn a path outside the share.
    QVector<PushEvent> memberEvents(const PushEvent &ownerEvent, const Node &node, const QString &to);
    void announceShare(const QString &subtype, const Share &share, const QStringList &users,
                       const QString &userRemoved = QString(), const QString &device = QString()) const;
    void purgeRows(const QString &path);
    std::optional<Node> readNode(const QVector<QVariant> &row);
    void loadRevisions(Node &node);
    bool insertNode(const Node &node);
    void changed(const QString &kind, const QString &user, const QString &path, const QString &target,
                 const QString &device);

    SqliteDb m_db;
    QString m_dir;
    int m_batchDepth = 0;
    bool m_batchBegun = false;
    QHash<QString, TokenInfo> m_knownTokens;
    QHash<QString, Account> m_knownAccounts;
    QSet<QString> m_disabledClients;
    // The oldest goes as each new one comes: a queue, not a vector that
    // copies the other 999 every time.
    std::deque<Change> m_changes;
    qint64 m_changeCount = 0;
    QHash<QString, qint64> m_usage;
    ChangeListener m_changeListener;
};

QString randomToken(int bytes = 24);

} // namespace yemu
