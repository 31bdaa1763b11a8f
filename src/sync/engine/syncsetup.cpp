#include "syncsetup.h"

#include "syncroot.h"

#include "filesystem.h"
#include "folderentry.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SyncSetup");
    return l;
}

QMutex g_inUseMutex;

// Paths of the running syncs, by use count (a start may overlap the end of a stop).
QHash<QString, int> &inUse()
{
    static QHash<QString, int> paths;
    return paths;
}

QString key(const QString &path)
{
    return path.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QStringList keysOf(const syncdata &data)
{
    QStringList keys;
    for (const QString &p : {data.databasepath, data.local}) {
        const QString k = key(p);
        if (!k.isEmpty())
            keys << k;
    }
    return keys;
}

} // namespace

SyncSetup::SyncSetup(QObject *parent) : QObject(parent) {}

void SyncSetup::markInUse(const syncdata &data, bool used)
{
    QMutexLocker lock(&g_inUseMutex);
    for (const QString &k : keysOf(data)) {
        int &count = inUse()[k];
        count += used ? 1 : -1;
        if (count <= 0)
            inUse().remove(k);
    }
}

bool SyncSetup::isInUse(const syncdata &data)
{
    QMutexLocker lock(&g_inUseMutex);
    for (const QString &k : keysOf(data)) {
        if (inUse().contains(k))
            return true;
    }
    return false;
}

Error SyncSetup::start(std::shared_ptr<YSync::syncdata> data)
{
    if (!data || data->local.isEmpty() || data->databasepath.isEmpty())
        return Error(Error::InvalidRequest, QStringLiteral("No sync settings"));
    // On Linux the removal below would succeed under an engine that holds
    // the database open, and the engine would go on writing into a deleted file.
    if (isInUse(*data)) {
        YLOG_WARN(logger(), "Refusing to set up %1: its sync is running", data->local);
        return Error(Error::InvalidState, QStringLiteral("The sync is running; stop it before setting it up again"));
    }
    if (FileSystem::Exists(data->databasepath) && !FileSystem::RemoveEntry(data->databasepath))
        return Error(Error::AlreadyExists, QStringLiteral("Unable to clear old db file"));
    // A new sync: the folder it is set up in is the one recorded at its first start.
    if (!SyncRootRecord::remove(data->databasepath))
        return Error(Error::AlreadyExists, QStringLiteral("Unable to clear the old sync folder record"));
    const QString stateFile = data->stateFilePath();
    if (FileSystem::Exists(stateFile) && !FileSystem::RemoveEntry(stateFile))
        return Error(Error::AlreadyExists, QStringLiteral("Unable to clear old syncstate file"));

    // What the engine's start needs besides: the folders of the database
    // and of the application data.
    QDir().mkpath(QFileInfo(data->databasepath).absolutePath());
    if (!data->appdata.isEmpty())
        QDir().mkpath(data->appdata);

    auto context = std::make_shared<ysynccontext>(data);
    auto database = std::make_shared<YDao::YSyncDatabase>(data->databasepath, data);
    context->setDatabase(database);
    context->setIgnoreList(std::make_shared<YIgnoreList>());
    auto release = [&] {
        context->setFolderCache(nullptr);
        database->close();
    };
    if (!database->isValid()) {
        release();
        return Error(Error::DatabaseError, QStringLiteral("Invalid database"));
    }
    if (!QFileInfo(data->local).isDir() && !FileSystem::MakePath(data->local)) {
        YLOG_ERROR(logger(), "Could not create folder folder %1", data->local);
        release();
        return Error(Error::DoesNotExist, QStringLiteral("Unable to create folder"));
    }
    auto cache = std::make_shared<YSyncFolderCache>(data, database, context->ignoreList());
    context->setFolderCache(cache);
    const bool stored = cache->initRoot(FolderEntry(QFileInfo(data->local), data, data->remote));
    cache.reset();
    release();
    if (!stored)
        return Error(Error::DatabaseError, QStringLiteral("Unable to insert sync root folder"));
    if (!data->save(stateFile))
        return Error(Error::CannotCreate, QStringLiteral("Could not save syncstate"));
    YLOG_DEBUG(logger(), "Sync set up: %1", QString::fromUtf8(data->toJsonBytes()));
    return Error();
}

} // namespace YSync
