/*
 * Tracks failed backup uploads by mountpoint and file id, and has their folders scanned again so
 * that the files are uploaded anew. The upload engine's reports enter through onUploadFinished,
 * which records or clears an error. A timer, the user or a change of the account state then leads
 * to retryMountpoint, which publishes rescan requests, and the scanner's findings come back as
 * messages that mark errors as resolving or drop them. m_mountpointById leads from a file id to
 * the table holding its record, so the two have to change together. A second timer publishes the
 * error counts.
 */
#include "uploaderrormanager.h"

#include "logging.h"
#include "mountpointmessage.h"
#include "peermessages.h"
#include "scanmessages.h"
#include "uploaddata.h"
#include "yupl.h"

#include <QTimer>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("UEM");
    return l;
}

bool never(Error::ErrorType)
{
    return false;
}

bool always(Error::ErrorType)
{
    return true;
}

} // namespace

UploadErrorManager::UploadErrorManager(QObject *parent) : AbstractManager(new UploadErrorManagerWorker, parent)
{
    qRegisterMetaType<UploadErrorManager::force_retry_func>("UploadErrorManager::force_retry_func");
    qRegisterMetaType<UploadErrorManager::UploadError>("UploadErrorManager::UploadError");
    qRegisterMetaType<std::shared_ptr<yupl::uploadrequest>>("std::shared_ptr<yupl::uploadrequest>");
    m_ignoredCodes = {Error::DoesNotExist, Error::Cancelled};
    m_pushTimer = new QTimer(this);
    m_pushTimer->setSingleShot(false);
    connect(m_pushTimer, &QTimer::timeout, this, &UploadErrorManager::push_errors);
    m_checkTimer = new QTimer(this);
    m_checkTimer->setSingleShot(false);
    connect(m_checkTimer, &QTimer::timeout, this, &UploadErrorManager::check_errors);
    m_pushClock.start();
}

UploadErrorManager::~UploadErrorManager()
{
    qDeleteAll(m_errorsByMountpoint);
}

void UploadErrorManager::start()
{
    AbstractManager::start();
    // Made once; the engine may come up after the first start.
    if (!m_stub) {
        m_stub = yupl::make_stub();
        // The connection is made along with the stub, so a later start cannot connect twice and
        // count each failure as two attempts.
        if (m_stub) {
            m_stub->report_all = true;
            connect(m_stub.get(), &yupl::uploadstub::finished, this, &UploadErrorManager::onUploadFinished);
        } else {
            YLOG_WARN(logger(), "The upload engine is not running; upload errors are not watched yet");
        }
    }
}

// A running timer keeps its current interval. Restarting it at each error would put off the tick
// for as long as errors came faster than the interval.
void UploadErrorManager::startTimer(QTimer *timer, int ms)
{
    if (!timer->isActive())
        yclock::start(timer, ms);
}

// Waiting is counted per code, not per file, from the code's latest sighting, and must exceed the
// limit: last seen at second 1000, an ordinary code is due from 1601 and NoSpaceOnDevice from
// 1031. A code not yet seen is due at once. Capacity errors go only when a predicate forces them.
bool UploadErrorManager::isRetryDue(int code, qint64 nowSecs) const
{
    if (code == Error::CapacityError)
        return false;
    auto it = m_lastSeenByCode.constFind(code);
    // A full disk of our own is no fault of the files: they go again soon after it last showed.
    const qint64 quiet = code == Error::NoSpaceOnDevice ? LocalDiskQuietSecs : CodeQuietSecs;
    return it == m_lastSeenByCode.constEnd() || nowSecs - it.value() > quiet;
}

QList<UploadErrorManager::UploadError> UploadErrorManager::errors(int mountpoint) const
{
    QList<UploadError> out;
    if (const MountpointErrors *e = m_errorsByMountpoint.value(mountpoint)) {
        for (const UploadError *u : e->errors)
            out.append(*u);
    }
    return out;
}

int UploadErrorManager::errorCount(int mountpoint) const
{
    const MountpointErrors *e = m_errorsByMountpoint.value(mountpoint);
    return e ? e->errors.size() : 0;
}

