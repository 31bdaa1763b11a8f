#pragma once

// Brings a whole folder from the service into the sync folder (event type 8):
// one streamed listing, its folders made at once, its files handed to an
// inner download event that this event starts and watches itself.

#include "error.h"
#include "eventactor.h"
#include "syncfile.h"
#include "transform.h"
#include "yabstractevent.h"

#include <memory>
#include <vector>

namespace Yftp {
class ModeListResult;
class cancellable;
}
namespace YNote {
class YNotification;
}

namespace YSync {

class YDownloadEvent;

class YRestoreEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    explicit YRestoreEvent(const YNote::YNotification &note);
    YRestoreEvent(const QString &remoteFolder, const YUuid &uuid);
    ~YRestoreEvent() override;

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return RestoreEventType; }
    bool isLocal() const override { return false; }
    bool containsPath(const QString &path) override;
    bool coversPath(const QString &path) override;
    YUuid uuid() const override { return m_uuid; }
    bool succeeded() const override { return m_success; }

    bool abandonPathsUnder(const QString &path);

public slots:
    void modelistresult(std::shared_ptr<Yftp::ModeListResult> listing, Error err);
    void gotFile(SyncManagerMessage::SyncFile file);
    void gotFolder(const QString &remotePath);
    // A listed path whose name never travels (YPathBlackList::refuses).
    bool refused(const QString &remotePath, bool isFolder) const;
    void fileListingCompleted(bool ok);
    void downloadCompleted();

private:
    // Whether a listed entry stays on the service for a name the sync folder
    // cannot carry: one whose own name needs it adds its rename there to
    // repairs; one below such a folder goes along with that folder's.
    bool leftForRepair(const QString &remotePath, bool isFolder,
                       std::vector<transforms::transform_ptr> *repairs) const;

    bool m_success = false;
    QString m_localFolder;
    QString m_remoteFolder;
    YUuid m_uuid;
    YDownloadEvent *m_download = nullptr;
    EventActor m_actor;
    std::shared_ptr<Yftp::cancellable> m_listing;
};

} // namespace YSync
