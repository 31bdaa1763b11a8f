#include "setupservices.h"

#include "requestfactories.h"
#include "serverpath.h"
#include "servertasks.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include "logging.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>

namespace YSync {

syncdata::syncdata(QString remote_, QString local_, QString username_, QString appdata_, QString databasepath_)
    : remote(std::move(remote_)),
      local(std::move(local_)),
      username(std::move(username_)),
      appdata(std::move(appdata_)),
      databasepath(std::move(databasepath_))
{
}

QByteArray syncdata::toJsonBytes() const
{
    const QJsonObject object{{QStringLiteral("username"), username},
                             {QStringLiteral("remote"), remote},
                             {QStringLiteral("local"), local},
                             {QStringLiteral("appdata"), appdata},
                             {QStringLiteral("databasepath"), databasepath}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool syncdata::save(const QString &file) const
{
    if (file.isEmpty())
        return false;
    // QSaveFile writes to a temporary file that commit() renames over the target, so a failure on
    // the way leaves an earlier file as it was.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Access is narrowed to the owner before the content, with its user name and local paths, is
    // written.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Leaving without commit() discards the temporary file.
    if (out.write(toJsonBytes()) < 0)
        return false;
    return out.commit();
}

} // namespace YSync

namespace setupservices {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("LOGIN");

// Creates one mount point per folder on the service, one after the other.
void createMountpoints(std::shared_ptr<YNetworkAccessManager> network, QString device,
                       QList<backup_folder> folders, backup_done done)
{
    // The end of the chain, reached after the last folder succeeded. A list that is empty from the
    // start therefore counts as success.
    if (folders.isEmpty()) {
        done(Error());
        return;
    }
    // The list is this call's own copy, so each round shortens it: [A, B, C] creates A and passes
    // on [B, C].
    const backup_folder folder = folders.takeFirst();
    const ServerPath root(device, folder.name, folder.path);
    Yftp::CreateMountpointTask *task = Yftp::makeCreateMountpointTask(root, network.get());
    // The task gets only a raw pointer to the access manager; the copy of the shared pointer in
    // the lambda keeps it alive until the task is gone.
    QObject::connect(task, &Yftp::NetworkRequest::finished, task,
                     [task, network, device, folders, done](int) {
                         // The task is still emitting its signal here, so it is deleted later from
                         // the event loop and stays valid for the checks below.
                         task->deleteLater();
                         // The first failure ends the chain: the remaining folders aren't tried,
                         // and mount points already created are not removed here.
                         if (task->error().code() != Error::NoError) {
                             done(task->error());
                             return;
                         }
                         createMountpoints(network, device, folders, done);
                     });
}

} // namespace

Services &current()
{
    // Filled on first use and returned by reference, so assigning to an entry replaces it for the
    // whole process.
    static Services services = standIns();
    return services;
}

Services standIns()
{
    Services s;
    // The database folder and the exclusions are ignored; only the device name and the folders are
    // used.
    s.backup = [](const QString &deviceName, const QString &, const QList<backup_folder> &folders,
                  const QMultiHash<int, QString> &, backup_done done) {
        YLOG_DEBUG(logger, "creating %1 backup folders on the service", folders.size());
        createMountpoints(std::make_shared<YNetworkAccessManager>(), deviceName, folders, std::move(done));
    };
    s.sync = [](std::shared_ptr<YSync::syncdata> data) {
        if (!data || data->local.isEmpty())
            return Error(Error::InvalidRequest, QStringLiteral("No sync folder"));
        // mkpath() also succeeds when the folder already exists, so the set-up can be repeated.
        if (!QDir().mkpath(data->local))
            return Error(Error::UnkownError, QStringLiteral("Unable to create the sync folder %1").arg(data->local));
        return Error();
    };
    s.shellFolder = [](QUuid, QString, QString, QString) {
        YLOG_TRACE(logger, "file-manager entry: not available");
        return false;
    };
    return s;
}

QString syncStateFilePath(const QString &folder)
{
    // A sync location that is empty or relative names no sync folder: a path
    // built from it would land at the root or in the working folder.
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return QString();
    // cleanPath() drops a trailing slash, so "/data/Sync/" and "/data/Sync" lead to the same file.
    return QDir::cleanPath(folder) + QStringLiteral("/.yelvocloudsyncstate");
}

} // namespace setupservices
