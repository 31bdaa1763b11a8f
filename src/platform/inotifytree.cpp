/*
 * Keeps an inotify watch on the folders it can reach below a root and turns the kernel's records
 * into TreeChange entries with full paths. start() opens the descriptor and watches the root,
 * watchSubtree() adds the folders below it, and poll() then reads, parses and handles what is
 * queued. Two maps, descriptor to path and path to descriptor, have to change together, since a
 * record names only a watch and an entry in it. When records are lost or the root goes away,
 * everything is rebuilt on a new descriptor and a Changed entry for the root asks for a fresh
 * look.
 */
#include "inotifytree.h"

#include <QFile>
#include <QMap>
#include <QPair>
#include <QSet>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// IN_ONLYDIR with IN_DONT_FOLLOW makes the kernel refuse a path that has meanwhile become a file
// or a link, and IN_EXCL_UNLINK stops records about entries that are already unlinked but still
// open somewhere.
constexpr quint32 WatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM
                              | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW
                              | IN_EXCL_UNLINK;

constexpr qint64 HeaderSize = 16; // wd, mask, cookie, len
// Has to hold at least one record with the longest file name, else read fails with EINVAL instead
// of returning a part of it.
constexpr int ReadBufferSize = 64 * 1024;
// Bounds one poll under a steady stream of changes; what is not read stays in the kernel's queue
// for the next one.
constexpr int MaxReadsPerPoll = 64;
// Folders made and gone before their creation was read, kept to be found again.
constexpr int MaxLostFolders = 256;
// Unnamable names kept between two takes.
constexpr int MaxUnnamable = 64;
// Counts the terminating null as well, so a path of exactly 4096 bytes is already too long, which
// is why handle() tests with >=.
constexpr int MaxPathBytes = 4096;
// Unwatched folders remembered by name; past this, the root stands for them.
constexpr int MaxUnwatched = 4096;

// Copies the bytes rather than casting the pointer, so the caller's data needs no particular
// alignment.
quint32 readU32(const char *p)
{
    quint32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Gives -1 when the file cannot be opened or does not hold an int.
int readProcInt(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int value = file.readAll().trimmed().toInt(&ok);
    return ok ? value : -1;
}

// Paths are compared as strings and extended with a slash, so a trailing one would break the
// prefix tests. A lone "/" is kept.
QString cleanRoot(const QString &root)
{
    QString r = root;
    while (r.size() > 1 && r.endsWith(QLatin1Char('/')))
        r.chop(1);
    return r;
}

bool sameChange(const TreeChange &a, const TreeChange &b)
{
    return a.kind == b.kind && a.isDir == b.isDir && a.path == b.path && a.newPath == b.newPath;
}

// Compares with the last entry only, so the order of changes is kept: two updates of a in a row
// become one, while a, b, a stays three entries.
void append(QVector<TreeChange> *out, TreeChange::Kind kind, bool isDir, const QString &path, const QString &newPath = QString())
{
    TreeChange change;
    change.kind = kind;
    change.isDir = isDir;
    change.path = path;
    change.newPath = newPath;
    // A write reports itself more than once (modify, close); one is enough.
    if (!out->isEmpty() && sameChange(out->constLast(), change))
        return;
    out->append(change);
}

} // namespace

// Splits a buffer into records, each a 16 byte header followed by len bytes of name. When the rest
// is too short for a header or for the name it announces, parsing stops with malformed set, and
// the records before that point are still returned.
QVector<InotifyRecord> parseInotifyRecords(const char *data, qint64 size, bool *malformed)
{
    QVector<InotifyRecord> records;
    if (malformed)
        *malformed = false;
    qint64 offset = 0;
    while (offset < size) {
        if (size - offset < HeaderSize) {
            if (malformed)
                *malformed = true;
            break;
        }
        const char *p = data + offset;
        InotifyRecord record;
        record.wd = int(readU32(p));
        record.mask = readU32(p + 4);
        record.cookie = readU32(p + 8);
        const quint32 len = readU32(p + 12);
        // Compared as 64 bit values against what is left after the header, so a huge len cannot
        // wrap around and pass.
        if (qint64(len) > size - offset - HeaderSize) {
            if (malformed)
                *malformed = true;
            break;
        }
        const char *name = p + HeaderSize;
        // The kernel pads names with nulls and len counts the padding: "a.txt" with a len of 16
        // gives a name of 5 bytes, while the offset moves on by 32.
        record.name = QByteArray(name, int(strnlen(name, len)));
        records.append(record);
        offset += HeaderSize + len;
    }
    return records;
}

