#pragma once

#include "error.h"
#include "fileio.h"
#include "mountpoint.h"

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class MountpointDatabase;
class YNetworkAccessManager;
namespace Yftp {
class NetworkRequest;
}

// A folder chosen during the first set-up, to become a backed-up folder.
struct DefaultFolder
{
    QString name;
    QString path;
};

// One default exclusion pattern.
struct DefaultExclude
{
    QString pattern;
};

// Prepares a fresh backup configuration during the first set-up: wipes the
// local backup databases of an earlier configuration, stores the default
// exclusions, enters the chosen folders as mount points and creates each of
// them on the service. completed follows exactly once per start.
class BackupSetup : public QObject
{
    Q_OBJECT

public:
    BackupSetup(const QString &deviceName, const QString &databaseFolder, QObject *parent = nullptr);
    ~BackupSetup() override;

    // Tests: the file system the databases are removed through.
    void setFileSystem(std::shared_ptr<yfs::FileSystem> fs) { m_fs = std::move(fs); }
    QStringList databasePaths() const { return m_databasePaths; }

public slots:
    void start(QList<DefaultFolder> folders, QMultiHash<int, DefaultExclude> defaulexcludes);
    void start(QList<DefaultFolder> folders) { start(folders, QMultiHash<int, DefaultExclude>()); }

signals:
    void completed(Error err);

private slots:
    void create_finished(int id);

private:
    struct Pending
    {
        Mountpoint mountpoint;
        Yftp::NetworkRequest *request = nullptr;
        DefaultFolder folder;
        int restores = 0;
    };

    void finish(const Error &err);
    void track(Yftp::NetworkRequest *request, Pending *pending);

    QString m_mountpointDatabasePath;
    QStringList m_databasePaths;
    QString m_deviceName;
    std::shared_ptr<YNetworkAccessManager> m_networkAccess;
    std::unique_ptr<MountpointDatabase> m_database;
    QHash<int, Pending *> m_pending;
    std::shared_ptr<yfs::FileSystem> m_fs;
    int m_nextId = 0;
    bool m_finished = false;
};

// Runs one backup set-up on the calling thread and calls done once with its
// outcome; the set-up object is disposed of afterwards. This is the shape the
// sign-in link and unattended set-up call for their backup step.
void runBackupSetup(const QString &deviceName, const QString &databaseFolder, const QList<DefaultFolder> &folders,
                    const QMultiHash<int, QString> &excludes, std::function<void(Error)> done);

// Puts runBackupSetup in place of the set-up flows' stand-in backup step, and
// the file manager's side-pane registration in place of the stand-in one.
void installBackupSetupService();
// Puts the file manager's side-pane registration in place of the stand-in one
// (set-up's sync step and the start-up's settings patch register the sync folder).
void installShellFolderService();

Q_DECLARE_METATYPE(DefaultFolder)
Q_DECLARE_METATYPE(QList<DefaultFolder>)
