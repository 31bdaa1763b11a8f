#pragma once

// The shared folders of the running sync: the set of shares the service
// reports (mirrored in the share table of the sync database), the hidden
// marker file "/.yelvocloud" in every shared folder with its folder icon, the
// lookups the engine asks, and the delayed handling of deleted or moved
// shared folders. One manager per running sync, on the sync engine's thread.

#include "fsevents.h"
#include "sharedfolder.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

namespace YSync {

class ysynccontext;

// The in-memory share set: one record per share, reachable by its share id,
// its remote path and its local path. The id index owns the records; keys
// are compared exactly.
class SharedFolderStore
{
public:
    explicit SharedFolderStore(std::weak_ptr<ysynccontext> context);
    ~SharedFolderStore();
    SharedFolderStore(const SharedFolderStore &) = delete;
    SharedFolderStore &operator=(const SharedFolderStore &) = delete;

    // False (and nothing changes) when the share id, the local or the remote
    // path is held already.
    bool add(const SharedFolder &share);
    // False when the record is not held; nothing is added then.
    bool remove(const SharedFolder &share);
    // Adds a share not held under its remote path; takes a changed one over
    // and stores it in the database.
    bool update(const SharedFolder &share);
    // Moves the share held under oldLocal to newLocal (the remote path
    // follows) in the store and the database. The moved record, or null when
    // none is held there or the database refuses (the record then stays
    // reachable by its id only).
    const SharedFolder *move(const QString &oldLocal, const QString &newLocal);
    // Adds every share row of the database.
    bool load();
    // Forgets every record.
    void clear();

    SharedFolderSet shares() const;
    // Local paths of the shares strictly below path.
    QStringList sharesUnder(const QString &path) const;
    // The text is a remote or a local path of a held share.
    bool containsPath(const QString &path) const;
    // The share id, the local or the remote path is held.
    bool isPresent(const SharedFolder &share) const;
    // The record by remote path, else by local path; null when none.
    const SharedFolder *forPath(const QString &path) const;
    const SharedFolder *forId(const QString &shareId) const;
    const SharedFolder *forLocalPath(const QString &localPath) const;
    const SharedFolder *forRemotePath(const QString &remotePath) const;
    QStringList localPaths() const { return m_byLocal.keys(); }
    QStringList remotePaths() const { return m_byRemote.keys(); }
    bool isEmpty() const { return m_byRemote.isEmpty(); }

private:
    std::weak_ptr<ysynccontext> m_context;
    std::map<QString, std::unique_ptr<SharedFolder>> m_byId;
    QMap<QString, SharedFolder *> m_byRemote;
    QMap<QString, SharedFolder *> m_byLocal;
};

class SharedFolderManager : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 HoldDeleteMs = 2000;
    // A held delete waits past HoldDeleteMs while the local intake still
    // holds changes (a folder that comes back is reported seconds after it
    // arrived), but never longer than this.
    static constexpr qint64 MaxHoldDeleteMs = 30000;
    static constexpr qint64 DeletesTickMs = 1000;
    static constexpr qint64 SubShareTickMs = 1000;
    static constexpr qint64 QueuedEventsMs = 2000;
    static constexpr qint64 ClearDotfileTickMs = 500;
    static constexpr qint64 QuietMs = 1000;

    explicit SharedFolderManager(std::shared_ptr<ysynccontext> context);
    ~SharedFolderManager() override;

    // The name of the marker file in every shared folder.
    static QString dotfileName();
    // folder + "/.yelvocloud".
    static QString dotfilePath(const QString &folder);

    // --- the share set ----------------------------------------------------
    bool loadExistingShares();
    // Applies the service's share list: new shares are added, vanished ones
    // cleared, and every share's folder, dotfile and icon verified. A share
    // whose remote path does not map into the sync folder is left out.
    bool setShares(const SharedFolderSet &newSet);
    bool addSharedFolder(const SharedFolder &share);
    bool addNewShare(const SharedFolder &share);
    bool updateSharedFolder(const SharedFolder &share);
    bool clearShare(const SharedFolder &share);
    bool removeSharedFolder(const SharedFolder &share);
    // Makes sure the folder exists, writes the dotfile when it is missing or
    // different, and gives the folder the shared-folder icon.
    bool setSharedFolder(const SharedFolder &share);
    // Rewrites an existing dotfile with the share.
    bool updateSharedFolderFileState(const SharedFolder &share);
    SharedFolderSet shares() const { return m_store.shares(); }

