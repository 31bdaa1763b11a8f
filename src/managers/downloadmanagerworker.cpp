/*
 * Turns download requests from other threads into running transfers, in passes on the worker's
 * thread. addRequest() and the setters record what is wanted under workMutex(); doWork() then
 * carries it out in a fixed order: limits, aborts, ended transfers, run state, and last storing,
 * taking and starting. A request moves from m_incoming to a database row, then as an entry to
 * m_waiting and m_active, while m_known indexes the entries in memory by row id. finish() is the
 * common exit of entries: it answers the caller, drops the row and keeps the per-queue counts that
 * decide whether work is left.
 */
#include "downloadmanagerworker.h"

#include "downloadratecontroller.h"
#include "downloadtask.h"
#include "fileio.h"
#include "filesystem.h"
#include "logging.h"
#include "requestfactories.h"
#include "ynetworkaccessmanager.h"

#include <QFile>
#include <QMutexLocker>
#include <QSet>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("DLMW");
    return l;
}

// The id is the row's own here, the key of m_known; answers replace it with the caller's id before
// they go out.
Yftp::FileMetaData metadataOf(const DownloadDatabase::DownloadRecord &r)
{
    Yftp::FileMetaData m;
    m.created = r.created;
    m.modified = r.modified;
    m.localPath = r.localpath;
    m.size = r.size;
    m.checksum = r.checksum;
    m.id = r.id;
    m.revision = r.revision;
    m.flags = r.flags;
    m.confinedTo = r.root;
    return m;
}

} // namespace

DownloadmanagerWorker::DownloadmanagerWorker(int maxCount, qint64 rate, const QString &dbFolder, QObject *owner)
    : AbstractManagerWorker(owner, QStringLiteral("DownloadWorker")),
      m_appliedMaxCount(maxCount),
      m_requestedMaxCount(maxCount),
      m_appliedRate(rate),
      m_requestedRate(rate),
      m_dbFolder(dbFolder)
{
    register_download_meta_types();
}

// The thread has to stop first, since release() deletes objects the thread works with. If
// onThreadEnd() has already released them, the second call finds empty lists and null pointers.
DownloadmanagerWorker::~DownloadmanagerWorker()
{
    stopBeforeDestruction();
    release();
}

void DownloadmanagerWorker::onThreadEnd()
{
    // The tasks, the database connection and the network objects belong to
    // this thread: they go before it ends.
    QMutexLocker lock(workMutex());
    // An abort asked for while the worker stopped applies to this run only:
    // the stop ends every download of it anyway, and a later start must not
    // cancel what is asked for then.
    if (!m_aborts.isEmpty())
        YLOG_TRACE(logger(), "Dropping %1 pending aborts at stop", m_aborts.size());
    m_aborts.clear();
    // These are answered now because release() would delete them without a word to the caller.
    while (!m_abortedIncoming.isEmpty())
        dropRequest(m_abortedIncoming.takeFirst(), Error(Error::Cancelled, QString()));
    release();
}

void DownloadmanagerWorker::release()
{
    QSet<DownloadEntry *> entries;
    for (DownloadEntry *e : qAsConst(m_known))
        entries.insert(e);
    for (DownloadEntry *e : qAsConst(entries)) {
        if (e->task) {
            // Cut off first, so that the abort can't call back into requestFinished().
            e->task->disconnect(this);
            e->task->abort();
            delete e->task;
        }
        delete e;
    }
    // m_active and m_waiting point to the same entries as m_known, so they are emptied without
    // deleting anything.
    m_known.clear();
    m_active.clear();
    m_waiting.clear();
    m_finishedIds.clear();
    qDeleteAll(m_incoming);
    m_incoming.clear();
    qDeleteAll(m_abortedIncoming);
    m_abortedIncoming.clear();
    delete m_database;
    m_database = nullptr;
    // The tasks were given pointers to the rate controller and the network manager, so these two
    // go after the tasks.
    delete m_rateController;
    m_rateController = nullptr;
    delete m_network;
    m_network = nullptr;
    releaseDestinations();
}