InotifyTree::InotifyTree(const QString &root) : m_root(cleanRoot(root)) {}

InotifyTree::~InotifyTree()
{
    closeDescriptor();
}

int InotifyTree::maxUserWatches()
{
    return readProcInt("/proc/sys/fs/inotify/max_user_watches");
}

int InotifyTree::maxQueuedEvents()
{
    return readProcInt("/proc/sys/fs/inotify/max_queued_events");
}

// Closing the descriptor ends its watches in the kernel, so the maps and the half-read moves that
// refer to them go too. Calling it again does nothing more.
void InotifyTree::closeDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_rootWd = -1;
    m_wdPath.clear();
    m_pathWd.clear();
    m_moves.clear();
}

// Watches only the root; the folders below need watchSubtree() afterwards. It may be called on a
// running tree, which then starts from nothing. On failure the descriptor is closed again, so the
// next poll() tries a rebuild.
bool InotifyTree::start(QString *error)
{
    closeDescriptor();
    // A new descriptor tries every watch again.
    m_unwatched.clear();
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        if (error)
            *error = QStringLiteral("Unable to create an inotify instance: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // The root may be given through a link; what is below it is never followed.
    const QByteArray encoded = QFile::encodeName(m_root);
    const int wd = inotify_add_watch(m_fd, encoded.constData(), WatchMask & ~quint32(IN_DONT_FOLLOW));
    if (wd < 0) {
        // Saved at once, because building the message may change errno.
        const int err = errno;
        if (error) {
            *error = QStringLiteral("Unable to watch %1: %2").arg(m_root, QString::fromLocal8Bit(strerror(err)));
            if (err == ENOSPC)
                *error += QStringLiteral(" (the limit of %1 watches per user is reached)").arg(maxUserWatches());
        }
        closeDescriptor();
        return false;
    }
    m_rootWd = wd;
    m_wdPath.insert(wd, m_root);
    m_pathWd.insert(m_root, wd);
    m_broken = false;
    return true;
}

// Reports nothing, as what is already there is not a change. The root is added a second time here,
// for which the kernel returns the descriptor it already has.
void InotifyTree::watchSubtree()
{
    if (m_fd < 0)
        return;
    addTree(m_root, false, nullptr);
}

// Returns the watch descriptor, or -1. A folder that has vanished or is no folder any more is not
// counted as a failure; other errors, such as a reached limit, are counted and the path is kept
// for retryUnwatched() and reportUnwatched(). A path already in m_unwatched is not counted twice.
int InotifyTree::addWatch(const QString &path, bool follow)
{
    const QByteArray encoded = QFile::encodeName(path);
    int wd;
    // A set m_failWatchErr takes the place of the kernel's answer for that folder and what is
    // below it, and then runs through the same error handling.
    if (m_failWatchErr && (path == m_failWatchPrefix || path.startsWith(m_failWatchPrefix + QLatin1Char('/')))) {
        errno = m_failWatchErr;
        wd = -1;
    } else {
        wd = inotify_add_watch(m_fd, encoded.constData(), follow ? WatchMask & ~quint32(IN_DONT_FOLLOW) : WatchMask);
    }
    if (wd < 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR && !m_unwatched.contains(path)) {
            ++m_failedWatches;
            m_lastWatchError = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(err)));
            if (err == ENOSPC)
                m_lastWatchError += QStringLiteral(" (the limit of %1 watches per user is reached)").arg(maxUserWatches());
            if (m_unwatched.size() < MaxUnwatched) {
                m_unwatched.insert(path);
                m_unwatchedToReport.append(path);
            } else {
                // Too many to name: the root is looked at again instead.
                m_unwatchedToReport.append(m_root);
            }
        }
        return -1;
    }
    m_unwatched.remove(path);
    // The kernel gives one descriptor per folder, not per path. If 7 was known as /r/a and comes
    // back for /r/b, the entry for /r/a has to go, else two paths would claim the same watch.
    auto known = m_wdPath.find(wd);
    if (known != m_wdPath.end() && known.value() != path) {
        m_pathWd.remove(known.value());
        known.value() = path;
    } else {
        m_wdPath.insert(wd, path);
    }
    m_pathWd.insert(path, wd);
    return wd;
}

