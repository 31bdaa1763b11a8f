/*
 * Tells reports of the program's own changes from other changes by keeping marks in two hash
 * tables, one for paths with a kind and one for renames. A path's mark usually passes through
 * addBusyPath, finishPath and releasePath: finishedAt is -1 while the change runs, then holds its
 * end time, and a matching report removes the mark. Marking a path again moves the content of its
 * ended change to the earlier list, so reports of successive changes can be told apart. Members
 * that touch the tables lock m_mutex, which is not recursive, so they must not call each other;
 * helpers ending in Locked expect it held.
 */
#include "ignorelist.h"

#include "clock.h"
#include "filesystem.h"
#include "yuuid.h"

#include <QCryptographicHash>
#include <QMutexLocker>

namespace YSync {

QString localFileStamp(const QString &path)
{
    const yfs::FileStat st = FileSystem::Backend()->stat(path);
    // A folder or a missing file gives an empty stamp, which releasePath reads as unknown content
    // and does not compare with what the mark names.
    if (!st.exists || st.isDir)
        return QString();
    // For example, 12 bytes, 5000 ms and inode 7 give "12:5000:7".
    return QStringLiteral("%1:%2:%3").arg(st.size).arg(st.modifiedMs).arg(st.inode);
}

BusyPath::BusyPath(const QString &p, BusyType k) : path(p), kind(k), key(makeKey(p, k)) {}

QByteArray BusyPath::makeKey(const QString &path, BusyType kind)
{
    QCryptographicHash hash(QCryptographicHash::Md4);
    hash.addData(path.toUtf8());
    // Each kind is a single digit, so the last byte hashed is the kind. A two-digit kind would let
    // ("/a1", 2) and ("/a", 12) share a key.
    hash.addData(QByteArray::number(int(kind)));
    return hash.result();
}

BusyRename::BusyRename(const QString &f, const QString &t) : from(f), to(t), key(makeKey(f, t)) {}

QByteArray BusyRename::makeKey(const QString &from, const QString &to)
{
    // The NUL keeps (a, bc) and (ab, c) apart; no path holds one.
    QCryptographicHash hash(QCryptographicHash::Md4);
    hash.addData(from.toUtf8());
    hash.addData(QByteArray(1, '\0'));
    hash.addData(to.toUtf8());
    return hash.result();
}

YIgnoreList::YIgnoreList(QObject *parent) : QObject(parent)
{
    // Queued calls of addBusyPath from other threads carry the kind.
    qRegisterMetaType<YSync::BusyType>("YSync::BusyType");
    qRegisterMetaType<YSync::BusyPath>("YSync::BusyPath");
}

YIgnoreList::~YIgnoreList() = default;

// A running change has finishedAt -1 and does not lapse, however long it takes. With finishedAt
// 1000 the mark holds at 60999 and has lapsed at 61000.
bool YIgnoreList::lapsed(const Mark &mark, qint64 now)
{
    return mark.finishedAt >= 0 && now - mark.finishedAt >= BusyLapseMs;
}

void YIgnoreList::dropLapsedLocked(QHash<QByteArray, Mark> &marks, qint64 now)
{
    for (auto it = marks.begin(); it != marks.end();) {
        if (lapsed(it.value(), now))
            it = marks.erase(it);
        else
            ++it;
    }
}

// A lapsed mark is removed as well, but the answer is then false and m_newest stays, as if there
// had been no mark.
bool YIgnoreList::takeLocked(QHash<QByteArray, Mark> &marks, const QByteArray &key, const QUuid &uuid)
{
    auto it = marks.find(key);
    if (it == marks.end())
        return false;
    const bool stale = lapsed(it.value(), yclock::limitSteadyMs());
    marks.erase(it);
    if (stale)
        return false;
    if (uuid_is_newer(uuid, m_newest))
        m_newest = uuid;
    return true;
}

bool YIgnoreList::heldLocked(const QHash<QByteArray, Mark> &marks, const QByteArray &key)
{
    const auto it = marks.constFind(key);
    return it != marks.constEnd() && !lapsed(it.value(), yclock::limitSteadyMs());
}

void YIgnoreList::finishLocked(QHash<QByteArray, Mark> &marks, const QByteArray &key)
{
    auto it = marks.find(key);
    if (it != marks.end())
        it->finishedAt = yclock::limitSteadyMs();
}

// Take a mark with content C and earlier [A, B]. A report of B returns true and leaves the mark
// waiting for C; a report of C, or one without content, takes the whole mark; a report of D
// returns false and leaves it. While the change still runs, the mark's content is empty, so a
// report that is not among the earlier ones takes it.
bool YIgnoreList::releasePath(const QString &path, const QUuid &uuid, BusyType kind, const QString &content)
{
    QMutexLocker lock(&m_mutex);
    const QByteArray key = BusyPath::makeKey(path, kind);
    const auto it = m_paths.find(key);
    if (it != m_paths.end() && !content.isEmpty() && !it->earlier.isEmpty()
        && !lapsed(it.value(), yclock::limitSteadyMs())) {
        // The echo of an earlier change: the ones before it have no echo to
        // come any more, and the mark waits on for the newer change's.
        for (int i = 0; i < it->earlier.size(); ++i) {
            if (it->earlier.at(i).compare(content, Qt::CaseInsensitive) == 0) {
                it->earlier.erase(it->earlier.begin(), it->earlier.begin() + i + 1);
                if (uuid_is_newer(uuid, m_newest))
                    m_newest = uuid;
                return true;
            }
        }
    }
    if (it != m_paths.end() && !content.isEmpty() && !it->content.isEmpty()
        && it->content.compare(content, Qt::CaseInsensitive) != 0)
        return false;
    return takeLocked(m_paths, key, uuid);
}

void YIgnoreList::withdrawPath(const QString &path, BusyType kind)
{
    QMutexLocker lock(&m_mutex);
    const QByteArray key = BusyPath::makeKey(path, kind);
    auto it = m_paths.find(key);
    if (it == m_paths.end())
        return;
    if (it->earlier.isEmpty()) {
        m_paths.erase(it);
        return;
    }
    // The last remembered content belongs to the change just before the withdrawn one. Its own end
    // time was not kept, so it gets a full new lapse period from now.
    it->content = it->earlier.takeLast();
    it->finishedAt = yclock::limitSteadyMs();
}

bool YIgnoreList::releaseChanged(const QString &path, BusyType kind, const QString &content)
{
    QMutexLocker lock(&m_mutex);
    const QByteArray key = BusyPath::makeKey(path, kind);
    const auto it = m_paths.constFind(key);
    // Only two known contents can show a difference; with either one empty the mark stays for
    // releasePath.
    if (it == m_paths.constEnd() || content.isEmpty() || it->content.isEmpty()
        || it->content.compare(content, Qt::CaseInsensitive) == 0)
        return false;
    return takeLocked(m_paths, key, QUuid());
}

bool YIgnoreList::releaseRename(const QString &from, const QString &to, const QUuid &uuid)
{
    QMutexLocker lock(&m_mutex);
    return takeLocked(m_renames, BusyRename::makeKey(from, to), uuid);
}

QUuid YIgnoreList::newestUuid() const
{
    QMutexLocker lock(&m_mutex);
    return m_newest;
}

void YIgnoreList::finishPath(const QString &path, BusyType kind)
{
    QMutexLocker lock(&m_mutex);
    finishLocked(m_paths, BusyPath::makeKey(path, kind));
}

void YIgnoreList::finishPath(const QString &path, BusyType kind, const QString &content)
{
    QMutexLocker lock(&m_mutex);
    const QByteArray key = BusyPath::makeKey(path, kind);
    auto it = m_paths.find(key);
    // Content and end time are set under one lock, so a report on another thread cannot find the
    // mark ended but still without its content.
    if (it != m_paths.end())
        it->content = content;
    finishLocked(m_paths, key);
}

void YIgnoreList::finishRename(const QString &from, const QString &to)
{
    QMutexLocker lock(&m_mutex);
    finishLocked(m_renames, BusyRename::makeKey(from, to));
}

bool YIgnoreList::isBusy(const QString &path, BusyType kind) const
{
    QMutexLocker lock(&m_mutex);
    return heldLocked(m_paths, BusyPath::makeKey(path, kind));
}

bool YIgnoreList::awaitsOwnEcho(const QString &path, BusyType kind, const QString &content) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_paths.constFind(BusyPath::makeKey(path, kind));
    return it != m_paths.constEnd() && it->finishedAt >= 0 && !lapsed(it.value(), yclock::limitSteadyMs())
           && !it->content.isEmpty() && !content.isEmpty() && it->content.compare(content, Qt::CaseInsensitive) != 0;
}

