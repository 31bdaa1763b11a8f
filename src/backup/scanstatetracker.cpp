/*
 * Follows work in flight through a tree of folders and releases postponed actions as it ends.
 * Additions enter a file or folder in the active tables, and activateFolder() climbs the parents,
 * listing each folder among its parent's active children. Completions run the other way:
 * fileActionDone() and folderCleared() take the entry out, folderDone() climbs again, and
 * folderReady() moves a queued action to the ready table, which the take methods empty. Folders
 * need registerFolder() first, since both climbs rely on the recorded parents.
 */
#include "scanstatetracker.h"

#include "logging.h"

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SState");
    return l;
}

// " 1 2 3", with a line break whenever the text reaches a multiple of 40 characters.
QString idsText(const QSet<int> &ids)
{
    QString text;
    for (int id : ids) {
        text += QLatin1Char(' ') + QString::number(id);
        if (text.size() % 40 == 0)
            text += QLatin1Char('\n');
    }
    return text;
}

} // namespace

// An unknown folder is stored with parent 0, which ends the climb in activateFolder(). It counts
// as known from then on, so a later registerFolder() returns false and leaves the 0 in place. The
// -1 above the mount points' root folders gets its entry this way.
int ScanStateTracker::parentOf(int folder)
{
    auto it = m_parents.find(folder);
    if (it == m_parents.end())
        it = m_parents.insert(folder, 0);
    return it.value();
}

bool ScanStateTracker::registerFolder(int folder, int parent)
{
    if (m_parents.contains(folder))
        return false;
    m_parents.insert(folder, parent);
    return true;
}

bool ScanStateTracker::fileAdded(int file, int folder)
{
    ++m_changes;
    auto files = m_filesByFolder.find(folder);
    if (files != m_filesByFolder.end() && files->contains(file))
        return false;
    m_activeFiles.insert(file, folder);
    // An action already waiting is kept: a queued Removed (2) is not replaced by Persisted (6)
    // here.
    if (!m_queuedFolderActions.contains(folder))
        m_queuedFolderActions.insert(folder, PersistedAction);
    m_filesByFolder[folder].insert(file);
    activateFolder(folder);
    return true;
}

void ScanStateTracker::filesAdded(const QVector<int> &files, int folder)
{
    ++m_changes;
    // Must come before the lookup below, where operator[] would create an empty set;
    // isFolderActive() goes by the key alone and would report the folder as active.
    if (files.isEmpty())
        return;
    QSet<int> &known = m_filesByFolder[folder];
    for (int file : files) {
        if (known.contains(file))
            continue;
        m_activeFiles.insert(file, folder);
        known.insert(file);
    }
    if (!m_queuedFolderActions.contains(folder))
        m_queuedFolderActions.insert(folder, PersistedAction);
    activateFolder(folder);
}

bool ScanStateTracker::folderAdded(int folder)
{
    ++m_changes;
    if (!m_parents.contains(folder))
        return false;
    m_busyFolders.insert(folder);
    activateFolder(folder);
    return true;
}

void ScanStateTracker::activateFolder(int folder)
{
    ++m_changes;
    // With root 1 (parent -1), folder 3 in 1 and folder 5 in 3, a first call for 5 lists 5 under
    // 3, 3 under 1 and 1 under -1. It queues Persisted for 3, 1 and -1, then stops because the
    // parent of -1 is 0. Folder 5 itself gets no action here; fileAdded() and filesAdded() queue
    // that one.
    int current = folder;
    // Each step goes one level up; a damaged chain of parents that loops
    // ends once every folder was visited.
    for (int steps = 0; steps <= m_parents.size() + 1; ++steps) {
        const int parent = parentOf(current);
        if (parent == 0)
            return;
        auto children = m_activeChildren.find(parent);
        if (children == m_activeChildren.end()) {
            m_activeChildren.insert(parent, QSet<int>{current});
        } else if (children->contains(current)) {
            // The levels above were entered when this folder was first listed, so the climb can
            // stop.
            return;
        } else {
            children->insert(current);
        }
        // Has to follow the insert above, because queueFolderAction() refuses an inactive folder
        // and the new child is what makes the parent active.
        queueFolderAction(parent, PersistedAction);
        current = parent;
    }
}

bool ScanStateTracker::queueFileAction(int file, int action)
{
    if (!m_activeFiles.contains(file)) {
        YLOG_TRACE(logger(), "File is not active %1", file);
        return false;
    }
    // One slot per file, so the last action wins. Action 2 queued for active file 7 waits here
    // until fileActionDone(7) moves it to the ready table.
    m_queuedFileActions.insert(file, action);
    return true;
}

bool ScanStateTracker::queueFolderAction(int folder, int action)
{
    if (!isFolderActive(folder)) {
        YLOG_TRACE(logger(), "%1 has no queue to add action to", folder);
        return false;
    }
    m_queuedFolderActions.insert(folder, action);
    return true;
}

