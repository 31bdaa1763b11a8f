#pragma once

// Runs the events of one running sync strictly one at a time, in the order
// they were added. The queue starts the next event when one is added to an
// idle queue; after a completion the manager asks for the next one. It never
// deletes an event that has run (the manager does, after eventFinished), only
// waiting events it discards.

#include "yabstractevent.h"

#include <QObject>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>

namespace YSync {

class ysynccontext;
class YUploadEvent;
class YEmptyEvent;
class YRemoteMoveEvent;
class YDeletePathEvent;

class YSyncEventQueue : public QObject
{
    Q_OBJECT

public:
    explicit YSyncEventQueue(std::shared_ptr<ysynccontext> context, QObject *parent = nullptr);
    ~YSyncEventQueue() override;

    // Takes the event, numbers and appends it, then starts the next one.
    bool addEvent(YAbstractEvent *event);
    // Starts the oldest waiting event; false when one runs or none waits.
    bool pushNextEvent();
    // Discards every waiting event and queues one full reconciliation for
    // the newest change id among them and the one given.
    void resetToConfirm(const YUuid &uuid);
    // The same also while a full reconciliation runs: its listing may be
    // older than what the waiting events were about.
    void replaceWaitingWithConfirm(const YUuid &uuid);
    // Discards waiting events and aborts the running one; true when the
    // queue has stopped, false when the running event will still complete.
    bool abortCurrent();

    YAbstractEvent *current() const { return m_current; }
    bool isProcessing() const { return m_current != nullptr; }
    bool hasWaitingEvents() const { return !m_waiting.isEmpty(); }
    // Nothing waits but events that only carry a change id.
    bool onlyEmptyWaiting() const;
    // The waiting events, oldest first.
    const QVector<YAbstractEvent *> &waiting() const { return m_waiting; }
    int waitingCount() const { return m_waiting.size(); }
    YUploadEvent *firstQueuedUpload() const;
    YEmptyEvent *firstQueuedEmpty() const;
    YAbstractEvent *lastQueued() const;
    bool lastQueuedIsDownload() const;
    bool hasQueuedUpload() const;
    // A waiting upload holds the local path or a file below it.
    bool hasWaitingUploadUnder(const QString &localPath) const;
    // Marks the service's deletions waiting for the local path or a folder
    // above it as outdated: what was uploaded there is newer than them.
    void outdateWaitingDeletesAbove(const QString &localPath);
    // Takes the local path out of the downloads that wait: what was uploaded
    // there replaced the version they were told of. True when one held it.
    bool dropWaitingDownloadsOf(const QString &localPath);
    // The first waiting move of the service's that moves a folder above the
    // remote path (or, orAt, the path itself); null when none.
    YRemoteMoveEvent *waitingRemoteMoveAbove(const QString &remotePath, bool orAt = false) const;
    // The first waiting deletion of the service's, not outdated, of the
    // remote path or a folder above it; null when none.
    YDeletePathEvent *waitingRemoteDeleteOf(const QString &remotePath) const;
    bool hasQueuedLocalConfirm() const;
    bool isConfirming() const;
    bool isDeletingPath(const QString &path) const;
    bool isMovingPath(const QString &path) const;
    // The moves found on disk that run or wait, in queue order: (from, to)
    // as local paths.
    QVector<QPair<QString, QString>> localMoves() const;
    bool currentContainsPath(const QString &path) const;
    bool abandonDownloadsUnder(const QString &path);
    // The path is the folder a remote delete just removed, or lies below it.
    bool ignoreLocalDelete(const QString &path) const;
    bool resetFolderStates();

signals:
    // The event has completed; the receiver owns it from here on.
    void eventFinished(YSync::YAbstractEvent *e);
    void working(bool is_working);

public slots:
    void eventStarted();
    void eventCompleted();
    void eventAborted() {}
    void clearRecentDelete();
    void workingTick();

private:
    void connectEvent(YAbstractEvent *event);
    void disconnectEvent(YAbstractEvent *event);
    // Releases the waiting events' working paths and deletes them; the
    // newest change id among them when asked.
    void discardWaiting(YUuid *carry = nullptr);

    std::shared_ptr<ysynccontext> m_context;
    bool m_detailedLogging = true;
    QList<YAbstractEvent *> m_completedUnstarted;
    QStringList m_recentDeletes;
    YAbstractEvent *m_current = nullptr;
    QVector<YAbstractEvent *> m_waiting;
    bool m_aborting = false;
    QTimer m_workingTick;
};

} // namespace YSync
