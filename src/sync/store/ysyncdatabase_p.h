#pragma once

// Shared by the parts of the sync database.

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#include <memory>
#include <QSqlQuery>

#include <log4cxx/logger.h>

namespace YDao {

const log4cxx::LoggerPtr &syncDatabaseLogger();

namespace {
inline const log4cxx::LoggerPtr &logger()
{
    return syncDatabaseLogger();
}
} // namespace

// Ends a statement's use when it leaves scope: a read stays open until then,
// and a cached statement is used again by the next call.
class Finish
{
public:
    explicit Finish(QSqlQuery &query) : m_query(query) {}
    ~Finish() { m_query.finish(); }
    Finish(const Finish &) = delete;
    Finish &operator=(const Finish &) = delete;

private:
    QSqlQuery &m_query;
};

// The read-only connection that answers committedFileState on any thread,
// and what it keeps of the committed rows between answers. Shared with the
// reads of whole folders on the way on other threads.
struct YSyncDatabase::Reader
{
    // The states of the file rows directly in one folder, by name.
    struct Folder
    {
        QHash<QString, qint8> states;
        quint64 lastUse = 0;
    };

    QMutex lock;
    // The reader itself, for the folder reads on their way.
    std::weak_ptr<Reader> self;
    QString path;
    void *connection = nullptr; // sqlite3
    void *statement = nullptr;  // sqlite3_stmt: the state of one row
    bool failed = false;        // not opened: tried again after the next close
    // Whether folders may be kept: the file's text is UTF-8, whose byte
    // order the path ranges follow.
    bool keepsFolders = false;
    // The file the connection opened (device, inode).
    quint64 fileId[2] = {0, 0};
    // Counts the connection's closes: a folder read for an earlier one is dropped.
    quint64 generation = 0;
    // The file's change counter that the kept folders belong to; -1: none.
    qint64 version = -1;
    QHash<QString, Folder> folders;
    // Answers read row by row per folder since the version changed.
    QHash<QString, int> asked;
    // Folders read on another thread now.
    QSet<QString> reading;
    int names = 0;
    quint64 uses = 0;

    // The state of one row, read on its own.
    int readOne(const QString &localPath);
    // Reads the folder's rows on another thread and keeps them once read,
    // if they still belong to the version and file then answered.
    void readLater(const QString &folder);
    // Drops the folders used longest ago, other than `keep`, while too many
    // names are kept.
    void evictBeyond(const QString &keep);
    void forget();
    void close();
    ~Reader();
};

} // namespace YDao
