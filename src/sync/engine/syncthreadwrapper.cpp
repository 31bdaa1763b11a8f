#include "syncthreadwrapper.h"

#include "blockindex.h"
#include "logging.h"
#include "moveoperation.h"
#include "syncsetup.h"
#include "ysyncmanager.h"

#include <QPointer>
#include <QThread>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YSMW");
    return l;
}

Error busy()
{
    return Error(Error::InvalidState, QString());
}

} // namespace

sync_thread_wrapper::sync_thread_wrapper(const QString &first, const QString &second, const QString &web)
{
    m_serviceTexts[0] = first;
    m_serviceTexts[1] = second;
    m_serviceTexts[2] = web;
}

sync_thread_wrapper::~sync_thread_wrapper()
{
    // Only a wrapper whose thread ended without a stop still holds a manager.
    if (m_inUse)
        SyncSetup::markInUse(*m_inUse, false);
}

void sync_thread_wrapper::release()
{
    m_manager.reset();
    if (m_inUse)
        SyncSetup::markInUse(*m_inUse, false);
    m_inUse.reset();
}

void sync_thread_wrapper::start(std::shared_ptr<YSync::syncdata> data)
{
    if (m_state != Idle || m_shuttingDown) {
        emit started(busy());
        return;
    }
    if (!data) {
        emit started(Error(Error::NotSetup, QStringLiteral("No sync settings")));
        return;
    }
    // The manager may be the caller when it is released (its stop
    // completion): it goes once the call has returned, and at the latest
    // when the thread ends.
    m_manager = std::shared_ptr<YSyncManager>(new YSyncManager(m_serviceTexts[0], m_serviceTexts[1], m_serviceTexts[2]),
                                              [](YSyncManager *m) { m->deleteLater(); });
    YSyncManager *manager = m_manager.get();
    connect(manager, &YSyncManager::sync_working, this, &sync_thread_wrapper::working);
    connect(manager, &YSyncManager::errors, this, &sync_thread_wrapper::errors);
    connect(manager, &YSyncManager::download_please, this, &sync_thread_wrapper::download_please);
    connect(this, &sync_thread_wrapper::reupload_please, manager, &YSyncManager::reupload_please);
    if (manager->metaObject()->indexOfSlot("SharePathsRequest(QString)") >= 0)
        connect(this, SIGNAL(startShare(QString)), manager, SLOT(SharePathsRequest(QString)));
    connect(manager, &YSyncManager::openUrl, this, &sync_thread_wrapper::openUrl);
    connect(manager, &YSyncManager::sync_error, this, &sync_thread_wrapper::sync_error);

    m_inUse = data;
    SyncSetup::markInUse(*data, true);
    const Error err = manager->start(data);
    if (err.isError()) {
        release();
    } else {
        m_state = Running;
        // The block index of this sync was made by the start.
        BlockIndex *index = BlockIndex::instance();
        connect(index, &BlockIndex::added, this, &sync_thread_wrapper::block_added);
        connect(index, &BlockIndex::removed, this, &sync_thread_wrapper::block_removed);
        emit blocks_loaded(BlockIndex::blocks());
    }
    emit started(err);
}

void sync_thread_wrapper::stop()
{
    if (m_state != Running) {
        emit stopped(busy());
        return;
    }
    m_state = Stopping;
    QPointer<sync_thread_wrapper> self(this);
    m_manager->stop([self] {
        if (!self)
            return;
        self->m_state = Idle;
        self->release();
        emit self->stopped(Error());
        if (self->m_shuttingDown)
            self->finishShutdown();
    });
}

void sync_thread_wrapper::shutdown()
{
    m_shuttingDown = true;
    if (m_state == Running) {
        YLOG_INFO(logger(), "Stopping the sync for the end of the process");
        stop();
    } else if (m_state == Idle) {
        finishShutdown();
    }
    // Stopping: the stop's completion ends the thread.
}

void sync_thread_wrapper::finishShutdown()
{
    emit shut_down();
    QThread::currentThread()->quit();
}

void sync_thread_wrapper::move(std::shared_ptr<YSync::syncdata> olddata, QString newpath)
{
    if (m_state != Idle || m_shuttingDown) {
        emit moved(busy(), olddata);
        return;
    }
    if (!olddata) {
        emit moved(Error(Error::NotSetup, QStringLiteral("No sync settings")), olddata);
        return;
    }
    // The move blocks this thread until it ends; nothing else runs here meanwhile.
    moveoperation operation(olddata->databasepath, olddata->local, newpath);
    const move_result result = operation.run();
    Error err = result.error;
    std::shared_ptr<YSync::syncdata> data = olddata;
    if (!err.isError()) {
        const auto loaded = syncdata::load(syncdata::stateFilePathOf(result.newRoot));
        if (loaded.second)
            data = loaded.first;
        else
            err = Error(Error::InvalidState, QStringLiteral("No syncdata in destionation folder after sucessfull move"));
    }
    emit moved(err, data);
}

void sync_thread_wrapper::query(QString path)
{
    shellext::net::PathState state = shellext::net::ErrorState;
    if (m_manager && m_state == Running) {
        const int answer = m_manager->pathState(path);
        if (answer >= shellext::net::NoState && answer <= shellext::net::ErrorState)
            state = shellext::net::PathState(answer);
    }
    emit query_response(path, state);
}

void sync_thread_wrapper::retry_errors()
{
    if (m_manager)
        m_manager->retry_blocks_requested();
}

void sync_thread_wrapper::confirm_deletions()
{
    if (m_manager)
        m_manager->confirmDeletions();
    else
        YLOG_WARN(logger(), "Deletions confirmed while the sync is not running: nothing waits");
}

void sync_thread_wrapper::download_complete(SyncManagerMessage::SyncFile file, Error err)
{
    if (!m_manager) {
        // A download the engine asked for before it stopped: nobody waits for it.
        YLOG_WARN(logger(), "Dropping the download result of %1 (%2): the sync is not running", file.localPath,
                  err.message());
        return;
    }
    YSyncManager *manager = m_manager.get();
    QMetaObject::invokeMethod(manager, [manager, file, err] { emit manager->download_completed(file, err); },
                              Qt::QueuedConnection);
}

} // namespace YSync