bool YIgnoreList::awaitsUploadEchoAtOrBelow(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = yclock::limitSteadyMs();
    // An upload that is still running counts too when an earlier one of the same path has its echo
    // still to come.
    const auto awaits = [now](const Mark &mark) {
        return mark.kind == BusyUpload && !lapsed(mark, now) && (mark.finishedAt >= 0 || !mark.earlier.isEmpty());
    };
    const auto it = m_paths.constFind(BusyPath::makeKey(path, BusyUpload));
    if (it != m_paths.constEnd() && awaits(it.value()))
        return true;
    // The keys are digests and say nothing about folders, so uploads below the path are found by
    // walking the marks and comparing the plain path kept in from.
    for (const Mark &mark : m_paths) {
        if (awaits(mark) && FileSystem::IsSubPath(path, mark.from))
            return true;
    }
    return false;
}

bool YIgnoreList::isBusyRename(const QString &from, const QString &to) const
{
    QMutexLocker lock(&m_mutex);
    return heldLocked(m_renames, BusyRename::makeKey(from, to));
}

int YIgnoreList::busyCount() const
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = yclock::limitSteadyMs();
    int count = 0;
    for (const Mark &mark : m_paths)
        count += lapsed(mark, now) ? 0 : 1;
    for (const Mark &mark : m_renames)
        count += lapsed(mark, now) ? 0 : 1;
    return count;
}

