#pragma once

// The shared folders of the running sync as the engine sees them until
// shares are built: there are none, and no deletion of one is pending.

#include "fsevents.h"
#include "sharedfolder.h"

#include <QObject>
#include <QPair>
#include <QStringList>

#include <memory>

namespace YSync {

class ysynccontext;

class SharedFolderManager : public QObject
{
    Q_OBJECT

public:
    explicit SharedFolderManager(std::shared_ptr<ysynccontext> context);

    bool loadExistingShares() { return true; }
    void restartClock() {}
    bool containsPath(const QString &) const { return false; }
    bool sharesUnder(const QString &, QStringList &) const { return false; }
    bool isSharedPath(const QString &) const { return false; }
    bool hasOnlyPendingDeletes() const { return false; }
    bool setShares(const SharedFolderSet &) { return true; }
    QPair<bool, QString> blockedByMove(const QString &) const { return qMakePair(false, QString()); }
    static QString dotfilePath(const QString &folder) { return folder + QStringLiteral("/.yelvocloud"); }

signals:
    void DelayedEvent(std::shared_ptr<Event> event);
    void SharesUpdated(SharedFolderSet sharedFolderSet);

private:
    std::weak_ptr<ysynccontext> m_context;
};

} // namespace YSync