// The first file of a job opens its destination and notes the folder's device and inode; every
// file, the first included, then compares the path with them. If the folder was opened as inode
// 900 and the path now leads to inode 901, the file is refused. Sync files and requests without a
// root pass unchecked.
Error DownloadmanagerWorker::checkDestination(const DownloadEntry *e)
{
#ifdef Q_OS_UNIX
    const QString &root = e->metadata.confinedTo;
    if (e->queue == -1 || root.isEmpty())
        return Error();
    const QByteArray path = QFile::encodeName(root);
    auto held = m_destinations.find(e->queue);
    if (held == m_destinations.end()) {
        HeldDestination d;
        // The job's first file makes its destination, as the file's own
        // folders are made below it.
        if (!FileSystem::Backend()->stat(root).exists)
            FileSystem::Backend()->makePath(root);
        // While the descriptor is open the system can't give the inode number to another folder,
        // so an equal device and inode do mean the same folder. O_DIRECTORY makes the open fail on
        // anything but a folder.
        d.fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (d.fd < 0 || ::fstat(d.fd, &st) != 0) {
            // Built before the close below, which may change errno.
            const Error failed = yfs::errorFromErrno(errno, QStringLiteral("open the destination %1").arg(root));
            if (d.fd >= 0)
                ::close(d.fd);
            return failed;
        }
        d.device = quint64(st.st_dev);
        d.inode = quint64(st.st_ino);
        held = m_destinations.insert(e->queue, d);
    }
    struct stat now {};
    const bool same = ::stat(path.constData(), &now) == 0 && quint64(now.st_dev) == held->device
        && quint64(now.st_ino) == held->inode;
    if (same)
        return Error();
    if (!held->reported) {
        held->reported = true;
        YLOG_WARN(logger(), "The destination %1 of download job %2 is no longer the folder the job writes to (it was "
                            "moved, or replaced by a link): its files are not written there",
                  Log::escaped(root), e->queue);
    }
    return Error(Error::PermissionDenied,
                 QStringLiteral("The destination %1 was replaced while the download ran").arg(root));
#else
    Q_UNUSED(e)
    return Error();
#endif
}

void DownloadmanagerWorker::releaseDestinations()
{
#ifdef Q_OS_UNIX
    for (const HeldDestination &d : qAsConst(m_destinations)) {
        if (d.fd >= 0)
            ::close(d.fd);
    }
#endif
    m_destinations.clear();
}

// Takes ownership. The request stays in memory until a pass stores it, and a stop applied before
// that answers it as cancelled.
void DownloadmanagerWorker::addRequest(DownloadRequest *request)
{
    QMutexLocker lock(workMutex());
    m_incoming.append(request);
    workSoon();
}

void DownloadmanagerWorker::workSoon()
{
    // One pass for any number of calls before it runs; the tick stays the
    // pace of everything else.
    if (m_workSoon.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the pass: a request that comes in while tick() runs then posts
            // another pass, where a later reset would swallow it.
            m_workSoon = false;
            tick();
        },
        Qt::QueuedConnection);
}

void DownloadmanagerWorker::abortQueue(int queue)
{
    QMutexLocker lock(workMutex());
    // The abort reaches what was asked for before it, never a request that
    // arrives between now and the next tick.
    for (int i = 0; i < m_incoming.size();) {
        // takeAt() slides the next request into place i, so the index moves on only when nothing
        // was taken: aborting 7 in queues 7, -1, 7 leaves just -1, and the two taken keep their
        // order.
        if (m_incoming.at(i)->queue == queue)
            m_abortedIncoming.append(m_incoming.takeAt(i));
        else
            ++i;
    }
    m_aborts.append(queue);
}

void DownloadmanagerWorker::abort_sync_downloads()
{
    abortQueue(-1);
}

