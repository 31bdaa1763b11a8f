#pragma once

// The reconciliation events. The full one (type 12) brings the service's
// listing of the sync area, the sync database and the sync folder on disk
// together: it asks for the share list, streams the listing, loads the
// database and walks the disk, lets the comparison queue the work that
// brings the three in step, and runs that work as internal events, one at a
// time, before it ends itself. The local one (type 13) only compares the
// disk with the database and changes nothing.

#include "error.h"
#include "fingerprints.h"
#include "reconcileinputs.h"
#include "reconcilequeues.h"
#include "syncfile.h"
#include "transform.h"
#include "yabstractevent.h"

#include <QList>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>
#include <vector>

namespace Yftp {
class ModeListStreamResult;
class SharedFolderList;
}

namespace YSync {

class YUploadEvent;
class YDownloadEvent;

struct QueuedReconciliation
{
    int type = 0;
    YUuid uuid;
};

// The most recent reconciliations made in the process, oldest first (at
// most MaxReconciliationLog of them), for diagnostics.
constexpr int MaxReconciliationLog = 256;
QList<QueuedReconciliation> &reconciliationLog();

// The full reconciliation.
class YConfirmStateEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    explicit YConfirmStateEvent(YUuid changeId);
    ~YConfirmStateEvent() override;

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return ConfirmStateEventType; }
    bool isLocal() const override { return false; }
    bool containsPath(const QString &) override { return true; }
    YUuid uuid() const override { return m_changeId; }
    bool succeeded() const override { return m_errors == 0; }

    // The failure that ended the event early (the share list or the listing);
    // no error otherwise.
    Error error() const { return m_error; }
    // The sync clock's time the walk of the disk started; -1 before it.
    qint64 walkStartedMs() const { return m_walkStartedMs; }
    // A queued remote delete that has not ended lies above the remote path.
    bool hasPendingDeleteUnder(const QString &remotePath) const;
    // The queued upload holds the local path.
    bool uploadContainsPath(const QString &localPath) const;
    // The running internal event holds the path.
    bool currentEventContainsPath(const QString &path) const;
    // Runs the internal events in this order, one at a time, and then ends;
    // takes them over. What the comparison queued comes this way.
    void runEvents(const QList<YAbstractEvent *> &events);

    // What the comparison queued (empty until it has run) and the counts of
    // the internal events.
    const ReconcileQueues &queued() const { return m_queued; }
    qint64 totalCount() const { return m_total; }
    qint64 doneCount() const { return m_done; }
    qint64 errorCount() const { return m_errors; }
    // Listed entries left out because their path does not map into the sync folder.
    int skippedEntries() const { return m_skipped.size(); }

public slots:
    void sharegetresult(std::shared_ptr<Yftp::SharedFolderList> shares, Error error);
    void startLoadingRemoteData();
    void fileListingCompleted(bool success);
    void startProcessingEvents();
    void processEvent();
    void internalEventCompleted();
    void finishEvent();

private:
    struct DiskWalk;

    bool parseListStream(const QByteArray &chunk, bool last, const Error &error);
    // Turns the files the listing reader holds into comparison records.
    void takeListedFiles();
    void gotFolder(const QString &remotePath);
    // A listed path whose name never travels (YPathBlackList::refuses).
    bool refusesListed(const QString &remotePath, bool isFolder) const;
    // The repair the name needs, logged; null when it needs none.
    transforms::transform_ptr transformFor(const QString &path, bool isFolder) const;
    // Hands a repair to the remote transformer.
    void pushTransform(const transforms::transform_ptr &t);
    // The name needs a repair: handed to the remote transformer, and the
    // entry takes no part in this reconciliation.
    bool check_for_transform(const QString &path, bool isFolder);
    void loadDatabaseData();
    // Walks the disk; its files in step share the database's paths.
    void walkDisk();
    // Takes the walk's findings into the file-system side.
    void takeWalk();
    // Once the listing, the database and the disk are in: compares, queues
    // and starts the internal events.
    void compareAndQueue();
    // Entries left out of the listing leave the database and disk sides too,
    // so that their absence from the listing never reads as a deletion.
    void excludeSkipped();
    void followRenamedFolders(const QList<QPair<QString, QString>> &renamed);
    void moveFilesOutOfFolderAdds();
    // Removes the unfinished files of downloads that are not queued again.
    void dropStalePartials();
    // A round that would delete more on the service than DeletionBound
    // allows deletes nothing there: those deletions wait for the user's
    // confirmation (the paths confirmed go ahead).
    void holdMassDeletion();
    void logQueues();
    // Makes the internal events of the queues, in run order.
    QList<YAbstractEvent *> makeEvents();
    // Drops the event from the upload, download and remote-delete slots.
    void forget(YAbstractEvent *event);
    // Destroys the events that have not started.
    void discardRunQueue();
    void failLoading(const Error &error);
    // The sync folder is still the one synced; when not, the event fails
    // without comparing anything (false).
    bool rootStillSynced();

    YUuid m_changeId;
    Error m_error;
    QString m_userName;
    std::unique_ptr<Yftp::ModeListStreamResult> m_listing;
    // "/<user>/Yelvo", in front of every listed path.
    QString m_area;
    // Repairs of listed files, handed on once the listing is whole.
    std::vector<transforms::transform_ptr> m_listedTransforms;
    std::shared_ptr<DiskWalk> m_walkResult;
    QStringList m_partials;
    bool m_compared = false;
    qint64 m_databaseMs = 0;
    qint64 m_walkMs = 0;
    qint64 m_walkStartedMs = -1;
    bool m_listingCompleted = false;
    bool m_internalEventAborted = false;
    bool m_finished = false;
    bool m_finishScheduled = false;

    ReconcileInputs m_inputs;
    // Remote paths of listed entries that take no part (unmappable or to be repaired).
    QSet<QString> m_skipped;
    ReconcileQueues m_queued;

    QList<YAbstractEvent *> m_runQueue;
    YAbstractEvent *m_current = nullptr;
    YUploadEvent *m_upload = nullptr;
    YDownloadEvent *m_download = nullptr;
    // Remote deletes by remote path, until each has ended.
    QHash<QString, YAbstractEvent *> m_remoteDeletes;
    qint64 m_total = 0;
    qint64 m_done = 0;
    qint64 m_errors = 0;
};

// The local reconciliation: the folders and files on disk against the
// folder cache and the database rows in step. It changes nothing.
class YConfirmLocalStateEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    explicit YConfirmLocalStateEvent(YUuid changeId);

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return ConfirmLocalStateEventType; }
    bool isLocal() const override { return true; }
    YUuid uuid() const override { return m_changeId; }
    bool succeeded() const override { return m_succeeded; }

public slots:
    void startComparing();
    void loadFilesystemData();
    void loadDatabaseData();

private:
    void walk(const QString &folder);

    bool m_succeeded = false;
    YUuid m_changeId;
    QSet<QString> m_filesystemFolders;
    QSet<QString> m_databaseFolders;
    FileFingerprintSet m_databaseFiles;
    FileFingerprintSet m_filesystemFiles;
};

} // namespace YSync
