#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

// The one thread policy of the process. Every long-lived thread (the file
// service's network thread, the sign-in thread, manager workers, checksum and
// upload threads, ...) is a ServiceThread: it has a name, is registered while
// it exists, and ends the same way everywhere:
//   ask it to stop -> wait a bounded time -> join, or, when the caller chose
//   so, leave it running on purpose and say so in the log.
// Shutdown can stop all of them under one watchdog with stopAll().
//
// The waits here are real milliseconds: they bound how long a thread may take
// to end, which does not shrink when a test runs the process clock faster.
//
// A subclass that overrides run() must be stopped before it is destroyed (use
// finish(), or its own stop): by the time ~ServiceThread runs, the subclass's
// part is gone while its thread might still use it.
class ServiceThread : public QThread
{
    Q_OBJECT

public:
    enum OnTimeout {
        Join, // wait for the thread however long it takes
        Leak, // leave it running, logged; the object is never deleted
    };

    explicit ServiceThread(const QString &name, QObject *parent = nullptr);
    // Stops the thread (asks, then joins) when it still runs, and leaves the
    // registry only once no stopAll() holds it.
    ~ServiceThread() override;

    QString name() const { return m_name; }

    // Asks the thread to stop (requestStop) and waits up to waitMs. True when
    // the thread has ended. With Join it then waits without bound; with Leak
    // it returns false and the thread goes on. Called from the thread itself
    // it only asks and returns false.
    bool stop(int waitMs, OnTimeout onTimeout = Join);

    // Stops and deletes a thread: a thread that ended is deleted; one that
    // did not end within waitMs is joined and deleted (Join) or deliberately
    // leaked, logged and left registered (Leak). Safe with nullptr.
    static void finish(ServiceThread *thread, int waitMs, OnTimeout onTimeout = Join);

    // Asks every registered thread to stop (in the reverse order of their
    // creation) and waits for them until deadlineMs has passed in all; true
    // when all have ended. Threads still running at the deadline are logged
    // by name. A thread calling this is not waited for.
    static bool stopAll(int deadlineMs);

    // The names of the registered threads that are running.
    static QStringList running();

    // From now on stopAll() passes this thread by. Whoever deletes a thread
    // calls it first (finish() does): a subclass's parts go before the
    // registry lets go of the object, and a stopAll() on another thread
    // must not call into them meanwhile.
    void retire();

protected:
    // Asks the thread to end without waiting: the default requests
    // interruption and quits the event loop. Threads with their own stop
    // protocol (manager workers) override it. Called from any thread.
    virtual void requestStop();

private:
    QString m_name;
    int m_holds = 0; // stopAll() calls using this object; guarded by the registry mutex
    bool m_retired = false; // guarded by the registry mutex
};
