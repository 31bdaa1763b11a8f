#pragma once

// A file changed both in the sync folder and on the service since the last
// sync (event type 17). The event first compares the local file's MD5 with
// the service's checksum: equal content is no conflict and only brings the
// database row up to date. A file whose content is still the version last
// synced (only its time changed) is no edit either: the service's version
// comes down over it, the old copy going to the Trash, through a download
// event of its own. A real conflict keeps both versions: the service's
// version is copied on the service to the conflict name ("report(Conflicted).txt",
// placed from its checksum by the upload engine), and only once that copy
// succeeded is the local file uploaded under its own name. That holds for
// every road to a conflict: the full reconciliation, and a download that
// finds a version at its path the service has not seen.

#include "error.h"
#include "syncfile.h"
#include "yabstractevent.h"

#include <QFileInfo>
#include <QPointer>
#include <QString>

#include <memory>

class YSyncFile;

namespace YDao {
class YSyncDatabase;
}

namespace yupl {
class uploadstub;
class uploadrequest;
}

namespace YSync {

class YChecksumEvent;
class YDownloadEvent;
class YUploadEvent;

class YConflictedFileEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    // What the event is doing.
    enum Stage { NotStarted, Checksumming, CopyingOnService, Uploading, Downloading, Finished };

    // remotePath: the file's path on the service ("/<user>/Yelvo/Sync/dir/report.txt").
    explicit YConflictedFileEvent(const QString &remotePath);
    ~YConflictedFileEvent() override;

    // The service's version as its listing shows it: checksum, size, modified
    // and created times and revision. Without it the event takes checksum,
    // size and times from the file's database row.
    void setServerInfo(const SyncManagerMessage::SyncFile &file);
    void setServerInfo(const QString &checksum, qint64 size, qint64 modified, qint64 created, qint64 revision);

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return ConflictedFileEventType; }
    bool isLocal() const override { return false; }
    bool containsPath(const QString &path) override { return path == m_path; }
    YUuid uuid() const override { return YUuid(); }
    bool succeeded() const override { return m_succeeded; }

    QString path() const { return m_path; }
    // The remote path the service's version is kept under.
    QString conflictPath() const { return m_conflictPath; }
    QString expectedChecksum() const { return m_expected; }
    bool conflictCopyOk() const { return m_conflictCopyOk; }
    bool uploadOk() const { return m_uploadOk; }
    Stage stage() const;

public slots:
    void startHandlingConflict();
    void checksumCompleted();
    void uploadCompleted();
    void downloadCompleted();

private slots:
    void conflictCopyFinished(std::shared_ptr<yupl::uploadrequest> req, Error err);

private:
    // Signals completion through the event loop, once.
    void finish(bool succeeded);
    QString root() const;
    std::shared_ptr<YDao::YSyncDatabase> database() const;
    void updateMatchingRow();
    void copyServerVersion();
    // The file is as it was last synced (the checksum just computed is the
    // row's, and the file did not change while it was read).
    bool asLastSynced(const QString &checksum);
    // Brings the service's version down over the file left as last synced.
    void downloadServerVersion();

    std::shared_ptr<yupl::uploadstub> m_stub;
    QMetaObject::Connection m_stubConnection;
    int m_copyId = 0;
    // Conflict names tried for the service's version that held other content.
    int m_namesTaken = 0;
    bool m_succeeded = false;
    bool m_uploadOk = false;
    bool m_conflictCopyOk = false;
    bool m_completed = false;
    QPointer<YUploadEvent> m_upload;
    QPointer<YChecksumEvent> m_checksum;
    QPointer<YDownloadEvent> m_download;
    QFileInfo m_local;
    // The file's time (ms) and size when its checksum began.
    qint64 m_readMs = -1;
    qint64 m_readSize = -1;
    QString m_path;
    QString m_conflictPath;
    QString m_conflictLocalPath;
    QString m_expected;
    qint64 m_size = -1;
    qint64 m_modified = -1;
    qint64 m_created = -1;
    qint64 m_revision = 0;
    bool m_hasRevision = false;
};

} // namespace YSync
