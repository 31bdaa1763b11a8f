/*
 * Checks a once-per-process reset by opening several stores in turn against one temporary
 * directory. A store that fails to open comes first, then a database file is built by hand over a
 * raw SQLite connection, and two stores open that file one after the other. The order matters:
 * what is tested is state of the process, so another test slot opening a store earlier would
 * change what the first successful open does here.
 */
#include "scandatabase.h"

#include <QDir>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using Scan::Database;

// The folder checksums are emptied, and a file that is mostly free pages
// vacuumed, by the first store of the process that opens, and by no other.
class TestScanDatabaseStartup : public QObject
{
    Q_OBJECT

private:
    // The id must belong to a stored folder, because the lookup result is dereferenced unchecked.
    static QByteArray checksum(Database &db, int id) { return db.folderById(id)->checksum; }

private slots:
    void checksumsResetOncePerProcess()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.path() + QStringLiteral("/db/sm.db");

        // A store that cannot open does not use up the reset.
        QFile blocker(dir.path() + QStringLiteral("/blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        // The blocker stays behind as a regular file, so a path that uses it as a directory can't
        // be created or opened.
        blocker.close();
        {
            Database broken(dir.path() + QStringLiteral("/blocker/sm.db"), [] { return false; });
            QVERIFY(!broken.initialize());
        }

        // A file from an earlier run, with stored listing checksums.
        {
            // The inner scope destroys the connection handle and its query before
            // removeDatabase(), which Qt requires to run with neither still alive.
            QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
            QDir().mkpath(dir.path() + QStringLiteral("/db"));
            raw.setDatabaseName(path);
            QVERIFY(raw.open());
            QSqlQuery q(raw);
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE folders (id integer primary key autoincrement, path text UNIQUE, "
                                          "state integer, parent integer, mountpoint integer, checksum varchar(20))")));
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE files (id integer primary key autoincrement, path text UNIQUE, "
                                          "parent integer, size integer, modified integer, created integer, "
                                          "checksum varchar(16), state integer, mountpoint integer)")));
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE mountpoint_status (id integer primary key autoincrement, "
                                          "mountpoint integer, date integer, files integer, folders integer, "
                                          "other integer, bytes integer)")));
            // On a new table this row gets id 1, which the next insert uses as its parent.
            QVERIFY(q.exec(QStringLiteral("INSERT INTO folders (path, state, parent, mountpoint, checksum) "
                                          "VALUES ('/m', 6, -1, 1, 'abcdef')")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO folders (path, state, parent, mountpoint, checksum) "
                                          "VALUES ('/m/s', 6, 1, 1, '012345')")));
            // Rows of a backup folder removed since: most of the file is free pages.
            QVERIFY(raw.transaction());
            // Each path exceeds 200 characters and is stored in the table and again in the UNIQUE
            // index, so 2000 rows fill far more than the 100 pages checked below.
            for (int i = 0; i < 2000; ++i) {
                QVERIFY(q.exec(QStringLiteral("INSERT INTO files (path, parent, size, state, mountpoint) "
                                              "VALUES ('/gone/%1/%2', 2, 1, 6, 2)")
                                   .arg(i)
                                   .arg(QString(200, QLatin1Char('x')))));
            }
            QVERIFY(raw.commit());
            QVERIFY(q.exec(QStringLiteral("DELETE FROM files WHERE mountpoint = 2")));
            QVERIFY(q.exec(QStringLiteral("PRAGMA freelist_count")) && q.next());
            QVERIFY(q.value(0).toInt() > 100);
            // Ends the active SELECT so that it doesn't hold the connection when it closes.
            q.finish();
            raw.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));

        int id = -1;
        {
            Database first(path, [] { return false; });
            QVERIFY(first.initialize());
            id = first.folderIdByPath(QStringLiteral("/m"));
            QVERIFY(id > 0);
            QVERIFY(checksum(first, id).isEmpty());
            QVERIFY(checksum(first, first.folderIdByPath(QStringLiteral("/m/s"))).isEmpty());
            // The free pages were given back.
            QSqlQuery pages(first.database());
            QVERIFY(pages.exec(QStringLiteral("PRAGMA freelist_count")) && pages.next());
            QCOMPARE(pages.value(0).toInt(), 0);
            pages.finish();
            // The state still has its inserted value, so the reset touched the checksum and not
            // the whole row.
            QCOMPARE(first.folderById(id)->state, 6);
            // The two raw bytes 0x12 0x34 are read back as the four hex characters "1234".
            first.update_checksum(QByteArray("\x12\x34", 2), id);
            first.close();
            QVERIFY(first.initialize()); // the same store again
            QCOMPARE(checksum(first, id), QByteArray("1234"));
        }
        {
            // A new object on the same file, which shows that the reset is tied to the process and
            // not to the instance.
            Database second(path, [] { return false; });
            QVERIFY(second.initialize());
            QCOMPARE(checksum(second, id), QByteArray("1234"));
        }
    }
};

QTEST_GUILESS_MAIN(TestScanDatabaseStartup)
#include "tst_scandatabasestartup.moc"
