#pragma once

#include "count.h"
#include "error.h"
#include "preparedstatements.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class QTemporaryFile;
struct sqlite3;
struct sqlite3_stmt;

namespace Scan {

// The scanner's SQLite mirror of every backed-up folder and file (sm.db): one
// row per folder and per file below each mount point, with the state of its
// last upload or delete, the folder listing checksum and the file metadata
// the scanner compares against the disk.
//
// The store runs on the fixed connection "scanmanager", so only one instance
// may exist at a time. All calls come from one thread at a time; the class
// has no lock. Statement failures never throw: every operation logs and
// returns its empty value.
class Database
{
public:
    // Row states; the same numbers as the scanner's finding actions.
    enum State {
        None = 0,
        Added = 1,
        Removed = 2,
        CancelUpload = 3,
        RemovePersisted = 4,
        Updated = 5,
        Persisted = 6,
        PersistedError = 7,
        CancelUpdate = 8,
    };

    // Kinds of journal for preserveJournals.
    enum JournalKind { FileJournal = 0, FolderJournal = 1, MountpointJournal = 2 };

    struct FilesTableRecord
    {
        int state = 0;
        int id = -1;
        QString path;
        int parent = -1;
        qint64 size = 0;
        quint32 created = 0;
        quint32 modified = 0;
        QString checksum;
        int mountpoint = -1;
    };

    struct FoldersTableRecord
    {
        int state = 0;
        int id = -1;
        QString path;
        int parent = -1;
        int mountpoint = -1;
        QByteArray checksum;
    };

    // A file row as fileByPath finds it; id -1 and every other field empty or
    // zero when there is none. The parent is not carried.
    struct FileRow
    {
        int id = -1;
        QString path;
        qint64 size = 0;
        quint32 modified = 0;
        quint32 created = 0;
        QString checksum;
        int state = 0;
        int mountpoint = 0;
    };

    // What setFolderTreeState marked: the files of the tree that still had an
    // upload pending (Added or Updated), and every file marked Removed.
    struct FolderRemoval
    {
        QList<int> pendingFileIds;
        Count pending;
        Count total;
    };

    using FileRecordPtr = std::shared_ptr<FilesTableRecord>;
    using FolderRecordPtr = std::shared_ptr<FoldersTableRecord>;

    static const char *const ConnectionName; // "scanmanager"

