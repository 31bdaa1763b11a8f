#include "syncthreadwrapper.h"

#include "blockindex.h"
#include "clock.h"
#include "inotifytree.h"
#include "logging.h"
#include "moveoperation.h"
#include "syncroot.h"
#include "syncsetup.h"
#include "ysynccontext.h"
#include "ysyncmanager.h"
#include "ysyncpathwatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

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

void LivePathStates::set(std::shared_ptr<YSyncPathWatcher> watcher)
{
    QMutexLocker guard(&m_lock);
    m_watcher = std::move(watcher);
}

bool LivePathStates::pathState(const QString &path, shellext::net::PathState *state) const
{
    // Held while the watcher reads: the engine takes it away only after.
    QMutexLocker guard(&m_lock);
    if (!m_watcher)
        return false;
    switch (m_watcher->pathState(path)) {
    case YSyncPathWatcher::Working:
        *state = shellext::net::Working;
        break;
    case YSyncPathWatcher::Done:
        *state = shellext::net::Updated;
        break;
    case YSyncPathWatcher::ErrorState:
        *state = shellext::net::ErrorState;
        break;
    default:
        *state = shellext::net::NoState;
        break;
    }
    return true;
}

sync_thread_wrapper::sync_thread_wrapper(const QString &first, const QString &second, const QString &web)
{
    m_serviceTexts[0] = first;
    m_serviceTexts[1] = second;
    m_serviceTexts[2] = web;
}

sync_thread_wrapper::~sync_thread_wrapper()
{
    m_live->set(nullptr);
    watchForRoot(false);
    // Only a wrapper whose thread ended without a stop still holds a manager.
    if (m_inUse)
        SyncSetup::markInUse(*m_inUse, false);
}

void sync_thread_wrapper::release()
{
    m_live->set(nullptr);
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
    m_settings = data;
    const Error err = startManager();
    if (err.code() == Error::UnavailableMountpoint) {
        // Not a failure of the sync: its folder is away. It starts once the
        // folder is back; a set-up made now would write over it.
        enterWaiting(err.message());
        emit started(Error());
        return;
    }
    emit started(err);
}

Error sync_thread_wrapper::startManager()
{
    // The manager may be the caller when it is released (its stop
    // completion): it goes once the call has returned, and at the latest
    // when the thread ends.
    m_manager = std::shared_ptr<YSyncManager>(new YSyncManager(m_serviceTexts[0], m_serviceTexts[1], m_serviceTexts[2]),
                                              [](YSyncManager *m) { m->deleteLater(); });
    YSyncManager *manager = m_manager.get();
    connect(manager, &YSyncManager::sync_working, this, &sync_thread_wrapper::working);
    connect(manager, &YSyncManager::errors, this, &sync_thread_wrapper::errors);
    connect(manager, &YSyncManager::download_please, this, &sync_thread_wrapper::download_please);
    connect(manager, &YSyncManager::sync_error, this, &sync_thread_wrapper::sync_error);
    // Queued: the manager stops once the check that found it has returned.
    connect(manager, &YSyncManager::root_unavailable, this, &sync_thread_wrapper::rootLost, Qt::QueuedConnection);
    connect(this, &sync_thread_wrapper::reupload_please, manager, &YSyncManager::reupload_please);
    if (manager->metaObject()->indexOfSlot("SharePathsRequest(QString)") >= 0)
        connect(this, SIGNAL(startShare(QString)), manager, SLOT(SharePathsRequest(QString)));
    connect(manager, &YSyncManager::openUrl, this, &sync_thread_wrapper::openUrl);

    m_inUse = m_settings;
    SyncSetup::markInUse(*m_settings, true);
    const Error err = manager->start(m_settings);
    if (err.isError()) {
        release();
        return err;
    }
    m_state = Running;
    const auto context = manager->context();
    m_live->set(context ? context->pathWatcher() : nullptr);
    if (!m_rootMessage.isEmpty()) {
        m_rootMessage.clear();
        YLOG_INFO(logger(), "The sync folder %1 is back: sync resumes", m_settings->local);
        emit root_state(true, QString());
    }
    // The block index of this sync was made by the start.
    BlockIndex *index = BlockIndex::instance();
    connect(index, &BlockIndex::added, this, &sync_thread_wrapper::block_added);
    connect(index, &BlockIndex::removed, this, &sync_thread_wrapper::block_removed);
    emit blocks_loaded(BlockIndex::blocks());
    return Error();
}

