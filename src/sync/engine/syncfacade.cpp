/*
 * Gives the application one object through which to run the sync engine, which works on a thread
 * of its own. Requests go to the wrapper on that thread as queued calls, and its signals bring the
 * answers back to the thread this object lives in. The running, starting, stopping and moving
 * flags decide whether a request is sent, joined to one under way, put off or refused. Callers'
 * callbacks wait in lists until the matching signal arrives. Flags and lists have no lock, so
 * calls belong on this object's own thread. Block reports from the engine are also mirrored into
 * the name-repair list model.
 */
#include "syncfacade.h"

#include "blockerror.h"
#include "blockindex.h"
#include "logging.h"
#include "servicethread.h"
#include "syncsetup.h"
#include "transformindex.h"

#include <QDateTime>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SYNC");
    return l;
}

void registerMetaTypes()
{
    // Arguments of queued calls are copied into an event, which needs their type registered under
    // the name the signal or Q_ARG uses. That is why one vector type appears under two spellings.
    // Registering again for a further Sync object is harmless.
    qRegisterMetaType<Error>("Error");
    qRegisterMetaType<std::shared_ptr<YSync::syncdata>>("std::shared_ptr<YSync::syncdata>");
    qRegisterMetaType<missing_files_vector>("missing_files_vector");
    qRegisterMetaType<missing_files_vector>("std::vector<QPair<QString,QString> >");
    qRegisterMetaType<SyncManagerMessage::SyncFile>("SyncManagerMessage::SyncFile");
    qRegisterMetaType<shellext::net::PathState>("shellext::net::PathState");
    qRegisterMetaType<YSync::Block>("YSync::Block");
    qRegisterMetaType<QList<YSync::Block>>("QList<YSync::Block>");
    qRegisterMetaType<std::shared_ptr<YSync::BlockState>>("std::shared_ptr<YSync::BlockState>");
}

// Which block ids went to the name-repair list, process-wide like the
// block index whose blocks they mirror (GUI thread).
QHash<int, transforms::blockerror_ptr> &reportedBlocks()
{
    // Keyed by the block id cast to int; blockAdded(), blockRemoved() and blocksLoaded() must all
    // use the same cast to find each other's records.
    static QHash<int, transforms::blockerror_ptr> blocks;
    return blocks;
}

// Wrappers of threads that did not end at shutdown: never destroyed.
std::vector<std::shared_ptr<sync_thread_wrapper>> &leftRunning()
{
    // Allocated with new and never freed: a plain static vector would be destroyed at process
    // exit, and the wrappers in it with it, while their threads may still be using them.
    static auto *wrappers = new std::vector<std::shared_ptr<sync_thread_wrapper>>;
    return *wrappers;
}

} // namespace

Sync::Sync(const QString &first, const QString &second, const QString &web)
{
    registerMetaTypes();
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread. The shared pointer owns it instead.
    m_wrapper = std::make_shared<sync_thread_wrapper>(first, second, web);
    sync_thread_wrapper *w = m_wrapper.get();
    connect(w, &sync_thread_wrapper::started, this, &Sync::started);
    connect(w, &sync_thread_wrapper::stopped, this, &Sync::stopped);
    connect(w, &sync_thread_wrapper::moved, this, &Sync::moved);
    connect(w, &sync_thread_wrapper::working, this, &Sync::working);
    connect(w, &sync_thread_wrapper::query_response, this, &Sync::query_response);
    connect(w, &sync_thread_wrapper::download_please, this, &Sync::download_please);
    // Runs the other way from its neighbours: a signal of this object that the wrapper handles on
    // the engine's thread.
    connect(this, &Sync::startShare, w, &sync_thread_wrapper::startShare);
    connect(w, &sync_thread_wrapper::openUrl, this, &Sync::openUrl);
    connect(w, &sync_thread_wrapper::sync_error, this, &Sync::sync_error);
    connect(w, &sync_thread_wrapper::errors, this, &Sync::errors);
    connect(w, &sync_thread_wrapper::viewShare, this, &Sync::viewShare);
    connect(w, &sync_thread_wrapper::block_added, this, &Sync::blockAdded);
    connect(w, &sync_thread_wrapper::block_removed, this, &Sync::blockRemoved);
    connect(w, &sync_thread_wrapper::blocks_loaded, this, &Sync::blocksLoaded);
    connect(w, &sync_thread_wrapper::root_state, this, &Sync::root_state);

    m_thread = new ServiceThread(QStringLiteral("sync"));
    m_thread->start(QThread::InheritPriority);
    // The connections above choose direct or queued delivery at the moment of emitting, so they
    // become queued once the wrapper lives on the other thread. From here on its work is requested
    // through posted calls.
    m_wrapper->moveToThread(m_thread);
}

