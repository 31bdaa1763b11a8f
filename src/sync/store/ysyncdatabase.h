#pragma once

// The database of one sync: the folders and files it brought in step with the
// service, the shared folders inside the sync root and the operations it
// could not finish (blocks). One SQLite file per sync, upgraded in place from
// the forms earlier versions wrote.

#include "block.h"
#include "databasetemplate.h"
#include "error.h"
#include "folderentry.h"
#include "sharedfolder.h"
#include "syncfile.h"
#include "preparedstatements.h"
#include "ysyncfile.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>

class QSqlError;
class QSqlQuery;

namespace YSync {
class syncdata;
}

namespace YDao {

// Owners call isValid() before any query; queries run on the connection as it
// is and never open it. All calls come from the thread that opened the store,
// one at a time; the store has no lock. Nothing throws: results are bools,
// invalid rows and empty lists, and every failure is logged on "YSDB".
class YSyncDatabase : public QObject, public DatabaseTemplate
{
    Q_OBJECT

public:
    // A store without sync settings: used by owners that never insert a
    // folder without its parent id and never rename a subtree.
    explicit YSyncDatabase(const QString &databasePath, QObject *parent = nullptr);
    YSyncDatabase(const QString &databasePath, std::shared_ptr<YSync::syncdata> data);
    // Leaves the connection alone: owners that are done call close() first.
    ~YSyncDatabase() override;

    // Opens the file (created when missing) and brings it to the current
    // schema in one transaction, unless the store is open already. A failed
    // open is tried again by the next call. A file that fails SQLite's quick
    // check when it opens is damaged: it is moved aside (with its journal)
    // and the store starts empty, which rebuilt() then tells.
    bool isValid();
    // The file was found damaged when the store opened and was moved aside:
    // every row is gone, and what the sync knew must be found again.
    bool rebuilt() const { return !m_movedAside.isEmpty(); }
    QString movedAside() const { return m_movedAside; }
    // Closes the connection and removes its registration; isValid() opens it again.
    bool close();
    bool transaction();
    bool endTransaction(bool keep);
    // What the last failed schema set-up reported; no error otherwise.
    Error error() const { return m_error; }

    std::shared_ptr<YSync::syncdata> syncData() const { return m_data; }

    // The stored state of the file row at localPath (a YSyncFile state), -1
    // when there is none or the file cannot be read. Callable on any thread
    // while the store is open: it reads what is committed, through a
    // read-only connection of its own, and waits for no thread.
    int committedFileState(const QString &localPath);

    // --- files ---------------------------------------------------------------

    // Stores a new row and takes its id. A row already stored at the same
    // local path is replaced (the new row gets a new id); when that replacement
    // fails, the stored row is kept.
    bool insertFile(YSyncFile &file, bool nested = false);
    // True when exactly the row with the file's id changed.
    bool updateFile(const YSyncFile &file);
    bool deleteFileById(const YSyncFile &file);
    bool deleteFileByLocalPath(const QString &localPath);
    // Deletes every row of an upload in progress; the count when asked for.
    bool clearUploading(int *count = nullptr);
    QList<YSyncFile> getAllFiles();
    // The rows in the state (UpdatedFileState unless told).
    QList<YSyncFile> getFilesByState(int state = YSyncFile::UpdatedFileState);
    // What a comparison of the whole sync folder reads of a row in
    // UpdatedFileState.
    struct FileInStep
    {
        QString localPath;
        QString remotePath;
        QString checksum;
        qint64 localSize = 0;
        qint64 modified = 0;
        qint64 modifiedMs = 0; // the same in milliseconds as stored (YSyncFile::modifiedMs)
    };
    // Hands every row in UpdatedFileState to `visit`, in one statement, each
    // row as it is read (the rows are never held all at once); false when
    // the statement fails, after the rows read so far.
    bool readFilesInStep(const std::function<void(const FileInStep &)> &visit);
    // The rows in MovingFileState that have a target.
    QList<YSyncFile> getMovingFiles();
    YSyncFile getFileById(qint64 id);
    YSyncFile getFileByLocalPath(const QString &localPath);
    YSyncFile getFileByRemotePath(const QString &remotePath);
    // The files of one folder, by local path.
    QHash<QString, YSyncFile> getFilesHash(qint64 folderId);
    // An Updated row with that checksum at another local path.
    YSyncFile hasChecksum(const QString &checksum, const QString &localPath);
    // The row at the file's local path takes the outcome of a transfer: state
    // Updated, checksum, size, times and change id of the record; the
    // modification time to the millisecond when modifiedMs (of that second) is given.
    bool updateFromSyncFile(const SyncManagerMessage::SyncFile &file, qint64 modifiedMs = 0);

