#pragma once

// The reconciliation's view of the running sync: the disk, the sync
// database, the folder cache, the block index, the waiting uploads, the
// shared folders and the sync's path mapping. Lives on the sync thread.

#include "reconcileenvironment.h"

#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

namespace YSync {

class ysynccontext;

class SyncReconcileEnvironment : public ReconcileEnvironment
{
public:
    explicit SyncReconcileEnvironment(std::shared_ptr<ysynccontext> context);

    QString localRoot() const override;
    QString remoteRoot() const override;
    // Through the sync's checked mapping: a path that does not lie below
    // the remote root as names only maps to nothing.
    QString toLocalPath(const QString &remotePath) const override;
    QString toRemotePath(const QString &localPath) const override;

    bool exists(const QString &localPath) const override;
    bool isDir(const QString &localPath) const override;
    QString topmostMissingPath(const QString &localPath) const override;
    bool renameFolder(const QString &from, const QString &to) override;

    YSyncFile fileByRemotePath(const QString &remotePath) const override;
    YSyncFile fileByLocalPath(const QString &localPath) const override;
    bool updateFile(const YSyncFile &row) override;
    bool deleteFileRow(const YSyncFile &row) override;
    bool deleteFolderRow(const QString &localPath) override;
    qint64 createFolder(const QString &localPath) override;
    bool cachedFolder(const QString &localPath, bool *updated) const override;

    bool hasBlockedUploadUnder(const QString &localPath) const override;
    bool hasPendingUploadUnder(const QString &localPath) const override;

    QPair<bool, QString> blockedByMove(const QString &folder) const override;
    QString dotfilePath(const QString &folder) const override;

    // The folders renameFolder moved out of the way, as (from, to).
    const QList<QPair<QString, QString>> &renamedFolders() const { return m_renamed; }

private:
    // The local paths of rows whose upload has begun, and of blocked rows
    // whose file was edited here since, read once.
    const QStringList &unfinishedUploads() const;

    std::shared_ptr<ysynccontext> m_context;
    mutable bool m_uploadsLoaded = false;
    mutable QStringList m_unfinishedUploads;
    QList<QPair<QString, QString>> m_renamed;
};

} // namespace YSync
