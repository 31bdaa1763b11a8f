#pragma once

// Shared by the parts of the sync database.

#include <QMutex>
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

// The read-only connection that answers committedFileState on any thread.
struct YSyncDatabase::Reader
{
    QMutex lock;
    void *connection = nullptr; // sqlite3
    void *statement = nullptr;  // sqlite3_stmt
    bool failed = false;        // not opened: tried again after the next close
    ~Reader();
};

} // namespace YDao