bool ScanStateTracker::fileActionDone(int file)
{
    ++m_changes;
    auto active = m_activeFiles.find(file);
    if (active == m_activeFiles.end())
        return false;
    // Copied now, because erasing `active` below invalidates the iterator.
    const int folder = active.value();
    auto queued = m_queuedFileActions.find(file);
    if (queued != m_queuedFileActions.end()) {
        m_readyFileActions.insert(file, queued.value());
        m_queuedFileActions.erase(queued);
    }
    m_activeFiles.erase(active);
    auto files = m_filesByFolder.find(folder);
    // Reached when a completion arrives after reset(), which clears the folder tables but not
    // m_activeFiles. The file's queued action has become ready all the same.
    if (files == m_filesByFolder.end())
        return false;
    files->remove(file);
    if (!files->isEmpty())
        return true;
    // The empty set has to go before folderDone(), which releases the folder's action only if this
    // table has no entry for it.
    m_filesByFolder.erase(files);
    folderDone(folder);
    return true;
}

bool ScanStateTracker::folderCleared(int folder)
{
    ++m_changes;
    if (!m_parents.contains(folder))
        return false;
    if (!m_busyFolders.contains(folder)) {
        YLOG_TRACE(logger(), "Folder was not active %1", folder);
        return false;
    }
    m_busyFolders.remove(folder);
    // Without active children recorded for the parent there is no climb; the result is false
    // although the busy mark is already gone.
    if (!m_activeChildren.contains(parentOf(folder)))
        return false;
    folderDone(folder);
    return true;
}

void ScanStateTracker::folderDone(int folder)
{
    ++m_changes;
    // In the example of activateFolder(), when the last file of 5 ends and nothing else is active,
    // the queued actions of 5, 3, 1 and -1 become ready in that order.
    int current = folder;
    for (int steps = 0; steps <= m_parents.size() + 1; ++steps) {
        const int parent = parentOf(current);
        auto children = m_activeChildren.find(current);
        if (children != m_activeChildren.end() && !children->isEmpty())
            return;
        // The folder's own delete is still running; folderCleared() starts the climb again when it
        // ends.
        if (m_busyFolders.contains(current))
            return;
        // An emptied set must be removed with its key, since isFolderActive() and activeFolders()
        // look only at the keys.
        m_activeChildren.remove(current);
        if (!m_filesByFolder.contains(current))
            folderReady(current);
        auto siblings = m_activeChildren.find(parent);
        // Also the regular end at the top: activateFolder() never lists anything under parent 0.
        if (siblings == m_activeChildren.end())
            return;
        siblings->remove(current);
        current = parent;
    }
}

void ScanStateTracker::folderReady(int folder)
{
    auto queued = m_queuedFolderActions.find(folder);
    if (queued == m_queuedFolderActions.end())
        return;
    m_readyFolderActions.insert(folder, queued.value());
    m_queuedFolderActions.erase(queued);
}

bool ScanStateTracker::isFolderActive(int folder) const
{
    return m_filesByFolder.contains(folder) || m_activeChildren.contains(folder) || m_busyFolders.contains(folder);
}

QSet<int> ScanStateTracker::activeFolders() const
{
    QSet<int> active;
    // An upper bound, as a folder can stand in several tables. The result also holds -1 while a
    // root folder is listed under it.
    active.reserve(m_filesByFolder.size() + m_activeChildren.size() + m_busyFolders.size());
    for (auto it = m_filesByFolder.cbegin(); it != m_filesByFolder.cend(); ++it)
        active.insert(it.key());
    for (auto it = m_activeChildren.cbegin(); it != m_activeChildren.cend(); ++it)
        active.insert(it.key());
    active.unite(m_busyFolders);
    return active;
}

bool ScanStateTracker::isFileActive(int file) const
{
    return m_activeFiles.contains(file);
}

QHash<int, int> ScanStateTracker::takeReadyFileActions()
{
    QHash<int, int> ready;
    // The swap leaves the member empty, so each ready action is handed out once.
    ready.swap(m_readyFileActions);
    return ready;
}

QHash<int, int> ScanStateTracker::takeReadyFolderActions()
{
    QHash<int, int> ready;
    ready.swap(m_readyFolderActions);
    return ready;
}

void ScanStateTracker::reset()
{
    ++m_changes;
    // Parents go too, so folders must be registered again before folderAdded() accepts them.
    m_parents.clear();
    m_filesByFolder.clear();
    m_queuedFolderActions.clear();
    m_readyFolderActions.clear();
    // No folder stays active once nothing is loaded.
    m_activeChildren.clear();
    m_busyFolders.clear();
}

QString ScanStateTracker::dump() const
{
    QString text = QStringLiteral("state");
    // Set by the three folder tables alone; queued and ready actions are not part of the text.
    bool appended = false;
    if (!m_filesByFolder.isEmpty()) {
        appended = true;
        text += QLatin1String("\nActive >> children\n");
        for (auto it = m_filesByFolder.cbegin(); it != m_filesByFolder.cend(); ++it)
            text += QStringLiteral("  %1 >> %2\n").arg(it.key()).arg(idsText(it.value()));
    }
    if (!m_activeChildren.isEmpty()) {
        appended = true;
        text += QLatin1String("\nActive >> folders\n");
        for (auto it = m_activeChildren.cbegin(); it != m_activeChildren.cend(); ++it)
            text += QStringLiteral("%1 >> %2\n").arg(it.key()).arg(idsText(it.value()));
    }
    if (!m_busyFolders.isEmpty()) {
        appended = true;
        text += QLatin1String("\nActive >> folder(alone)\n");
        for (int folder : m_busyFolders)
            text += QStringLiteral("%1, ").arg(folder);
    }
    return appended ? text : QStringLiteral("all is quiet");
}
