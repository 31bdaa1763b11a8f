/*
 * Builds a new local backup configuration and registers its folders with the service.
 * BackupSetup::start deletes the old databases, opens a new mount point database, saves the
 * exclusions, then adds one row and sends one create request per usable folder. The requests run
 * side by side; m_pending holds them by request id, and create_finished takes each one out as its
 * answer arrives. When the map is empty, finish closes the database and emits completed. The free
 * functions at the end wrap this in a self-deleting object and plug it into the set-up services.
 */
#include "backupsetup.h"

#include "filesystem.h"
#include "logging.h"
#include "mountpointdatabase.h"
#include "networkrequest.h"
#include "requestfactories.h"
#include "serverpath.h"
#include "servertasks.h"
#include "setupservices.h"
#include "shellutil.h"
#include "ynetworkaccessmanager.h"

#include <QFileInfo>

#include <log4cxx/logger.h>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("BackupSetup");
    return l;
}

// The folder's place on the service: the device and the folder's name, each
// in normalisation form C; the local root as given.
ServerPath serverRoot(const QString &device, const QString &name, const QString &localRoot)
{
    ServerPath root;
    // Form C joins a letter and a combining accent into one character: "e" followed by U+0301
    // becomes U+00E9. Both spellings of a folder name therefore reach the service as the same
    // name.
    root.device = device.normalized(QString::NormalizationForm_C);
    root.mountpoint = name.normalized(QString::NormalizationForm_C);
    root.local_root = localRoot.normalized(QString::NormalizationForm_C);
    return root;
}

// How often a folder that the service keeps answering "deleted" for is
// restored before the set-up gives up on it.
constexpr int MaxRestores = 1;

} // namespace

BackupSetup::BackupSetup(const QString &deviceName, const QString &databaseFolder, QObject *parent)
    : QObject(parent), m_mountpointDatabasePath(databaseFolder + QStringLiteral("/mm.db")),
      m_deviceName(deviceName), m_networkAccess(std::make_shared<YNetworkAccessManager>()), m_fs(yfs::real())
{
    // The mount point database is in this list as well, so start opens a newly created file and
    // not the rows of an earlier configuration.
    for (const char *name : {"/mm.db", "/sm.db", "/um.db", "/dlc.db", "/dlq.db", "/dl.db", "/jobs.db"})
        m_databasePaths << databaseFolder + QLatin1String(name);
}

// Drops requests that are still running, without emitting completed. This body runs before the
// members are destroyed, so the requests go while the network access object they were given still
// exists.
BackupSetup::~BackupSetup()
{
    for (Pending *p : qAsConst(m_pending)) {
        delete p->request;
        delete p;
    }
}

// Ends a run. The database is closed before the signal goes out, so a receiver can open the same
// file at once. The signal is emitted directly, which means that a run that ends early reports
// before start has returned.
void BackupSetup::finish(const Error &err)
{
    if (m_database) {
        if (m_database->isOpen())
            m_database->close();
        m_database.reset();
    }
    m_finished = true;
    emit completed(err);
}

void BackupSetup::track(Yftp::NetworkRequest *request, Pending *pending)
{
    // create_finished finds the entry by id, and inserting a second entry under a used id would
    // replace the first and lose its Pending. A request with id 0 or an id already in the map
    // therefore gets the next number of the object's own counter.
    if (request->id() == 0 || m_pending.contains(request->id()))
        request->setId(++m_nextId);
    pending->request = request;
    m_pending.insert(request->id(), pending);
    // The factories start the request; a failed start still reports through
    // finished on the next turn of the event loop.
    connect(request, &Yftp::NetworkRequest::finished, this, &BackupSetup::create_finished);
}

void BackupSetup::start(QList<DefaultFolder> folders, QMultiHash<int, DefaultExclude> defaulexcludes)
{
    // Cleared here so that one object can run start again after an earlier run has ended.
    m_finished = false;
    for (const QString &path : qAsConst(m_databasePaths)) {
        if (!m_fs->stat(path).exists)
            continue;
        // A database that can't be removed ends the run before anything is opened or sent. Files
        // earlier in the list are already gone by then.
        if (m_fs->remove(path).code() != 0) {
            finish(Error(Error::AlreadyExists, QStringLiteral("Unable to remove existing database %1").arg(path)));
            return;
        }
        YLOG_DEBUG(logger(), "cleared existing database %1", path);
    }

    m_database = std::make_unique<MountpointDatabase>(m_mountpointDatabasePath, QStringLiteral("BackupSetup-MPDB"));
    Error err = m_database->open();
    if (err.code() != 0) {
        YLOG_WARN(logger(), "Unable to open database %1", err.message());
        finish(err);
        return;
    }

    // Patterns are all stored under the key -1, whatever key the table gave them, and empty ones
    // are dropped: {3: "*.tmp", 4: ""} is saved as {-1: "*.tmp"}.
    YExcluder::YExcludes excludes;
    for (auto it = defaulexcludes.cbegin(); it != defaulexcludes.cend(); ++it) {
        if (!it.value().pattern.isEmpty())
            excludes.insert(-1, it.value().pattern);
    }
    err = m_database->saveExcludes(excludes);
    if (err.code() != 0) {
        finish(err);
        return;
    }
    YLOG_TRACE(logger(), "added %1 excludes", excludes.size());

    // With no folders there is no request whose answer could end the run, so it ends here with
    // success and only the exclusions stored.
    if (folders.isEmpty()) {
        finish(Error());
        return;
    }

    for (DefaultFolder folder : qAsConst(folders)) {
        // canonicalFilePath resolves links and ".." and returns an empty string for a path that
        // doesn't exist. Such a folder is skipped and the others go on.
        const QString canonical = QFileInfo(folder.path).canonicalFilePath();
        if (canonical.isEmpty() || !QFileInfo::exists(canonical)) {
            YLOG_WARN(logger(), "Default folder does not exist [%1]", folder.path);
            continue;
        }
        folder.path = canonical;
        Mountpoint mountpoint(folder.name, folder.path, 0);
        mountpoint.device = m_deviceName;
        // The row is written before the request is made, so a folder whose creation fails on the
        // service is still in the database for later.
        err = m_database->add(mountpoint);
        if (err.code() != 0) {
            YLOG_WARN(logger(), "Unable to insert mountpoint into database : %1", err.message());
            continue;
        }
        auto *request = Yftp::makeCreateMountpointTask(serverRoot(m_deviceName, folder.name, QString()),
                                                       m_networkAccess.get());
        // From here m_pending owns the Pending, until create_finished takes it out or the
        // destructor deletes it.
        track(request, new Pending{mountpoint, nullptr, folder, 0});
    }
    // Reached with an empty map when every folder was skipped. Without this call completed would
    // never be emitted.
    if (m_pending.isEmpty())
        finish(Error());
}