    // --- folders -------------------------------------------------------------

    // Stores a new row and takes its id; a row whose local path is stored
    // already updates the stored row instead.
    bool insertFolder(YSync::FolderEntry &folder);
    bool updateFolder(const YSync::FolderEntry &folder);
    // updateFolder, after taking the stored id at the same local path when
    // the row has none.
    bool updateFolderUncertain(YSync::FolderEntry &folder);
    bool deleteFolder(const YSync::FolderEntry &folder);
    bool deleteFolderFiles(const YSync::FolderEntry &folder);
    QList<YSync::FolderEntry> getFolders();
    YSync::FolderEntry getFolderByLocalPath(const QString &localPath);
    YSync::FolderEntry getFolderByRemotePath(const QString &remotePath);
    QHash<QString, YSync::FolderEntry> getFoldersByParent(const YSync::FolderEntry &parent);
    // The id of the folder row at the local path; 0 when there is none.
    qint64 getParentID(const QString &localPath);
    // Renames the folder at the old local path with every folder and file
    // row below it (the old remote path is not read).
    bool startRename(const QString &oldLocalPath, const QString &newLocalPath, const QString &oldRemotePath,
                     const QString &newRemotePath);
    bool moveFolder(const YSync::FolderEntry &oldFolder, YSync::FolderEntry &target);

    // --- shares ----------------------------------------------------------------

    // A share id stored with a remote path that differs only in letter case
    // updates the stored row instead.
    bool insertShare(const YSync::SharedFolder &share);
    bool updateShare(const YSync::SharedFolder &share);
    // Deletes by share id, else by local path, else by remote path.
    bool deleteShare(const YSync::SharedFolder &share);
    SharedFolderSet getShares();

    // --- blocks ----------------------------------------------------------------

    // Stores a new block and takes its id; a second block of the same type
    // and path fails.
    bool insertBlock(YSync::Block &block);
    // Writes path, attempts and last attempt of the stored block (never its type).
    bool updateBlock(const YSync::Block &block);
    bool removeBlock(const YSync::Block &block);
    // Appends every stored block to the list.
    bool getBlocks(QList<YSync::Block> *blocks);

    // --- deletions held for the user's confirmation -------------------------

    // The local paths whose deletion on the service waits for the user.
    QStringList heldDeletions();
    // Records them in place of the ones recorded (none: forgets them).
    bool setHeldDeletions(const QStringList &paths);

    // Whether a statement failed on a constraint of the schema (SQLite's
    // constraint result code, primary or extended).
    static bool isConstraintError(const QSqlError &error);

signals:
    // A folder row was deleted while a subtree rename made room for its
    // remote path; caches drop that id.
    void invalidatedCache(qint64 folderid);

protected:
    Error initialize() override;
    bool setupNeedsTransaction() const override { return true; }

private:
    bool open();
    // Runs the quick check on the file as it is; false when SQLite finds it damaged.
    bool passesQuickCheck(QString *why);
    bool moveDamagedAside(const QString &why);
    bool createSchema();
    bool insertFileRow(YSyncFile &file, QSqlError *error);
    bool moveFolderTree(const YSync::FolderEntry &oldFolder, YSync::FolderEntry &target, QSet<qint64> *moved);
    QSqlDatabase db() const { return m_db; }
    // The statement prepared on the connection, made on first use and kept
    // until the store opens again or closes; bind every placeholder before
    // each use.
    QSqlQuery &statement(const QString &sql);
    void closeReader();

    std::shared_ptr<YSync::syncdata> m_data;
    bool m_loaded = false;
    bool m_setupFailed = false;
    QSqlDatabase m_db;
    PreparedStatements m_statements;
    Error m_error;
    QString m_movedAside;
    // The read-only connection of committedFileState, opened on first use.
    struct Reader;
    std::unique_ptr<Reader> m_reader;
};

} // namespace YDao
