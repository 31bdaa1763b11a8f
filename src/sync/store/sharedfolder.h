#pragma once

// A shared folder inside the sync root: a row of the share table, and the
// content of the hidden marker file "/.yelvocloud" in the folder.

#include <QByteArray>
#include <QMetaType>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

class QSqlRecord;

namespace YSync {

class SharedFolder
{
public:
    SharedFolder() = default;
    SharedFolder(const QString &shareId, const QString &localPath, const QString &remotePath, const QString &owner,
                 const QStringList &members);

    // A stored row; the members text is split at ";" without empty parts.
    static SharedFolder fromRecord(const QSqlRecord &record);
    // The marker file's bytes: Qt's data-stream form (big-endian, the stream's
    // default version) of share id, remote path, local path, owner and the
    // members as a count and that many strings. No header, no version.
    QByteArray toBytes() const;
    // Reads that form; fields the bytes do not reach stay empty. The result
    // is always valid: the caller checks the fields it relies on.
    static SharedFolder fromBytes(const QByteArray &bytes);

    bool isValid() const { return m_valid; }
    QString shareId() const { return m_shareId; }
    QString remotePath() const { return m_remotePath; }
    QString localPath() const { return m_localPath; }
    QString owner() const { return m_owner; }
    QStringList members() const { return m_members; }

    // ";" before each member: ";a;b"; empty for no members.
    QString membersText() const;
    // "<local> - <remote> - <owner> - <members text> - <share id>".
    QString toString() const;

    // Same element of a set: the same local and the same remote path.
    bool operator==(const SharedFolder &other) const;
    // Changed: other members (in order), share id, local or remote path. The
    // owner and the valid flag do not count.
    bool operator!=(const SharedFolder &other) const;

    // Takes everything but the owner from the other share.
    void updateFrom(const SharedFolder &other);
    bool setPaths(const QString &localPath, const QString &remotePath);
    // False when the name is a member already (case-sensitive).
    bool addMember(const QString &name);
    // Removes every entry of the name; false when there is none.
    bool removeMember(const QString &name);
    bool hasMember(const QString &name) const;
    // The user owns the share (rather than being a member of it).
    bool isOwner(const QString &user) const { return m_owner == user; }
    // The last "/" section of the local path.
    QString name() const;
    QPair<QString, QString> pathAndName() const;

private:
    bool m_valid = false;
    QString m_shareId;
    QString m_remotePath;
    QString m_localPath;
    QString m_owner;
    QStringList m_members;
};

// Hashes by the remote path only, which agrees with operator==.
uint qHash(const SharedFolder &share, uint seed = 0);

} // namespace YSync

using SharedFolderSet = QSet<YSync::SharedFolder>;

Q_DECLARE_METATYPE(YSync::SharedFolder)
Q_DECLARE_METATYPE(SharedFolderSet)
