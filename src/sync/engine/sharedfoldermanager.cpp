/*
 * Keeps the set of shared folders in step across an in-memory store, the database, and a dotfile
 * and icon in the folders, and tells a moved share from a deleted one. The store owns the records
 * by share id and indexes them by remote and local path. The manager maps incoming shares to local
 * paths, writes rows and dotfiles, and emits the new set. A delete is held with its time until a
 * timer tick releases it. The dotfile travels with its folder, so a move recognised meanwhile
 * clears the hold. loadExistingShares() fills the store from the database.
 */
#include "sharedfoldermanager.h"

#include "clock.h"
#include "eventfilter.h"
#include "filesystem.h"
#include "foldercache.h"
#include "foldericon.h"
#include "logging.h"
#include "pathblacklist.h"
#include "synctrash.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace YSync {

namespace {

// The logger is a function-local static, made on the first call, so this code asks log4cxx for
// nothing while the program's globals are still being set up.
const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SFM");
    return l;
}

// Marks a folder as shared. Its content is the serialised share record, including the local path
// the share had when it was written, which is what lets a move be recognised.
const QString kDotfile = QStringLiteral(".yelvocloud");
// Goes to the trash together with the dotfile when a share is cleared.
const QString kIconRecord = QStringLiteral("desktop.ini");

// b lies strictly below a on a "/" boundary. Letter case counts: on Linux
// two names that differ in case are two folders.
bool liesBelow(const QString &a, const QString &b)
{
    if (a.size() >= b.size())
        return false;
    // The added slash keeps sibling names apart: "/s/Team" becomes "/s/Team/", which
    // "/s/Team/docs" starts with and "/s/Teamwork" does not.
    const QString prefix = a.endsWith(QLatin1Char('/')) ? a : a + QLatin1Char('/');
    return b.startsWith(prefix);
}

QString lastSection(const QString &path)
{
    // Without a slash lastIndexOf() gives -1, so mid(0) returns the whole string.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// A regular file of our own, never a link someone put in its place.
bool isPlainFile(const QString &path)
{
    const QFileInfo info(path);
    // isFile() follows links and would accept a link to a regular file, so the link test has to
    // stand beside it.
    return info.exists() && !info.isSymLink() && info.isFile();
}

} // namespace

// ------------------------------------------------------------------ store

SharedFolderStore::SharedFolderStore(std::weak_ptr<ysynccontext> context) : m_context(std::move(context)) {}

SharedFolderStore::~SharedFolderStore() = default;

// One shared key is enough: the id, or either path found in either index. This is wider than full
// equality, so add() also refuses a different share that reuses a known path.
bool SharedFolderStore::isPresent(const SharedFolder &share) const
{
    return m_byId.count(share.shareId()) > 0 || containsPath(share.localPath()) || containsPath(share.remotePath());
}

bool SharedFolderStore::containsPath(const QString &path) const
{
    return m_byRemote.contains(path) || m_byLocal.contains(path);
}

// The map by id owns the record and the two path indexes hold raw pointers to it. The three must
// change together, or an index is left pointing at a freed record.
bool SharedFolderStore::add(const SharedFolder &share)
{
    if (isPresent(share))
        return false;
    auto record = std::make_unique<SharedFolder>(share);
    SharedFolder *raw = record.get();
    m_byId[share.shareId()] = std::move(record);
    m_byRemote.insert(share.remotePath(), raw);
    m_byLocal.insert(share.localPath(), raw);
    return true;
}

bool SharedFolderStore::remove(const SharedFolder &share)
{
    if (!isPresent(share)) {
        YLOG_TRACE(logger(), "No folder for remove %1. Adding it instead", share.remotePath());
        qDebug() << "Cannot remove shared folder." << "ID" << (m_byId.count(share.shareId()) > 0) << "LOC"
                 << containsPath(share.localPath()) << "REM" << containsPath(share.remotePath());
        qDebug() << "CURRENT" << share.toString();
        qDebug() << "Existing" << m_byLocal.keys();
        return false;
    }
    // The record held for any of the share's keys.
    SharedFolder *record = nullptr;
    auto id = m_byId.find(share.shareId());
    if (id != m_byId.end())
        record = id->second.get();
    // With the id unknown, the local path is tried before the remote one, so a share whose id has
    // changed is still found by where it lies.
    if (!record)
        record = m_byLocal.value(share.localPath(), m_byRemote.value(share.remotePath(), nullptr));
    // isPresent() also accepts a path found in the opposite index, so the paths are tried
    // crosswise before giving up.
    if (!record)
        record = m_byRemote.value(share.localPath(), m_byLocal.value(share.remotePath(), nullptr));
    if (!record)
        return false;
    // The record's own keys are removed, not the caller's, which may differ from them. The map by
    // id comes last because erasing there frees the record the two lines before it read.
    m_byRemote.remove(record->remotePath());
    m_byLocal.remove(record->localPath());
    m_byId.erase(record->shareId());
    return true;
}

