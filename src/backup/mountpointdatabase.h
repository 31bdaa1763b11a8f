#pragma once

#include "error.h"
#include "mountpoint.h"
#include "yexcluder.h"
#include "yscheduler.h"

#include <QList>
#include <QMultiHash>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The SQLite store of the backed-up folders (mm.db): the folders, the
// weekly backup periods and the exclusion patterns. It uses its own named
// connection on the thread that opened it.
class MountpointDatabase
{
public:
    explicit MountpointDatabase(const QString &path, const QString &connectionName = QStringLiteral("MPDB"));
    ~MountpointDatabase();
    MountpointDatabase(const MountpointDatabase &) = delete;
    MountpointDatabase &operator=(const MountpointDatabase &) = delete;

    Error open();
    bool isOpen() const;
    Error close();

    Error add(Mountpoint &m);
    Error update(const Mountpoint &m);
    Error remove(const Mountpoint &m);
    bool contains(const QString &path);
    Mountpoint byPath(const QString &path);
    // Every folder, its status repaired; the caller owns the values.
    QList<Mountpoint *> list(Error *error = nullptr);

    QMultiHash<int, YScheduler::YSchedulerPeriod> loadSchedules(Error *error = nullptr);
    Error saveSchedules(const QMultiHash<int, YScheduler::YSchedulerPeriod> &periods);
    YExcluder::YExcludes loadExcludes(Error *error = nullptr);
    Error saveExcludes(const YExcluder::YExcludes &excludes);

    QString path() const { return m_path; }

private:
    Error setupSchema();
    QList<Mountpoint *> listOnce(Error *error, bool *patched);

    QString m_path;
    QString m_connectionName;
    QSqlDatabase m_db;
};

// "$Recycle.Bin", "$RECYCLE.BIN", "System Volume Information", "pagefile.sys".
QStringList hard_exclude_root_names();