void sync_thread_wrapper::watchForRoot(bool on)
{
    if (!on) {
        delete m_mounts;
        m_mounts = nullptr;
        if (m_mountsFd >= 0)
            ::close(m_mountsFd);
        m_mountsFd = -1;
        delete m_place;
        m_place = nullptr;
        delete m_placeQuiet;
        m_placeQuiet = nullptr;
        if (m_placeFd >= 0)
            ::close(m_placeFd);
        m_placeFd = m_parentWd = m_selfWd = -1;
        return;
    }
    if (m_placeFd < 0 && m_settings) {
        // A folder closed to the client cannot be watched itself: a change
        // of its rights shows in the folder it lies in. What cannot be
        // watched at all is left to the look of the minute.
        m_placeFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_placeFd >= 0) {
            const QString root = QDir::cleanPath(m_settings->local);
            const quint32 entry = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
            m_rootName = QFile::encodeName(QFileInfo(root).fileName());
            m_parentWd = ::inotify_add_watch(m_placeFd, QFile::encodeName(QFileInfo(root).absolutePath()).constData(), entry);
            m_selfWd = ::inotify_add_watch(m_placeFd, QFile::encodeName(root).constData(),
                                           entry | IN_DONT_FOLLOW | IN_MOVE_SELF | IN_DELETE_SELF);
            m_place = new QSocketNotifier(qintptr(m_placeFd), QSocketNotifier::Read, this);
            connect(m_place, &QSocketNotifier::activated, this, &sync_thread_wrapper::readPlaceWatch);
            m_placeQuiet = new QTimer(this);
            m_placeQuiet->setSingleShot(true);
            connect(m_placeQuiet, &QTimer::timeout, this, &sync_thread_wrapper::lookAgain);
            // The folder may have come back while the sync stopped for it,
            // before this watch was there to tell: one look once its place
            // has been still a while.
            yclock::start(m_placeQuiet, RootLookDelayMs);
        }
    }
    if (m_mounts)
        return;
    // The kernel marks the mount table as changed (an exceptional condition
    // of the open file) whenever a volume is mounted or unmounted.
    m_mountsFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_mountsFd < 0)
        return;
    m_mounts = new QSocketNotifier(qintptr(m_mountsFd), QSocketNotifier::Exception, this);
    connect(m_mounts, &QSocketNotifier::activated, this, [this] {
        // Read to the end, so that the next change is told again.
        char buffer[4096];
        ::lseek(m_mountsFd, 0, SEEK_SET);
        for (int i = 0; i < 1024 && ::read(m_mountsFd, buffer, sizeof buffer) > 0; ++i) {
        }
        lookAgain();
    });
}

void sync_thread_wrapper::readPlaceWatch()
{
    bool concerned = false;
    char buffer[16384];
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(m_placeFd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (const platform::InotifyRecord &r : platform::parseInotifyRecords(buffer, n)) {
            // An overflow (no watch) may have held anything.
            if (r.wd == -1 || r.wd != m_parentWd || r.name == m_rootName)
                concerned = true;
            if (r.wd == m_selfWd && (r.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED))) {
                // The folder moved away: what happens in it now is not in
                // the place of the sync folder.
                if (!(r.mask & IN_IGNORED))
                    ::inotify_rm_watch(m_placeFd, m_selfWd);
                m_selfWd = -1;
            }
        }
    }
    if (concerned && m_placeQuiet)
        yclock::start(m_placeQuiet, RootLookDelayMs);
}

void sync_thread_wrapper::enterWaiting(const QString &message)
{
    m_state = Waiting;
    if (m_retryTimer == -1)
        m_retryTimer = startTimer(yclock::realMs(RootRetryMs), Qt::CoarseTimer);
    watchForRoot(true);
    if (message == m_rootMessage)
        return;
    m_rootMessage = message;
    YLOG_WARN(logger(), "Sync waits for its folder: %1", message);
    emit root_state(false, message);
    emit sync_error(tr("The sync folder is not available"),
                    message + QStringLiteral("\n\n")
                        + tr("Nothing is synced until it is back. If you moved or emptied it on purpose, move the "
                             "sync folder or reset the sync in the settings."));
}

void sync_thread_wrapper::rootLost(const QString &message)
{
    if (m_state != Running || m_shuttingDown)
        return;
    YLOG_INFO(logger(), "The sync stops until its folder is back: %1", message);
    m_state = Stopping;
    m_live->set(nullptr);
    m_rootStopping = true;
    QPointer<sync_thread_wrapper> self(this);
    m_manager->stop([self, message] {
        if (!self)
            return;
        self->release();
        self->m_rootStopping = false;
        if (self->m_shuttingDown || self->m_stopAsked) {
            // Asked to stop meanwhile: stopped it is.
            self->m_stopAsked = false;
            self->m_state = Idle;
            emit self->stopped(Error());
            if (self->m_shuttingDown)
                self->finishShutdown();
            return;
        }
        self->enterWaiting(message);
    });
}

void sync_thread_wrapper::lookAgain()
{
    if (m_state != Waiting || m_shuttingDown || !m_settings)
        return;
    const Error err = startManager();
    if (err.code() == Error::UnavailableMountpoint) {
        enterWaiting(err.message());
        return;
    }
    if (m_retryTimer != -1) {
        killTimer(m_retryTimer);
        m_retryTimer = -1;
    }
    watchForRoot(false);
    if (err.isError()) {
        // Some other failure: the sync stays off, as a failed start leaves it.
        YLOG_WARN(logger(), "The sync could not start again once its folder was back: %1", err.message());
        m_state = Idle;
        emit sync_error(tr("Sync could not start"), err.message());
    }
}

void sync_thread_wrapper::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_retryTimer)
        lookAgain();
}

void sync_thread_wrapper::stop()
{
    if (m_state == Waiting) {
        if (m_retryTimer != -1) {
            killTimer(m_retryTimer);
            m_retryTimer = -1;
        }
        watchForRoot(false);
        m_state = Idle;
        m_rootMessage.clear();
        emit stopped(Error());
        return;
    }
    if (m_state == Stopping && m_rootStopping) {
        // The stop for a folder that went away ends as this stop.
        m_stopAsked = true;
        return;
    }
    if (m_state != Running) {
        emit stopped(busy());
        return;
    }
    m_state = Stopping;
    m_live->set(nullptr);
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
    } else if (m_state == Waiting) {
        stop();
        finishShutdown();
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
        // The folder is a new one now: its next start records it.
        SyncRootRecord::remove(olddata->databasepath);
        if (loaded.second)
            SyncRootRecord::remove(data->databasepath);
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