// The remote path identifies the record here, while the id and the local path may change. An
// unknown remote path turns the update into an add, and an equal record returns true without
// touching the database.
bool SharedFolderStore::update(const SharedFolder &share)
{
    SharedFolder *stored = m_byRemote.value(share.remotePath(), nullptr);
    if (!stored) {
        YLOG_TRACE(logger(), "No folder for update %1. Adding it instead", share.remotePath());
        return add(share);
    }
    if (!(*stored != share))
        return true;
    // The indexes follow the record's keys.
    const QString oldId = stored->shareId();
    const QString oldLocal = stored->localPath();
    // Both clashes are checked before anything is altered, so a refusal because another record
    // holds the new id or local path leaves the record and the indexes as they were.
    if (share.shareId() != oldId && m_byId.count(share.shareId()))
        return false;
    if (share.localPath() != oldLocal && m_byLocal.contains(share.localPath()))
        return false;
    if (share.shareId() != oldId) {
        // Extracting the node changes its key without destroying the record, so the raw pointers
        // in the path indexes stay valid. Erasing and inserting anew would free it.
        auto node = m_byId.extract(oldId);
        node.key() = share.shareId();
        m_byId.insert(std::move(node));
    }
    if (share.localPath() != oldLocal) {
        m_byLocal.remove(oldLocal);
        m_byLocal.insert(share.localPath(), stored);
    }
    // Runs after the indexes were rekeyed, since they were looked up by the old values. The return
    // value then tells only whether the row was written; the record in memory has changed either
    // way.
    stored->updateFrom(share);
    const auto context = m_context.lock();
    const auto database = context ? context->database() : nullptr;
    return database && database->updateShare(*stored);
}

// Moves the share registered at exactly oldLocal, not those below it. The returned pointer still
// belongs to the store and is good only until the record is removed or the store cleared.
const SharedFolder *SharedFolderStore::move(const QString &oldLocal, const QString &newLocal)
{
    SharedFolder *record = m_byLocal.value(oldLocal, nullptr);
    if (!record) {
        qDebug() << "Cannot move folder. Local path is not registered as shared  " << oldLocal << newLocal;
        return nullptr;
    }
    if (oldLocal != newLocal && m_byLocal.contains(newLocal)) {
        qDebug() << "Cannot move folder. The new place is a share already" << oldLocal << newLocal;
        return nullptr;
    }
    // The old keys must go before setPaths(), which overwrites the remote path needed to find the
    // record's entry in that index.
    m_byLocal.remove(oldLocal);
    m_byRemote.remove(record->remotePath());
    const auto context = m_context.lock();
    record->setPaths(newLocal, context ? context->toRemotePath(newLocal) : QString());
    const auto database = context ? context->database() : nullptr;
    if (!database || !database->updateShare(*record)) {
        qDebug() << "Error updating local file state... " << record->toString();
        return nullptr;
    }
    m_byRemote.insert(record->remotePath(), record);
    m_byLocal.insert(record->localPath(), record);
    return record;
}

// False means there was no database to read. Rows go through add(), so one that clashes with a
// share already held is passed over without failing the load; the caller clears the store first
// for a fresh set.
bool SharedFolderStore::load()
{
    const auto context = m_context.lock();
    const auto database = context ? context->database() : nullptr;
    if (!database)
        return false;
    const SharedFolderSet rows = database->getShares();
    for (const SharedFolder &share : rows) {
        add(share);
        YLOG_TRACE(logger(), "Loaded existing share %1", share.remotePath());
    }
    return true;
}

// The indexes are emptied before the map that owns the records. Pointers handed out earlier by the
// lookups are invalid after this.
void SharedFolderStore::clear()
{
    m_byRemote.clear();
    m_byLocal.clear();
    m_byId.clear();
}

// Returns copies, so a caller can walk the set while adding to or removing from the store, as
// setShares() does.
SharedFolderSet SharedFolderStore::shares() const
{
    SharedFolderSet set;
    for (const SharedFolder *share : m_byRemote)
        set.insert(*share);
    return set;
}

// Gives the local paths strictly below path; a share at path itself is not listed.
// moveSharesWithTree() handles that case separately.
QStringList SharedFolderStore::sharesUnder(const QString &path) const
{
    QStringList under;
    for (auto it = m_byLocal.cbegin(); it != m_byLocal.cend(); ++it) {
        if (liesBelow(path, it.key()))
            under << it.key();
    }
    return under;
}

// Accepts either kind of path. The remote index is asked first, so it wins if one text is a remote
// path of one share and a local path of another.
const SharedFolder *SharedFolderStore::forPath(const QString &path) const
{
    if (const SharedFolder *share = m_byRemote.value(path, nullptr))
        return share;
    return m_byLocal.value(path, nullptr);
}

const SharedFolder *SharedFolderStore::forId(const QString &shareId) const
{
    auto it = m_byId.find(shareId);
    return it == m_byId.end() ? nullptr : it->second.get();
}

const SharedFolder *SharedFolderStore::forLocalPath(const QString &localPath) const
{
    return m_byLocal.value(localPath, nullptr);
}

const SharedFolder *SharedFolderStore::forRemotePath(const QString &remotePath) const
{
    return m_byRemote.value(remotePath, nullptr);
}

// ------------------------------------------------------------------ manager

SharedFolderManager::SharedFolderManager(std::shared_ptr<ysynccontext> context)
    : m_context(context), m_store(context), m_activityMs(yclock::steadyMs())
{
    // The timers get their intervals here but are not started; each starts when work for it is
    // queued and stops once its queue is empty, so an idle manager has no ticks.
    m_deletesTimer.setInterval(yclock::realMs(DeletesTickMs));
    // An interval of zero fires on each pass of the event loop. How long a parent delete is held
    // is decided by holdOver(), not by this timer.
    m_parentDeleteTimer.setInterval(0);
    m_subShareTimer.setInterval(yclock::realMs(SubShareTickMs));
    m_eventsTimer.setInterval(yclock::realMs(QueuedEventsMs));
    m_clearDotfileTimer.setInterval(yclock::realMs(ClearDotfileTickMs));
    connect(&m_deletesTimer, &QTimer::timeout, this, &SharedFolderManager::timeout_delayed_deletes);
    connect(&m_parentDeleteTimer, &QTimer::timeout, this, &SharedFolderManager::timeout_delayed_parent_deletes);
    connect(&m_subShareTimer, &QTimer::timeout, this, &SharedFolderManager::timeout_delayed_subshare_deletes);
    connect(&m_eventsTimer, &QTimer::timeout, this, &SharedFolderManager::timeout_delayed_events);
    connect(&m_clearDotfileTimer, &QTimer::timeout, this, &SharedFolderManager::timeout_delayed_clear_dotfile);
}