// The request's tag serves as the mountpoint id, and extraData carries the ids of the file and its
// folder. A cancelled upload proves neither failure nor success, so it leaves an existing record
// as it was.
void UploadErrorManager::onUploadFinished(std::shared_ptr<yupl::uploadrequest> request, Error error)
{
    if (!request || !request->data || error.code() == Error::Cancelled)
        return;
    const auto &data = request->data;
    // Uploads without a folder tag are not backup uploads.
    if (data->tag < 0 || !data->extraData.contains(QStringLiteral("id"))
        || !data->extraData.contains(QStringLiteral("parent")))
        return;
    const int id = data->extraData.value(QStringLiteral("id")).toInt();
    const int parent = data->extraData.value(QStringLiteral("parent")).toInt();
    if (error.code() == Error::NoError) {
        errorResolved(id);
        return;
    }
    YLOG_WARN(logger(), "Detected upload error: %1 => %2", data->localpath, error.message());
    errorDetected(id, parent, error, data->localpath, data->tag);
}

// Records a failure or, if the file already has a record, counts one more attempt on it. An
// ignored code returns before touching anything, so it neither creates a record nor prolongs a
// waiting time.
void UploadErrorManager::errorDetected(int id, int parent, const Error &error, const QString &path, int mountpoint)
{
    if (m_ignoredCodes.contains(error.code()))
        return;
    MountpointErrors *entry = m_errorsByMountpoint.value(mountpoint);
    if (!entry) {
        entry = new MountpointErrors;
        entry->mountpoint = mountpoint;
        entry->lastRetry.start();
        m_errorsByMountpoint.insert(mountpoint, entry);
    }
    // A file id belongs to one folder; a stale mapping to another goes.
    const int previous = m_mountpointById.value(id, mountpoint);
    if (previous != mountpoint) {
        if (MountpointErrors *old = m_errorsByMountpoint.value(previous)) {
            delete old->errors.take(id);
        }
    }
    m_mountpointById.insert(id, mountpoint);
    // Each new failure restarts the wait for every file with this code, so a fault that goes on
    // keeps them all from being retried by the timer.
    m_lastSeenByCode.insert(error.code(), yclock::nowSecs());

    UploadError *stored = entry->errors.value(id);
    if (!stored) {
        stored = new UploadError;
        stored->error = error;
        stored->id = id;
        stored->parent = parent;
        stored->mountpoint = mountpoint;
        stored->path = path;
        stored->attempts = 1;
        stored->state = Recorded;
        stored->time.start();
        entry->errors.insert(id, stored);
        if (error.code() != Error::NoError)
            YLOG_TRACE(logger(), "Upload error detected mp:%1 id:%2 err:%3 path:%4", mountpoint, id, error.message(),
                       path);
        emit addedError(*stored);
    } else {
        ++stored->attempts;
        stored->state = FailedAgain;
        stored->time.start();
        YLOG_TRACE(logger(), "Upload error redetected attempts:%1 mp:%2 err:%3", stored->attempts, mountpoint,
                   stored->error.message());
        emit updatedError(*stored);
    }
    startTimer(m_checkTimer, CheckIntervalMs);
    startTimer(m_pushTimer, PushIntervalMs);
}

// Also called for each successful backup upload, so an id without a mapping, a file with no
// recorded failure, is the ordinary case and ends at once.
void UploadErrorManager::errorResolved(int id)
{
    auto it = m_mountpointById.find(id);
    if (it == m_mountpointById.end())
        return;
    if (MountpointErrors *entry = m_errorsByMountpoint.value(it.value())) {
        if (UploadError *e = entry->errors.take(id)) {
            YLOG_TRACE(logger(), "Upload error resolved: (%2) %1", e->path, e->attempts);
            delete e;
            emit clearedError(id);
            startTimer(m_pushTimer, PushIntervalMs);
        }
    }
    m_mountpointById.erase(it);
}

