/*
 * Checks the SQLite store for folders, schedule periods and exclusion patterns: what is saved must
 * be read back, and old or odd rows must be repaired while loading. init gives each test a new
 * temporary directory, so no database file carries over. raw plants rows through a second
 * connection to the same file, while rows counts through the store's own connection "MPDB" and
 * therefore needs an open store.
 */
#include "mountpointdatabase.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

class TestMountpointDatabase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void foldersRoundTrip();
    void oldSchemaGainsColumn();
    void repairsOnLoad();
    void schedulesRoundTrip();
    void excludesRoundTripAndDuplicates();
    void excludesWithoutTable();
    void dayNames();
    void unopenableFile();

private:
    // The Vendor level matters: excludesRoundTripAndDuplicates expects that directory among the
    // built-in exclusions.
    QString dbPath() const { return m_dir->path() + "/Vendor/App/db/mm.db"; }
    // Runs statements on a side connection (what an older version left).
    void raw(const QStringList &statements);
    // The number of rows of the table on the open database, -1 when it cannot be read.
    static int rows(const QString &table);

    // Replacing the pointer in init deletes the previous test's directory with its database.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestMountpointDatabase::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // SQLite creates a missing database file but not missing directories, and raw may be the first
    // to open the file.
    QVERIFY(QDir().mkpath(m_dir->path() + "/Vendor/App/db"));
}

int TestMountpointDatabase::rows(const QString &table)
{
    QSqlQuery q(QSqlDatabase::database("MPDB"));
    // A table name cannot be bound as a value, so it is joined into the statement. The -1 keeps an
    // unreadable table apart from an empty one, which gives 0.
    if (!q.exec("SELECT count(*) FROM " + table) || !q.next())
        return -1;
    return q.value(0).toInt();
}

