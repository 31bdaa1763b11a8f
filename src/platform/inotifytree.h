#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVector>

#include <cstdint>
#include <utility>

namespace platform {

// One record as the kernel writes it to an inotify descriptor.
struct InotifyRecord
{
    int wd = -1;
    quint32 mask = 0;
    quint32 cookie = 0;
    QByteArray name; // without the padding zeros
};

// Splits bytes read from an inotify descriptor into records. A record whose
// header or name runs past the end of the data stops the parse and sets
// *malformed (when given); the records before it are returned.
QVector<InotifyRecord> parseInotifyRecords(const char *data, qint64 size, bool *malformed = nullptr);

// One change below a watched root, in the root's own terms.
struct TreeChange
{
    enum Kind {
        Added = 1,
        Updated = 2,
        Deleted = 4,
        Moved = 8,
        Changed = 22, // the root itself: look at all of it again
    };
    Kind kind = Changed;
    bool isDir = false;
    QString path;
    QString newPath; // Moved only
};

// A whole folder tree watched through one inotify descriptor of its own: a
// watch on every folder, added as folders appear. What inotify reports per
// folder becomes changes of the tree:
//  - a new folder (made or moved in) gets its watches at once and is walked,
//    so that whatever landed in it before its watch existed is reported too
//    (the folder first, then its content, folders before what they hold);
//  - the two halves of a rename are paired by their cookie into one move; a
//    half without its partner is a delete (moved out) or an addition (moved in);
//  - when the kernel queue overflowed or the descriptor failed, the tree is
//    rebuilt on a new descriptor and one Changed for the root is reported, so
//    that nothing is lost silently;
//  - a folder whose watch cannot be added (the limit of watches, say) is
//    reported as Changed once, and then at every retryUnwatched() while it
//    stays unwatched: what changes in it is seen only by looking at it.
// Not thread-safe: one thread calls everything.
class InotifyTree
{
public:
    explicit InotifyTree(const QString &root);
    ~InotifyTree();

    InotifyTree(const InotifyTree &) = delete;
    InotifyTree &operator=(const InotifyTree &) = delete;

    // Opens the descriptor and watches the root folder. False, with the
    // reason, when the root cannot be watched.
    bool start(QString *error);
    // Adds a watch for every folder below the root (after start).
    void watchSubtree();
    // Reads what the kernel queued (a bounded amount per call) and appends the
    // changes. Returns false while the tree is broken and could not be rebuilt
    // yet (the next call tries again).
    bool poll(QVector<TreeChange> *out);

    QString root() const { return m_root; }
    int descriptor() const { return m_fd; }
    int watchCount() const { return m_wdPath.size(); }
    // Folders whose watch could not be added (the last reason in lastWatchError).
    int failedWatches() const { return m_failedWatches; }
    QString lastWatchError() const { return m_lastWatchError; }
    // How often the tree was rebuilt after an overflow or a failure.
    int rebuilds() const { return m_rebuilds; }
    // Names seen in changes that no path can name (not valid UTF-8, or a
    // path too long for the system), as raw bytes with the reason, since the
    // last call; a bounded number.
    QVector<QPair<QByteArray, QString>> takeUnnamable() { return std::exchange(m_unnamable, {}); }
    // Folders below the root that exist and have no watch.
    int unwatchedCount() const { return m_unwatched.size(); }
    // Tries the watches of the unwatched folders again: each folder now
    // watched, and each one still unwatched, is reported Changed (those
    // still unwatched through one Changed of the root when there are many).
    void retryUnwatched(QVector<TreeChange> *out);

    // Fault injection: the next read fails with this errno.
    void failNextRead(int err) { m_failNextRead = err; }
    // Fault injection: the watch of every folder at or below prefix fails
    // with this errno (0 ends it).
    void failWatchesBelow(const QString &prefix, int err)
    {
        m_failWatchPrefix = prefix;
        m_failWatchErr = err;
    }
    // Test aid: while held, nothing is read, so the kernel queue fills up.
    void setHeld(bool held) { m_held = held; }

    // The kernel's limit on watches per user (-1 when unknown).
    static int maxUserWatches();
    static int maxQueuedEvents();

private:
    struct PendingMove
    {
        quint32 cookie = 0;
        QString path;
        bool isDir = false;
        int age = 0;           // polls seen without a partner
        qint64 seenAtMs = 0;   // when the half arrived, on the machine's steady clock
    };

    QString childPath(int wd, const QByteArray &name) const;
    int addWatch(const QString &path, bool follow = false);
    // Watches the folder and everything below it; with announce, reports the
    // folder and its content as added.
    void addTree(const QString &path, bool announce, QVector<TreeChange> *out);
    // Forgets (and removes the kernel watches of) a folder and everything below it.
    void dropTree(const QString &path);
    void renameTree(const QString &from, const QString &to);
    // A folder made and moved away (its folder renamed, say) before its
    // creation was read: it was not there to be watched. Once the move is
    // read, it is watched and reported at its new place.
    void rememberLostFolder(const QString &path);
    void findLostFolders(const QString &from, const QString &to, QVector<TreeChange> *out);
    bool rebuild();
    void closeDescriptor();
    void handle(const InotifyRecord &record, QVector<TreeChange> *out);
    void settleMoves(bool all, QVector<TreeChange> *out);
    // Something new arrives at path: a half move away from that very path
    // still waiting for its partner left before it, so it is reported gone first.
    void settleMovesFrom(const QString &path, QVector<TreeChange> *out);
    // One Changed for each folder whose watch failed since the last report.
    void reportUnwatched(QVector<TreeChange> *out);

    QString m_root;
    int m_fd = -1;
    int m_rootWd = -1;
    QHash<int, QString> m_wdPath;
    QMap<QString, int> m_pathWd; // sorted, so that a subtree is one range
    QVector<PendingMove> m_moves;
    QVector<QString> m_lostFolders; // oldest first, a bounded number
    bool m_broken = false;
    int m_rebuilds = 0;
    int m_failedWatches = 0;
    QString m_lastWatchError;
    int m_failNextRead = 0;
    QString m_failWatchPrefix;
    int m_failWatchErr = 0;
    // Folders whose watch failed, and those of them not reported yet.
    QVector<QPair<QByteArray, QString>> m_unnamable;
    QSet<QString> m_unwatched;
    QVector<QString> m_unwatchedToReport;
    bool m_held = false;
};

} // namespace platform
