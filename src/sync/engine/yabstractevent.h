#pragma once

// The base of every unit of sync work. The manager makes an event for a local
// or remote change and hands it to the event queue, which runs one event at a
// time on the sync engine's thread; an event ends by emitting eventCompleted
// (queued, so that it arrives after the current call has returned).

#include "eventactor.h"
#include "yuuid.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

namespace Yftp {
class cancellable;
}

namespace YSync {

class ysynccontext;

// The type codes of all event classes (the value of type()).
enum EventType {
    DownloadEventType = 3,
    UploadEventType = 4,
    LocalDeleteEventType = 5,
    DeletePathEventType = 6,
    RestoreEventType = 8,
    RemoteFolderAddedEventType = 9,
    LocalFolderAddedEventType = 10,
    MoveEventType = 11, // remote and local moves; isLocal() tells them apart
    ConfirmStateEventType = 12,
    ConfirmLocalStateEventType = 13,
    ChecksumEventType = 14,
    CopyEventType = 15,
    EmptyEventType = 16,
    ConflictedFileEventType = 17,
    ClearShareEventType = 18,
};

// What a finished event changed, for the user's notifications.
struct ChangeRecord
{
    enum Kind { Uploaded = 0, Downloaded = 2, Deleted = 6, DeletedLocally = 7 };

    ChangeRecord() = default;
    ChangeRecord(int kind, qint64 count, EventActor actor = EventActor())
        : count(count), kind(kind), actor(std::move(actor))
    {
    }

    qint64 count = 0;
    qint64 bytes = 0;
    qint64 further = 0;
    int kind = Uploaded;
    EventActor actor;
};

class YAbstractEvent : public QObject
{
    Q_OBJECT

public:
    // Takes the published context; name is the class name ("YUploadEvent").
    explicit YAbstractEvent(const QString &name);
    ~YAbstractEvent() override;

    // Starts the work: false when the event has started already.
    virtual bool start() = 0;
    // True when the event has stopped and may be deleted at once; false when
    // it will still complete.
    virtual bool abortEvent() = 0;
    virtual QString description() const = 0;
    virtual int type() const = 0;
    // The event still makes sense when its turn comes.
    virtual bool verify() { return true; }
    virtual bool isLocal() const = 0;
    virtual bool containsPath(const QString &path) { Q_UNUSED(path) return false; }
    virtual bool coversPath(const QString &path) { Q_UNUSED(path) return false; }
    virtual bool renamePath(const QString &oldPath, const QString &newPath)
    {
        Q_UNUSED(oldPath) Q_UNUSED(newPath) return false;
    }
    // The event has something to do.
    virtual bool isValid() { return true; }
    // The remote change the event answers; null for local changes.
    virtual YUuid uuid() const = 0;
    virtual bool succeeded() const = 0;
    // The local path a remote delete removed; empty for every other event.
    virtual QString deletedPath() const { return QString(); }

    bool isStarted() const { return m_started; }
    void setStarted() { m_started = true; }
    bool isAborted() const { return m_aborted; }
    bool isAborting() const { return m_aborting; }
    bool authenticationFailed() const { return m_authenticationFailed; }
    int eventNumber() const { return m_eventNumber; }
    qint64 queueSequence() const { return m_queueSequence; }
    void setQueueSequence(qint64 n) { m_queueSequence = n; }
    std::shared_ptr<ysynccontext> context() const { return m_context; }

    void addWorkingPath(const QString &path);
    void removeWorkingPath(const QString &path);
    // Forgets every working path towards the path watcher (not the folder cache).
    void releaseWorkingPaths();
    QSet<QString> workingPaths() const { return m_workingPaths; }

    void appendResult(const ChangeRecord &record) { m_results.append(record); }
    void appendResults(const QList<ChangeRecord> &records) { m_results.append(records); }
    QList<ChangeRecord> results() const { return m_results; }

    // The local root, "/" and the remote path without the remote root, "//" collapsed.
    QString localPathOf(const QString &remotePath) const;
    // The folder of a remote path below the remote root, with its leading and trailing "/".
    QString remoteParentOf(const QString &remotePath) const;

    // The live events: their count and number -> class name.
    static int liveEvents();
    static QHash<int, QString> eventRegistry();

signals:
    void eventStarted();
    void eventCompleted();
    void eventAborted();

protected:
    // Emits eventCompleted after the current call has returned.
    void completeLater();

    std::shared_ptr<ysynccontext> m_context;
    std::shared_ptr<Yftp::cancellable> m_cancellable;
    int m_eventNumber = 0;
    bool m_detailedLogging = true;
    QList<ChangeRecord> m_results;
    bool m_aborting = false;
    bool m_aborted = false;
    bool m_authenticationFailed = false;
    bool m_started = false;
    qint64 m_queueSequence = 0;
    QSet<QString> m_workingPaths;
};

} // namespace YSync

Q_DECLARE_METATYPE(YSync::YAbstractEvent *)