SharedFolderManager::~SharedFolderManager() = default;

QString SharedFolderManager::dotfileName()
{
    return kDotfile;
}

QString SharedFolderManager::dotfilePath(const QString &folder)
{
    return folder + QLatin1Char('/') + kDotfile;
}

QString SharedFolderManager::userName() const
{
    const auto c = context();
    return c && c->settings() ? c->settings()->username : QString();
}

// Calling start() on a running QTimer restarts its interval. Without the check, a steady stream of
// deletes would keep pushing the tick back and held events would not be released.
void SharedFolderManager::startTimer(QTimer &timer)
{
    if (!timer.isActive())
        timer.start();
}

// Decides when a held delete is released. Up to and including HoldDeleteMs it stays held; beyond
// that it goes as soon as the intake is not busy, because queued changes may still show the delete
// to be half of a move.
bool SharedFolderManager::holdOver(qint64 ageMs) const
{
    if (ageMs <= HoldDeleteMs)
        return false;
    // Past MaxHoldDeleteMs a busy intake no longer counts, so constant activity cannot hold a
    // delete for ever. With no intake callback set, HoldDeleteMs alone decides.
    return ageMs > MaxHoldDeleteMs || !m_intakeBusy || !m_intakeBusy();
}

void SharedFolderManager::emitShares()
{
    emit SharesUpdated(m_store.shares());
}

// Rebuilds the share with a local path derived from its remote path; the local path it came with
// is not used. A refused share comes back as a default one, which the callers screen out with
// isValid().
SharedFolder SharedFolderManager::mapped(const SharedFolder &share) const
{
    const auto c = context();
    const auto settings = c ? c->settings() : nullptr;
    QString local;
    // A share that maps to the sync root itself is refused too: all synced paths lie below the
    // root, so the share would cover the whole tree.
    if (!settings || settings->mapRemotePath(share.remotePath(), &local).isError() || local == settings->local) {
        YLOG_ERROR(logger(), "Share outside the sync folder refused %1", Log::escaped(share.remotePath()));
        return SharedFolder();
    }
    // A folder named like the engine's own files (or below one) never
    // syncs, so it is no share here either.
    if (hasEngineName(settings->local, local)) {
        YLOG_ERROR(logger(), "Share at a name the engine keeps for itself refused %1", Log::escaped(share.remotePath()));
        return SharedFolder();
    }
    return SharedFolder(share.shareId(), local, share.remotePath(), share.owner(), share.members());
}

// --- the share set ------------------------------------------------------------

bool SharedFolderManager::loadExistingShares()
{
    m_store.clear();
    return m_store.load();
}

// Writes the row, makes the folder known to the cache if it is not there yet, then adds the record
// to the store. The result is the store's: false when the id or a path is held already.
bool SharedFolderManager::addNewShare(const SharedFolder &share)
{
    const auto c = context();
    const auto database = c ? c->database() : nullptr;
    if (database && database->insertShare(share)) {
        const auto cache = c->folderCache();
        if (cache && !cache->contains(share.localPath())) {
            if (cache->createFolder(share.localPath()) <= 0)
                YLOG_ERROR(logger(), "Unable to add shared folder to folder cache");
            else
                YLOG_TRACE(logger(), "Added new share to folder cache %1", share.localPath());
        }
    } else {
        YLOG_ERROR(logger(), "unable to add new shared folder %1", share.localPath());
    }
    return m_store.add(share);
}

bool SharedFolderManager::addSharedFolder(const SharedFolder &given)
{
    const SharedFolder share = mapped(given);
    YLOG_TRACE(logger(), "Adding shared folder %1", given.toString());
    if (!share.isValid() || !addNewShare(share)) {
        YLOG_ERROR(logger(), "Unable to add share... %1", given.toString());
        return false;
    }
    if (!setSharedFolder(share)) {
        YLOG_ERROR(logger(), "Unable to verify shared folder settings %1", share.toString());
        return false;
    }
    emitShares();
    return true;
}

// Brings the local set to exactly the given one. Shares that cannot be mapped or carry no id are
// left out of the new set, so a held share matching one of them counts as removed. Failures on
// single shares are logged and the rest go on.
bool SharedFolderManager::setShares(const SharedFolderSet &given)
{
    SharedFolderSet newSet;
    for (const SharedFolder &share : given) {
        const SharedFolder m = mapped(share);
        if (m.isValid() && !m.shareId().isEmpty())
            newSet.insert(m);
    }
    const SharedFolderSet current = m_store.shares();
    if (current != newSet) {
        for (const SharedFolder &share : newSet) {
            if (current.contains(share))
                continue;
            YLOG_TRACE(logger(), "Setting shared folder %1", share.toString());
            if (!addNewShare(share))
                YLOG_ERROR(logger(), "Unable to add new share %1", share.localPath());
        }
        // The first difference only tells whether something has to go. The store is then rebuilt
        // from the database and the difference taken again, so the removals work on the rows as
        // stored.
        SharedFolderSet removed = m_store.shares() - newSet;
        if (!removed.isEmpty()) {
            m_store.clear();
            m_store.load();
            removed = m_store.shares() - newSet;
        }
        for (const SharedFolder &share : removed) {
            YLOG_TRACE(logger(), "Clearing shared folder %1", share.localPath());
            if (!removeSharedFolder(share))
                YLOG_ERROR(logger(), "Unable to delete_share_and_dotfile %1", share.localPath());
        }
    }
    if (!m_store.isEmpty()) {
        // Runs even when the set has not changed, so a folder, dotfile or icon that went missing
        // is put back by the next call.
        for (const SharedFolder &share : newSet) {
            if (!m_store.update(share))
                qDebug() << "Failed update";
            if (!setSharedFolder(share))
                YLOG_ERROR(logger(), "Unable to verify shared folder settings %1", share.localPath());
        }
    }
    emitShares();
    return true;
}

