/*
 * Opens and closes named read-only SQLite connections and ends a task by calling its callback. Qt
 * keeps the connections in a process-wide table by name, so db stores just the name and fetches
 * the handle when needed; two objects with the same name would share one connection.
 */
#include "abstracetask.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>

db::db(QString path, QString connectionName) : m_path(std::move(path)), m_connectionName(std::move(connectionName)) {}

db::~db()
{
    close();
}

bool db::open()
{
    QSqlDatabase database = QSqlDatabase::contains(m_connectionName)
                                ? QSqlDatabase::database(m_connectionName, false)
                                : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    if (!database.isValid()) {
        qDebug() << Q_FUNC_INFO << "QSqlDatabase::addDatabase error";
        return false;
    }
    // Read-only: a look-up never changes (or creates) the other components' stores.
    database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000"));
    database.setDatabaseName(m_path);
    // An already open connection is kept, so a repeated open() succeeds.
    if (!database.isOpen() && !database.open()) {
        qDebug() << Q_FUNC_INFO << "QSqlDatabase::open error" << database.lastError().text();
        return false;
    }
    return true;
}

void db::close()
{
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    {
        // The handle has to go out of scope before removeDatabase(), which otherwise warns that
        // the connection is still in use.
        QSqlDatabase database = QSqlDatabase::database(m_connectionName, false);
        database.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

void abstracetask::callFinished()
{
    auto done = std::move(finished);
    // A moved-from std::function has no defined content, so it is cleared explicitly. This happens
    // before the call, so a callback that gets back here finds nothing to call.
    finished = nullptr;
    if (done)
        done(error);
}