Sync::~Sync()
{
    shutdown();
}

QThread *Sync::syncThread() const
{
    return m_thread;
}

bool Sync::useSettings(std::shared_ptr<YSync::syncdata> settings)
{
    // Settings lacking one of these four values are replaced by null, so a later start() or move()
    // hands null to the wrapper. Complete settings are kept even when the result is false because
    // a set-up is still needed.
    const bool valid = settings && !settings->username.isEmpty() && !settings->remote.isEmpty()
                       && !settings->local.isEmpty() && !settings->databasepath.isEmpty();
    m_settings = valid ? std::move(settings) : nullptr;
    return valid && !m_needsSetup;
}

void Sync::lookAgain()
{
    if (m_wrapper)
        QMetaObject::invokeMethod(m_wrapper.get(), "lookAgain", Qt::QueuedConnection);
}

Error Sync::setup(std::shared_ptr<YSync::syncdata> data)
{
    // A set-up under a running, starting, stopping or moving engine would
    // remove the database it holds, or the folder being moved.
    if (m_moving || m_running || m_starting || m_stopping) {
        YLOG_WARN(logger(), "Cannot set up sync while it is %1",
                  QString::fromLatin1(m_moving ? "moving" : m_stopping ? "stopping" : "running"));
        return Error(Error::InvalidState, QStringLiteral("Sync is busy. Stop it before setting it up"));
    }
    // Taken over before the set-up runs and kept if it fails; m_needsSetup then stays as it was.
    // The set-up runs right here on the calling thread, so the call returns when it is done.
    m_settings = data;
    SyncSetup setup;
    const Error err = setup.start(data);
    if (!err.isError())
        m_needsSetup = false;
    return err;
}

void Sync::start(Done callback)
{
    if (!callback)
        callback = [](Error) {};
    // m_running stays true until stopped() arrives, so this test must come before the plain
    // running one, which would report success at once.
    if (m_running && m_stopping) {
        // Success now would be undone by the stop under way: start after it.
        m_stopCallbacks.push_back([this, callback](Error) { start(callback); });
        return;
    }
    if (m_running) {
        callback(Error());
        return;
    }
    if (m_moving) {
        callback(Error(Error::InvalidState, QStringLiteral("sync is moving. cannot start yet")));
        return;
    }
    m_startCallbacks.push_back(std::move(callback));
    // Callers that arrive during a start just join the list; one request to the wrapper answers
    // them all.
    if (m_starting || !m_thread)
        return;
    m_starting = true;
    sync_thread_wrapper *w = m_wrapper.get();
    // The lambda holds its own reference, so replacing m_settings before the engine's thread gets
    // to the call does not change which settings object it starts with.
    const std::shared_ptr<YSync::syncdata> settings = m_settings;
    QMetaObject::invokeMethod(w, [w, settings] { w->start(settings); }, Qt::QueuedConnection);
}

void Sync::started(Error err)
{
    YLOG_TRACE(logger(), "Starte sync? %1", err.message());
    m_starting = false;
    m_running = !err.isError();
    std::vector<Done> callbacks;
    // The flags are set and the list emptied before any callback runs, since a callback may call
    // start() or stop() again. Example: start(A), then stop(B) before the answer: the list holds A
    // and a lambda for B. A is told the result, then stop(B) runs; after a failed start it finds
    // nothing running and reports success.
    callbacks.swap(m_startCallbacks);
    for (const Done &callback : callbacks)
        callback(err);
}

void Sync::stop(Done callback)
{
    if (!callback)
        callback = [](Error) {};
    if (m_starting) {
        // A stop during a start waits for the start's outcome, whether good or bad, and is then
        // judged afresh.
        m_startCallbacks.push_back([this, callback](Error) { stop(callback); });
        return;
    }
    if (!m_running) {
        callback(Error());
        return;
    }
    m_stopCallbacks.push_back(std::move(callback));
    if (m_stopping)
        return;
    // Set before the signal below, so that a slot it calls directly already finds the engine
    // stopping: a query() from there is refused and a start() is put off.
    m_stopping = true;
    emit abort_sync_downloads();
    QMetaObject::invokeMethod(m_wrapper.get(), "stop", Qt::QueuedConnection);
}

void Sync::stopped(Error err)
{
    if (err.isError())
        YLOG_TRACE(logger(), "not stopppepd?! => %1", err.message());
    m_stopping = false;
    // Cleared even when the engine reports an error: a failed stop still counts as stopped, and
    // the callbacks learn of the error.
    m_running = false;
    // The engine that was asked is gone: nobody answers these any more.
    m_pendingQueries.clear();
    std::vector<Done> callbacks;
    // Swapped out first because a start() put off during the stop runs from this list and may lead
    // to new stop callbacks, which must wait for the next stop.
    callbacks.swap(m_stopCallbacks);
    for (const Done &callback : callbacks)
        callback(err);
}