void DownloadmanagerWorker::setJobBase(int queue, const CountPair &base)
{
    QMutexLocker lock(workMutex());
    m_jobBases[queue] = base;
}

// Just a wish until applyRunState() compares it with the state in force. A stop and a start
// between two passes cancel out, and running transfers go on untouched.
void DownloadmanagerWorker::setRunning(bool running)
{
    QMutexLocker lock(workMutex());
    m_requestedRunning = running;
}

void DownloadmanagerWorker::setMaxDownloadCount(int count)
{
    QMutexLocker lock(workMutex());
    m_requestedMaxCount = count;
}

void DownloadmanagerWorker::setMaxDownloadRate(qint64 rate)
{
    QMutexLocker lock(workMutex());
    m_requestedRate = rate;
}

qint64 DownloadmanagerWorker::downloadRateInForce() const
{
    QMutexLocker lock(workMutex());
    return m_rateController ? m_rateController->rate() : -1;
}

bool DownloadmanagerWorker::isFinished()
{
    QMutexLocker lock(workMutex());
    // While the worker finishes no download starts, but those that ended
    // are still taken in: the stop waits for what is under way, and what is
    // queued stays in the queue's database for the next start.
    processFinished();
    return m_active.isEmpty();
}

void DownloadmanagerWorker::doWork()
{
    QMutexLocker lock(workMutex());
    // Requests, aborts and changed limits stay recorded when the database can't be opened, and the
    // next pass tries again.
    if (!ensureSetUp())
        return;
    if (m_requestedMaxCount != m_appliedMaxCount) {
        m_appliedMaxCount = m_requestedMaxCount;
        YLOG_DEBUG(logger(), "Set max download count to : %1", m_appliedMaxCount);
    }
    if (m_requestedRate != m_appliedRate) {
        m_appliedRate = m_requestedRate;
        m_rateController->changeRate(m_appliedRate);
        YLOG_DEBUG(logger(), "Set max download rate to : %1", qint32(m_appliedRate));
    }
    // Aborts first: they reach only what was queued before them.
    processAborts();
    // Finished transfers give their places to waiting ones in the same pass.
    processFinished();
    // In this order a new request can be stored, taken and started within one pass.
    if (applyRunState()) {
        persistQueue();
        next();
        startDownloads();
    }
    processFinished();
    m_database->remove();
}

// m_database marks the setup as complete and is reset when opening fails, while the network
// manager and the rate controller are kept for the next attempt. All three are created here and
// not in the constructor, so that they belong to the worker's thread.
bool DownloadmanagerWorker::ensureSetUp()
{
    if (m_database)
        return true;
    if (!m_network)
        m_network = new YNetworkAccessManager();
    if (!m_rateController) {
        m_rateController = new Yftp::DownloadRateController();
        m_rateController->startTimer(m_appliedRate);
    }
    m_database = new DownloadDatabase(m_dbFolder);
    const Error err = m_database->open();
    if (err.isError()) {
        emit failure(err);
        delete m_database;
        m_database = nullptr;
        return false;
    }
    return true;
}

// The written flag tells whether persistQueue() has counted the file in the queue's total. If so
// it must count as done too, or the queue would go on looking unfinished; a request that never
// became a row must leave the counts alone.
void DownloadmanagerWorker::answerDropped(int queue, int callerid, Yftp::FileMetaData metadata,
                                          const QString &remotepath, const Error &err, bool written)
{
    metadata.id = callerid;
    metadata.queue = queue;
    if (queue != -1)
        metadata.remotePath = remotepath;
    if (written)
        m_queueStats[queue].first += Count(1, metadata.size);
    emit downloaded(metadata, err);
}