// An empty name stands for the watched folder itself. The test for "/" avoids paths that begin
// with two slashes, which would not match the keys in the maps.
QString InotifyTree::childPath(int wd, const QByteArray &name) const
{
    const QString dir = m_wdPath.value(wd);
    if (name.isEmpty())
        return dir;
    const QString decoded = QFile::decodeName(name);
    return dir == QLatin1String("/") ? dir + decoded : dir + QLatin1Char('/') + decoded;
}

// Watches path and the folders below it, using a stack of its own so that a deep tree does not use
// up the call stack. With announce, what is found is reported as Added, because entries made
// before the watch existed send no record. An entry made between watching and listing can show up
// twice, once from the listing and once from its own record.
void InotifyTree::addTree(const QString &path, bool announce, QVector<TreeChange> *out)
{
    // Depth first: a folder is watched before it is listed (so nothing that
    // lands in it afterwards is missed) and reported before its content.
    QVector<QString> stack{path};
    QSet<QPair<quint64, quint64>> visited;
    // Singles out the path the call was made for: only that one is remembered as lost or reported
    // as a plain file. A deeper entry that vanishes before its turn is just skipped.
    bool first = true;
    while (!stack.isEmpty()) {
        const QString dir = stack.takeLast();
        const QByteArray encoded = QFile::encodeName(dir);
        // Only the root itself may be a link to its folder.
        const bool isRoot = dir == m_root;
        struct stat st;
        if ((isRoot ? ::stat(encoded.constData(), &st) : ::lstat(encoded.constData(), &st)) != 0) {
            // Gone again: its removal is reported on its own, a move of it
            // (or of a folder above it) finds it again.
            if (first && announce)
                rememberLostFolder(dir);
            first = false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (first && announce && out)
                append(out, TreeChange::Added, false, dir);
            first = false;
            continue;
        }
        first = false;
        // A folder mounted inside itself would otherwise be walked forever.
        const QPair<quint64, quint64> id(quint64(st.st_dev), quint64(st.st_ino));
        if (visited.contains(id))
            continue;
        visited.insert(id);

        addWatch(dir, isRoot);
        if (announce && out)
            append(out, TreeChange::Added, true, dir);

        DIR *handle = ::opendir(encoded.constData());
        // A folder that cannot be listed keeps the watch it got above; only its content goes
        // unvisited.
        if (!handle)
            continue;
        QVector<QString> subfolders;
        const QString prefix = dir == QLatin1String("/") ? dir : dir + QLatin1Char('/');
        while (struct dirent *entry = ::readdir(handle)) {
            const char *name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            const QString child = prefix + QFile::decodeName(name);
            // Some file systems leave the type unknown, so lstat decides then. A link to a folder
            // counts as a file either way and is not entered.
            bool isDir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat cst;
                isDir = ::lstat(QFile::encodeName(child).constData(), &cst) == 0 && S_ISDIR(cst.st_mode);
            }
            if (isDir)
                subfolders.append(child);
            else if (announce && out)
                append(out, TreeChange::Added, false, child);
        }
        ::closedir(handle);
        // Pushed in reverse, so that takeLast() visits the subfolders in the order they were
        // listed.
        for (int i = subfolders.size() - 1; i >= 0; --i)
            stack.append(subfolders.at(i));
    }
}

