#pragma once

#include "error.h"

#include <QHash>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include <memory>
#include <vector>

class ServiceThread;

// One file-system change below a watched root.
struct Event
{
    enum Type {
        Added = 1,
        Updated = 2,
        Deleted = 4,
        Moved = 8,
        Changed = 22, // anything else about a path; for the root: look at all of it again
        MightHaveMoved = 50,
        NeedsAttention = 100,
    };

    bool isDir = false;  // whether the path was a folder when the event was made
    int watchId = -1;    // the reporting Watch; -1 for events made by make_event
    int type = 0;
    QString path;        // "/" separators; the old path of a move
    QString newPath;     // the new path of a move, else empty
    int releaseCount = 0; // 0 when made; raised by whoever holds and releases events
    qint64 seenMs = 0;    // the sync clock's time its intake took it in; 0 when unknown
};

Q_DECLARE_METATYPE(Event)

// A new event with watch id -1; newPath is kept only for a move (type 8).
std::shared_ptr<Event> make_event(int type, const QString &path, bool isDir, const QString &newPath = QString());
std::shared_ptr<Event> make_event(int type, bool isDir, const QString &path, const QString &newPath = QString());

// One watched root. Made by FilesystemWatcher::watch, deleted after unwatch.
class Watch : public QObject
{
    Q_OBJECT

public:
    // mode 1: every change below the root; any other: only changes of the root path itself.
    Watch(int id, const QString &path, int mode);

    int id() const { return m_id; }
    QString path() const { return m_path; }
    int mode() const { return m_mode; }
    Error error() const;

    // Waits until the platform watcher answered (at most 10 s, a limit on
    // real work: yclock::limitMs); true when it did. An answer given before
    // the wait began counts.
    bool wait();
    void wakeAll();

    // The platform watcher's answer: false when the waiter gave up already
    // (the caller then undoes the watch and disposes of this object).
    bool answer(const Error &error);
    // The waiter gives up: false when the answer came in the meantime.
    bool abandon();

signals:
    void changed(Event e);

private:
    mutable QMutex m_mutex;
    QWaitCondition m_condition;
    int m_id;
    QString m_path;
    Error m_error;
    int m_mode;
    bool m_answered = false;
    bool m_abandoned = false;
};

Q_DECLARE_METATYPE(Watch *)

// The platform part of the watcher; lives on the watcher's own thread.
class FilesystemWatcherPrivate : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void rescan(int watch_id);
    void added(int watch_id, bool is_dir, QString path);
    void updated(int watch_id, bool is_dir, QString path);
    void deleted(int watch_id, bool is_dir, QString path);
    void moved(int watch_id, bool is_dir, QString from, QString to);
    void changed(int watch_id, QString path);

public slots:
    virtual void add(Watch *w) = 0;
    virtual void remove(Watch *w) = 0;
    virtual void loop() {}
};

// Reports changes below watched folder roots as Events of their Watch. The
// platform watcher runs on a thread of its own; everything else, and the
// Watch signals, run on the thread this object lives in.
class FilesystemWatcher : public QObject
{
    Q_OBJECT

public:
    struct WatchResult
    {
        Watch *watch = nullptr;
        Error error;
    };

    explicit FilesystemWatcher(QObject *parent = nullptr);
    ~FilesystemWatcher() override;

    // Starts watching a root (code 9 when it is watched already; the
    // platform's failure, or code 32 when it did not answer in time).
    WatchResult watch(const QString &path, int mode);
    // Stops watching a root (code 10 when it is not watched). No event of
    // that watch is delivered afterwards.
    Error unwatch(const QString &path);

    // The platform watcher (tests reach its slots through queued calls).
    FilesystemWatcherPrivate *platformWatcher() const { return d; }

signals:
    void pathChanged(QString path);

public slots:
    void rescan(int id);
    void added(int id, bool is_dir, QString path);
    void updated(int id, bool is_dir, QString path);
    void deleted(int id, bool is_dir, QString path);
    void moved(int id, bool is_dir, QString from, QString to);
    void changed(int id, QString path);

private:
    Watch *target(int id, const QString &path) const;
    void emitEvent(Watch *w, int type, bool isDir, const QString &path, const QString &newPath = QString());

    FilesystemWatcherPrivate *d = nullptr;
    ServiceThread *m_thread = nullptr;
    int m_nextId = 1;
    QHash<int, QString> m_idToPath;
    QHash<QString, Watch *> m_pathToWatch;
};

// Holds every event of its source for 10 seconds (process clock) and then
// passes it on, in arrival order; nothing is merged or dropped.
class FilesystemWatcherDelayer : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 HoldMs = 10000;
    static constexpr qint64 TickMs = 1000;

    explicit FilesystemWatcherDelayer(QObject *source);

    int heldCount() const { return int(m_held.size()); }
    // Passes on every event held for more than HoldMs (what each tick does).
    void releaseDue();

signals:
    void changed(Event e);

public slots:
    void changedInternal(Event e);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    struct HeldEvent
    {
        qint64 queuedAt = 0;
        Event e;
    };
    std::vector<HeldEvent> m_held;
    QObject *m_source = nullptr;
    int m_timerId = -1;
};
