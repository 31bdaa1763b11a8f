#pragma once

// Carries the deletion of a file or folder of the sync folder to the service:
// one "dl" or "dlDir" request, and on the service's confirmation the row or
// the folder (with everything below it) leaves the sync store. The service
// deletes a folder with whatever is in it at that moment: a file another
// device wrote into it after this client looked is brought back on the
// service, and comes down with the full check that follows.

#include "error.h"
#include "pathpresence.h"
#include "requesturl.h"
#include "yabstractevent.h"

#include <QFileInfo>
#include <QHash>
#include <QStringList>

#include <memory>

namespace Yftp {
class ModeListResult;
struct File;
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
    // After a folder deletion: the service's listing of the deleted folder
    // against the one looked at before. A file that was not there then, or
    // has had a new version since, was written while the deletion was under
    // way; it is restored.
    void deletedFolderListed(const QString &workingPath, const std::shared_ptr<Yftp::ModeListResult> &listing,
                             Error error);
    // Restores the next swept file (its folder first) until none is left.
    void restoreNext(const QString &workingPath);
    void endFolderDeletion(const QString &workingPath, bool restored);
    // What a listing shows of a file's version, to tell a file written anew.
    static QString versionOf(const Yftp::File &file);
    // Nothing was deleted on the service after all: no echo of ours comes,
    // and the mark left waiting for one would take another device's
    // deletion of the path for it.
    void withdrawMark();

    QString m_path;
    QString m_busyPath; // the remote path marked busy while the deletion runs
    QFileInfo m_info;
    bool m_succeeded = false;
    // A folder's files as the listing before its deletion showed them (remote
    // path to version), and the local paths of files to bring back after it.
    QHash<QString, QString> m_listedVersions;
    QStringList m_toRestore;
    bool m_restored = false;
};

} // namespace YSync
