#include "selectiveindex.h"

#include "filesystem.h"
#include "logging.h"

#include <QMutex>
#include <QMutexLocker>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SelectiveIndex");
    return l;
}

// Guards creation and every operation.
QMutex g_mutex;
SelectiveIndex *g_instance = nullptr;

bool isReservedChar(QChar c)
{
    switch (c.unicode()) {
    case ':':
    case '?':
    case '*':
    case '<':
    case '"':
    case '>':
    case '|':
    case '\\':
        return true;
    default:
        return false;
    }
}

} // namespace

SelectiveIndex::SelectiveIndex()
{
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &SelectiveIndex::tick);
}

SelectiveIndex *SelectiveIndex::instanceLocked()
{
    if (!g_instance)
        g_instance = new SelectiveIndex;
    return g_instance;
}

SelectiveIndex *SelectiveIndex::instance()
{
    QMutexLocker lock(&g_mutex);
    return instanceLocked();
}

void SelectiveIndex::addFile(const QString &path)
{
    QMutexLocker lock(&g_mutex);
    instanceLocked()->add(path, false);
}

void SelectiveIndex::addFolder(const QString &path)
{
    QMutexLocker lock(&g_mutex);
    instanceLocked()->add(path, true);
}

void SelectiveIndex::clear(const QString &path)
{
    QMutexLocker lock(&g_mutex);
    instanceLocked()->removeWhere(path, true, true);
}

void SelectiveIndex::clearExact(const QString &path)
{
    QMutexLocker lock(&g_mutex);
    instanceLocked()->removeWhere(path, true, false);
}

void SelectiveIndex::clearChildren(const QString &path)
{
    QMutexLocker lock(&g_mutex);
    instanceLocked()->removeWhere(path, false, true);
}

QStringList SelectiveIndex::folders()
{
    QMutexLocker lock(&g_mutex);
    QStringList folders, files;
    instanceLocked()->lists(&folders, &files);
    return folders;
}

QStringList SelectiveIndex::files()
{
    QMutexLocker lock(&g_mutex);
    QStringList folders, files;
    instanceLocked()->lists(&folders, &files);
    return files;
}

void SelectiveIndex::tick() {}

void SelectiveIndex::add(const QString &path, bool folder)
{
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (it.value()->path == path || FileSystem::IsSubPath(it.value()->path, path))
            return;
    }
    auto entry = std::make_shared<Entry>();
    entry->path = path;
    entry->folder = folder;
    for (const QChar c : path) {
        if (isReservedChar(c))
            entry->found.append(c);
    }
    m_entries.insert(path, entry);
    if (folder)
        YLOG_TRACE(logger(), "Added folder %1", Log::escaped(path));
    publish();
}

void SelectiveIndex::removeWhere(const QString &path, bool exact, bool children)
{
    bool changed = false;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const QString entry = it.value()->path;
        if (exact && entry == path) {
            YLOG_TRACE(logger(), "cleared exact %1", Log::escaped(entry));
        } else if (children && FileSystem::IsSubPath(path, entry)) {
            YLOG_TRACE(logger(), "cleared child %1", Log::escaped(entry));
        } else {
            ++it;
            continue;
        }
        it = m_entries.erase(it);
        changed = true;
    }
    if (changed)
        publish();
}

void SelectiveIndex::lists(QStringList *folders, QStringList *files) const
{
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
        (it.value()->folder ? folders : files)->append(it.value()->path);
}

void SelectiveIndex::publish()
{
    QStringList folders, files;
    lists(&folders, &files);
    emit StateChanged(folders, files);
}

} // namespace YSync