// Writes the database, then the dotfile, then the record in memory. If either of the first two
// fails, the record keeps its old values, so the next call with the same share still sees a
// difference and tries again.
bool SharedFolderManager::updateSharedFolder(const SharedFolder &share)
{
    if (!m_store.containsPath(share.remotePath())) {
        YLOG_ERROR(logger(), "Cannot update shared folder that does not exist %1", share.toString());
        return false;
    }
    const SharedFolder *stored = m_store.forRemotePath(share.remotePath());
    if (!stored || *stored != share) {
        const auto c = context();
        const auto database = c ? c->database() : nullptr;
        if (!database || !database->updateShare(share)) {
            YLOG_ERROR(logger(), "Unable to update database with new shared folder information %1", share.toString());
            return false;
        }
        if (!updateSharedFolderFileState(share)) {
            YLOG_ERROR(logger(), "Unable to update dotfile for shared folder %1", share.toString());
            return false;
        }
        if (m_store.update(share))
            emitShares();
    }
    return true;
}

// The dotfile goes first, with a retry queued if it cannot be trashed. Neither that nor a failed
// row delete stops the removal; the result says whether the store held the share.
bool SharedFolderManager::removeSharedFolder(const SharedFolder &share)
{
    clearDotfile(share.localPath());
    const auto c = context();
    const auto database = c ? c->database() : nullptr;
    if (!database || !database->deleteShare(share))
        YLOG_ERROR(logger(), "Unable to delete shared folder %1", share.localPath());
    return m_store.remove(share);
}

bool SharedFolderManager::clearShare(const SharedFolder &share)
{
    if (removeSharedFolder(share)) {
        emitShares();
        return true;
    }
    YLOG_ERROR(logger(), "Unable to clear share ... %1", share.toString());
    return false;
}

// With truncate the old content is gone before writing. Without it, bytes of a longer old record
// stay behind the new one. True only if the whole record was written.
bool SharedFolderManager::writeDotfile(const QString &path, const SharedFolder &share, bool truncate) const
{
    if (QFileInfo(path).isSymLink()) {
        YLOG_ERROR(logger(), "Refusing to write a dotfile through a link %1", path);
        return false;
    }
    QFile file(path);
    if (!file.open(truncate ? (QIODevice::WriteOnly | QIODevice::Truncate) : QIODevice::ReadWrite))
        return false;
    const QByteArray bytes = share.toBytes();
    const qint64 written = file.write(bytes);
    file.close();
    return written == bytes.size();
}

// Makes the folder on disk match the share: creates the folder if missing, writes or corrects the
// dotfile and sets the icon. It can be repeated, since a dotfile that already matches is left
// alone.
bool SharedFolderManager::setSharedFolder(const SharedFolder &share)
{
    const QString folder = share.localPath();
    const auto c = context();
    if (!QFileInfo(folder).isDir()) {
        const auto cache = c ? c->folderCache() : nullptr;
        if (!cache || cache->createFolder(folder) <= 0) {
            YLOG_ERROR(logger(), "Shared folder does not exist and we were unable to add it to cache");
            return false;
        }
    }
    const QString dotfile = dotfilePath(folder);
    // Tested before exists(), which follows links: a dangling link would look like a missing
    // dotfile, and creating the file would then write to wherever the link points.
    if (QFileInfo(dotfile).isSymLink()) {
        YLOG_ERROR(logger(), "Unable to open dotfile for reading");
        return false;
    }
    if (QFileInfo::exists(dotfile)) {
        QFile file(dotfile);
        if (!file.open(QIODevice::ReadWrite)) {
            YLOG_ERROR(logger(), "Unable to open dotfile for reading");
            return false;
        }
        const SharedFolder recorded = SharedFolder::fromBytes(file.readAll());
        if (recorded != share) {
            YLOG_DEBUG(logger(), "Updating dotfile for %1", folder);
            // Written from the start over the old content; a reader ignores
            // what follows the record.
            const QByteArray bytes = share.toBytes();
            // readAll() left the position at the end of the file; without the seek the new record
            // would be appended after the old one and the old one would still be read.
            file.seek(0);
            const qint64 written = file.write(bytes);
            if (written <= 0) {
                YLOG_ERROR(logger(), "Unable to save dotfile to %1 - %2/%3 written", folder, written, bytes.size());
                file.close();
                return false;
            }
        }
        file.close();
    } else {
        QFile file(dotfile);
        if (!file.open(QIODevice::ReadWrite)) {
            YLOG_ERROR(logger(), "Unable to create dotfile");
            return false;
        }
        const qint64 written = file.write(share.toBytes());
        file.close();
        // The empty file is removed because hasDotfile() looks only for a plain file and not at
        // its content, so a leftover would mark the folder as shared.
        if (written <= 0) {
            YLOG_ERROR(logger(), "Unable to write dotfile to %1", dotfile);
            QFile::remove(dotfile);
            return false;
        }
        YLOG_TRACE(logger(), "Added dotfile %1", folder);
    }
    // Names beginning with "." are hidden here already.
    if (platform::hasFolderIcon(folder)) {
        YLOG_TRACE(logger(), "Shared folder icon is alreay set: %1", folder);
    } else if (platform::setFolderIcon(folder, shared_icon_path(QCoreApplication::applicationDirPath()))) {
        YLOG_TRACE(logger(), "Set shared folder: %1", folder);
    } else {
        // A missing icon is cosmetic, so it is logged and the share still counts as set.
        YLOG_ERROR(logger(), "Unable to set shared icon for %1", folder);
    }
    return true;
}