// Handles the answer to a create or restore request. Errors from the service are logged and do not
// reach completed; one folder's failure leaves the others and the overall result alone.
void BackupSetup::create_finished(int id)
{
    Pending *pending = m_pending.take(id);
    if (!pending) {
        YLOG_ERROR(logger(), "Create_finished for unknown request %1", id);
        return;
    }
    const Error err = pending->request->error();
    // The call comes from the request's own signal, so the request must outlive this slot;
    // deleteLater removes it on a later turn of the event loop.
    pending->request->deleteLater();
    pending->request = nullptr;

    // With MaxRestores at 1, the first Incomplete finds restores at 0 and starts a restore. A
    // second one finds 1 and falls through to the warning below.
    if (err.code() == Error::Incomplete && pending->restores < MaxRestores) {
        YLOG_WARN(logger(), "backup folder is deleted on remote. starting restore");
        ++pending->restores;
        const Mountpoint &m = pending->mountpoint;
        auto *request = Yftp::makeRestoreMountpointTask(serverRoot(m_deviceName, m.name, m.path), m_networkAccess.get());
        // The same Pending goes back into the map with its raised count. That also keeps the map
        // from being empty, so the run can't end before the restore has answered.
        track(request, pending);
        return;
    }
    if (err.code() == Error::Incomplete) {
        // Restored and still reported deleted: leave it for the mount point
        // manager, which creates folders left in Added once it runs.
        YLOG_WARN(logger(), "backup folder %1 is still deleted on remote after a restore : %2",
                  pending->mountpoint.path, err.message());
    } else if (err.code() != 0) {
        YLOG_TRACE(logger(), "%1 : %2", pending->mountpoint.path, err.message());
    } else {
        pending->mountpoint.setStatus(Mountpoint::Ready);
        // finish resets the database, so the pointer is null once a run has ended.
        if (m_database) {
            const Error updated = m_database->update(pending->mountpoint);
            if (updated.code() != 0)
                YLOG_WARN(logger(), "Error updating mp after remote add : %1", updated.message());
        }
    }
    delete pending;
    // The last answer ends the run. m_finished prevents a second completed for a run that has
    // already reported.
    if (m_pending.isEmpty() && !m_finished)
        finish(Error());
}

void runBackupSetup(const QString &deviceName, const QString &databaseFolder, const QList<DefaultFolder> &folders,
                    const QMultiHash<int, QString> &excludes, std::function<void(Error)> done)
{
    auto *setup = new BackupSetup(deviceName, databaseFolder);
    // Connected before start is called, because start can emit completed before it returns, for
    // example with no folders or an unusable database. done may thus run before this function
    // returns. The object has no parent and removes itself with deleteLater, as it is still
    // emitting at that point.
    QObject::connect(setup, &BackupSetup::completed, setup, [setup, done](Error err) {
        setup->deleteLater();
        if (done)
            done(err);
    });
    QMultiHash<int, DefaultExclude> table;
    for (auto it = excludes.cbegin(); it != excludes.cend(); ++it)
        table.insert(it.key(), DefaultExclude{it.value()});
    setup->start(folders, table);
}

void installBackupSetupService()
{
    // Translates the service's folder type into DefaultFolder. The assignment replaces whatever
    // backup step was set before, so it has to happen before a set-up flow asks for one.
    setupservices::current().backup = [](const QString &deviceName, const QString &databaseFolder,
                                         const QList<backup_folder> &folders, const QMultiHash<int, QString> &excludes,
                                         setupservices::backup_done done) {
        QList<DefaultFolder> chosen;
        for (const backup_folder &folder : folders)
            chosen << DefaultFolder{folder.name, folder.path};
        runBackupSetup(deviceName, databaseFolder, chosen, excludes, std::move(done));
    };
    installShellFolderService();
}

void installShellFolderService()
{
    setupservices::current().shellFolder = [](QUuid id, QString iconLocation, QString folder, QString displayName) {
        return shellutil::setup_windows_shell_folder(id, iconLocation, folder, displayName);
    };
}
