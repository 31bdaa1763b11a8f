#pragma once

// Renames on the service of names that cannot be carried locally. Renames
// are queued and sent in one batch every 30 seconds ("mvDir" for a folder,
// "mv" for a file); a taken target is tried again under its next conflict
// name, a source the service does not find at most three times.

#include "error.h"
#include "transform.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace Yftp {
class stub;
}

namespace transforms {

class remotetransformer : public QObject
{
    Q_OBJECT

public:
    static constexpr int PushIntervalMs = 30000;
    // A "Does not exist" answer is tried again while the attempts are at most this.
    static constexpr int MaxMissingAttempts = 3;
    // Conflict names tried for one rename before it is given up.
    static constexpr int MaxConflictNames = 20;

    struct todo
    {
        transform_ptr transform;
        std::function<void(Error)> callback;
        qint64 sequence = 0;
        int attempts = 0;
        int conflicts = 0; // conflict names tried so far
    };

    // The process-wide transformer, made on first use on the calling thread
    // (the file-service client must be initialised).
    static std::shared_ptr<remotetransformer> instance();

    ~remotetransformer() override;

    // Queues a rename of the transform's source to its target on the service.
    // The callback gets the answer's Error.
    void add(const transform_ptr &t, std::function<void(Error)> callback);
    // The renames waiting for the next push.
    std::vector<std::shared_ptr<todo>> queued() const;
    bool isTimerActive() const;

public slots:
    // Sends every queued rename and empties the queue.
    void push();

private:
    remotetransformer();
    void armTimer();
    void enqueue(const transform_ptr &t, std::function<void(Error)> callback, int attempts, int conflicts);
    void finished(const std::shared_ptr<todo> &item, const QByteArray &body, const Error &err);
    // A "Does not exist" answer: the rename counts as done when the source is
    // gone and the target is there.
    void missing(const std::shared_ptr<todo> &item, const Error &err);

    std::shared_ptr<Yftp::stub> m_stub;
    QTimer *m_timer = nullptr;
    mutable QMutex m_mutex;
    std::vector<std::shared_ptr<todo>> m_queue;
};

// Hands a rename on the service to the process-wide transformer.
void push_remote(const transform_ptr &t, std::function<void(Error)> callback);

// The rename on the service that a name found there needs (a folder's with
// the folder request); null when the name needs none.
transform_ptr remote_repair(const QString &remotePath, bool isFolder);

} // namespace transforms