// Called when the scanner has found the file again. The Resolving state keeps retryMountpoint from
// asking for a scan on its behalf until errorDetected resets the state or errorResolved drops the
// record.
void UploadErrorManager::errorResolving(int id)
{
    auto it = m_mountpointById.constFind(id);
    if (it == m_mountpointById.constEnd())
        return;
    MountpointErrors *entry = m_errorsByMountpoint.value(it.value());
    if (!entry) {
        YLOG_WARN(logger(), "Missing mountpoint for error trace. file:%1 mountpoint:%2", id, it.value());
        return;
    }
    UploadError *e = entry->errors.value(id);
    if (!e)
        return;
    e->state = Resolving;
    YLOG_TRACE(logger(), "Upload error attempting now: (%2 - %3==%4) %1", e->path, e->attempts, e->id, id);
    emit updatedError(*e);
}

// Run by m_checkTimer every 5 s. The first loop is a cheap way out: while every code seen is still
// waiting, no recorded error can be due, so the tables are not searched.
void UploadErrorManager::check_errors()
{
    const qint64 now = yclock::nowSecs();
    bool anyDue = false;
    for (auto it = m_lastSeenByCode.constBegin(); it != m_lastSeenByCode.constEnd() && !anyDue; ++it)
        anyDue = isRetryDue(it.key(), now);
    if (!anyDue)
        return;
    const QList<int> mountpoints = m_errorsByMountpoint.keys();
    for (int mp : mountpoints) {
        MountpointErrors *entry = m_errorsByMountpoint.value(mp);
        // The 30 s spacing applies only here; a retry asked for by the user or set off by the
        // account state calls retryMountpoint without it.
        if (entry && !entry->errors.isEmpty() && entry->lastRetry.elapsed() > MountpointRetryMs)
            retryMountpoint(mp, never);
    }
    startTimer(m_pushTimer, PushIntervalMs);
}

// Collects the parent folders of the errors that may go now and publishes them as one message.
// Folders form a set: three failed files in folder 7 and one in folder 9 give two folders to scan.
// The predicate can override the waiting time, but not the write lock or a file already resolving.
void UploadErrorManager::retryMountpoint(int mountpoint, const force_retry_func &predicate)
{
    MountpointErrors *entry = m_errorsByMountpoint.value(mountpoint);
    if (!entry)
        return;
    QHash<int, QSet<int>> requests;
    requests.insert(mountpoint, QSet<int>());
    const qint64 now = yclock::nowSecs();
    int added = 0;
    for (UploadError *e : qAsConst(entry->errors)) {
        if (e->error.isWriteLock() && m_lockError.isWriteLock())
            continue;
        const bool forced = predicate && predicate(Error::ErrorType(e->error.code()));
        if (!forced && !isRetryDue(e->error.code(), now))
            continue;
        if (e->state == Resolving) {
            YLOG_TRACE(logger(), "File %1 is already resolving", e->path);
            continue;
        }
        QSet<int> &folders = requests[e->mountpoint];
        if (!folders.contains(e->parent)) {
            folders.insert(e->parent);
            ++added;
        }
        e->time.start();
    }
    // lastRetry restarts only when something is sent, so a pass that finds nothing does not cost
    // the mountpoint another 30 s.
    if (!added)
        return;
    entry->lastRetry.start();
    auto *m = new UploadErrorManagerMessage(UploadErrorManagerMessage::RescanRequests);
    m->setScanRequests(requests);
    publishContent(Message::UploadError, m);
}

// A tick within a second of the last push returns with the timer still running, so the push is
// only put off. After a push at 0 ms, an error at 100 ms starts the timer; the tick at 600 ms
// returns and the one at 1100 ms sends and stops it.
void UploadErrorManager::push_errors()
{
    if (m_pushClock.elapsed() < PushSpacingMs)
        return;
    QHash<int, int> counts;
    for (auto it = m_errorsByMountpoint.constBegin(); it != m_errorsByMountpoint.constEnd(); ++it)
        counts.insert(it.key(), it.value()->errors.size());
    auto *m = new UploadErrorManagerMessage(UploadErrorManagerMessage::ErrorCounts);
    m->setErrors(counts);
    publishContent(Message::UploadError, m);
    m_pushTimer->stop();
    m_pushClock.start();
}

void UploadErrorManager::queue_error_push()
{
    startTimer(m_pushTimer, PushIntervalMs);
}

