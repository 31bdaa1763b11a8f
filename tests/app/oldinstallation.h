#pragma once

// An older installation's database, as the migration tests and the program
// that makes a client's installation an older one (old-installation) write it.

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include <functional>

namespace oldinstallation {

// Runs fn on a connection of its own to an SQLite file, then removes the connection.
inline bool withDb(const QString &path, const std::function<void(QSqlDatabase &)> &fn)
{
    static int n = 0;
    const QString name = QStringLiteral("fixture%1").arg(++n);
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ok = db.open();
        if (ok)
            fn(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

inline void exec(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql))
        qFatal("fixture statement failed: %s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
}

// An older installation's database: two mount points, a small tree each.
// stray: a damaged one, with a folder row and a file row whose own paths lie
// outside their mount point.
inline void writeOldDatabase(const QString &path, bool cyclic = false, bool stray = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    withDb(path, [cyclic, stray](QSqlDatabase &db) {
        exec(db, "CREATE TABLE ywt_version (ywc_id INTEGER PRIMARY KEY, ywc_major INTEGER, ywc_minor INTEGER, "
                 "ywc_hotfix INTEGER, ywc_build INTEGER)");
        exec(db, "CREATE TABLE ywt_mpl (ywc_id INTEGER PRIMARY KEY, ywc_name TEXT, ywc_path TEXT, ywc_device TEXT, "
                 "ywc_ip TEXT, ywc_type TEXT)");
        exec(db, "CREATE TABLE ywt_folder (ywc_id INTEGER PRIMARY KEY, ywc_parentid INTEGER, ywc_path TEXT, ywc_name TEXT)");
        exec(db, "CREATE TABLE ywt_fl (ywc_id INTEGER PRIMARY KEY, ywc_folderid INTEGER, ywc_mp INTEGER, "
                 "ywc_revision INTEGER, ywc_chksum TEXT, ywc_size INTEGER, ywc_modified INTEGER, ywc_created INTEGER, "
                 "ywc_path TEXT, ywc_name TEXT)");
        exec(db, "CREATE TABLE ywt_excludes (ywc_id INTEGER PRIMARY KEY, ywc_string TEXT, ywc_active BOOLEAN)");
        exec(db, "INSERT INTO ywt_version VALUES (1, 2, 9, 0, 100), (2, 3, 1, 4, 900)");
        exec(db, "INSERT INTO ywt_mpl VALUES (7, 'Photos', 'D:/Photos', 'PC', '10.0.0.2', 'network'), "
                 "(3, 'Docs', 'C:/Users/u/Docs', 'PC', '', 'normal')");
        exec(db, QStringLiteral("INSERT INTO ywt_folder VALUES (10, %1, 'D:/', 'Photos'), (11, 10, 'D:/Photos', '2019'), "
                                "(20, 0, 'C:/Users/u', 'Docs'), (21, 20, 'C:/Users/u/Docs', 'Empty')")
                     .arg(cyclic ? 11 : 0));
        exec(db, "INSERT INTO ywt_fl VALUES (100, 11, 7, 3, 'c-a', 4000000000, 3000000000, 2000000000, 'D:/Photos/2019', 'b.jpg'), "
                 "(101, 11, 7, 0, 'c-b', 20, 1001, 901, 'D:/Photos/2019', 'a.jpg'), "
                 "(102, 20, 3, 1, 'c-x', 5, 5, 4, 'C:/Users/u/Docs', 'x.txt')");
        exec(db, "INSERT INTO ywt_excludes VALUES (1, '*.tmp', 1), (2, '*.bak', 0)");
        if (stray) {
            exec(db, "INSERT INTO ywt_folder VALUES (12, 10, 'C:/Windows', 'System32')");
            exec(db, "INSERT INTO ywt_fl VALUES (103, 11, 7, 1, 'c-z', 1, 1, 1, 'D:/Photos/../Secret', 'z.txt')");
        }
    });
}

} // namespace oldinstallation