    // path: the full path of sm.db. stopRequested: asked by resetErrorStates
    // whether to abandon its work; must be callable.
    Database(const QString &path, std::function<bool()> stopRequested);
    ~Database();

    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Checks or creates the schema (a damaged or foreign file is kept as
    // path + ".old" and replaced by an empty store), marks the store open and,
    // once per process, empties every folder checksum and vacuums the file
    // when a quarter of it or more is free pages.
    bool initialize();
    // Marks the store closed: every later operation fails or does nothing.
    void close();
    bool isOpen() const { return m_open; }
    QString path() const { return m_path; }

    // The store's connection, opened on demand; invalid while the store is
    // closed or when the file cannot be opened.
    QSqlDatabase database();
    // Runs a prepared statement of this store (one retry, each failure
    // logged); false at once on a closed store.
    bool exec(QSqlQuery &query);
    // Binds and runs the select of the rows below parent (every row for -1),
    // removed ones only when asked for. Answers the store's prepared
    // statement positioned before its first row (finish it after reading);
    // nullptr on failure.
    QSqlQuery *selectChildren(QString (*select)(const char *), int parent, bool includeRemoved, const char *what);

    // --- lookups ---
    FileRow fileByPath(const QString &path, int parent = -1);
    FileRecordPtr fileById(int id);
    QList<FileRecordPtr> selectFiles(int parent, bool includeRemoved);
    int folderIdByPath(const QString &path);
    QString folderPathById(int id);
    FolderRecordPtr folderByPath(const QString &path);
    FolderRecordPtr folderById(int id);
    QList<FolderRecordPtr> selectFolders(int parent, bool includeRemoved);

    // --- single rows ---
    // New id (state Added); a path that exists already is rewritten as an
    // Updated row with empty metadata and keeps its id. -1 on failure.
    int addFile(const FilesTableRecord &record);
    // Adds rows as addFile does, several to a statement; the ids in the
    // order of the records, -1 for a row that could not be added.
    QVector<int> addFiles(const QVector<FilesTableRecord> &records);
    static constexpr int MaxRowsPerInsert = 64;
    // New id (state Added); an existing path is rewritten by updateFolderOnAdd.
    // *inserted: whether the row is a new one (its id never named a row
    // before, so no row lies below it yet).
    int addFolder(const FoldersTableRecord &record, bool *inserted = nullptr);
    int updateFolderOnAdd(const FoldersTableRecord &record);
    void updateFile(FileRecordPtr record);
    void updateFileTimes(int id, qint64 size, quint32 created, quint32 modified);
    // false when the store did not take it (a full disk, say).
    bool setFileState(int id, const QString &checksum, bool failed);
    void setFolderState(int id, bool failed);
    void cancelFileUpload(FileRecordPtr record);
    void markFileDeleted(int id);
    void removeFile(int id);
    // Stores the lower-case hex text of md5 as the folder's listing checksum
    // and marks the folder Updated.
    void update_checksum(const QByteArray &md5, int id);
    // Marks the file PersistedError with no size and checksum and empties its
    // folder's checksum. Code 31 when no row has that path, 13 on a failure.
    Error resetFile(const QString &path);

    // --- subtrees (breadth first, one statement per folder and step) ---
    // The folders and files in the tree of folderId (itself included) that
    // are not removed; nothing is changed.
    qint64 countTreeEntries(int folderId);
    // The folders and files of a mount point that are not removed.
    qint64 countMountpointEntries(int mountpoint);
    FolderRemoval setFolderTreeState(int folderId);
    void restoreSubtree(int folderId);
    void removeFolderTree(int folderId);

    // --- per mount point ---
    void deleteMountpointFiles(int mountpoint);
    void deleteMountpointFolders(int mountpoint);
    void deletePendingAdditions(int state, int mountpoint);
    void revertPendingUpdates(int newState, int size, int oldState, int mountpoint);
    void revertPendingFileRemovals(int oldState, int newState, int mountpoint);
    void transitionFolderStates(int newState, const QByteArray &checksum, int oldState, int mountpoint);
    void revertPendingFolderRemovals(int oldState, int newState, int mountpoint);
    void checkMountpointSanity(int mountpoint);
    void resetErrorStates(int mountpoint);

    void preserveJournals(int kind);

    // --- volumes ---
    // The volume a backed-up folder, or a folder mounted below one, was met
    // on: its device and its file system's id (0 where the file system has
    // none). Kept across runs, so that a volume that is not mounted when the
    // client starts is told from an emptied folder.
    struct Volume
    {
        quint64 device = 0;
        quint64 fsid = 0;
    };
    QHash<QString, Volume> volumes();
    bool recordVolume(const QString &path, const Volume &volume);
    // Forgets path and every volume below it.
    void forgetVolumes(const QString &path);

    // --- held deletions ---
    // The backed-up folders whose deletions on the service wait for the
    // user's confirmation. Kept across runs: a restart holds them still.
    QSet<int> heldDeletions();
    bool setDeletionsHeld(int mountpoint, bool held);

private:
    bool createTables();
    bool checkSchema();
    void createIndexes(QSqlDatabase db);
    // The volumes table of stores made before it existed.
    void createVolumesTable(QSqlDatabase db);
    void createHeldDeletionsTable(QSqlDatabase db);
    // Keeps the file (and its SQLite side files) as path + ".old", replacing
    // an earlier one, and removes it from its place.
    void moveToBackup();
    FileRecordPtr fileFromQuery(const QSqlQuery &query) const;
    FolderRecordPtr folderFromQuery(const QSqlQuery &query) const;

    std::function<bool()> m_stopRequested;
    QString m_path;
    bool m_open = false;
    bool m_folderIdsNeverReused = false;
    std::shared_ptr<QTemporaryFile> m_fileJournal;
    std::shared_ptr<QTemporaryFile> m_folderJournal;
    std::shared_ptr<QTemporaryFile> m_mountpointJournal;
    QSqlDatabase m_db;
    // Statements the scanner runs for every folder or file, prepared once per
    // connection (dropped whenever the connection closes).
    QSqlQuery &cachedQuery(QSqlDatabase &db, const QString &sql);
    // One statement for records [at, at + n); false (nothing added) when it fails.
    bool insertFileRows(QSqlDatabase &db, const QVector<FilesTableRecord> &records, int at, int n, QVector<int> *ids);
    PreparedStatements m_cachedQueries;
    // The row inserts of addFiles, one per row count (64, 32, ... 2), run
    // through SQLite itself on the store's connection: a scan adds every
    // file's row through them, and Qt's value binding costs more than the
    // insert. Prepared on m_insertConnection; finalized before it closes.
    sqlite3_stmt *m_insertStatements[7] = {};
    sqlite3 *m_insertConnection = nullptr;
    sqlite3_stmt *insertStatement(QSqlDatabase &db, int n);
    // The file rows below a folder, read the same way: a scan reads those of
    // every folder it compares, and Qt's result caching costs more than the
    // reading. Prepared and dropped with the inserts.
    sqlite3_stmt *m_childFilesStatement = nullptr;
    // The folder row of a path, which a walk looks up for every folder.
    sqlite3_stmt *m_folderByPathStatement = nullptr;
    bool selectFolderByPath(QSqlDatabase &db, const QString &path, FolderRecordPtr *out);
    sqlite3_stmt *prepared(sqlite3 *connection, sqlite3_stmt **statement, const QString &sql);
    // The SQLite connection of db (the statements above are dropped when it
    // is another one than theirs); nullptr when db is no SQLite connection.
    sqlite3 *statementConnection(QSqlDatabase &db);
    bool selectChildFiles(QSqlDatabase &db, int parent, QList<FileRecordPtr> *out);
    // Drops every prepared statement; before the connection closes.
    void dropStatements();
};

} // namespace Scan