// -1 stands for all mountpoints. Both paths force, so capacity errors and codes still waiting are
// retried as well.
void UploadErrorManager::retryRequested(int mountpoint)
{
    YLOG_TRACE(logger(), "Retry requested of errors for mountpoint: %1", mountpoint);
    if (mountpoint == -1) {
        retryAll(always);
    } else if (m_errorsByMountpoint.contains(mountpoint)) {
        retryMountpoint(mountpoint, always);
    } else {
        YLOG_WARN(logger(), "Invalid retryRequested %1", mountpoint);
    }
}

void UploadErrorManager::retry_requested(UploadErrorManager::force_retry_func func)
{
    retryAll(func);
}

void UploadErrorManager::retryAll(const force_retry_func &predicate)
{
    // Over a copy of the keys: a retry may change the table.
    const QList<int> mountpoints = m_errorsByMountpoint.keys();
    for (int mp : mountpoints)
        retryMountpoint(mp, predicate);
}

void UploadErrorManager::handleMessages()
{
    dispatchTaken({{Message::MountpointMessage, this, &UploadErrorManager::onMountpointMessage},
                   {Message::ScanManager, this, &UploadErrorManager::onScanManagerMessage},
                   {Message::ExceptionManager, this, &UploadErrorManager::onExceptionMessage}});
}

// Deleting the entry frees its records; the mappings are then walked so that clearedError goes out
// for each id that pointed to this mountpoint.
void UploadErrorManager::onMountpointMessage(const MountpointMessage *msg)
{
    if (msg->kind != MountpointMessage::Stop)
        return;
    const int mp = msg->mountpointId;
    if (MountpointErrors *entry = m_errorsByMountpoint.take(mp)) {
        YLOG_TRACE(logger(), "deleting mountpoint from error keeping %1", mp);
        delete entry;
    }
    for (auto it = m_mountpointById.begin(); it != m_mountpointById.end();) {
        if (it.value() == mp) {
            const int id = it.key();
            it = m_mountpointById.erase(it);
            emit clearedError(id);
        } else {
            ++it;
        }
    }
}

void UploadErrorManager::onScanManagerMessage(const ScanManagerMessage *msg)
{
    if (msg->kind == ScanManagerMessage::IgnoredRequest) {
        YLOG_TRACE(logger(), "ScanManager ignored scanning request for mountpoint %1, folder %2", msg->mountpointId,
                   msg->folderId);
        return;
    }
    if (msg->kind != ScanManagerMessage::Found || !msg->findings())
        return;
    for (const auto &f : *msg->findings()) {
        if (!f)
            continue;
        const bool folder = f->type == 2;
        if ((f->action == ScanManagerMessage::Added || f->action == ScanManagerMessage::Updated) && !folder) {
            errorResolving(f->id);
        } else if (f->action == ScanManagerMessage::Removed && !folder) {
            errorResolved(f->id);
        } else if (f->action == ScanManagerMessage::Removed && folder) {
            MountpointErrors *entry = m_errorsByMountpoint.value(f->mountpoint);
            if (!entry)
                continue;
            // The ids are gathered first because errorResolved takes records out of the table this
            // loop walks.
            QList<int> below;
            for (const UploadError *e : qAsConst(entry->errors)) {
                // The folder itself and what lies below it, not its namesakes
                // ("/a/b" does not hold "/a/bc").
                if (e->path == f->path || e->path.startsWith(f->path.endsWith(QLatin1Char('/')) ? f->path : f->path + QLatin1Char('/')))
                    below.append(e->id);
            }
            for (int id : below)
                errorResolved(id);
        }
    }
}

// Keeps the latest account error for the write lock test in retryMountpoint. NoError sets off a
// retry without waiting for the next check, but with never, so capacity errors and codes still
// waiting stay put.
void UploadErrorManager::onExceptionMessage(const ExceptionManagerMessage *msg)
{
    if (msg->kind != ExceptionManagerMessage::AccountLocked && msg->kind != ExceptionManagerMessage::AccountState)
        return;
    m_lockError = msg->error();
    if (m_lockError.code() == Error::NoError) {
        YLOG_TRACE(logger(), "Pushing retry of all errors");
        retryAll(never);
    }
}