void DownloadmanagerWorker::dropRequest(DownloadRequest *r, const Error &err)
{
    Yftp::FileMetaData m;
    m.created = r->created;
    m.modified = r->modified;
    m.localPath = r->localpath;
    m.size = r->size;
    m.checksum = r->checksum;
    m.revision = r->revision;
    m.flags = r->flags;
    m.confinedTo = r->root;
    answerDropped(r->queue, r->callerid, m, r->remotepath, err, false);
    delete r;
}

// Applies a changed wish and returns the state in force. A stop answers as cancelled whatever
// hasn't started: incoming requests, waiting entries and rows still in the database. Running
// transfers are only aborted here and leave through processFinished() once they report their end.
bool DownloadmanagerWorker::applyRunState()
{
    if (m_requestedRunning == m_appliedRunning)
        return m_appliedRunning;
    m_appliedRunning = m_requestedRunning;
    YLOG_TRACE(logger(), m_appliedRunning ? "Starting" : "Stopping");
    int cancels = 0;
    if (!m_appliedRunning) {
        const Error paused(Error::Cancelled, QStringLiteral("Downloads paused"));
        // Requests not yet queued are answered: their requesters must not wait for them.
        while (!m_incoming.isEmpty()) {
            dropRequest(m_incoming.takeFirst(), paused);
        }
        for (DownloadEntry *e : qAsConst(m_active)) {
            if (e->task) {
                e->task->abort();
                ++cancels;
                YLOG_TRACE(logger(), "Aborting : %1", e->remotepath);
            } else {
                YLOG_WARN(logger(), "No task for aborting??? %1", e->remotepath);
            }
        }
        bool wentWaiting = false;
        while (!m_waiting.isEmpty()) {
            DownloadEntry *e = m_waiting.first();
            const int id = e->metadata.id;
            const Error err = m_database->removeOne(id);
            if (err.isError())
                YLOG_WARN(logger(), "Unable to clear waiting download from database %1", err.message());
            // Out of the list first, as finish() deletes the entry and doesn't touch m_waiting.
            m_waiting.removeFirst();
            finish(e, paused);
            wentWaiting = true;
        }
        // Rows not taken into memory yet are answered as well before they go.
        const DownloadDatabase::SelectResult rest = m_database->selectWaiting();
        // Passed as written, so that the files count as done and the queue's counts can even out.
        for (const DownloadDatabase::Record &r : rest.records)
            answerDropped(r->queue, r->callerid, metadataOf(*r), r->remotepath, paused, true);
        if (wentWaiting || !rest.records.isEmpty()) {
            const Error err = m_database->clearNotInState(2);
            if (err.isError())
                YLOG_WARN(logger(), "Error clearing download list: %1", err.message());
            else
                YLOG_TRACE(logger(), "Cleared all but started");
        }
        m_database->remove();
    }
    // With transfers still ending, going unavailable is announced later by processFinished(), when
    // m_known is empty. A start has no cancels and is announced at once.
    if (cancels == 0)
        emit availiability(m_appliedRunning);
    else
        YLOG_TRACE(logger(), "Not unavailiable yet. %1 cancels. %2", cancels, m_finishedIds.size());
    return m_appliedRunning;
}

// Moves the incoming requests into the database in one batch. Just the files that add() reports as
// added raise the queue's total, so three files of 100 bytes for queue 7 raise it by 3 files and
// 300 bytes; dropped ones are answered with their own error.
void DownloadmanagerWorker::persistQueue()
{
    if (m_incoming.isEmpty())
        return;
    QList<DownloadDatabase::Record> records;
    while (!m_incoming.isEmpty()) {
        DownloadRequest *r = m_incoming.takeFirst();
        auto rec = std::make_shared<DownloadDatabase::DownloadRecord>();
        rec->callerid = r->callerid;
        rec->queue = r->queue;
        rec->checksum = r->checksum;
        rec->size = r->size;
        rec->created = r->created;
        rec->modified = r->modified;
        rec->localpath = r->localpath;
        rec->remotepath = r->remotepath;
        rec->revision = r->revision;
        rec->flags = r->flags;
        rec->root = r->root;
        rec->attempts = 0;
        rec->state = 1;
        records.append(rec);
        delete r;
    }
    const QList<DownloadDatabase::Record> all = records;
    DownloadDatabase::AddResult result = m_database->add(records);
    if (result.error.isError()) {
        YLOG_WARN(logger(), "Error persisting queue %1", result.error.message());
        for (const DownloadDatabase::Record &r : all)
            answerDropped(r->queue, r->callerid, metadataOf(*r), r->remotepath, result.error, false);
        return;
    }
    for (const auto &d : qAsConst(result.dropped))
        answerDropped(d.first->queue, d.first->callerid, metadataOf(*d.first), d.first->remotepath, d.second, false);
    if (result.total.files >= 1) {
        m_database->setState();
        for (auto it = result.added.cbegin(); it != result.added.cend(); ++it)
            m_queueStats[it.key()].second += it.value();
        reportProgress();
    }
}