// Rewrites a dotfile that is already there and never creates one. After a move the file has
// travelled with its folder, so it is looked for under the share's new local path.
bool SharedFolderManager::updateSharedFolderFileState(const SharedFolder &share)
{
    const QString dotfile = dotfilePath(share.localPath());
    if (!isPlainFile(dotfile)) {
        YLOG_ERROR(logger(), "No such file for updateSharedFolderFileState");
        return false;
    }
    QFile file(dotfile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        YLOG_ERROR(logger(), "Unable to open file to updateSharedFolderFileState");
        return false;
    }
    const qint64 written = file.write(share.toBytes());
    file.close();
    if (written <= 0) {
        YLOG_ERROR(logger(), "unable to write dotfile to %1", share.localPath());
        QFile::remove(dotfile);
        return false;
    }
    return true;
}

// --- lookups ------------------------------------------------------------------

bool SharedFolderManager::containsPath(const QString &path) const
{
    return m_store.containsPath(path);
}

// Returns a copy on purpose: removeShare() goes on using it after the store has freed the record.
// An unknown path gives a default share.
SharedFolder SharedFolderManager::shareForPath(const QString &path) const
{
    const SharedFolder *share = m_store.forPath(path);
    return share ? *share : SharedFolder();
}

// Finds the share that path is or lies in, by remote paths, and returns its local path and name.
// For a share "/Team", both "/Team" and "/Team/a.txt" match, but "/Teamwork" does not. Two empty
// strings mean no share.
QPair<QString, QString> SharedFolderManager::findShareForPath(const QString &remotePath) const
{
    for (const QString &key : m_store.remotePaths()) {
        if (key == remotePath || liesBelow(key, remotePath)) {
            const SharedFolder *share = m_store.forRemotePath(key);
            return qMakePair(share->localPath(), share->name());
        }
    }
    return qMakePair(QString(), QString());
}

QPair<QString, QString> SharedFolderManager::shareInfo(const QString &path) const
{
    if (!containsPath(path))
        return qMakePair(QString(), QString());
    return shareForPath(path).pathAndName();
}

// Appends to the caller's list and then tests the whole list, so the result speaks for path alone
// only if the list came in empty.
bool SharedFolderManager::sharesUnder(const QString &path, QStringList &list) const
{
    list << m_store.sharesUnder(path);
    return !list.isEmpty();
}

// Matches in both directions: a share above path or one below it. A share at path itself is no
// match, and sharePath is left untouched when nothing is found.
bool SharedFolderManager::shareContaining(const QString &path, QString &sharePath) const
{
    for (const QString &key : m_store.localPaths()) {
        if (liesBelow(key, path) || liesBelow(path, key)) {
            sharePath = key;
            return true;
        }
    }
    return false;
}

// The first share found above path decides: true if its folder is no longer on disk. This lets a
// caller see that a change inside the share belongs to the share's own disappearance.
bool SharedFolderManager::isInsideDeletedShare(const QString &path) const
{
    for (const QString &key : m_store.localPaths()) {
        if (liesBelow(key, path))
            return !QFileInfo(key).isDir();
    }
    return false;
}

// A link named like the dotfile does not count, so it cannot mark a folder as shared.
bool SharedFolderManager::hasDotfile(const QString &folder) const
{
    return isPlainFile(dotfilePath(folder));
}

SharedFolder SharedFolderManager::readDotfile(const QString &folder) const
{
    const QString dotfile = dotfilePath(folder);
    QFile file(dotfile);
    if (!isPlainFile(dotfile) || !file.open(QIODevice::ReadOnly)) {
        YLOG_ERROR(logger(), "Unable to open file to updateSharedFolderFileState");
        return SharedFolder();
    }
    // A record is a few hundred bytes; a huge file is no record.
    return SharedFolder::fromBytes(file.read(1024 * 1024));
}

// Splits the path of a dotfile into its folder: "/s/Team/.yelvocloud" gives "/s/Team". A dotfile
// directly under "/" leaves an empty folder and is refused.
bool SharedFolderManager::parseDotfile(const QString &path, QString &folder) const
{
    if (lastSection(path) != kDotfile)
        return false;
    folder = path.left(path.lastIndexOf(QLatin1Char('/')));
    return !folder.isEmpty();
}

// Climbs from the given path to the nearest folder with a dotfile, the path itself included.
// "/s/Team/docs/" is tried as "/s/Team/docs", "/s/Team", then "/s"; the climb ends when nothing is
// left, so "/" is not tried.
bool SharedFolderManager::findDotfileFolder(const QString &given, QString &folder) const
{
    QString path = given;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    while (!path.isEmpty()) {
        if (QFileInfo::exists(dotfilePath(path))) {
            folder = path;
            return true;
        }
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            break;
        path = path.left(slash);
    }
    return false;
}

// The first value tells whether the folder has a readable dotfile, the second is the local path
// recorded in it. A path other than folder shows that the share was moved or copied here.
QPair<bool, QString> SharedFolderManager::blockedByMove(const QString &folder) const
{
    if (!hasDotfile(folder))
        return qMakePair(false, QString());
    QFile file(dotfilePath(folder));
    if (!file.open(QIODevice::ReadOnly)) {
        YLOG_ERROR(logger(), "Could not open dotfile for 'blockedByMove' check %1", folder);
        return qMakePair(false, QString());
    }
    return qMakePair(true, SharedFolder::fromBytes(file.read(1024 * 1024)).localPath());
}

// --- deletes, moves and delayed events ----------------------------------------

