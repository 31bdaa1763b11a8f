#pragma once

#include "abstractmanager.h"
#include "clock.h"
#include "error.h"

#include <QHash>
#include <QMetaType>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class QTimer;
class MountpointMessage;
class ScanManagerMessage;
class ExceptionManagerMessage;
namespace yupl {
class uploadstub;
class uploadrequest;
} // namespace yupl

// The upload error manager's worker does nothing: the manager works on its own thread.
class UploadErrorManagerWorker : public AbstractManagerWorker
{
    Q_OBJECT
public:
    explicit UploadErrorManagerWorker(QObject *owner = nullptr)
        : AbstractManagerWorker(owner, QStringLiteral("UploadErrorManagerWorker"))
    {
    }
    ~UploadErrorManagerWorker() override { stopBeforeDestruction(); }

protected:
    void doWork() override {}
    bool isFinished() override { return true; }
};

// Keeps the failed backup uploads per folder and file (envelope type 9,
// "uem"), shows them to the user and retries them by asking the scanner to
// rescan their folders: at most once per 30 s per folder, and for each error
// code only once no error of that code has come for 600 s (30 s for a full
// disk of the client's own); capacity errors wait for the capacity retry or
// the user's.
class UploadErrorManager : public AbstractManager
{
    Q_OBJECT

public:
    struct UploadError
    {
        Error error;
        int id = 0;
        int parent = 0;
        int mountpoint = -1;
        QString path;
        int attempts = 0;
        int state = 0; // 0 recorded, 1 failed again, 2 being uploaded again
        yclock::Stopwatch time;
    };
    enum State { Recorded = 0, FailedAgain = 1, Resolving = 2 };

    struct MountpointErrors
    {
        ~MountpointErrors() { qDeleteAll(errors); }
        int mountpoint = -1;
        yclock::Stopwatch lastRetry;
        QHash<int, UploadError *> errors;
    };

    using force_retry_func = std::function<bool(Error::ErrorType)>;

    static constexpr qint64 CodeQuietSecs = 600;
    // The quiet time of NoSpaceOnDevice: the client's own disk was full (its
    // upload queue could not store the file), which says nothing about the file.
    static constexpr qint64 LocalDiskQuietSecs = 30;
    static constexpr qint64 MountpointRetryMs = 30000;
    static constexpr int CheckIntervalMs = 5000;
    static constexpr int PushIntervalMs = 500;
    static constexpr qint64 PushSpacingMs = 1000;

    explicit UploadErrorManager(QObject *parent = nullptr);
    ~UploadErrorManager() override;

    void start() override;

    // The waiting rule: whether errors of the code may be retried now.
    bool isRetryDue(int code, qint64 nowSecs) const;

    // For the user interface and tests: copies of the recorded errors.
    QList<UploadError> errors(int mountpoint) const;
    int errorCount(int mountpoint) const;
    bool hasUploadStub() const { return bool(m_stub); }

signals:
    void addedError(UploadErrorManager::UploadError err);
    void updatedError(UploadErrorManager::UploadError err);
    void clearedError(int id);

public slots:
    void retry_requested(UploadErrorManager::force_retry_func func);
    void retryRequested(int mountpoint);
    void queue_error_push();
    void push_errors();
    void check_errors();
    // The upload engine's report of an upload's end.
    void onUploadFinished(std::shared_ptr<yupl::uploadrequest> request, Error error);

protected:
    void handleMessages() override;

private:
    void errorDetected(int id, int parent, const Error &error, const QString &path, int mountpoint);
    void errorResolved(int id);
    void errorResolving(int id);
    void retryMountpoint(int mountpoint, const force_retry_func &predicate);
    void retryAll(const force_retry_func &predicate);
    void onMountpointMessage(const MountpointMessage *msg);
    void onScanManagerMessage(const ScanManagerMessage *msg);
    void onExceptionMessage(const ExceptionManagerMessage *msg);
    void startTimer(QTimer *timer, int ms);

    Error m_lockError;
    QHash<int, qint64> m_lastSeenByCode;
    QSet<int> m_ignoredCodes;
    QHash<int, MountpointErrors *> m_errorsByMountpoint;
    QHash<int, int> m_mountpointById;
    QTimer *m_pushTimer = nullptr;
    yclock::Stopwatch m_pushClock;
    QTimer *m_checkTimer = nullptr;
    std::shared_ptr<yupl::uploadstub> m_stub;
};

Q_DECLARE_METATYPE(UploadErrorManager::UploadError)
Q_DECLARE_METATYPE(UploadErrorManager::force_retry_func)