void TestMountpointDatabase::raw(const QStringList &statements)
{
    {
        // The inner scope ends the connection object and its queries before removeDatabase; Qt
        // complains about a connection that is removed while still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raw");
        db.setDatabaseName(dbPath());
        QVERIFY(db.open());
        for (const QString &s : statements) {
            // The SQLite driver runs one statement per exec, hence a list instead of one long
            // script.
            QSqlQuery q(db);
            QVERIFY2(q.exec(s), qPrintable(s));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("raw");
}

void TestMountpointDatabase::foldersRoundTrip()
{
    MountpointDatabase db(dbPath());
    QCOMPARE(db.open().code(), 0);
    QVERIFY(db.isOpen());
    // The temporary directory serves as the folder because read.exists is only true for a path
    // that is on disk.
    Mountpoint m("Photos", m_dir->path(), Mountpoint::BackupFolder);
    m.device = "PC";
    m.description = "mine";
    m.suspended = true; // a new row is never suspended
    QCOMPARE(db.add(m).code(), 0);
    QVERIFY(m.id > 0);
    QCOMPARE(m.uploadErrors.mountpointId, m.id);
    QVERIFY(db.contains(m_dir->path()));
    Mountpoint read = db.byPath(m_dir->path());
    QCOMPARE(read.id, m.id);
    QCOMPARE(read.name, QString("Photos"));
    QCOMPARE(read.device, QString("PC"));
    QCOMPARE(read.description, QString("mine"));
    QCOMPARE(read.status, Mountpoint::Added);
    QCOMPARE(read.location, 1);
    QVERIFY(read.exists);
    QVERIFY(!read.suspended);

    // m still carries suspended = true from before add. Unlike add, update stores the flag, so the
    // same record now reads back as suspended.
    m.status = Mountpoint::AllGood;
    QCOMPARE(db.update(m).code(), 0);
    read = db.byPath(m_dir->path());
    QVERIFY(read.suspended);
    QCOMPARE(read.status, Mountpoint::AllGood);

    // An id without a row is an error for update and remove, not a silent success that touches
    // nothing.
    Mountpoint missing = m;
    missing.id = 999;
    QCOMPARE(db.update(missing).code(), int(Error::DoesNotExist));
    QCOMPARE(db.update(missing).text, QString("No such mountpoint existed"));
    QCOMPARE(db.remove(missing).code(), int(Error::DoesNotExist));
    // A lookup that finds nothing returns a record with id -1 and InvalidStatus, so callers test
    // the id.
    QCOMPARE(db.byPath("/nowhere").id, -1);
    QCOMPARE(db.byPath("/nowhere").status, Mountpoint::InvalidStatus);

    QCOMPARE(db.remove(m).code(), 0);
    QVERIFY(!db.contains(m_dir->path()));
    QCOMPARE(db.close().code(), 0);
    // Closing also gives up the connection name, not only the file.
    QVERIFY(!QSqlDatabase::contains("MPDB"));
}

void TestMountpointDatabase::oldSchemaGainsColumn()
{
    // This mountpoints table has no column for the suspended flag, and the period's end day is
    // NULL. Opening must extend the table without losing its row.
    raw({"CREATE TABLE mountpoints(ywc_id INTEGER PRIMARY KEY ASC AUTOINCREMENT,ywc_name,ywc_path,ywc_device,"
         "ywc_description,ywc_status,ywc_location,ywc_type,ywc_ip)",
         "INSERT INTO mountpoints(ywc_name,ywc_path,ywc_status,ywc_location,ywc_type) VALUES('Old','/old','Ready','Local',0)",
         "CREATE TABLE backup_schedule(id INTEGER PRIMARY KEY, mountpoint INTEGER, start_day TEXT, start_hour INTEGER, "
         "start_minute INTEGER, end_day TEXT, end_hour INTEGER, end_minute INTEGER)",
         "INSERT INTO backup_schedule(mountpoint,start_day,start_hour,start_minute,end_day,end_hour,end_minute) "
         "VALUES(-1,'Friday',22,0,NULL,6,0)"});
    MountpointDatabase db(dbPath());
    QCOMPARE(db.open().code(), 0);
    Error e;
    // list hands over records allocated for the caller, who has to delete them.
    QList<Mountpoint *> list = db.list(&e);
    QCOMPARE(e.code(), 0);
    QCOMPARE(list.size(), 1);
    QVERIFY(!list.first()->suspended);
    list.first()->suspended = true;
    // Storing the flag only works if opening added the column for it.
    QCOMPARE(db.update(*list.first()).code(), 0);
    qDeleteAll(list);
    const auto periods = db.loadSchedules().values();
    QCOMPARE(periods.size(), 1);
    QCOMPARE(periods.first().end.day, 7); // a missing end day reads as Sunday
}

void TestMountpointDatabase::repairsOnLoad()
{
    {
        // The first open creates the tables that raw inserts into; the scope ends this store
        // before the side connection writes.
        MountpointDatabase db(dbPath());
        QCOMPARE(db.open().code(), 0);
    }
    // The first four rows test statuses: Scanning loads as Ready, AddError as Added, Deleting as
    // DeleteQueue, and Paused, which is not readable, as InvalidStatus. The last two test the
    // repair of names and paths.
    raw({"INSERT INTO mountpoints(ywc_name,ywc_path,ywc_status,ywc_type) VALUES('A','/a','Scanning',0)",
         "INSERT INTO mountpoints(ywc_name,ywc_path,ywc_status,ywc_type) VALUES('B','/b','AddError',0)",
         "INSERT INTO mountpoints(ywc_name,ywc_path,ywc_status,ywc_type) VALUES('C','/c','Deleting',0)",
         "INSERT INTO mountpoints(ywc_name,ywc_path,ywc_status,ywc_type) VALUES('E','/e','Paused',0)",
         "INSERT INTO mountpoints(ywc_name,ywc_path,ywc_status,ywc_type) VALUES('D:','D:','Ready',0)",
         "INSERT INTO mountpoints(ywc_name,ywc_path,ywc_status,ywc_type) VALUES('2019','D:\\Photos\\2019','AllGood',0)"});
    MountpointDatabase db(dbPath());
    QCOMPARE(db.open().code(), 0);
    QList<Mountpoint *> list = db.list();
    QHash<QString, Mountpoint *> byName;
    for (Mountpoint *m : list)
        byName.insert(m->name, m);
    QCOMPARE(byName.value("A")->status, Mountpoint::Ready);
    QCOMPARE(byName.value("B")->status, Mountpoint::Added);
    QCOMPARE(byName.value("C")->status, Mountpoint::DeleteQueue);
    QCOMPARE(byName.value("E")->status, Mountpoint::InvalidStatus);
    // Only the name loses its colon: the folder is found as "D" while its path stays "D:".
    QVERIFY(byName.contains("D"));
    QCOMPARE(byName.value("D")->path, QString("D:"));
    QCOMPARE(byName.value("2019")->path, QString("D:/Photos/2019"));
    qDeleteAll(list);
    // The repairs of names and paths are stored; statuses stay as stored.
    QCOMPARE(db.byPath("D:/Photos/2019").name, QString("2019"));
    QCOMPARE(db.byPath("D:").name, QString("D"));
    // byPath shows the stored status, Scanning, where list turned the same row into Ready.
    QCOMPARE(db.byPath("/a").status, Mountpoint::Scanning);
}

void TestMountpointDatabase::schedulesRoundTrip()
{
    MountpointDatabase db(dbPath());
    QCOMPARE(db.open().code(), 0);
    QVERIFY(db.loadSchedules().isEmpty());
    // Start and end are day, hour and minute, followed by the folder id. This one runs from Friday
    // 22:00 over the end of the week to Monday 06:00 for folder 3.
    YScheduler::YSchedulerPeriod a{{5, 22, 0}, {1, 6, 0}, 3};
    YScheduler::YSchedulerPeriod b{{3, 10, 15}, {3, 14, 45}, 3};
    QMultiHash<int, YScheduler::YSchedulerPeriod> table;
    table.insert(-1, a);
    table.insert(-1, b);
    QCOMPARE(db.saveSchedules(table).code(), 0);
    auto loaded = db.loadSchedules();
    QCOMPARE(loaded.size(), 2);
    // Rows keep the period's own folder id, not the table key.
    QVERIFY(loaded.values(3).contains(a));
    QVERIFY(loaded.values(3).contains(b));

    // An empty table is a valid save: it clears the stored periods instead of being skipped.
    QCOMPARE(db.saveSchedules({}).code(), 0);
    QVERIFY(db.loadSchedules().isEmpty());
    // The previous content stays in the copy table.
    QCOMPARE(rows("backup_schedule_copy"), 2);
}

void TestMountpointDatabase::excludesRoundTripAndDuplicates()
{
    {
        MountpointDatabase db(dbPath());
        QCOMPARE(db.open().code(), 0);
        YExcluder::YExcludes table;
        table.insert(1, "*.tmp");
        // The same pair is put in twice, and raw later adds it once more; loading must still give
        // it once.
        table.insert(1, "*.tmp");
        table.insert(2, "/Music");
        QCOMPARE(db.saveExcludes(table).code(), 0);
    }
    // Older versions stored the same pattern twice for one folder, and the
    // same pattern for several folders.
    raw({"INSERT INTO excludes(mountpoint, pattern) VALUES(1, '*.tmp')",
         "INSERT INTO excludes(mountpoint, pattern) VALUES(3, '*.tmp')"});
    MountpointDatabase db(dbPath());
    QCOMPARE(db.open().code(), 0);
    YExcluder::YExcludes loaded = db.loadExcludes();
    QCOMPARE(loaded.values(1), QStringList({"*.tmp"}));
    QCOMPARE(loaded.values(2), QStringList({"/Music"}));
    QCOMPARE(loaded.values(3), QStringList({"*.tmp"}));
    // Built-in exclusions come under the key -1 and are not rows of the table, which is why the
    // row count below is 3.
    QVERIFY(loaded.values(-1).contains(m_dir->path() + "/Vendor"));
    // Loading also cleans the table itself. A folder and its pattern count together, so what is
    // left is 1 with *.tmp, 2 with /Music and 3 with *.tmp.
    QCOMPARE(rows("excludes"), 3);

    QCOMPARE(db.saveExcludes({}).code(), 0);
    // After the empty save the total equals the number of entries under -1, so no folder has a
    // pattern of its own left.
    QCOMPARE(db.loadExcludes().size(), db.loadExcludes().values(-1).size());
    QCOMPARE(rows("excludes_copy"), 3);
}

void TestMountpointDatabase::excludesWithoutTable()
{
    MountpointDatabase db(dbPath());
    QCOMPARE(db.open().code(), 0);
    Error e;
    // Nothing was ever saved here; that is no error and leaves just the built-in patterns under
    // -1.
    const YExcluder::YExcludes loaded = db.loadExcludes(&e);
    QCOMPARE(e.code(), 0);
    QVERIFY(!loaded.isEmpty());
    QCOMPARE(loaded.uniqueKeys(), QList<int>({-1}));
    QVERIFY(loaded.values(-1).contains("/$Recycle.Bin"));
}

void TestMountpointDatabase::dayNames()
{
    // Days run from 1 for Monday to 7 for Sunday, as in QDate. Names are case-sensitive: an
    // unknown name gives -1, and a number out of range gives an empty string.
    QCOMPARE(day_from_name("Monday"), 1);
    QCOMPARE(day_from_name("Sunday"), 7);
    QCOMPARE(day_from_name("monday"), -1);
    QCOMPARE(weekday_name(8), QString());
    QCOMPARE(hard_exclude_root_names().size(), 4);
}

void TestMountpointDatabase::unopenableFile()
{
    QFile file(dbPath());
    // SQLite looks at a file's header on first access rather than when the handle is opened, so
    // open has to touch the content to notice that this is no database.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("this is not a database at all, only some text that sqlite refuses to read");
    file.close();
    MountpointDatabase db(dbPath());
    const Error e = db.open();
    QVERIFY(e.isError());
    QVERIFY(!db.isOpen());
}

QTEST_GUILESS_MAIN(TestMountpointDatabase)
#include "tst_mountpointdatabase.moc"
