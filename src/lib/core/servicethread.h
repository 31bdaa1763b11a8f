#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

// The one thread policy of the process. Every long-lived thread (the file
// service's network thread, the sign-in thread, manager workers, checksum and
// upload threads, ...) is a ServiceThread: it has a name, is registered while
// it exists, and ends the same way everywhere:
//   quit its event loop -> wait a bounded time -> join, or, when the caller
//   chose so, leave it running on purpose and say so in the log.
// Shutdown can stop all of them under one watchdog with stopAll().
class ServiceThread : public QThread
{
    Q_OBJECT

public:
    enum OnTimeout {
        Join, // wait for the thread however long it takes
        Leak, // leave it running, logged; the object is never deleted
    };

    explicit ServiceThread(const QString &name, QObject *parent = nullptr);
    // Stops the thread (quit, then join) when it still runs. A ServiceThread
    // is never destroyed while running.
    ~ServiceThread() override;

    QString name() const { return m_name; }

    // Quits the event loop (and calls requestInterruption) and waits up to
    // waitMs. True when the thread has ended. With Join it then waits without
    // bound; with Leak it returns false and the thread goes on.
    bool stop(int waitMs, OnTimeout onTimeout = Join);

    // Stops and deletes a thread: a thread that ended is deleted; one that
    // did not end within waitMs is joined (Join) or deliberately leaked and
    // logged (Leak). Safe with nullptr.
    static void finish(ServiceThread *thread, int waitMs, OnTimeout onTimeout = Join);

    // Stops every registered thread within deadlineMs in all (their order of
    // creation reversed); true when all have ended. Threads still running at
    // the deadline are logged by name.
    static bool stopAll(int deadlineMs);

    // The names of the registered threads that are running.
    static QStringList running();

private:
    QString m_name;
};
