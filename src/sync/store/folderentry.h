#pragma once

// A row of the sync database's folder table.

#include <QFileInfo>
#include <QString>

#include <memory>

class QSqlRecord;

namespace YSync {

class syncdata;

class FolderEntry
{
public:
    enum State { Updated = 0, NotUpdated = 1 };

    // The invalid row: what a lookup that finds nothing returns.
    FolderEntry() = default;
    // A stored row (the columns it lacks keep their defaults).
    explicit FolderEntry(const QSqlRecord &record);
    // A new row for a folder on disk in the sync of `data` (its local root
    // becomes the base path): not stored yet, NotUpdated.
    FolderEntry(const QFileInfo &folder, const std::shared_ptr<syncdata> &data, const QString &remotePath);
    FolderEntry(const QFileInfo &folder, const QString &basePath, const QString &remotePath);

    void fromRecord(const QSqlRecord &record);

    int state() const { return m_state; }
    QString basePath() const { return m_basePath; }
    QString remotePath() const { return m_remotePath; }
    QString newPath() const { return m_newPath; }
    QString localPath() const { return m_localPath; }
    qint64 id() const { return m_id; }
    qint64 parentId() const { return m_parentId; }
    bool isValid() const { return m_valid; }

    void setState(int state) { m_state = state; }
    void setLocalPath(const QString &path) { m_localPath = path; }
    void setRemotePath(const QString &path) { m_remotePath = path; }
    void setBasePath(const QString &path) { m_basePath = path; }
    void setId(qint64 id) { m_id = id; }
    void setParentId(qint64 id) { m_parentId = id; }
    // Takes the id and the parent id of the other row.
    void copyIds(const FolderEntry &other);

    QString parentPath() const;
    // The base path equals the text, ignoring case.
    bool hasBasePath(const QString &path) const;
    // The folder lists no file or folder on disk (hidden ones count; links,
    // devices, sockets and pipes do not).
    bool isEmptyOnDisk() const;
    void setNewPath(const QFileInfo &target);
    // Finishes a rename started with setNewPath when the target is the new
    // path (ignoring case): the row takes the target's local and remote path.
    bool completeRename(const QFileInfo &target, const std::shared_ptr<syncdata> &data);
    // Indented JSON for log lines.
    QString toJson() const;

private:
    int m_state = NotUpdated;
    QString m_basePath;
    QString m_remotePath;
    QString m_newPath;
    QString m_localPath;
    qint64 m_id = -1;
    qint64 m_parentId = -1;
    bool m_valid = false;
};

// "Updated" for 0, "NotUpdated" for every other value.
QString folderStateName(int state);

} // namespace YSync