DownloadEntry *DownloadmanagerWorker::entryFromRecord(const DownloadDatabase::Record &record) const
{
    auto *e = new DownloadEntry;
    e->queue = record->queue;
    e->callerid = record->callerid;
    e->metadata = metadataOf(*record);
    e->remotepath = record->remotepath;
    return e;
}

// Aborts one queue at a time. Running transfers are told to stop and keep their entry until they
// report the end, while waiting entries and the rows selected for the queue are finished on the
// spot.
void DownloadmanagerWorker::processAborts()
{
    while (!m_abortedIncoming.isEmpty())
        dropRequest(m_abortedIncoming.takeFirst(), Error(Error::Cancelled, QString()));
    bool any = false;
    while (!m_aborts.isEmpty()) {
        const int queue = m_aborts.takeFirst();
        any = true;
        int started = 0;
        for (DownloadEntry *e : qAsConst(m_active)) {
            if (e->queue == queue)
                ++started;
        }
        YLOG_TRACE(logger(), "Aborting queue : %1(%2)", queue, started);
        for (DownloadEntry *e : qAsConst(m_active)) {
            // requestFinished() merely notes the id, so m_active doesn't change during this loop.
            if (e->queue == queue && e->task)
                e->task->abort();
        }
        for (int i = 0; i < m_waiting.size();) {
            DownloadEntry *e = m_waiting.at(i);
            if (e->queue != queue) {
                ++i;
                continue;
            }
            m_waiting.removeAt(i);
            finish(e);
        }
        const DownloadDatabase::SelectResult rows = m_database->select(queue);
        for (const DownloadDatabase::Record &r : rows.records) {
            DownloadEntry *e = entryFromRecord(r);
            // A row becomes an entry for a moment so that finish() can answer it, count it and
            // remove the row like the others.
            m_known.insert(e->metadata.id, e);
            finish(e);
        }
        YLOG_TRACE(logger(), "Aborted? %1 left", m_known.size());
    }
    if (any) {
        m_database->remove();
        reportProgress();
    }
}

bool DownloadmanagerWorker::hasOutstandingWork() const
{
    // This worker's own counts decide: every row written for a queue is
    // either finished here or still to be taken and started.
    for (auto it = m_queueStats.cbegin(); it != m_queueStats.cend(); ++it) {
        if (it.value().first.files != it.value().second.files)
            return true;
    }
    return false;
}

