#pragma once

#include "error.h"
#include "olddata.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class ServiceThread;

// Carries an older installation ("<app data>/db/main.db" and
// "<app data>/schedule.xml") into the mount point store (mm.db) and the
// scan store (sm.db): the full run once, or a repair run that adds the mount
// points an earlier run missed. Runs on the thread of the Patch that owns it.
class Patcher : public QObject
{
    Q_OBJECT

public:
    using PatchStats = ::PatchStats;

    Patcher(const QString &appDir, const QString &syncRoot, QObject *parent = nullptr);
    ~Patcher() override;

    bool hasOldDatabase() const;
    bool needsRepatch();
    // Old mount points (by local path) that mm.db lacks, from "main.db" and then "main.db.old".
    QHash<QString, Old::Mountpoint> missingMountpoints();
    // "main.db" becomes "main.db.old" (an older copy is removed first).
    bool keepOldDatabase();

    QString dbDir() const { return m_dbDir; }

public slots:
    void start();
    void start_windows_patch_patch();

signals:
    void progress(int mountpoint_done, int mountpoint_total, QString mountpoint_current);
    void finished(Patcher::PatchStats stats, Error err);

private:
    void finish(const Error &err);
    Error fullRun();
    Error repairRun();

    QString m_appDir;
    QString m_dbDir;
    QString m_scheduleFile;
    QString m_syncRoot;
    qint64 m_runStartMs = -1;
    PatchStats m_stats;
};

// The migration step of the first start: decides whether a run is due,
// runs it on a thread of its own and reports once through finished().
class Patch : public QObject
{
    Q_OBJECT

public:
    // appDir and syncRoot: empty for the settings' application-data folder and sync folder.
    explicit Patch(const QString &appDir = QString(), const QString &syncRoot = QString());
    ~Patch() override;

    void start();
    Patcher *patcher() const { return m_patcher.get(); }

signals:
    void finished(Error err);

public slots:
    void patch_finished(Patcher::PatchStats stats, Error err);
    void patch_progress(int done, int total, QString current);

private:
    void runOnThread(const char *slot);
    void emitFinished(const Error &err);

    std::shared_ptr<Patcher> m_patcher;
    ServiceThread *m_thread = nullptr;
};
