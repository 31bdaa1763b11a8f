#pragma once

// Sends new and changed local files of the sync folder to the service (event
// type 4). One event carries any number of files: it compares each with its
// database row, hands the files that need it to the upload engine through a
// stub of its own, and applies each result to the database, the folder cache
// and the block index. It completes when every file has a result.

#include "error.h"
#include "syncfile.h"
#include "yabstractevent.h"
#include "ysyncfile.h"

#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QSet>
#include <QString>

#include <memory>
#include <vector>

namespace yupl {
class uploadstub;
class uploadrequest;
}

namespace YSync {

// A file as it was when the event prepared it.
struct UploadFileInfo
{
    UploadFileInfo() = default;
    explicit UploadFileInfo(const QFileInfo &file);

    QFileInfo info;
    qint64 size = 0;
    qint64 modified = 0;   // seconds since 1970
    qint64 modifiedMs = 0; // the same in milliseconds, to see an edit within the same second
    quint64 device = 0;
    quint64 inode = 0;

    // The file on disk has another size or modification time now.
    bool hasChanged() const;
    // Another file stands at the path now (renamed or written there in
    // place of this one), or none.
    bool wasReplaced() const;
    QString sizeChangeText() const;
};

class YUploadEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    // How often a file edited while it was sent goes up again within one event
    // before it is left to a block retry.
    static constexpr int MaxResends = 3;

    YUploadEvent(const QString &path, bool force);
    explicit YUploadEvent(bool blockedRetry);
    ~YUploadEvent() override;

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return UploadEventType; }
    bool isLocal() const override { return true; }
    bool containsPath(const QString &path) override;
    YUuid uuid() const override { return YUuid(); }
    // An aborted event did not send what it held.
    bool succeeded() const override { return m_failedCount == 0 && !m_aborted; }

    // False once the event has ended its transfers and its completion is on
    // its way: a file added then would never be sent, and its row would wait
    // for a reconciliation with no checksum.
    bool takesFiles() const { return !m_completing; }
    bool addPath(const QString &path);
    // Adds each path as addPath does; the new rows of the files are written
    // in one transaction, not one commit per file. The count of paths taken.
    int addPaths(const QStringList &paths);
    bool addToQueued(const QString &path);
    bool addToRunning(const QString &path);
    bool containsFile(const QString &path) const { return m_files.contains(path); }
    bool coversRemotePath(const QString &remotePath) const;
    bool cancelPath(const QString &path);
    bool removePath(const QString &path);
    int fileCount() const { return m_fileCount; }
    // Empty: the event blocks each failed file itself when its result arrives.
    QList<SyncManagerMessage::SyncFile> failedFiles() const { return {}; }
    bool isBlockedRetry() const { return m_blockedRetry; }
    // The version of the service a file replaces, when its row does not name
    // it (the conflict handling that kept the service's version beside it).
    void setReplaced(const QString &path, const QString &md5);
    // The service refused a file because another device replaced the version
    // it would have replaced: the reconciliation that follows keeps both.
    bool hadConflict() const { return m_conflict; }
    int instanceNumber() const { return m_instance; }

    // The process-wide counter of upload ids: the next id handed out.
    static int nextUploadId();

public slots:
    void finished(std::shared_ptr<yupl::uploadrequest> req, Error err);
    void mountpoint_unavailiable();
    void finishedUploading();

private:
    bool prepareFile(const QString &path);
    bool queueIfChanged(const QString &path, const UploadFileInfo &record);
    void insertRows(QList<YSyncFile> &rows);
    bool startUpload(const SyncManagerMessage::SyncFile &file);
    SyncManagerMessage::SyncFile describe(const UploadFileInfo &record, bool known) const;
    QString remotePathOf(const QString &localPath) const;
    // The MD5 of the service's revision the file replaces: what it was in
    // step with, or empty for a file the service must not hold yet.
    QString replacedChecksum(const QString &key, const QString &localPath) const;
    void conflictOnService(const QString &key);
    // Leaves the file to a waiting move of the service's that moves a folder
    // above it, which reports it again once it has run; true when it did.
    bool deferToRemoteMove(const QString &key, const QString &localPath);
    // The key of the result: the file the request was started for.
    QString keyOf(int requestId, const QString &path) const;
    void account(const QString &key, const Error &err);
    void applyFailure(const QString &key, const std::shared_ptr<yupl::uploadrequest> &req, const Error &err);
    // replaced: the file the event sent is no longer at its path, and the
    // row keeps the times and size that file had.
    void applySuccess(const QString &key, const std::shared_ptr<yupl::uploadrequest> &req, bool replaced = false);
    // The file changed after the engine read it: it goes up again.
    bool resend(const QString &key);
    // Another file took the path of one the event holds (a rotation of
    // names, say): it leaves the event unsent, and a local check once the
    // queue has run (the moves behind this event among it) finds where its
    // content went and what stands at the path now. True when it did.
    bool leaveReplaced(const QString &key);
    bool underRoot(const QString &path) const;
    // The path as the sync's settings spell it: without a trailing "/", and
    // below the configured root also when given through the root's real
    // (symlink-resolved) location.
    QString normalised(const QString &path) const;

    std::shared_ptr<yupl::uploadstub> m_stub;
    int m_instance = 0;
    std::vector<int> m_started;
    QMetaObject::Connection m_stubConnection;
    QSet<int> m_cancelled;
    QHash<int, QString> m_requestKeys;
    QHash<QString, UploadFileInfo> m_files;
    QHash<QString, QString> m_aliases;
    QList<SyncManagerMessage::SyncFile> m_queued;
    // While addPaths runs: the new rows, written together at its end.
    QList<YSyncFile> *m_pendingRows = nullptr;
    QHash<QString, SyncManagerMessage::SyncFile> m_running;
    QHash<QString, int> m_resends;
    QHash<QString, QString> m_replaced;
    int m_fileCount = 0;
    qint64 m_totalBytes = 0;
    int m_completedCount = 0;
    qint64 m_completedBytes = 0;
    int m_failedCount = 0;
    qint64 m_failedBytes = 0;
    bool m_blockedRetry = false;
    bool m_force = false;
    bool m_completing = false;
    bool m_conflict = false;
};

} // namespace YSync
