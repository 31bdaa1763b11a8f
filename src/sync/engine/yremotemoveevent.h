#pragma once

// Applies a rename or move made on the service to the sync folder (event type
// 11, a remote move): the local file or folder is renamed in place and its
// rows follow. A taken target is never replaced.

#include "eventactor.h"
#include "yabstractevent.h"

namespace YNote {
class YNotification;
}

namespace YSync {

class YRemoteMoveEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    explicit YRemoteMoveEvent(const YNote::YNotification &note);
    YRemoteMoveEvent(const QString &remoteSource, const QString &remoteTarget, const YUuid &uuid = YUuid());

    // The move lies below this one: source below its source, target below its target.
    bool matches(const QString &source, const QString &target) const;
    bool matchesReverse(const QString &source, const QString &target) const;
    // The service's path the move starts from.
    QString remoteSource() const { return m_remoteSource; }
    // A file below the source that was about to go up at its old place: it
    // is reported again once the move has run, at the place it ends at.
    void deferUpload(const QString &localPath);

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return MoveEventType; }
    bool isLocal() const override { return false; }
    bool isValid() override;
    YUuid uuid() const override { return m_uuid; }
    bool succeeded() const override { return m_success; }

public slots:
    void startMoving();

private:
    // Renames the folder in place, or moves its tree; true when nothing stayed behind.
    bool moveFolder(const QString &s, const QString &t);
    // Maps both remote paths into the sync folder; false when either does not map.
    bool derivePaths();
    // Hands what below the moved folder is not in step to the local intake.
    void reportUnsyncedBelow(const QString &folder);
    // An upload of the source from here may have reached the service after
    // the move was made there: its echo names a later time, or is still due.
    bool sentAgainAfterMove() const;
    // Reports the deferred uploads again and completes the event.
    void finish();

    bool m_success = false;
    bool m_derived = false;
    QString m_localSource;
    QString m_remoteSource;
    QString m_localTarget;
    QString m_remoteTarget;
    YUuid m_uuid;
    EventActor m_actor;
    QStringList m_deferredUploads;
};

} // namespace YSync