void SharedFolderManager::restartClock()
{
    // The time of the last activity, which timeout_delayed_clear_dotfile() reads to decide whether
    // a failed cleanup is still worth retrying.
    m_activityMs = yclock::steadyMs();
}

// Records the delete twice: the list holds the event and its time until it is due, and the map by
// path says whether it still stands. A move withdraws the delete by removing only the map entry.
void SharedFolderManager::sharedFolderDeleted(std::shared_ptr<Event> event)
{
    if (!event)
        return;
    YLOG_TRACE(logger(), "Shared folder %1 was deleted. Start ticker!", event->path);
    m_delayedDeletes.append(qMakePair(event, yclock::nowMs()));
    m_sharedFolderDeletes.insert(event->path, event);
    startTimer(m_deletesTimer);
}

void SharedFolderManager::timeout_delayed_deletes()
{
    const qint64 now = yclock::nowMs();
    QList<std::shared_ptr<Event>> due;
    // Due events are taken off the list before any is handled, because slots on DelayedEvent may
    // call back into the manager and change the list during the walk.
    for (auto it = m_delayedDeletes.begin(); it != m_delayedDeletes.end();) {
        if (holdOver(now - it->second)) {
            due << it->first;
            it = m_delayedDeletes.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &event : due) {
        // A move recognised meanwhile took the path out of the pending
        // deletes: the share lives on elsewhere and the delete is void.
        // Otherwise the delete goes on to the service, share or no share.
        if (!m_sharedFolderDeletes.contains(event->path)) {
            YLOG_TRACE(logger(), "Dropping delayed delete of moved share %1", event->path);
            continue;
        }
        // The key goes with the first event released for a path, so a second delete held for the
        // same path finds none and is dropped instead of being sent twice.
        m_sharedFolderDeletes.remove(event->path);
        if (!removeShare(event->path))
            YLOG_TRACE(logger(), "Share of %1 is gone already", event->path);
        YLOG_TRACE(logger(), "Emitting delayed event : %1", describeEvent(*event));
        emit DelayedEvent(event);
    }
    if (m_delayedDeletes.isEmpty())
        m_deletesTimer.stop();
}

// Holds the delete of a folder that is no share but has shares below it. The shares are listed
// now, and the one event stands for them all when it is released.
void SharedFolderManager::parentOfSharedFoldersDeleted(std::shared_ptr<Event> event, const QStringList &shares)
{
    if (!event)
        return;
    YLOG_TRACE(logger(), "Parent %1 of %2 shared folders was deleted. Startt ticker!", event->path, shares.size());
    // A delete higher up covers those held below it: with "/s/A/B" pending, a delete of "/s/A"
    // drops that entry, so just the outer event goes out.
    for (auto it = m_parentDeletes.begin(); it != m_parentDeletes.end();) {
        if (liesBelow(event->path, it->first)) {
            YLOG_TRACE(logger(), "Clearing delete of %1 based on %2", it->first, event->path);
            it = m_parentDeletes.erase(it);
        } else {
            ++it;
        }
    }
    ParentDelete entry;
    entry.startedMs = yclock::steadyMs();
    entry.path = event->path;
    entry.event = event;
    entry.shares = shares;
    m_parentDeletes[event->path] = entry;
    startTimer(m_parentDeleteTimer);
}

void SharedFolderManager::timeout_delayed_parent_deletes()
{
    const qint64 now = yclock::steadyMs();
    QList<ParentDelete> due;
    for (auto it = m_parentDeletes.begin(); it != m_parentDeletes.end();) {
        if (holdOver(now - it->second.startedMs)) {
            due << it->second;
            it = m_parentDeletes.erase(it);
        } else {
            ++it;
        }
    }
    // The entries left the map above, so slots may safely change it. The shares are removed before
    // the event is emitted, so listeners find them gone already.
    for (const ParentDelete &entry : due) {
        YLOG_TRACE(logger(), "Timeout mParentDeleteTimer %1", entry.path);
        for (const QString &share : entry.shares)
            removeShare(share);
        emit DelayedEvent(entry.event);
    }
    if (m_parentDeletes.empty())
        m_parentDeleteTimer.stop();
}

// Notes the path with the current time; a repeat for the same path starts its wait afresh.
void SharedFolderManager::childOfSharedFolderDeleted(const QString &path)
{
    YLOG_TRACE(logger(), "Child of shared folder was deleted. Starting wait timer for path : %1", path);
    m_subShareDeletes.insert(path, yclock::steadyMs());
    startTimer(m_subShareTimer);
}

void SharedFolderManager::timeout_delayed_subshare_deletes()
{
    const qint64 now = yclock::steadyMs();
    for (auto it = m_subShareDeletes.begin(); it != m_subShareDeletes.end();) {
        // The entry simply expires: unlike the other held deletes, it emits no event and removes
        // no share.
        if (now - it.value() > HoldDeleteMs) {
            YLOG_TRACE(logger(), "Timeout mPendingSubShareDeleteTimer %1", it.key());
            it = m_subShareDeletes.erase(it);
        } else {
            ++it;
        }
    }
    if (m_subShareDeletes.isEmpty())
        m_subShareTimer.stop();
}

bool SharedFolderManager::isParentMarkedForDeletion(const QString &path, QString &parent) const
{
    for (const auto &entry : m_parentDeletes) {
        if (liesBelow(entry.first, path)) {
            parent = entry.first;
            YLOG_TRACE(logger(), "Parent of %1 is already marked for deletion - %2", parent, path);
            return true;
        }
    }
    return false;
}

// Recognises a deleted parent that has come back as folder, by looking for one of its shares at
// the same relative place. A folder at or below the deleted path itself is not taken as its new
// place.
bool SharedFolderManager::isMovedParent(const QString &folder, QString &parent) const
{
    for (const auto &entry : m_parentDeletes) {
        if (folder == entry.first || liesBelow(entry.first, folder))
            continue;
        for (const QString &share : entry.second.shares) {
            if (!liesBelow(entry.first, share))
                continue;
            // Puts the share's path below the parent onto the new folder: with parent "/s/A",
            // share "/s/A/x/Team" and folder "/s/B", the candidate is "/s/B/x/Team".
            const QString candidate = folder + share.mid(entry.first.size());
            if (!hasDotfile(candidate))
                continue;
            const SharedFolder recorded = readDotfile(candidate);
            const SharedFolder *held = m_store.forLocalPath(share);
            // The dotfile has to name both the old local path and the id still held for it. A
            // dotfile from some other share at the same relative place proves no move.
            if (held && recorded.localPath() == share && recorded.shareId() == held->shareId()) {
                parent = entry.first;
                YLOG_TRACE(logger(), "Parent %1 of shared folder %2 came back at %3", parent, share, folder);
                return true;
            }
        }
    }
    return false;
}

// Withdraws the deletes pending for exactly this path. An event still in the held list is not
// removed here; when it falls due, its missing map entry makes the tick drop it.
void SharedFolderManager::clearPendingDeletes(const QString &path)
{
    m_sharedFolderDeletes.remove(path);
    m_parentDeletes.erase(path);
    // A delete still held is released by its own tick.
    if (m_sharedFolderDeletes.isEmpty() && m_delayedDeletes.isEmpty())
        m_deletesTimer.stop();
    if (m_parentDeletes.empty())
        m_parentDeleteTimer.stop();
}

bool SharedFolderManager::hasOnlyPendingDeletes() const
{
    return !m_sharedFolderDeletes.isEmpty() && m_parentDeletes.empty();
}

// True while path lies below a share or parent whose delete is pending, because it may turn out to
// be a move. The deleted folder itself does not match.
bool SharedFolderManager::moveBlocksUpload(const QString &path) const
{
    for (auto it = m_sharedFolderDeletes.cbegin(); it != m_sharedFolderDeletes.cend(); ++it) {
        YLOG_TRACE(logger(), "Does move block upload? %1 %2", it.key(), path);
        if (liesBelow(it.key(), path)) {
            YLOG_TRACE(logger(), "AIT %1 %2", it.key(), path);
            return true;
        }
    }
    for (const auto &entry : m_parentDeletes) {
        YLOG_TRACE(logger(), "Does move of parent of shared folder block upload? %1 %2", entry.first, path);
        if (liesBelow(entry.first, path)) {
            YLOG_TRACE(logger(), "IT DO !! IT DO !! %1 %2", entry.first, path);
            return true;
        }
    }
    return false;
}

// Looks at deleted parents only; moveBlocksUpload() also covers the deletes of shares themselves.
bool SharedFolderManager::moveOfChildrenBlocksUpload(const QString &path) const
{
    for (const auto &entry : m_parentDeletes) {
        YLOG_TRACE(logger(), "Does move of shared folder children block upload? %1 %2", entry.first, path);
        if (liesBelow(entry.first, path)) {
            YLOG_TRACE(logger(), "IT DO %1 %2", entry.first, path);
            return true;
        }
        YLOG_TRACE(logger(), ":(");
    }
    return false;
}

void SharedFolderManager::queueEvent(std::shared_ptr<Event> event)
{
    if (!event)
        return;
    if (event->isDir || (event->type != Event::Added && event->type != Event::Updated)) {
        YLOG_WARN(logger(), "Queuing event %1 - %2", describeEvent(*event), QueuedEventsMs);
        m_queuedEvents.append(event);
        // Unlike startTimer(), this restarts the wait with each new event, so a burst is delivered
        // together once it has paused for the whole interval.
        m_eventsTimer.stop();
        m_eventsTimer.start();
        return;
    }
    // A new or changed file is left to the next reconciliation, which finds
    // it on disk.
    YLOG_ERROR(logger(), "Queuing event %1", describeEvent(*event));
}

void SharedFolderManager::timeout_delayed_events()
{
    // The queue is copied and emptied before emitting, so an event queued again from a slot goes
    // into the next round and is neither lost nor handled in this one.
    const QList<std::shared_ptr<Event>> events = m_queuedEvents;
    m_queuedEvents.clear();
    m_eventsTimer.stop();
    for (const auto &event : events) {
        YLOG_TRACE(logger(), "timeout_delayed_events %1", describeEvent(*event));
        emit DelayedEvent(event);
    }
}

// Moves the record in the store first, since that supplies the new paths, then writes them to the
// dotfile in the new place. Dropping the pending deletes of the old path is what keeps the held
// delete from reaching the service.
bool SharedFolderManager::MoveSharedFolder(const QString &oldLocal, const QString &newLocal)
{
    if (const SharedFolder *record = m_store.move(oldLocal, newLocal)) {
        if (!updateSharedFolderFileState(*record))
            return false;
    } else {
        YLOG_TRACE(logger(), "NO such file for MoveSharedFolder %1 - %2", oldLocal, newLocal);
    }
    m_sharedFolderDeletes.remove(oldLocal);
    m_parentDeletes.erase(oldLocal);
    emitShares();
    return true;
}

// Called with the old and new place of a moved folder. If the folder is itself a share with its
// dotfile in place, only that share is moved; otherwise the shares below it are moved one by one,
// and a failure does not stop the rest.
void SharedFolderManager::moveSharesWithTree(const QString &from, const QString &to)
{
    if (hasDotfile(to) && containsPath(from)) {
        if (!MoveSharedFolder(from, to))
            YLOG_ERROR(logger(), "Unable to move shared folder.... WTF?!?!?");
        return;
    }
    QStringList under;
    if (!sharesUnder(from, under))
        return;
    YLOG_TRACE(logger(), "Moving %1 shared folders ", under.size());
    for (const QString &old : under) {
        // Only the leading folder is replaced: the same names may repeat
        // further down the path.
        const QString moved = to + old.mid(from.size());
        if (!MoveSharedFolder(old, moved))
            YLOG_TRACE(logger(), "Unable to move shared folder !=!=!=!=! %1 >> %2 -- ", old, moved);
    }
}

// Starts from the new place alone and learns the old one from the dotfile. That content is checked
// against the store and the disk before any record changes, so a copied or edited dotfile cannot
// redirect a share.
bool SharedFolderManager::startMoveSharedFolder(const QString &newLocal, QString *oldLocal)
{
    if (!hasDotfile(newLocal)) {
        YLOG_ERROR(logger(), "Cannot move folder that doesn't have a dotfile");
        return false;
    }
    QFile file(dotfilePath(newLocal));
    if (!file.open(QIODevice::ReadWrite)) {
        YLOG_ERROR(logger(), "Unable to open dotfile for 'move'");
        return false;
    }
    const SharedFolder recorded = SharedFolder::fromBytes(file.read(1024 * 1024));
    file.close();
    if (!recorded.isValid() || recorded.shareId().isEmpty()) {
        YLOG_ERROR(logger(), "Invalid dotfile found in %1 - %2", newLocal, recorded.toString());
        return false;
    }
    // The file is the user's to edit: only a share we hold, under the path
    // and id the file names, whose folder is gone, may move.
    const SharedFolder *held = m_store.forLocalPath(recorded.localPath());
    if (!held || held->shareId() != recorded.shareId()) {
        YLOG_ERROR(logger(), "Dotfile in %1 names no known share %2", newLocal, Log::escaped(recorded.toString()));
        return false;
    }
    if (QFileInfo(recorded.localPath()).exists()) {
        YLOG_ERROR(logger(), "Dotfile in %1 is a copy: %2 still exists", newLocal, recorded.localPath());
        return false;
    }
    YLOG_TRACE(logger(), "Started moving folder %1 to %2", recorded.localPath(), newLocal);
    // Set only after all checks have passed, but before the move itself, so the caller can have
    // the old path even when the result is false.
    if (oldLocal)
        *oldLocal = recorded.localPath();
    return MoveSharedFolder(recorded.localPath(), newLocal);
}

// Takes a local or a remote path, since shareForPath() looks in both indexes. False for an unknown
// path is normal when the share has been removed meanwhile.
bool SharedFolderManager::removeShare(const QString &path)
{
    const SharedFolder share = shareForPath(path);
    if (share.isValid())
        return clearShare(share);
    YLOG_ERROR(logger(), "No such share for remove share %1", path);
    return false;
}

bool SharedFolderManager::removeRemoteShare(const QString &path)
{
    const SharedFolder share = shareForPath(path);
    if (share.isValid())
        return clearShare(share);
    YLOG_ERROR(logger(), "No such remote share for remove share %1", path);
    return false;
}

void SharedFolderManager::clearDotfile(const QString &folder)
{
    // exists() follows links and says no for a dangling one, so the link is asked about
    // separately; otherwise it would be left lying in the folder.
    if (!QFileInfo::exists(dotfilePath(folder)) && !QFileInfo(dotfilePath(folder)).isSymLink())
        return;
    if (!clearDotfileAndIcon(folder))
        clearDotfileLater(folder);
}

// Can be repeated after a partial success: a file already gone is skipped, so a retry after the
// icon failed deals with the icon alone. A folder that no longer exists counts as done.
bool SharedFolderManager::clearDotfileAndIcon(const QString &folder)
{
    const auto c = context();
    const QString root = c && c->settings() ? c->settings()->local : QString();
    const QString dotfile = dotfilePath(folder);
    if (QFileInfo::exists(dotfile) || QFileInfo(dotfile).isSymLink()) {
        const Error err = trashLocalPath(root, dotfile);
        if (err.isError()) {
            YLOG_ERROR(logger(), "Unable to clear shared folder dotfile %1", QFileInfo(folder).absoluteFilePath());
            return false;
        }
    }
    const QString icon = folder + QLatin1Char('/') + kIconRecord;
    if (QFileInfo::exists(icon) || QFileInfo(icon).isSymLink()) {
        const Error err = trashLocalPath(root, icon);
        if (err.isError()) {
            YLOG_ERROR(logger(), "Unable to clear shared folder icon file %1", folder);
            return false;
        }
    }
    return true;
}

void SharedFolderManager::clearDotfileLater(const QString &folder)
{
    YLOG_WARN(logger(), "Unable to clear either dotfile or iconfile. Retrying %1", folder);
    m_clearRetries.append(ClearRetry{folder, 0});
    startTimer(m_clearDotfileTimer);
}

void SharedFolderManager::timeout_delayed_clear_dotfile()
{
    const QList<ClearRetry> retries = m_clearRetries;
    // Emptied first, then refilled with the folders that failed again, so the list holds just the
    // open work when the timer is considered below.
    m_clearRetries.clear();
    const bool quiet = yclock::steadyMs() - m_activityMs > QuietMs;
    for (ClearRetry retry : retries) {
        if (clearDotfileAndIcon(retry.folder))
            continue;
        ++retry.attempts;
        // Each folder gets one more try even in a quiet spell, and is given up only if that fails
        // too. While there is recent activity, retries go on without a limit on their number.
        if (quiet) {
            YLOG_WARN(logger(), "Abandoning attempt to clear folder after %1 attempts %2", retry.attempts, retry.folder);
            continue;
        }
        m_clearRetries.append(retry);
    }
    if (m_clearRetries.isEmpty())
        m_clearDotfileTimer.stop();
}

} // namespace YSync