// Tops up the window: with 3 transfers active and 40 entries waiting there is space for 50 - 3 -
// 40 = 7 rows. Checking the counts first spares idle passes a database query.
void DownloadmanagerWorker::next()
{
    if (!hasOutstandingWork())
        return;
    const int space = Window - m_active.size() - m_waiting.size();
    if (space <= 0)
        return;
    const DownloadDatabase::SelectResult result = m_database->takeNext(space);
    if (result.error.isError())
        YLOG_WARN(logger(), "Error grabbing next %1", result.error.message());
    bool taken = false;
    for (const DownloadDatabase::Record &r : result.records) {
        DownloadEntry *e = entryFromRecord(r);
        if (m_known.contains(e->metadata.id)) {
            YLOG_WARN(logger(), "Duplicate download %1 %2", e->metadata.id, e->metadata.localPath);
            delete e;
            continue;
        }
        m_waiting.append(e);
        m_known.insert(e->metadata.id, e);
        m_database->queueState(r);
        taken = true;
        DownloadItemData data;
        data.id = e->metadata.id;
        data.size = e->metadata.size;
        data.state = DownloadItemData::Queued;
        data.name = e->remotepath.section(QLatin1Char('/'), -1);
        data.remotePath = e->remotepath;
        data.localPath = e->metadata.localPath;
        emit added(data);
    }
    if (taken)
        m_database->setState();
}

void DownloadmanagerWorker::startDownloads()
{
    if (!hasOutstandingWork())
        return;
    // A lowered limit doesn't stop transfers: 5 active under a limit of 2 give -3, and none start
    // until fewer than 2 are left.
    int room = m_appliedMaxCount - m_active.size();
    while (room > 0 && !m_waiting.isEmpty()) {
        // Spent before the destination check, so a refused file uses up a place of this pass as
        // well.
        --room;
        DownloadEntry *e = m_waiting.takeFirst();
        const Error destination = checkDestination(e);
        if (destination.isError()) {
            finish(e, destination);
            continue;
        }
        e->task = Yftp::makeDownloadTask(e->remotepath, e->metadata, m_network, m_rateController, e->metadata.flags);
        e->task->setTimeout(60);
        if (e->task->error().isError())
            YLOG_WARN(logger(), "Error starting download. [%2] %1", e->task->description(), e->metadata.id);
        e->task->setId(e->metadata.id);
        connect(e->task, &Yftp::NetworkRequest::finished, this, &DownloadmanagerWorker::requestFinished);
        connect(e->task, &Yftp::NetworkRequest::progress, this, &DownloadmanagerWorker::download_progress);
        m_active.insert(e->metadata.id, e);
        DownloadItemData data;
        data.id = e->metadata.id;
        data.size = e->metadata.size;
        data.state = DownloadItemData::Downloading;
        emit update(data);
    }
}

void DownloadmanagerWorker::download_progress(qint64 bytes, qint64 total)
{
    auto *task = qobject_cast<Yftp::NetworkRequest *>(sender());
    if (!task)
        return;
    const int id = task->id();
    {
        // The lock ends before the signal goes out. A transfer whose entry is gone reports no
        // progress.
        QMutexLocker lock(workMutex());
        if (!m_known.contains(id)) {
            YLOG_DEBUG(logger(), "Invalid progress %1", id);
            return;
        }
    }
    emit progress(id, bytes, total);
}

// Just notes the id and asks for a pass: the entry and the task are freed later through finish(),
// not while the task is still emitting. The argument is ignored; the id comes from the sender.
void DownloadmanagerWorker::requestFinished(int)
{
    auto *task = qobject_cast<Yftp::NetworkRequest *>(sender());
    if (!task)
        return;
    disconnect(task, &Yftp::NetworkRequest::finished, this, &DownloadmanagerWorker::requestFinished);
    disconnect(task, &Yftp::NetworkRequest::progress, this, &DownloadmanagerWorker::download_progress);
    QMutexLocker lock(workMutex());
    const int id = task->id();
    if (!m_known.contains(id))
        return;
    if (m_finishedIds.contains(id)) {
        YLOG_WARN(logger(), "Double finish %1 %2", id, task->description());
    } else {
        m_finishedIds.append(id);
        // Its answer and the next transfer go at once, not at the next tick:
        // small files take less time on the wire than a tick.
        workSoon();
    }
}

QString DownloadmanagerWorker::entryText(const DownloadEntry *e) const
{
    return QStringLiteral("id:%1 callerid:%2 localpath:").arg(e->metadata.id).arg(e->callerid) + e->metadata.localPath;
}

