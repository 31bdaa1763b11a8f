#pragma once

#include "sqlitedb.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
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
};

struct Share
{
    QString uuid;
    QString owner;
    QString path;
    QString title;
    QString status;
    qint64 created = 0;
    QStringList members;
};

// One change of the service as the push endpoint announces it.
struct Change
{
    QString user;                          // the account told about it
    QString kind = QStringLiteral("PATH"); // "PATH" or "META"
    QString subtype;                       // the wire subtype, e.g. "NEW_UPLOAD"
    QString actor;                         // who made it (the acting account, else user)
    QString device;                        // the device it was made from
    QJsonObject data;                      // the event's "D"
};
using ChangeListener = std::function<void(const Change &)>;

// The emulator's state: accounts, tokens, the file tree with revisions,
// uploads in progress, shares and maintenance data, in one SQLite file.
// File contents live beside it, one file per MD5. Not thread-safe: the
// emulator serialises every call.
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
    qint64 usage(const QString &user);

    // Tokens are kept by hash only. lifetime <= 0 means no expiry.
    QString issueToken(const QString &kind, const QString &user, qint64 lifetimeSecs,
                       const QJsonObject &data = QJsonObject());
    std::optional<TokenInfo> token(const QString &kind, const QString &value);
    bool consumeToken(const QString &kind, const QString &value);
    void revokeTokens(const QString &kind, const QString &user);

    // The tree.
    std::optional<Node> node(const QString &path);
    QVector<Node> children(const QString &path, bool withDeleted = true);
    QVector<Node> descendants(const QString &path);
    bool createDevice(const QString &user, const QString &name, const QString &type, const QString &cid,
                      const QString &display, Node *out);
    // Creates the mount point; an existing one (deleted or not) is returned as it is.
    bool createMountpoint(const QString &user, const QString &device, const QString &name, Node *out);
    // Creates a folder and missing parent folders below an existing mount point.
    bool makeFolders(const QString &user, const QStringList &names, Node *out, QString *why);
    bool setDeleted(const QString &path, bool deleted);
    // Moves an entry and what it holds; a deleted entry at the target is purged first.
    bool move(const QString &from, const QString &to);
    // Removes an entry, what it holds and its revisions for good.
    void purge(const QString &path);
    // Adds a COMPLETED revision (creating the file and missing folders).
    bool addRevision(const QString &user, const QStringList &names, const QString &md5, qint64 size,
                     qint64 created, qint64 modified, Node *out, QString *why);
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
    void setReceived(const QString &id, qint64 received);
    void removeUpload(const QString &id);
    QVector<Upload> uploadsBelow(const QString &user, const QString &path);
    QString partialPath(const QString &id) const;

    // Shares.
    Share createShare(const QString &owner, const QString &path);
    QVector<Share> shares(const QString &user);
    std::optional<Share> share(const QString &uuid);
    bool removeShare(const QString &uuid);
    bool removeMember(const QString &uuid, const QString &user);
    bool addMember(const QString &uuid, const QString &user);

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
    void announce(Change change) const;
    void announcePath(const QString &subtype, const Node &node, const QString &to = QString()) const;
    void announceShare(const QString &subtype, const Share &share, const QStringList &users,
                       const QString &userRemoved = QString()) const;
    void purgeRows(const QString &path);
    std::optional<Node> readNode(const QVector<QVariant> &row);
    void loadRevisions(Node &node);
    bool insertNode(const Node &node);

    SqliteDb m_db;
    QString m_dir;
    ChangeListener m_changeListener;
};

QString randomToken(int bytes = 24);

} // namespace yemu