void YIgnoreList::clearPending() {}

void YIgnoreList::addBusyPath(const QString &path, YSync::BusyType kind)
{
    QMutexLocker lock(&m_mutex);
    const QByteArray key = BusyPath::makeKey(path, kind);
    auto it = m_paths.find(key);
    if (it != m_paths.end()) {
        // A new change of a marked path: its echo is awaited again, of
        // whatever content it leaves, and so is the echo of the change
        // before it that has not come yet.
        if (lapsed(it.value(), yclock::limitSteadyMs()))
            it->earlier.clear();
        else if (it->finishedAt >= 0 && !it->content.isEmpty())
            it->earlier.append(it->content);
        // The oldest content goes first, as the echoes come in the order of the changes.
        while (it->earlier.size() > MaxEarlier)
            it->earlier.removeFirst();
        // Without this reset the mark could lapse while the new change runs, and the old content
        // would pass for the one the new change leaves.
        it->finishedAt = -1;
        it->content.clear();
        return;
    }
    Mark mark;
    mark.from = path;
    mark.kind = kind;
    m_paths.insert(key, mark);
}

void YIgnoreList::addBusyPaths(const QString &from, const QString &to)
{
    QMutexLocker lock(&m_mutex);
    const QByteArray key = BusyRename::makeKey(from, to);
    auto it = m_renames.find(key);
    // Rename marks hold no content and no earlier changes, so marking one again only stops its
    // lapse.
    if (it != m_renames.end()) {
        it->finishedAt = -1;
        return;
    }
    Mark mark;
    mark.from = from;
    mark.to = to;
    m_renames.insert(key, mark);
}

void YIgnoreList::dropEnded(BusyType kind)
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_paths.begin(); it != m_paths.end();) {
        // Rename marks have no kind, so only m_paths is walked. Lapsed marks of the kind go as
        // well, since their end time is set.
        if (it->kind == int(kind) && it->finishedAt >= 0)
            it = m_paths.erase(it);
        else
            ++it;
    }
}

// Releases and queries already treat a lapsed mark as absent, so this only frees memory, and a
// late run does not change their answers.
void YIgnoreList::timeoutSlot()
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = yclock::limitSteadyMs();
    dropLapsedLocked(m_paths, now);
    dropLapsedLocked(m_renames, now);
}

} // namespace YSync
