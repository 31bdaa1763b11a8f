#pragma once

// Prepares a sync folder before its first start: removes what an earlier sync
// left (its database and sync-state file), makes a fresh database holding the
// root folder's row, creates the local folder when it is missing and writes
// the sync-state file that describes the new sync. It runs synchronously on
// the caller's thread, outside the sync engine, and refuses to touch the
// database or folder of a sync that is running in this process.

#include "error.h"
#include "syncdata.h"

#include <QObject>
#include <QString>

#include <memory>

namespace YSync {

class SyncSetup : public QObject
{
    Q_OBJECT

public:
    explicit SyncSetup(QObject *parent = nullptr);

    // The database and local root of a sync that the engine runs (or is
    // starting or stopping) are marked in use; set-up refuses them. Any thread.
    static void markInUse(const syncdata &data, bool inUse);
    static bool isInUse(const syncdata &data);

public slots:
    Error start(std::shared_ptr<YSync::syncdata> data);

signals:
    void completed(Error err);

private:
    QString m_unused;
};

} // namespace YSync