    // --- lookups ----------------------------------------------------------
    bool containsPath(const QString &path) const;
    // The record by remote path, else by local path; an invalid one when none.
    SharedFolder shareForPath(const QString &path) const;
    // (local path, name) of the share whose remote path is the path or lies
    // above it; (null, null) when none.
    QPair<QString, QString> findShareForPath(const QString &remotePath) const;
    // (local path, name) of the share held under the path; (null, null) when none.
    QPair<QString, QString> shareInfo(const QString &path) const;
    // Appends the local path of every share strictly below the path.
    bool sharesUnder(const QString &path, QStringList &list) const;
    // The first share that lies above or below the path (never equal).
    bool shareContaining(const QString &path, QString &sharePath) const;
    // The path lies inside a share whose folder is gone.
    bool isSharedPath(const QString &path) const { return isInsideDeletedShare(path); }
    bool isInsideDeletedShare(const QString &path) const;
    bool hasDotfile(const QString &folder) const;
    SharedFolder readDotfile(const QString &folder) const;
    // The path is a share dotfile; yields the folder it marks.
    bool parseDotfile(const QString &path, QString &folder) const;
    // The path itself or its nearest ancestor that holds a dotfile.
    bool findDotfileFolder(const QString &path, QString &folder) const;
    // (found, recorded local path) of the folder's dotfile.
    QPair<bool, QString> blockedByMove(const QString &folder) const;

    // --- deletes, moves and delayed events --------------------------------
    // Tells whether the local intake still holds changes it has not handed
    // on; held deletes wait for it.
    void setIntakeBusy(std::function<bool()> busy) { m_intakeBusy = std::move(busy); }
    void restartClock();
    void sharedFolderDeleted(std::shared_ptr<Event> event);
    void parentOfSharedFoldersDeleted(std::shared_ptr<Event> event, const QStringList &shares);
    void childOfSharedFolderDeleted(const QString &path);
    bool isParentMarkedForDeletion(const QString &path, QString &parent) const;
    // The folder is a parent whose delete is held, come back at another
    // place: below it, at the place each held share had below the parent,
    // lies a dotfile that records that very share. Yields the old place.
    bool isMovedParent(const QString &folder, QString &parent) const;
    void clearPendingDeletes(const QString &path);
    bool hasOnlyPendingDeletes() const;
    bool moveBlocksUpload(const QString &path) const;
    bool moveOfChildrenBlocksUpload(const QString &path) const;
    void queueEvent(std::shared_ptr<Event> event);
    bool MoveSharedFolder(const QString &oldLocal, const QString &newLocal);
    // After a folder moved from one place to another (locally or on the
    // service): the share that is the folder, or the shares below it, follow.
    void moveSharesWithTree(const QString &from, const QString &to);
    // Moves the share recorded in the folder's dotfile to the folder, but
    // only when that record is a share of the store whose folder is gone.
    // Yields the recorded place.
    bool startMoveSharedFolder(const QString &newLocal, QString *oldLocal = nullptr);
    bool removeShare(const QString &path);
    bool removeRemoteShare(const QString &path);
    // Removes dotfile and icon of a folder that has a dotfile; retries later
    // on failure.
    void clearDotfile(const QString &folder);
    void ensureDotfile(const QString &folder) { clearDotfile(folder); }
    bool clearDotfileAndIcon(const QString &folder);
    void clearDotfileLater(const QString &folder);

    // For tests and diagnostics.
    int heldDeletes() const { return m_delayedDeletes.size(); }
    int pendingParentDeletes() const { return int(m_parentDeletes.size()); }
    int queuedEvents() const { return m_queuedEvents.size(); }
    int pendingDotfileClears() const { return m_clearRetries.size(); }

signals:
    void DelayedEvent(std::shared_ptr<Event> event);
    void SharesUpdated(SharedFolderSet sharedFolderSet);

private slots:
    void timeout_delayed_deletes();
    void timeout_delayed_parent_deletes();
    void timeout_delayed_subshare_deletes();
    void timeout_delayed_events();
    void timeout_delayed_clear_dotfile();

private:
    struct ParentDelete
    {
        qint64 startedMs = 0;
        QString path;
        std::shared_ptr<Event> event;
        QStringList shares;
    };
    struct ClearRetry
    {
        QString folder;
        int attempts = 0;
    };

    std::shared_ptr<ysynccontext> context() const { return m_context.lock(); }
    QString userName() const;
    // The share with its local path taken from its remote path through the
    // sync's path mapping; invalid when the remote path does not map.
    SharedFolder mapped(const SharedFolder &share) const;
    bool writeDotfile(const QString &path, const SharedFolder &share, bool truncate) const;
    void emitShares();
    static void startTimer(QTimer &timer);
    // A delete held for ageMs is due.
    bool holdOver(qint64 ageMs) const;

    std::weak_ptr<ysynccontext> m_context;
    SharedFolderStore m_store;

    QList<QPair<std::shared_ptr<Event>, qint64>> m_delayedDeletes;
    std::map<QString, ParentDelete> m_parentDeletes;
    QMap<QString, qint64> m_subShareDeletes;
    QMap<QString, std::shared_ptr<Event>> m_sharedFolderDeletes;
    QList<std::shared_ptr<Event>> m_queuedEvents;
    QList<ClearRetry> m_clearRetries;
    qint64 m_activityMs = 0;
    std::function<bool()> m_intakeBusy;

    QTimer m_deletesTimer;
    QTimer m_parentDeleteTimer;
    QTimer m_subShareTimer;
    QTimer m_eventsTimer;
    QTimer m_clearDotfileTimer;
};

} // namespace YSync