void Sync::move(const QString &newParent, MoveDone callback)
{
    if (!callback)
        callback = [](Error, std::shared_ptr<YSync::syncdata>) {};
    // Needs a fully idle engine. The refusal comes at once, with null data; a move under way in
    // turn blocks start() and setup().
    if (m_running || m_starting || m_stopping || m_moving) {
        callback(Error(Error::InvalidState, QString()), nullptr);
        return;
    }
    m_moving = true;
    m_moveCallback = std::move(callback);
    sync_thread_wrapper *w = m_wrapper.get();
    const std::shared_ptr<YSync::syncdata> settings = m_settings;
    QMetaObject::invokeMethod(w, [w, settings, newParent] { w->move(settings, newParent); }, Qt::QueuedConnection);
}

void Sync::moved(Error err, std::shared_ptr<YSync::syncdata> newdata)
{
    // Without new data the old settings stay in force.
    if (newdata)
        m_settings = newdata;
    m_moving = false;
    MoveDone callback = std::move(m_moveCallback);
    // A moved-from std::function has no defined content, hence the explicit reset. Clearing it
    // before the call lets the callback begin another move without its new callback being lost.
    m_moveCallback = nullptr;
    if (callback)
        callback(err, newdata);
}

void Sync::query(const QString &path, QueryDone callback)
{
    if (!callback)
        return;
    // A stopping engine answers no more than a stopped one.
    if (!m_running || m_stopping) {
        callback(Error(Error::NotOpen, QString()), path, shellext::net::Working);
        return;
    }
    // Must be looked up before the insert, after which the path would always be found. Three
    // queries for one path before the answer give one question to the engine and three callbacks.
    const bool asked = m_pendingQueries.contains(path);
    m_pendingQueries.insert(path, qMakePair(QDateTime::currentMSecsSinceEpoch(), std::move(callback)));
    // One question answers everyone waiting for the path.
    if (!asked)
        QMetaObject::invokeMethod(m_wrapper.get(), "query", Qt::QueuedConnection, Q_ARG(QString, path));
}

std::shared_ptr<LivePathStates> Sync::livePathStates() const
{
    return m_wrapper->livePathStates();
}

void Sync::query_response(QString path, shellext::net::PathState state)
{
    if (!m_pendingQueries.contains(path)) {
        YLOG_TRACE(logger(), "404 for %1", path);
        return;
    }
    const QList<QPair<qint64, QueryDone>> waiting = m_pendingQueries.values(path);
    // Removed before the callbacks run, so one that asks for the same path again counts as a new
    // question and is sent to the engine.
    m_pendingQueries.remove(path);
    // values() lists the latest first: answer in the order of asking.
    for (auto it = waiting.crbegin(); it != waiting.crend(); ++it)
        it->second(Error(), path, state);
}

void Sync::retry_errors()
{
    QMetaObject::invokeMethod(m_wrapper.get(), "retry_errors", Qt::QueuedConnection);
}

void Sync::confirm_deletions()
{
    QMetaObject::invokeMethod(m_wrapper.get(), "confirm_deletions", Qt::QueuedConnection);
}

void Sync::download_complete(SyncManagerMessage::SyncFile file, Error err)
{
    sync_thread_wrapper *w = m_wrapper.get();
    if (!w)
        return;
    // File and error are captured by value because the call runs after this function has returned.
    // With w as context object, Qt drops the call if the wrapper is destroyed first.
    QMetaObject::invokeMethod(w, [w, file, err] { w->download_complete(file, err); }, Qt::QueuedConnection);
}

void Sync::reupload_please(std::vector<QPair<QString, QString>> files)
{
    sync_thread_wrapper *w = m_wrapper.get();
    if (!w)
        return;
    // Emitted from the engine's thread, so slots of objects living there run directly.
    QMetaObject::invokeMethod(w, [w, files] { emit w->reupload_please(files); }, Qt::QueuedConnection);
}