// Forgets path and what is below it, in both maps, in m_unwatched and in the kernel. Needed when a
// folder leaves the tree, since its watches would otherwise live on and report under the old path.
void InotifyTree::dropTree(const QString &path)
{
    for (auto it = m_unwatched.begin(); it != m_unwatched.end();) {
        if (*it == path || it->startsWith(path + QLatin1Char('/')))
            it = m_unwatched.erase(it);
        else
            ++it;
    }
    QVector<int> gone;
    auto exact = m_pathWd.find(path);
    if (exact != m_pathWd.end()) {
        gone.append(exact.value());
        m_pathWd.erase(exact);
    }
    // The map is sorted, so the keys with this prefix lie side by side. The folder itself is
    // looked up apart because others may sort in between: /r/a-b comes after /r/a but before
    // /r/a/x.
    const QString prefix = path + QLatin1Char('/');
    auto it = m_pathWd.lowerBound(prefix);
    while (it != m_pathWd.end() && it.key().startsWith(prefix)) {
        gone.append(it.value());
        it = m_pathWd.erase(it);
    }
    // The descriptor leaves m_wdPath first, so records still queued for it, and the IN_IGNORED
    // that removing the watch causes, are dropped by handle(). The result is not checked, as a
    // deleted folder's watch is already gone.
    for (int wd : qAsConst(gone)) {
        m_wdPath.remove(wd);
        if (m_fd >= 0)
            inotify_rm_watch(m_fd, wd);
    }
}

// When the list is full the oldest entry makes room. An entry waits for findLostFolders(), which
// runs once a folder move that covers it is read.
void InotifyTree::rememberLostFolder(const QString &path)
{
    if (m_lostFolders.size() >= MaxLostFolders)
        m_lostFolders.removeFirst();
    m_lostFolders.append(path);
}

// Follows lost folders through a move: with /r/a/b lost and /r/a moved to /r/c, it looks for
// /r/c/b and reports it as Added.
void InotifyTree::findLostFolders(const QString &from, const QString &to, QVector<TreeChange> *out)
{
    const QString prefix = from + QLatin1Char('/');
    for (int i = 0; i < m_lostFolders.size();) {
        const QString &lost = m_lostFolders.at(i);
        if (lost != from && !lost.startsWith(prefix)) {
            ++i;
            continue;
        }
        // Built before the removal, because lost refers into the list. The entry goes before the
        // walk, since addTree() may put the new path on the list if that is gone as well.
        const QString now = to + lost.mid(from.size());
        m_lostFolders.removeAt(i);
        if (!m_pathWd.contains(now))
            addTree(now, true, out);
    }
}

