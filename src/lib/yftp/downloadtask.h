#pragma once

#include "fileio.h"
#include "downloadwriter.h"
#include "md5pipe.h"
#include "networkrequest.h"
#include "yftptypes.h"

#include <QCryptographicHash>
#include <QMetaType>

#include <memory>

namespace Yftp {

// What the network worker's download slot is given: one revision of a file of
// the signed-in account and the place it goes to.
struct DownloadFileMetadata
{
    QString remotePath; // below the user: "/device/mountpoint/dir/name"
    QString localPath;  // the final local file
    qint64 size = 0;
    QString checksum; // MD5, hex
    int revision = 0;
    uint modified = 0; // seconds since 1970, UTC; 0: leave the file's time as written
    uint created = 0;

    // The remote path the download task is given: "/" + user + remotePath.
    QString serverPath(const QString &user) const;
    // The record of the download task: it writes to localPath + DownloadSuffix.
    FileMetaData toFileMetaData() const;
};

// Downloads one revision of a file into a local file, resuming a partial local
// file with "Range", and verifies size and MD5 before it reports success.
// Everything on disk goes through the file-system seam (FileSystem::Backend()),
// below the metadata's confinedTo folder (or the local file's own folder): no
// folder on the way and neither file name is followed when it is a link, so a
// folder swapped for a link while a job runs fails the file.
//
// The local file is normally the final name plus DownloadSuffix, renamed by
// the caller after success. When that name is too long, the download goes to
// a short hidden name in the same folder and is moved over the final name only
// once verified; isMetadataOnly() then answers true and fileMetadata() names
// the final file, so the caller has nothing left to rename.
class DownloadTask : public NetworkRequest
{
    Q_OBJECT
public:
    // FolderMustExist: the file's folder is never made; when it is missing
    // the file fails with RootDisappearedDownloadError (sync downloads: the
    // sync engine makes the folders it wants, and a folder the user moved
    // or deleted meanwhile is not made again at its old place).
    enum Flags { RemoveExisting = 2, KeepOnFailure = 4, FolderMustExist = 8 };
    static constexpr qint64 SpaceMargin = 10 * 1024 * 1024;
    static constexpr int MaxWriteFailures = DownloadWriter::MaxFailures;
    // The most body bytes the network layer holds for the task; with the
    // writer's queue (DownloadWriter::DefaultMaxPending) the bound on what a
    // download keeps in memory, whatever the network's speed against the disk's.
    static constexpr qint64 ReadBufferSize = 2 * 1024 * 1024;
    // From this size on the body is hashed and written on threads of their own.
    static constexpr qint64 ThreadedSize = 8 * 1024 * 1024;
    static const QString DownloadSuffix; // ".yelvoclouddownload"

    DownloadTask(QString remotePath, FileMetaData metadata, YNetworkAccessManager *networkAccess,
                 DownloadRateController *rateController, int flags, QObject *parent = nullptr);
    ~DownloadTask() override;

    QString description() const override;
    Error start() override;
    QString localPath() const override { return m_localPath; }
    FileMetaData fileMetadata() const;
    bool isMetadataOnly() const { return m_pathChanged; }
    // The file written while downloading (the short name on the too-long road).
    QString writtenPath() const { return m_writePath; }
    Error sendRequest(qint64 offset);
    // The short temporary name for a final name too long for the suffix.
    static QString shortTemporaryName(const QString &finalPath);

public slots:
    void prepareDownload();

protected:
    void handleError() override;
    void parseData(const QByteArray &data) override;
    void addData(const QByteArray &data) override;
    qint64 sinkRoom() override;
    bool retry() override;
    void resetForRetry() override;

private:
    // Opens (or creates) the file at path after the checks; fills *existed.
    Error openTarget(const QString &path, bool *existed);
    void closeFile();
    // The writer's failure reaches the task: the transfer stops.
    void writeFailed();
    // Takes over the writer's failure, if any.
    void takeWriterError();
    void removeWritten(const QString &why);
    // Removes the folders openTarget made for the file, deepest first, as
    // long as they are empty: a failed download leaves no folder behind.
    void removeMadeFolders();
    bool setModified(const QString &path);

    std::shared_ptr<yfs::FileSystem> m_fs;
    FileMetaData m_meta;
    QString m_localPath; // the path the caller asked for (final path after the too-long road)
    QString m_writePath; // the file written
    QString m_remotePath;
    QString m_root; // nothing is written outside it
    QStringList m_madeFolders; // made for the file, the top one first
    int m_flags = 0;
    Error m_writeError;
    std::unique_ptr<yfs::File> m_file;
    std::unique_ptr<DownloadWriter> m_writer; // writes to m_file; gone before m_file closes
    Md5Pipe m_hash;
    qint64 m_written = 0;
    qint64 m_resumeOffset = 0;
    qint64 m_receivedThisReply = 0;
    bool m_pathChanged = false;
    bool m_sent = false;
    bool m_tooLong = false; // the answer ran past the listed size
};

} // namespace Yftp

Q_DECLARE_METATYPE(Yftp::DownloadFileMetadata)