void Sync::connectBlockIndex(QObject *repairListModel)
{
    qRegisterMetaType<transforms::blockerror_ptr>("transforms::blockerror_ptr");
    qRegisterMetaType<transforms::transform_ptr>("transforms::transform_ptr");
    m_repairListModel = repairListModel;
    if (!repairListModel)
        return;
    const QMetaObject *meta = repairListModel->metaObject();
    const std::shared_ptr<transforms::index> transformIndex = transforms::index::instance();
    // The model is known here just as a QObject, so slots are found by their text signature;
    // asking first avoids a failed connect for a model without them. Connections add up, so a
    // second call with the same model would deliver each signal twice.
    if (meta->indexOfSlot("added(transforms::transform_ptr)") >= 0)
        connect(transformIndex.get(), SIGNAL(added(transforms::transform_ptr)), repairListModel,
                SLOT(added(transforms::transform_ptr)));
    if (meta->indexOfSlot("removed(transforms::transform_ptr)") >= 0)
        connect(transformIndex.get(), SIGNAL(removed(transforms::transform_ptr)), repairListModel,
                SLOT(removed(transforms::transform_ptr)));
    // The block index belongs to the engine's thread. One made here before
    // any start goes there; each start makes its own there, and the wrapper
    // passes its blocks on.
    BlockIndex *index = BlockIndex::instance();
    // Qt lets an object be moved away only from the thread it lives in, hence the check; an index
    // already on the engine's thread stays put.
    if (m_thread && index->thread() == QThread::currentThread())
        index->moveToThread(m_thread);
}

void Sync::blockAdded(YSync::Block b)
{
    const int id = int(b.id());
    if (reportedBlocks().contains(id))
        return;
    const transforms::blockerror_ptr record =
        transforms::make_blockerror(validBlockType(b.type()), b.id(), b.lastAttempt(), b.path(), b.message());
    // Recorded even without a model, so the id counts as reported from now on. A repeated id keeps
    // its first record.
    reportedBlocks().insert(id, record);
    if (m_repairListModel)
        QMetaObject::invokeMethod(m_repairListModel, "added_block", Qt::QueuedConnection,
                                  Q_ARG(transforms::blockerror_ptr, record));
}

void Sync::blockRemoved(YSync::Block b)
{
    const int id = int(b.id());
    const bool known = reportedBlocks().contains(id);
    YLOG_TRACE(logger(), "Removing block? %1 contained[%2]", b.description(),
               QString::fromLatin1(known ? "yes" : "no"));
    if (!known) {
        qWarning("remove of invalid block id: %lld", static_cast<long long>(b.id()));
        return;
    }
    const transforms::blockerror_ptr record = reportedBlocks().take(id);
    if (m_repairListModel)
        QMetaObject::invokeMethod(m_repairListModel, "removed_block", Qt::QueuedConnection, Q_ARG(int, record->id));
}

void Sync::blocksLoaded(QList<YSync::Block> blocks)
{
    // A new start dropped the blocks of the last one that it does not keep.
    QSet<int> held;
    for (const Block &b : blocks)
        held.insert(int(b.id()));
    // A copy of the keys, since take() below changes the hash during the loop. Example: with 1, 2,
    // 3 reported and 2, 3, 4 loaded, 1 is removed, 4 is added, and blockAdded() passes over 2 and
    // 3.
    const QList<int> reported = reportedBlocks().keys();
    for (int id : reported) {
        if (held.contains(id))
            continue;
        const transforms::blockerror_ptr record = reportedBlocks().take(id);
        if (m_repairListModel)
            QMetaObject::invokeMethod(m_repairListModel, "removed_block", Qt::QueuedConnection, Q_ARG(int, record->id));
    }
    for (const Block &b : blocks)
        blockAdded(b);
}

void Sync::shutdown()
{
    // Makes a second call harmless, such as the destructor's after an explicit shutdown.
    if (!m_thread)
        return;
    if (m_thread->isRunning()) {
        QMetaObject::invokeMethod(m_wrapper.get(), "shutdown", Qt::QueuedConnection);
        // Blocks the calling thread, so signals the engine queues to this object meanwhile are not
        // handled during the wait.
        if (!m_thread->wait(ShutdownWaitMs)) {
            // Destroying a running thread would end the process: both stay.
            YLOG_ERROR(logger(), "The sync thread did not end within %1 ms; leaving it running", ShutdownWaitMs);
            leftRunning().push_back(std::move(m_wrapper));
            // Without this a parent object would delete the running thread in its own destructor.
            m_thread->setParent(nullptr);
            m_thread = nullptr;
            return;
        }
    }
    delete m_thread;
    m_thread = nullptr;
    // Released after the thread has ended, so no engine code can still be running in the wrapper.
    m_wrapper.reset();
    YLOG_INFO(logger(), "The sync engine has shut down");
    m_running = m_starting = m_stopping = m_moving = false;
    m_pendingQueries.clear();
    // Callbacks still waiting are dropped without being called, so callers must not count on an
    // answer across a shutdown.
    m_startCallbacks.clear();
    m_stopCallbacks.clear();
}

} // namespace YSync
