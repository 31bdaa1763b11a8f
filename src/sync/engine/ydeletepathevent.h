#pragma once

// Applies a deletion made on the service to the sync folder (event type 6):
// the local file or folder goes to the Trash, its rows leave the database and
// the folder cache. What the user changed locally and has not uploaded yet is
// kept, and so is the sync root.

#include "eventactor.h"
#include "yabstractevent.h"

namespace YNote {
class YNotification;
}

namespace YSync {

class YDeletePathEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    explicit YDeletePathEvent(const YNote::YNotification &note);
    YDeletePathEvent(const QString &remotePath, const YUuid &uuid);

    QString path() const { return m_remotePath; }
    // The local form of the remote path; empty when the path does not map
    // into the sync folder.
    QString localPath();

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return DeletePathEventType; }
    bool verify() override;
    bool isLocal() const override { return false; }
    YUuid uuid() const override { return m_uuid; }
    bool succeeded() const override { return m_touched == 0 || m_done; }
    QString deletedPath() const override { return m_localPath; }
    // Our own work went up at or below the path after this deletion was
    // made there: the service holds the path again, and the deletion, run
    // now, would take from the disk what the service keeps. It then only
    // asks for a full comparison with what the service holds. The same for
    // a deletion that came after a newer change.
    void setOutdated() { m_outdated = true; }
    bool isOutdated() const { return m_outdated; }
    // Run as the deletion is told: the files in step below the folder that
    // went up from here too shortly before it for the deleting device to
    // have had them are forgotten at once. They then go up again even when
    // the client stops before the deletion runs, and a full check, which
    // would take them for deleted there, comes in its place.
    void forgetFreshOwnChanges();
    // Run when the queue drops the deletion before it ran (a failed event
    // reset it to a full check, or the sync stops): what only the deletion
    // would have ended is ended now. The download blocks at or below its
    // path go, so that no retry brings the deleted version back, and what
    // went up from here too shortly before it is forgotten, so that the
    // full check coming in its place sends it up again instead of taking
    // it for deleted there.
    void discarded();

public slots:
    void runDeletePath();
    void finishEvent();

private:
    // Whether the file on disk is the one the database knows as in step
    // with the service: anything else has not been uploaded yet. onDisk,
    // when given, is where the file is now (its copy in the Trash).
    bool isInStep(const QString &filePath, const QString &onDisk = QString());
    // The first file below the folder that has not been uploaded yet.
    QString firstUnsyncedUnder(const QString &folder);
    // A file this client uploaded, or moved (itself or a folder on its way
    // below the deleted one), that the service announced so shortly before
    // this deletion that the deleting device cannot have had it there.
    bool isFreshOwnChange(const QString &filePath);
    // The file is the user's work the deletion did not know of.
    bool isUnknownToDeletion(const QString &filePath) { return !isInStep(filePath) || isFreshOwnChange(filePath); }
    // Deletes the entry to the Trash; true when it is gone. trashedAs, when
    // given, receives where it went.
    bool localDelete(const QString &path, QString *trashedAs = nullptr);
    // What the user put into or changed in the folder between its look for
    // unsynced work and its move to the Trash (at `trashed`) goes back to
    // its place; the number of files brought back.
    int bringBackFromTrash(const QString &folder, const QString &trashed);
    // Below a folder that stays for the user's work in it: what is in step
    // with the service, whose side is deleted, goes to the Trash, the files
    // and then the synced folders left empty.
    void deleteInStepBelow(const QString &folder);
    // Below a folder whose deletion came before our uploads there: the files
    // in step that went up from here too shortly before the deletion for the
    // deleting device to have had them are forgotten, so that they go up
    // again as the user's work.
    void forgetFreshOwnChangesBelow(const QString &folder);

    YUuid m_uuid;
    QString m_localPath;
    bool m_mapped = false;
    QString m_remotePath;
    bool m_isFolder = false;
    bool m_done = false;
    bool m_outdated = false;
    int m_touched = 0;
    // When the service made the deletion; only for a deletion it announced
    // as one (a folder moved away or a share left is no loss there).
    qint64 m_changeMs = -1;
    EventActor m_actor;
};

// When the service made a change, in its milliseconds since 1970: the time
// of its time-based id, else its time stamp; -1 when it has neither.
qint64 changeTimeMs(const YNote::YNotification &note);

// Whether path lies below folder: with a trailing "/" on folder compared
// exactly, without one compared without regard to case.
bool isUnderPath(const QString &folder, const QString &path);

} // namespace YSync
