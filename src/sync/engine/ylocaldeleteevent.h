#pragma once

// Carries the deletion of a file or folder of the sync folder to the service:
// one "dl" or "dlDir" request, and on the service's confirmation the row or
// the folder (with everything below it) leaves the sync store.

#include "error.h"
#include "pathpresence.h"
#include "requesturl.h"
#include "yabstractevent.h"

#include <QFileInfo>

#include <memory>

namespace Yftp {
class ModeListResult;
}

class YSyncFile;

namespace YSync {

class YLocalDeleteEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    explicit YLocalDeleteEvent(const QString &path);

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return LocalDeleteEventType; }
    bool isLocal() const override { return true; }
    // The path is gone from disk, or is black-listed or a link (which are
    // deleted on the service all the same).
    bool isValid() override;
    YUuid uuid() const override { return YUuid(); }
    bool succeeded() const override { return m_succeeded; }

    // The rule every deletion on the service follows: the entry is gone
    // from disk (Absent), or is there as a black-listed name or a link.
    // An entry that cannot be looked at is never taken for deleted.
    static bool deletesOnService(FileSystem::Presence presence, bool blacklisted, bool isLink);

    // The row names a version of the service's that never lay on this disk
    // (its download has not arrived), or a file that never reached the
    // service: its deletion leaves the database only.
    static bool neverSynced(const YSyncFile &row);

    QString path() const { return m_path; }
    // The path lies below the event's path.
    bool coversSubPath(const QString &path) const;

public slots:
    void startDeleting();
    void finishEvent();

private:
    // A file whose row is not in step leaves the database only; the service
    // keeps what it holds there. True when the event ended so.
    bool dropsUnsyncedRow(const QString &path);
    void send(bool isFolder, const QString &workingPath, const QString &remote, const Yftp::QStringHash &params);
    // A folder is deleted only when the service holds nothing below it that
    // this client has not synced: the listing's files are compared with the
    // rows first.
    void folderListed(const QString &workingPath, const QString &remote,
                      const std::shared_ptr<Yftp::ModeListResult> &listing, Error error);
    void replied(bool isFolder, const QString &workingPath, const QByteArray &body, Error error);
    // Nothing was deleted on the service after all: no echo of ours comes,
    // and the mark left waiting for one would take another device's
    // deletion of the path for it.
    void withdrawMark();

    QString m_path;
    QString m_busyPath; // the remote path marked busy while the deletion runs
    QFileInfo m_info;
    bool m_succeeded = false;
};

} // namespace YSync