// A watch stays with its folder through a rename, so only the names change and the kernel is not
// asked. Moving /r/a to /r/b turns the key /r/a/x into /r/b/x, with the same descriptor. Entries
// are collected first and inserted afterwards, so the loops do not meet their own results.
void InotifyTree::renameTree(const QString &from, const QString &to)
{
    QVector<QString> unwatched;
    for (auto it = m_unwatched.begin(); it != m_unwatched.end();) {
        if (*it == from || it->startsWith(from + QLatin1Char('/'))) {
            unwatched.append(to + it->mid(from.size()));
            it = m_unwatched.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString &path : qAsConst(unwatched))
        m_unwatched.insert(path);
    QVector<QPair<QString, int>> moved;
    auto exact = m_pathWd.find(from);
    if (exact != m_pathWd.end()) {
        moved.append(qMakePair(to, exact.value()));
        m_pathWd.erase(exact);
    }
    const QString prefix = from + QLatin1Char('/');
    auto it = m_pathWd.lowerBound(prefix);
    while (it != m_pathWd.end() && it.key().startsWith(prefix)) {
        moved.append(qMakePair(to + it.key().mid(from.size()), it.value()));
        it = m_pathWd.erase(it);
    }
    for (const auto &entry : qAsConst(moved)) {
        m_pathWd.insert(entry.first, entry.second);
        m_wdPath.insert(entry.second, entry.first);
    }
}

// A failed start leaves m_broken set, so that each later poll() tries again until the root can be
// watched.
bool InotifyTree::rebuild()
{
    QString error;
    if (!start(&error)) {
        m_broken = true;
        return false;
    }
    watchSubtree();
    ++m_rebuilds;
    return true;
}

namespace {

constexpr qint64 UnpairedMoveMs = 250;

qint64 steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The two halves of a rename may arrive in different reads, so an unpaired one is given time: each
// call adds one to its age, and a call that finds it at 2 or more reports the entry as Deleted.
// With all set, nothing waits.
void InotifyTree::settleMoves(bool all, QVector<TreeChange> *out)
{
    for (int i = 0; i < m_moves.size();) {
        PendingMove &move = m_moves[i];
        if (all || move.age >= 2) {
            // Moved out of the tree: gone as far as the tree can tell.
            append(out, TreeChange::Deleted, move.isDir, move.path);
            if (move.isDir)
                dropTree(move.path);
            m_moves.remove(i);
        } else {
            ++move.age;
            ++i;
        }
    }
}

// To be called before something new is reported at path. If a move away from it is still waiting,
// its Deleted has to come first; settled later, it would seem to delete the new entry, and
// dropTree() would remove the new folder's watches.
void InotifyTree::settleMovesFrom(const QString &path, QVector<TreeChange> *out)
{
    for (int i = 0; i < m_moves.size();) {
        if (m_moves.at(i).path != path) {
            ++i;
            continue;
        }
        const PendingMove move = m_moves.takeAt(i);
        append(out, TreeChange::Deleted, move.isDir, move.path);
        if (move.isDir)
            dropTree(move.path);
    }
}

void InotifyTree::handle(const InotifyRecord &record, QVector<TreeChange> *out)
{
    // Records queued before a watch was removed still arrive afterwards and no longer have a path.
    if (!m_wdPath.contains(record.wd))
        return;
    const bool isDir = record.mask & IN_ISDIR;

    // The kernel has dropped this watch itself or on request, and its number means nothing from
    // here on. For the root that ends the watching, so the next poll() has to rebuild; testing
    // m_broken keeps this to one report.
    if (record.mask & IN_IGNORED) {
        const QString path = m_wdPath.take(record.wd);
        m_pathWd.remove(path);
        if (record.wd == m_rootWd && !m_broken) {
            m_broken = true;
            append(out, TreeChange::Changed, true, m_root);
        }
        return;
    }

    if (record.name.isEmpty()) {
        // Events of a watched folder about itself; its parent reports the
        // same under the folder's name. Only the root has no parent here.
        if (record.wd == m_rootWd && (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) && !m_broken) {
            m_broken = true;
            append(out, TreeChange::Changed, true, m_root);
        }
        return;
    }

    const QString path = childPath(record.wd, record.name);
    // A name that does not survive decoding and encoding cannot be reached through its QString
    // path, so its raw bytes are noted with the reason. The record is still handled as usual
    // below.
    if (m_unnamable.size() < MaxUnnamable) {
        const QByteArray raw = QFile::encodeName(m_wdPath.value(record.wd)) + '/' + record.name;
        if (QFile::encodeName(QFile::decodeName(record.name)) != record.name)
            m_unnamable.append(qMakePair(raw, QStringLiteral("its name is not valid UTF-8")));
        else if (raw.size() >= MaxPathBytes)
            m_unnamable.append(qMakePair(raw, QStringLiteral("its path is longer than the system allows (%1 bytes)").arg(raw.size())));
    }
    // Nothing is reported yet: only a matching IN_MOVED_TO tells whether this is a rename inside
    // the tree or a departure from it.
    if (record.mask & IN_MOVED_FROM) {
        PendingMove move;
        move.cookie = record.cookie;
        move.seenAtMs = steadyNowMs();
        move.path = path;
        move.isDir = isDir;
        m_moves.append(move);
        return;
    }
    if (record.mask & IN_MOVED_TO) {
        for (int i = 0; i < m_moves.size(); ++i) {
            if (m_moves.at(i).cookie != record.cookie)
                continue;
            const PendingMove move = m_moves.takeAt(i);
            settleMovesFrom(path, out);
            append(out, TreeChange::Moved, isDir, move.path, path);
            if (isDir) {
                // The order matters: findLostFolders() skips folders that are watched under their
                // new path, which they are only after renameTree().
                renameTree(move.path, path);
                findLostFolders(move.path, path, out);
            }
            return;
        }
        // Moved in from outside the tree: new as far as the tree can tell.
        settleMovesFrom(path, out);
        if (isDir)
            addTree(path, true, out);
        else
            append(out, TreeChange::Added, false, path);
        return;
    }
    // A new folder is walked at once, as it may have been filled before its watch was set.
    if (record.mask & IN_CREATE) {
        settleMovesFrom(path, out);
        if (isDir)
            addTree(path, true, out);
        else
            append(out, TreeChange::Added, false, path);
        return;
    }
    if (record.mask & IN_DELETE) {
        append(out, TreeChange::Deleted, isDir, path);
        if (isDir)
            dropTree(path);
        return;
    }
    if (record.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE))
        append(out, TreeChange::Updated, isDir, path);
}

// An unwatched folder sends no records, so a Changed entry asks the caller to look at it. The set
// is needed because the root may be queued once for each folder too many to name.
void InotifyTree::reportUnwatched(QVector<TreeChange> *out)
{
    QSet<QString> reported;
    for (const QString &path : qAsConst(m_unwatchedToReport)) {
        if (!reported.contains(path)) {
            reported.insert(path);
            append(out, TreeChange::Changed, true, path);
        }
    }
    m_unwatchedToReport.clear();
}

// Tries the remembered folders again, for instance after the watch limit was raised. One that can
// be watched now is reported as Changed, since what happened in it meanwhile was not seen.
void InotifyTree::retryUnwatched(QVector<TreeChange> *out)
{
    if (m_fd < 0 || m_broken || m_unwatched.isEmpty())
        return;
    // A copy, because addWatch() and addTree() change m_unwatched during the loop.
    const QStringList folders(m_unwatched.cbegin(), m_unwatched.cend());
    QStringList stillUnwatched;
    for (const QString &path : folders) {
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // Gone, or no folder any more: its removal is reported on its own.
            m_unwatched.remove(path);
            continue;
        }
        if (m_pathWd.contains(path))
            continue;
        if (addWatch(path) >= 0) {
            // Watched now: what is below it, and what changed in it meanwhile.
            addTree(path, false, nullptr);
            append(out, TreeChange::Changed, true, path);
        } else {
            stillUnwatched.append(path);
        }
    }
    // A single remaining folder is named; for several, one look at the root covers them all.
    if (stillUnwatched.size() == 1)
        append(out, TreeChange::Changed, true, stillUnwatched.first());
    else if (stillUnwatched.size() > 1)
        append(out, TreeChange::Changed, true, m_root);
    m_unwatchedToReport.clear();
}

