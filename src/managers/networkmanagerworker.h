#pragma once

#include "abstractnetworkmanagerworker.h"
#include "clock.h"
#include "error.h"
#include "mountpoint.h"
#include "serverpath.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <vector>

Q_DECLARE_METATYPE(std::vector<QString>)

namespace Yftp {
class NetworkRequest;
class Connection;
} // namespace Yftp

// The network manager's worker: the queue of server requests of the backup
// (mount point create, delete and restore, deletes of removed files and
// folders, the maintenance lists), at most six running at once, one
// connection per activated mount point. Results leave through the signals.
//
// enqueue() runs on the manager's thread; everything else on the worker's.
class NetworkManagerWorker : public AbstractNetworkManagerWorker
{
    Q_OBJECT

public:
    enum Category { FileCategory = 0, FolderCategory = 1, MountpointCategory = 2, TaskCategory = 3 };
    enum Kind {
        DeleteKind = 0,
        CreateKind = 2,
        ActivateKind = 9,
        DeactivateKind = 10,
        RestoreKind = 11,
        TaskListKind = 12,
        ReuploadListKind = 13,
    };

    static constexpr int MaxRunning = 6;
    static constexpr int MaxNetworkDisabledRetries = 2;
    // A running request is aborted after this long (nominal ms on the process
    // clock) and, should its task not end by itself, retired after the grace.
    static constexpr qint64 DefaultRequestTimeout = 15 * 60 * 1000;
    static constexpr qint64 AbortGrace = 30 * 1000;
    // The idle time-out handed to every task, in seconds.
    static constexpr int TaskIdleTimeoutSecs = 120;

    struct Request
    {
        ~Request();
        int category = FileCategory;
        int kind = DeleteKind;
        Mountpoint mountpoint;
        int mountpointId = -1;
        QString path;
        QString path2;
        int id = 0;
        int parentid = 0;
        qint64 size = 0;
        uint created = 0;
        uint modified = 0;
        QString checksum;
        int retries = 0;
        Yftp::NetworkRequest *task = nullptr; // owned
        int dispatches = 0;
        bool sync = false;
        // When the current task was started (nominal ms), and whether the
        // worker gave up on it.
        qint64 startedMs = 0;
        bool timedOut = false;
    };

    NetworkManagerWorker(const QString &user, const QString &password, const Yftp::Device &device,
                         QObject *parent = nullptr);
    ~NetworkManagerWorker() override;

    // Hands a request over; the worker owns it from now on.
    void enqueue(Request *request);

    void setRequestTimeout(qint64 ms) { m_requestTimeout = ms; }

    // For diagnostics and tests (under the work mutex).
    int runningCount() const;
    int queuedCount() const;
    bool isActivated(int mountpointId) const;

public slots:
    void requestFinished(int id);

signals:
    void removed(int mountpoint, QString path, int id, int parentid, bool folder, bool sync, Error error);
    void created(Mountpoint mountpoint, Error error);
    void removed(Mountpoint mountpoint, Error error);
    void failure(Error error);
    void available(int id);
    void unavailable(int id);
    void gotmaintanencetasks(std::vector<QString> tasks, Error err);
    void gotreuploadlist(std::vector<QString> checksums, Error err);

protected:
    void doWork() override;
    bool isFinished() override;
    void onThreadEnd() override;

    // Starts the server call of a request on a connection (null for the task
    // requests); null when the pair has no call. Tests put fakes here.
    virtual Yftp::NetworkRequest *startTask(const Request &request, Yftp::Connection *connection);
    // The service path of a mount point's connection.
    ServerPath rootFor(const Mountpoint &mountpoint, bool forActivation) const;

private:
    void serviceCompleted();
    void sortIncoming();
    void dispatch();
    void activate(Request *request);
    void deactivate(Request *request);
    void checkTimeouts();
    // Reports the result of a request that ends without a server answer.
    void answerDropped(const Request &request, const Error &error);
    void report(const Request &request, const Error &error);
    Yftp::Connection *connectionFor(int mountpointId);
    void dropConnection(int mountpointId);
    bool hasConnection(int mountpointId) const { return m_roots.contains(mountpointId); }

    QList<Request *> m_incoming;
    QList<Request *> m_queue;
    QList<Request *> m_activations;
    QList<int> m_finishedIds;
    QHash<int, Request *> m_running;
    QHash<int, QSet<int>> m_deactivations;
    // The service path of every mount point with a connection; the
    // connection objects themselves (the base's table) are made on the
    // worker's thread when first needed and go with the thread.
    QHash<int, ServerPath> m_roots;
    qint64 m_requestTimeout = DefaultRequestTimeout;
};