// Answers ended transfers. When the last entry goes after a stop, the counts start over and the
// unavailability held back by applyRunState() is announced.
void DownloadmanagerWorker::processFinished()
{
    if (m_finishedIds.isEmpty())
        return;
    while (!m_finishedIds.isEmpty()) {
        const int id = m_finishedIds.takeFirst();
        DownloadEntry *e = m_known.value(id);
        if (!e) {
            YLOG_WARN(logger(), "processFinished for %1 but no such active", id);
            continue;
        }
        const Error err = e->task ? e->task->error() : Error(Error::Cancelled, QString());
        if (err.isError()) {
            if (err.code() == Error::AuthenticationError)
                emit failure(err);
            else
                YLOG_TRACE(logger(), "FinishedFAIL %1  %2", entryText(e), e->task ? e->task->description() : QString());
        } else if (e->task && e->task->isMetadataOnly()) {
            YLOG_WARN(logger(), "updating metadata on return %1", e->metadata.localPath);
            const int rowId = e->metadata.id;
            e->metadata = e->task->fileMetadata();
            // finish() needs the row id to clear the maps and the row, so it is restored after the
            // metadata is replaced.
            e->metadata.id = rowId;
        }
        finish(e);
    }
    if (!m_known.isEmpty() || m_appliedRunning) {
        reportProgress();
    } else {
        for (auto it = m_queueStats.begin(); it != m_queueStats.end(); ++it)
            it.value() = CountPair();
        m_jobBases.clear();
        m_doneCount = Count();
        m_errorCount = Count();
        emit progress(Count(), Count());
        emit availiability(false);
    }
}

// Ends an entry, whether done, failed or never started, and frees it. The caller must have taken
// it out of m_waiting, since only m_known and m_active are cleaned here. The cancelled error
// applies when there is no task; otherwise the task's own result is reported.
void DownloadmanagerWorker::finish(DownloadEntry *e, const Error &cancelled)
{
    const int id = e->metadata.id;
    emit removed(id);
    m_known.remove(id);
    m_active.remove(id);
    Yftp::FileMetaData m = e->metadata;
    m.id = e->callerid;
    m.queue = e->queue;
    if (e->queue != -1)
        m.remotePath = e->remotepath;
    const Error result = e->task ? e->task->error() : cancelled;
    emit downloaded(m, result);
    m_database->queueRemove(id);
    m_queueStats[e->queue].first += Count(1, m.size);
    if (e->task) {
        e->task->disconnect(this);
        e->task->deleteLater();
    }
    delete e;
}

// A queue with even counts moves its files to m_doneCount and starts from zero; the others make up
// the running totals. With a job base of 10 files done out of 40 and 2 of 5 done here, the
// progress is 12 of 40; without a base it is 2 of 5.
void DownloadmanagerWorker::reportProgress()
{
    Count completed;
    Count total;
    bool allComplete = true;
    for (auto it = m_queueStats.begin(); it != m_queueStats.end(); ++it) {
        const bool hasBase = m_jobBases.contains(it.key());
        const CountPair base = m_jobBases.value(it.key());
        const Count doneQ = it.value().first + (hasBase ? base.first : Count());
        if (it.value().first == it.value().second) {
            m_doneCount += doneQ;
            it.value() = CountPair();
            m_jobBases.remove(it.key());
        } else {
            completed += doneQ;
            total += hasBase ? base.second : it.value().second;
            allComplete = false;
        }
    }
    emit progress(completed, total);
    // Waits for the slowest queue: if queue 7 ends with 5 files while queue 9 still runs, those 5
    // are held in m_doneCount and reported once, together with the files of queue 9.
    if (allComplete && m_doneCount.files >= 1) {
        emit all_downloads_completed(m_doneCount, m_errorCount);
        m_doneCount = Count();
        m_errorCount = Count();
    }
}
