#pragma once

// The changes the sync engine is making itself. Before the engine changes a
// path (locally or on the service) it marks the path busy with the kind of
// change, or marks a rename busy; the echo of that change, when the local
// watcher or the service's push reports it, releases the mark instead of
// becoming a new sync event.
//
// A mark lasts until one release takes it, or until it lapses: once the
// engine says its own change has ended (finishPath / finishRename: the
// download moved into place, the request answered), the echo has
// BusyLapseMs to arrive. That is a limit on real work (the watcher and the
// push bring the echo), so it is counted in real time, however fast a test
// runs the process clock (yclock::limitSteadyMs). A mark whose echo never
// comes then no longer swallows the user's next change of the same path.

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

namespace YSync {

// What the engine is doing to a busy path.
enum BusyType {
    BusyLocalDelete = 1,  // deleting a local file or folder
    BusyRemoteDelete = 2, // deleting a file on the service (remote path)
    BusyLocalWrite = 5,   // writing a local file
    BusyUpload = 6,       // uploading a file (remote path)
    BusyLocalFolder = 7,  // creating a local folder
};

// A busy path with its kind. The key is the MD4 digest of the path's UTF-8
// bytes followed by the kind in decimal: paths that differ in any character
// (letter case included) have different keys.
struct BusyPath
{
    BusyPath() = default;
    BusyPath(const QString &path, BusyType kind);

    QString path;
    BusyType kind = BusyLocalDelete;
    QByteArray key;

    static QByteArray makeKey(const QString &path, BusyType kind);
};

// A busy rename: the MD4 digest of the old path's UTF-8 bytes, a NUL and the
// new path's UTF-8 bytes.
struct BusyRename
{
    BusyRename() = default;
    BusyRename(const QString &from, const QString &to);

    QString from;
    QString to;
    QByteArray key;

    static QByteArray makeKey(const QString &from, const QString &to);
};

// How a local file looks now, precise enough to tell the echo of the
// engine's own write from a change made after it within the same second:
// its size, its modification time to the millisecond and its inode. A mark
// of a local write that names it (finishPath) is taken only by an echo that
// finds the file so. Empty when no file is at the path.
QString localFileStamp(const QString &path);

// One list per running sync. Used by the engine's thread and by the push
// client's thread (the remote intake releases marks there): every member
// takes the list's lock.
class YIgnoreList : public QObject
{
    Q_OBJECT

public:
    // How long a mark outlives the end of the engine's own change.
    static constexpr qint64 BusyLapseMs = 60 * 1000;

    explicit YIgnoreList(QObject *parent = nullptr);
    ~YIgnoreList() override;

    // Takes the mark of (path, kind) when there is one that has not lapsed:
    // true, and a non-null uuid newer than newestUuid() becomes the newest.
    // Otherwise false and nothing changes.
    // A mark that names the content the engine's change left (see
    // finishPath) is taken only by an echo of that content: a report of
    // other content at the path is another device's change.
    // The echo of an earlier change of the path, made before the one the
    // mark waits for now (see addBusyPath), is true as well but leaves the
    // mark: the newer change's echo is still to come.
    bool releasePath(const QString &path, const QUuid &uuid, BusyType kind, const QString &content = QString());
    // The engine's own change of the path made no change there after all
    // (the service held that content already): no echo comes for it. The
    // mark waits again for the echo of the earlier change it followed, if
    // one is still to come, or goes.
    void withdrawPath(const QString &path, BusyType kind);
    // Takes the mark of (path, kind) when it names a content other than the
    // given one (and has not lapsed): the path changed after the engine's
    // own change, so its report is the user's. Otherwise false and nothing changes.
    bool releaseChanged(const QString &path, BusyType kind, const QString &content);
    // The same for the busy rename from -> to (not to -> from).
    bool releaseRename(const QString &from, const QString &to, const QUuid &uuid);
    // The newest change id seen in a successful release; null at first.
    QUuid newestUuid() const;

    // The engine's own change of the path has ended: from now on its echo
    // has BusyLapseMs to arrive. Nothing happens when the path is not marked.
    void finishPath(const QString &path, BusyType kind);
    // The same, naming the content (an MD5) the change left at the path.
    void finishPath(const QString &path, BusyType kind, const QString &content);
    void finishRename(const QString &from, const QString &to);

    // Whether a mark is held (and has not lapsed); nothing is released.
    bool isBusy(const QString &path, BusyType kind) const;
    // Whether the engine's own change of (path, kind) has ended, leaving a
    // content other than the given one, and its echo is still to come;
    // nothing is released.
    bool awaitsOwnEcho(const QString &path, BusyType kind, const QString &content) const;
    // Whether an upload of the path, or of one below it, has ended and its
    // echo is still to come; nothing is released.
    bool awaitsUploadEchoAtOrBelow(const QString &path) const;
    bool isBusyRename(const QString &from, const QString &to) const;
    // Marks held, lapsed ones left out.
    int busyCount() const;

    // A new subscription to the service's changes is told only of those made
    // after it: the echo of an own change of the service that has ended
    // already never comes. Drops the marks of that kind whose change has
    // ended; the marks of changes still running are kept.
    void dropEnded(BusyType kind);

    // Called by the change intakes before they queue an event. Nothing waits
    // for deferred removal, so there is nothing to clear.
    void clearPending();

public slots:
    // Marks the path busy. A path that is marked already keeps one mark; its
    // lapse starts again only with the next finishPath. When that mark's
    // change has ended, naming its content, and its echo has not come yet,
    // the mark remembers that content: the echo of the earlier change still
    // comes (the service reports its changes in the order it made them) and
    // is the engine's own, not a version to fetch over the newer one.
    void addBusyPath(const QString &path, YSync::BusyType kind);
    // Marks the rename busy, likewise.
    void addBusyPaths(const QString &from, const QString &to);
    // Drops the marks that have lapsed.
    void timeoutSlot();

private:
    struct Mark
    {
        QString from;
        QString to; // renames only
        int kind = 0;
        QString content; // the MD5 the change left, when known
        // The contents of earlier changes of the path whose echo is still to
        // come, oldest first.
        QStringList earlier;
        qint64 finishedAt = -1; // steady ms when the engine's change ended; -1 while it runs
    };

    static bool lapsed(const Mark &mark, qint64 now);
    bool takeLocked(QHash<QByteArray, Mark> &marks, const QByteArray &key, const QUuid &uuid);
    static bool heldLocked(const QHash<QByteArray, Mark> &marks, const QByteArray &key);
    static void finishLocked(QHash<QByteArray, Mark> &marks, const QByteArray &key);
    static void dropLapsedLocked(QHash<QByteArray, Mark> &marks, qint64 now);

    // At most this many earlier contents are remembered per mark.
    static constexpr int MaxEarlier = 16;

    mutable QMutex m_mutex;
    QUuid m_newest;
    QHash<QByteArray, Mark> m_paths;
    QHash<QByteArray, Mark> m_renames;
};

} // namespace YSync

Q_DECLARE_METATYPE(YSync::BusyPath)
Q_DECLARE_METATYPE(YSync::BusyType)