// Adds the changes since the last call to out without waiting for new ones. False means that the
// tree could not be rebuilt; no changes at all still gives true.
bool InotifyTree::poll(QVector<TreeChange> *out)
{
    if (m_broken || m_fd < 0) {
        if (!rebuild())
            return false;
        append(out, TreeChange::Changed, true, m_root);
    }
    // While held, records pile up in the kernel and waiting moves do not age. If the queue
    // overflows meanwhile, the first poll() after the hold rebuilds.
    if (m_held)
        return true;

    alignas(struct inotify_event) char buffer[ReadBufferSize];
    bool overflow = false;
    bool failed = false;
    for (int reads = 0; reads < MaxReadsPerPoll; ++reads) {
        ssize_t n;
        // Acts as the error of a single read and is then reset, so the recovery below runs once.
        if (m_failNextRead) {
            errno = m_failNextRead;
            m_failNextRead = 0;
            n = -1;
        } else {
            n = ::read(m_fd, buffer, sizeof buffer);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN only says that the queue is empty, the normal end of the loop. Other errors
            // mean that records may be missing.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                failed = true;
            break;
        }
        if (n == 0)
            break;
        bool malformed = false;
        const QVector<InotifyRecord> records = parseInotifyRecords(buffer, n, &malformed);
        for (const InotifyRecord &record : records) {
            // The kernel's queue was full and records were dropped. Those that did arrive are
            // still handled, and the rebuild waits until the loop is done.
            if (record.mask & IN_Q_OVERFLOW)
                overflow = true;
            else
                handle(record, out);
        }
        if (malformed) {
            failed = true;
            break;
        }
    }

    if (overflow || failed) {
        // Some changes were lost: start over on a new descriptor and have
        // the whole root looked at again.
        m_moves.clear();
        if (!rebuild())
            return false;
        append(out, TreeChange::Changed, true, m_root);
        return true;
    }
    if (m_broken)
        return true; // the root went away; the next poll rebuilds when it is back
    // Comes after the reads, so that an IN_MOVED_TO read in this poll can pair with its first half
    // before that ages.
    settleMoves(false, out);
    reportUnwatched(out);
    return true;
}

} // namespace platform
