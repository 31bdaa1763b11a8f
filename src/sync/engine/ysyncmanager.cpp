/*
 * Runs the sync of one folder from start to stop. Starting checks the root folder, opens the
 * database, hooks up the disk watcher and the notification client, and then builds the shared
 * context, the folder cache and the event queue. From then on subscriptions, pushes, timers and a
 * renewed sign-in become events in that queue, often one full reconciliation in place of many
 * small changes. The context is what the parts share, and a root found missing blocks new checks
 * until the sync ends. A manager whose context was once created cannot be started again, and
 * stopping may finish later, when an event is still running.
 */
#include "ysyncmanager.h"

#include "blockindex.h"
#include "clock.h"
#include "blockretries.h"
#include "filesystem.h"
#include "folderentry.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "logging.h"
#include "pathblacklist.h"
#include "sharedfoldermanager.h"
#include "syncrootdecoration.h"
#include "transform.h"
#include "yauth.h"
#include "yconfirmstateevent.h"
#include "ydownloadevent.h"
#include "ynote.h"
#include "ysynccontext.h"
#include "ysyncdatabase.h"
#include "ysynceventqueue.h"
#include "ysyncpathwatcher.h"
#include "yuploadevent.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QTimerEvent>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YSMW");
    return l;
}

// Qt needs these types registered by name before queued signal connections can carry them. The
// static flag makes this happen once per process, however many syncs are started.
void registerMetaTypes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    qRegisterMetaType<YSync::BusyPath>("YSync::BusyPath");
    qRegisterMetaType<SharedFolderSet>("SharedFolderSet");
    qRegisterMetaType<YUuid>("YUuid");
    qRegisterMetaType<YSync::SharedFolder>("YSync::SharedFolder");
    qRegisterMetaType<YSync::BlockState>("YSync::BlockState");
    qRegisterMetaType<std::shared_ptr<YSync::BlockState>>("std::shared_ptr<YSync::BlockState>");
    qRegisterMetaType<SyncManagerMessage::SyncFile>("SyncManagerMessage::SyncFile");
    qRegisterMetaType<Error>("Error");
    qRegisterMetaType<std::shared_ptr<YNote::subscription>>("std::shared_ptr<YNote::subscription>");
    qRegisterMetaType<std::shared_ptr<Event>>("std::shared_ptr<Event>");
}

} // namespace

// Starts nothing: the three texts are only kept here until start hands them to the context.
YSyncManager::YSyncManager(const QString &first, const QString &second, const QString &web, QObject *parent)
    : QObject(parent), m_nameChecker(std::make_shared<YPathBlackList>())
{
    m_serviceTexts[0] = first;
    m_serviceTexts[1] = second;
    m_serviceTexts[2] = web;
}

YSyncManager::~YSyncManager()
{
    qDebug("__thiscall YSync::YSyncManager::~YSyncManager(void)");
    if (m_restartTimer != -1)
        killTimer(m_restartTimer);
    // The notification client and the interceptor hold callbacks that lead back here, so both are
    // cut off before the members those callbacks use are released.
    unregisterRemoteEvents();
    if (m_interceptor)
        m_interceptor->setOnReleased(nullptr);
    if (m_fsEvents)
        m_fsEvents->stop();
    m_fsEvents.reset();
    m_queue.reset();
    // A sync that was never stopped leaves no published context that
    // points at a manager that is gone.
    if (m_context && !m_stopped) {
        // The context is shared and others may still hold it, so its pointer back to this manager
        // is cleared explicitly. The published instance is withdrawn only when it is still this
        // one, so that another sync's context stays published.
        m_context->setManager(nullptr);
        if (publishedContext() == m_context)
            clearContextInstance();
    }
    m_context.reset();
    m_pendingRecords.clear();
    m_stopCallback = nullptr;
}

// Gives a null id when there is no context or no settings, the same value that subscribed_ok reads
// as a sync still being created.
YUuid YSyncManager::confirmedUuid() const
{
    const auto settings = m_context ? m_context->settings() : nullptr;
    return settings ? settings->confirmedUuid : YUuid();
}

// Takes ownership in either case: without a queue the event is deleted here, so a caller must not
// touch the pointer after a false result.
bool YSyncManager::addEvent(YAbstractEvent *event)
{
    if (!m_queue) {
        delete event;
        return false;
    }
    return m_queue->addEvent(event);
}

// The order matters: everything that can fail on its own comes before the context is created, and
// those failures close the database again and leave the manager free for another start. Once the
// context exists, a failure needs stop.
Error YSyncManager::start(std::shared_ptr<syncdata> settings)
{
    if (m_context || m_stopped || m_stopping)
        return Error(Error::AlreadyStarted, QString());
    if (!settings)
        return Error(Error::InvalidRequest, QStringLiteral("No sync settings"));
    YLOG_TRACE(logger(), "Starting with sync settings => %1",
               QString::fromUtf8(QJsonDocument(settings->toJson()).toJson(QJsonDocument::Compact)));

    Error err = validate(settings);
    if (err.isError()) {
        YLOG_WARN(logger(), "Invalid intial data for sync: %1", err.message());
        return err;
    }

    auto database = std::make_shared<YDao::YSyncDatabase>(settings->databasepath, settings);
    if (!database->isValid()) {
        YLOG_ERROR(logger(), "Unable to setup sync database: %1", database->error().message());
        database->close();
        // A database that is not valid but carries no error of its own still yields an error here,
        // so that the caller does not take the result for a successful start.
        const Error stored = database->error();
        return stored.isError() ? stored : Error(Error::DatabaseError, QStringLiteral("Unable to open the sync database"));
    }
    // Nothing watches, writes or compares a folder that is not the one
    // synced: its rows would all read as deleted here.
    const SyncRootCheck root = checkRoot(settings, database);
    if (!root.ready()) {
        database->close();
        return Error(Error::UnavailableMountpoint, root.message);
    }
    FileSystem::SetSyncRoot(settings->local);
    decorateSyncRoot(settings->local);

    err = watchFilesystem(settings);
    if (err.isError()) {
        YLOG_WARN(logger(), "Unable to watch filesystem for events: %1", err.message());
        if (m_fsEvents)
            m_fsEvents->stop();
        database->close();
        return err;
    }
    // The client's callbacks only queue work for the event loop, and that work checks for a
    // context first, so registering can come before the context and the queue exist.
    err = registerRemoteEvents();
    if (err.isError()) {
        YLOG_WARN(logger(), "Unable to register for remote events: %1", err.message());
        m_fsEvents->stop();
        unregisterRemoteEvents();
        database->close();
        return err;
    }

    m_context = std::make_shared<ysynccontext>(settings);
    m_context->setServiceTexts(m_serviceTexts[0], m_serviceTexts[1], m_serviceTexts[2]);
    setContextInstance(m_context);

    m_context->setBlackList(std::make_shared<YPathBlackList>());
    m_context->setIgnoreList(std::make_shared<YIgnoreList>());
    m_context->setDatabase(database);
    auto cache = std::make_shared<YSyncFolderCache>(settings, database, m_context->ignoreList());
    m_context->setFolderCache(cache);
    // Connected before init, so that a folder invalidated while the cache loads already reaches
    // it.
    connect(database.get(), &YDao::YSyncDatabase::invalidatedCache, cache.get(),
            &YSyncFolderCache::databaseInvalidatedFolder);
    cache->init();
    if (database->rebuilt()) {
        // The damaged file went aside with every row: the sync is found again
        // as at its first start, by the full reconciliation, which takes
        // nothing as deleted where it knows no row.
        YLOG_WARN(logger(), "The sync database was damaged and starts afresh (the damaged file is %1): full reconciliation",
                  database->movedAside());
        // With a null confirmed id subscribed_ok picks the full reconciliation even if the service
        // reports the same change id as before the damage.
        settings->confirmedUuid = YUuid();
        // A fresh database can leave the cache without a root, which the next check refuses. The
        // root entry is made from the folder on disk only in this case; without a rebuild a
        // missing root stays an error.
        if (!cache->hasFolders())
            cache->initRoot(FolderEntry(QFileInfo(settings->local), settings, settings->remote));
    }
    if (!cache->hasFolders()) {
        // The context stays for stop; nothing watches or listens meanwhile.
        m_fsEvents->stop();
        unregisterRemoteEvents();
        // There is no queue yet, so a later stop finishes at once. Until then the existing context
        // makes another start fail with AlreadyStarted.
        return Error(Error::DatabaseError, QStringLiteral("Missing root folder in cache. Cannot start"));
    }

    auto watcher = std::make_shared<YSyncPathWatcher>(database, cache);
    m_context->setPathWatcher(watcher);
    connect(cache.get(), &YSyncFolderCache::stateChanged, watcher.get(), &YSyncPathWatcher::folderStateChanged);
    m_context->setManager(this);
    auto shares = std::make_shared<SharedFolderManager>(m_context);
    m_context->setSharedFolderManager(shares);
    connect(shares.get(), &SharedFolderManager::DelayedEvent, this, &YSyncManager::local_filesystem_event);
    connect(shares.get(), &SharedFolderManager::SharesUpdated, this, &YSyncManager::SharesUpdated);
    // A shared folder that comes back is reported only once the intake lets
    // it go: a held delete waits for that.
    QPointer<YSyncManager> self(this);
    // The callback may be asked after this manager is gone, hence the guarded pointer; without a
    // manager or a watcher the answer is that nothing is held.
    shares->setIntakeBusy([self] { return self && self->m_fsEvents && self->m_fsEvents->isHolding(); });

    // Until this line addEvent deletes what it is given. Completion and working signals are
    // connected before any event can be added.
    m_queue = std::make_shared<YSyncEventQueue>(m_context);
    connect(m_queue.get(), &YSyncEventQueue::eventFinished, this, &YSyncManager::eventCompleted);
    connect(m_queue.get(), &YSyncEventQueue::working, this, &YSyncManager::setWorking);

    // Connected first: the counts of the blocks the start keeps (or drops)
    // are the first ones told.
    connect(BlockIndex::instance(), &BlockIndex::StateChanged, this, &YSyncManager::errors);
    BlockIndex::start(BlockIndexContext{settings, database, m_context->stub()});
    // The retries of blocked transfers, as the index hands them out.
    blockretry::connectRetries(this);

    transforms::set_root_prefix(settings->local);
    // Each tick runs rootReady, so a folder that goes away is noticed even while no change
    // arrives.
    m_rootTimer = startTimer(yclock::realMs(RootCheckMs), Qt::CoarseTimer);
    setWorking(true);
    return Error();
}

// Serves both the start and the running checks. It loads the recorded identity once, compares the
// folder with it, and writes the record or the sync-state file only when the folder is ready, so a
// wrong folder never replaces the record.
SyncRootCheck YSyncManager::checkRoot(const std::shared_ptr<syncdata> &settings,
                                      const std::shared_ptr<YDao::YSyncDatabase> &database)
{
    if (!m_rootRecord.valid)
        m_rootRecord = SyncRootRecord::load(settings->databasepath);
    // Passed as a function, so the tables are read only if the check asks for it. A single folder
    // row, such as the root's own, does not count: one folder and no files gives false, while two
    // folders, or one file, give true. Without a database the answer is true.
    const auto holdsRows = [&database] {
        if (!database)
            return true;
        bool any = false;
        database->readFilesInStep([&any](const YDao::YSyncDatabase::FileInStep &) { any = true; });
        return any || database->getFolders().size() > 1;
    };
    SyncRootCheck check = checkSyncRoot(*settings, m_rootRecord, holdsRows);
    // A running sync logs the changes it sees; at the start the thread
    // wrapper, which waits for the folder, logs them once.
    if (m_context && check.state != m_rootCheck.state) {
        if (check.ready())
            YLOG_INFO(logger(), "The sync folder %1 is there: it is synced", settings->local);
        else
            YLOG_WARN(logger(), "%1. Nothing in it is synced or compared until it is back", check.message);
    }
    m_rootCheck = check;
    if (!check.ready())
        return check;
    // The first start of this sync, or the folder's volume came back under
    // another device number: the folder as it is now is recorded.
    if (!m_rootRecord.valid || m_rootRecord.device != check.seen.device || m_rootRecord.linked != check.seen.linked) {
        // The record in memory changes only after it was written. If device 5 is recorded, 7 is
        // seen and the write fails, memory still says 5 and the next check tries again.
        if (check.seen.save(settings->databasepath))
            m_rootRecord = check.seen;
        else
            YLOG_WARN(logger(), "Unable to record the sync folder's identity beside %1", settings->databasepath);
    }
    // A failed write is only logged: the folder itself passed the check, so it still counts as
    // ready, and the marker is tried again when a later check finds it missing.
    if (check.markerMissing && !settings->save(settings->stateFilePath()))
        YLOG_WARN(logger(), "Unable to write the sync-state file of %1", settings->local);
    return check;
}

// The first failure sets m_rootLost, and later calls answer from it without looking at the folder,
// so root_unavailable is emitted once per loss, not at every tick. finishStop reads the same flag
// before it writes into the folder. Without settings there is nothing to check and the answer is
// true.
bool YSyncManager::rootReady()
{
    if (m_rootLost)
        return false;
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (!settings)
        return true;
    const SyncRootCheck check = checkRoot(settings, m_context->database());
    if (check.ready())
        return true;
    m_rootLost = true;
    emit root_unavailable(check.message);
    return false;
}

// Expects settings that are not null, which start has checked. Success also registers the meta
// types, before any of the signals that carry them are connected.
Error YSyncManager::validate(const std::shared_ptr<syncdata> &settings)
{
    if (!QDir(settings->appdata).exists()) {
        YLOG_TRACE(logger(), "Application data directory does not exist");
        return Error(Error::DoesNotExist, QStringLiteral("The application data directory does not exist. Sync cannot start"));
    }
    registerMetaTypes();
    return Error();
}

Error YSyncManager::watchFilesystem(const std::shared_ptr<syncdata> &settings)
{
    using Change = std::shared_ptr<Event>;
    // The interceptor is generic, so these callbacks teach it about Event: how to read its two
    // paths, which kind it is, and how to build replacements. For a move from a.txt to b.txt the
    // deletion callback yields a deletion of a.txt, and the addition callback, given b.txt, an
    // addition of b.txt; both keep the original's folder flag.
    m_interceptor = std::make_shared<transforms::interceptor<Change>>(
        [](const Change &e) { return std::make_pair(e->path, e->newPath); },
        [](Change e) {
            // MightHaveMoved counts as a move here, so both of its paths are considered. Kinds not
            // listed fall to OtherEvent.
            switch (e->type) {
            case Event::Added:
            case Event::Updated:
            case Event::Changed:
                return transforms::ChangeEvent;
            case Event::Deleted:
                return transforms::DeleteEvent;
            case Event::Moved:
            case Event::MightHaveMoved:
                return transforms::MoveEvent;
            default:
                return transforms::OtherEvent;
            }
        },
        [](Change e) { return make_event(Event::Deleted, e->path, e->isDir); },
        [](Change e, QString path) { return make_event(Event::Added, path, e->isDir); },
        [](QString path) { return make_event(Event::NeedsAttention, path, true); });
    m_interceptor->setMoveFor(
        [](Change e, QString from, QString to) { return make_event(Event::Moved, from, e->isDir, to); });
    QPointer<YSyncManager> owner(this);
    // The ignore list is looked up at each call, not captured, because the watch is set up before
    // the context that holds it exists.
    m_interceptor->setBusyPaths([owner](QString from, QString to) {
        if (owner && owner->m_context && owner->m_context->ignoreList())
            owner->m_context->ignoreList()->addBusyPaths(from, to);
    });
    // A repair that had to wait and is done now asks for a look at its
    // folder at once. The callback goes before the manager does (see the
    // destructor), and a call queued to a manager gone is dropped.
    YSyncManager *manager = this;
    m_interceptor->setOnReleased([manager] {
        QMetaObject::invokeMethod(manager, [manager] { manager->takeRepairReleases(); }, Qt::QueuedConnection);
    });
    m_fsEvents = std::make_shared<FSEvents>();
    QPointer<YSyncManager> self(this);
    return m_fsEvents->watch(settings->local, [self](std::shared_ptr<Event> e) {
        if (self)
            self->local_filesystem_event(std::move(e));
    });
}

// Trades the waiting events for one reconciliation, which costs more but has a bounded queue. A
// push without a change id falls back to the last confirmed one.
void YSyncManager::replacePushesWithFullReconciliation(const YUuid &uuid)
{
    if (!m_queue)
        return;
    YLOG_WARN(logger(), "More changes came than wait to be handled (%1 events wait): they are dropped for one full "
                        "reconciliation",
              m_queue->waitingCount());
    m_queue->replaceWaitingWithConfirm(uuid.isNull() ? confirmedUuid() : uuid);
}

// Begins by dropping any earlier registration, so repeating the call does not leave two
// subscriptions. A missing client is not an error: the sync goes on without pushes.
Error YSyncManager::registerRemoteEvents()
{
    unregisterRemoteEvents();
    m_notes = YNote::instance();
    if (!m_notes) {
        YLOG_WARN(logger(), "No notification client: remote changes are found by reconciliation only");
    } else {
        // The client calls back on the thread of its facade, which is ours;
        // each change still enters through the event loop, so that it never
        // runs inside another of the manager's operations, and none reaches
        // a manager that is gone or stopping.
        QPointer<YSyncManager> self(this);
        auto onEvent = [self](std::shared_ptr<YNote::YNotification> note) {
            if (!self || !note)
                return;
            // At the limit a push is not queued but only leaves a flag. Calls queued earlier are
            // still pending then, and the first of them to get as far as the flag asks for the
            // full reconciliation that covers what was dropped.
            if (self->m_pushBacklog >= MaxWaitingPushes) {
                self->m_pushesDropped = true;
                return;
            }
            ++self->m_pushBacklog;
            QMetaObject::invokeMethod(
                self.data(),
                [self, note] {
                    if (!self)
                        return;
                    // Counted down before the checks that may return, so that a push ignored while
                    // stopping also gives back its place in the backlog.
                    --self->m_pushBacklog;
                    if (!self->m_context || self->m_stopping || self->m_stopped)
                        return;
                    // The second limit concerns events already in the queue. The push that meets
                    // it is not added either; its change id goes into the reconciliation. Clearing
                    // the flag lets the pushes behind it be handled singly again.
                    if (self->m_pushesDropped
                        || (self->m_queue && self->m_queue->waitingCount() >= MaxWaitingPushes)) {
                        self->m_pushesDropped = false;
                        self->replacePushesWithFullReconciliation(note->uuid());
                        return;
                    }
                    if (note->type() == YNote::PathKind)
                        self->add_remote_event(*note);
                    else if (note->type() == YNote::MetaKind) {
                        YNote::YNotification meta = *note;
                        self->add_meta_event(meta);
                    }
                },
                Qt::QueuedConnection);
        };
        auto onSubscription = [self](std::shared_ptr<YNote::subscription> sub) {
            if (!self)
                return;
            QMetaObject::invokeMethod(
                self.data(),
                [self, sub] {
                    if (self && self->m_context && !self->m_stopping && !self->m_stopped)
                        self->subscribed_ok(sub);
                },
                Qt::QueuedConnection);
        };
        m_subscriptionId = m_notes->subscribe(onEvent, onSubscription, this);
    }
    if (yauth::is_running()) {
        // The store is kept as a member because it is the sender of the signal: if it were
        // released, tokenRefreshed would no longer be called.
        m_signIn = yauth::make_store();
        m_signInConnection = connect(m_signIn.get(), &yauth::store::token_refreshed, this, &YSyncManager::tokenRefreshed);
    }
    return Error();
}

// Can be called repeatedly: start, stop and the destructor all do. The id -1 means not subscribed,
// and disconnecting an empty connection does nothing. Calls already queued are not taken back;
// they check the manager's state when they run.
void YSyncManager::unregisterRemoteEvents()
{
    if (m_notes && m_subscriptionId != -1)
        m_notes->remove(m_subscriptionId);
    m_subscriptionId = -1;
    m_notes.reset();
    disconnect(m_signInConnection);
    m_signIn.reset();
}

// Chooses the first check of a sync from the service's change id and the confirmed one. A null id
// from the service queues nothing, and neither does a missing root, since comparing against an
// absent folder would make its files look deleted.
void YSyncManager::subscribed_ok(std::shared_ptr<YNote::subscription> sub)
{
    const YUuid u = sub ? sub->last : YUuid();
    YLOG_TRACE(logger(), "subscription arrived @ %1", u.toString());
    if (u.isNull()) {
        YLOG_WARN(logger(), "subscription is invalid. attempting retry");
        return;
    }
    m_subscribedUuid = u;
    // Echoes of our own changes of the service made before this subscription
    // (while the connection was down, say) are never told now; a mark still
    // waiting for one would take the next change of another device for an
    // older one.
    if (const auto ignore = m_context ? m_context->ignoreList() : nullptr) {
        ignore->dropEnded(BusyUpload);
        ignore->dropEnded(BusyRemoteDelete);
    }
    const auto settings = m_context ? m_context->settings() : nullptr;
    if (!settings || !rootReady()) {
        YLOG_WARN(logger(), "Ignoring start as root is missing : %1", settings ? settings->local : QString());
        return;
    }
    if (const auto shares = m_context->sharedFolderManager(); shares && !shares->loadExistingShares())
        YLOG_WARN(logger(), "Unable to initialize local list of shared folders");
    YLOG_TRACE(logger(), "Started sync @ %1", u.toString());
    // Three cases: no confirmed id means a sync still being created and gets a full check; service
    // at X with X confirmed needs only the local check; service at Y with X confirmed gets the
    // full check for Y.
    const YUuid c = settings->confirmedUuid;
    if (c.isNull()) {
        YLOG_TRACE(logger(), "Started in creating state... Loading new initial download");
        addEvent(new YConfirmStateEvent(u));
    } else if (u == c) {
        YLOG_DEBUG(logger(), "No remote changes. Checking local state");
        addEvent(new YConfirmLocalStateEvent(u));
    } else {
        YLOG_DEBUG(logger(), "Possible remote changes. Full state check");
        addEvent(new YConfirmStateEvent(u));
    }
    blockretry::resumeAll();
}

// The subscription serves only the log and may be null; the reconciliation is queued for the
// confirmed id, not for the subscription's.
void YSyncManager::shouldConfirm(std::shared_ptr<YNote::subscription> sub)
{
    YLOG_TRACE(logger(), "Starting confirm event as requested due to new last %1 != %2",
               sub ? sub->last.toString() : QString(), confirmedUuid().toString());
    addEvent(new YConfirmStateEvent(confirmedUuid()));
}

// Handles three timers, each with -1 for not running. The root and unseen timers keep repeating
// until they are stopped elsewhere, while the restart timer fires once.
void YSyncManager::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_rootTimer && m_rootTimer != -1) {
        if (!m_stopping && !m_stopped)
            rootReady();
        return;
    }
    if (event->timerId() == m_unseenTimer && m_unseenTimer != -1) {
        if (m_stopping || m_stopped || !m_queue || !m_context)
            return;
        // The first one that can be read again brings the full check, which
        // tells again what still cannot be read.
        for (auto it = m_unseenReported.cbegin(); it != m_unseenReported.cend(); ++it) {
            if (unseenReadableAgain(it.key())) {
                changesMissed(it.key());
                break;
            }
        }
        return;
    }
    if (event->timerId() != m_restartTimer || m_restartTimer == -1)
        return;
    // Qt timers repeat, so this one is killed before the event is added; otherwise a full check
    // would be queued at every interval.
    killTimer(m_restartTimer);
    m_restartTimer = -1;
    YLOG_TRACE(logger(), "Restarting?");
    addEvent(new YConfirmStateEvent(confirmedUuid()));
}

// Each call begins the wait afresh, so several requests in a row end in one check. If realMs
// leaves the value as it is, calls at second 0 and second 6 lead to one check at about second 16.
void YSyncManager::startRestartTimer()
{
    if (m_restartTimer != -1)
        killTimer(m_restartTimer);
    m_restartTimer = startTimer(yclock::realMs(10000), Qt::CoarseTimer);
}

void YSyncManager::setWorking(bool working)
{
    YLOG_TRACE(logger(), "setWorking %1", working);
    emit sync_working(working);
}

// An ordinary token refresh does nothing; only one that follows a refused sign-in leads to a
// check. The waiting events are discarded for it, as the full reconciliation covers them.
void YSyncManager::tokenRefreshed()
{
    if (!m_authenticationFailed || !m_queue)
        return;
    // Changes were dropped while the service refused us: find them again.
    m_authenticationFailed = false;
    YLOG_INFO(logger(), "Signed in again: checking the whole state");
    m_queue->resetToConfirm(confirmedUuid());
}

void YSyncManager::logRegistry(const char *what)
{
    YLOG_DEBUG(logger(), "%1 %2", QString::fromLatin1(what), YAbstractEvent::liveEvents());
    const auto registry = YAbstractEvent::eventRegistry();
    for (auto it = registry.cbegin(); it != registry.cend(); ++it)
        YLOG_DEBUG(logger(), "%1 %2", it.key(), it.value());
}

// Closes the sources of events first, then aborts the queue, so that watcher, pushes and timers
// add nothing behind the abort. A result without error means that the stop was accepted, not that
// it is over: the callback runs before the return when the queue stopped at once, and is kept
// otherwise.
Error YSyncManager::stop(std::function<void()> done)
{
    if (!m_context || m_stopping || m_stopped)
        return Error(Error::AlreadyStarted, QStringLiteral("Already stopped/stopping"));
    YLOG_TRACE(logger(), "stopping");
    if (m_fsEvents)
        m_fsEvents->stop();
    m_fsEvents.reset();
    unregisterRemoteEvents();
    BlockIndex::stopTimer();
    if (m_restartTimer != -1) {
        killTimer(m_restartTimer);
        m_restartTimer = -1;
    }
    if (m_rootTimer != -1) {
        killTimer(m_rootTimer);
        m_rootTimer = -1;
    }
    if (m_unseenTimer != -1) {
        killTimer(m_unseenTimer);
        m_unseenTimer = -1;
    }
    if (!m_queue || m_queue->abortCurrent()) {
        logRegistry("stopped");
        finishStop();
        if (done)
            done();
        return Error();
    }
    YLOG_DEBUG(logger(), "sync is busy. Will stop shortly");
    // Set only when the running event still has to complete. Until finishStop clears it, queued
    // pushes, subscriptions and timer ticks are ignored and a second stop is refused.
    m_stopping = true;
    m_stopCallback = std::move(done);
    return Error();
}

// Expects a context, since it reads the settings from it. They are fetched and saved before the
// context is emptied.
void YSyncManager::finishStop()
{
    m_stopping = false;
    m_stopped = true;
    // A start checks the whole state again.
    m_heldForMove.clear();
    m_goneWhenReported.clear();
    const auto settings = m_context->settings();
    // The marker is written back only into the folder that was synced: never
    // into the empty mount point of a volume that went away.
    if (settings && !m_rootLost && checkSyncRoot(*settings, m_rootRecord, nullptr).ready()
        && !settings->save(settings->stateFilePath()))
        YLOG_WARN(logger(), "Unable to save syncstate on close");
    // This empties the context through its own method and does not release the pointer. m_context
    // therefore stays set, and together with m_stopped it keeps this manager from being started
    // again.
    m_context->reset();
    BlockIndex::destroyInstance();
}

// Turns the watcher's states into plain numbers: 1 done, 2 working, 4 error. 0 stands both for any
// other state and for a sync that has no queue or watcher yet.
int YSyncManager::pathState(const QString &path)
{
    if (!m_queue || !m_context || !m_context->pathWatcher())
        return 0;
    switch (m_context->pathWatcher()->pathState(path)) {
    case YSyncPathWatcher::Working:
        return 2;
    case YSyncPathWatcher::Done:
        return 1;
    case YSyncPathWatcher::ErrorState:
        return 4;
    default:
        return 0;
    }
}

// Expects the complete set of unreadable paths with their reasons, not just the new ones, because
// whatever is absent from it is taken as readable again.
void YSyncManager::reportUnseen(const QMap<QString, QString> &unseen)
{
    QStringList appeared;
    for (auto it = unseen.cbegin(); it != unseen.cend(); ++it) {
        // Only a new path or a changed reason is told. With a known as denied, a set of a and b,
        // both denied, reports b alone; if the reason for a changes, a is reported again.
        const auto known = m_unseenReported.constFind(it.key());
        if (known != m_unseenReported.cend() && known.value() == it.value())
            continue;
        YLOG_WARN(logger(), "Cannot read %1 (%2): it and what lies below it are left as they are, here and on the "
                            "service, until it can be read again",
                  Log::escaped(it.key()), Log::escaped(it.value()));
        appeared << it.key();
    }
    for (auto it = m_unseenReported.cbegin(); it != m_unseenReported.cend(); ++it) {
        if (!unseen.contains(it.key()))
            YLOG_WARN(logger(), "%1 can be read again", Log::escaped(it.key()));
    }
    // Replaced only after both comparisons above, which need the previous set. Below, the retry
    // timer is kept in step with it: running while the set has entries, stopped once it is empty,
    // and not started during a stop.
    m_unseenReported = unseen;
    if (m_unseenReported.isEmpty() && m_unseenTimer != -1) {
        killTimer(m_unseenTimer);
        m_unseenTimer = -1;
    } else if (!m_unseenReported.isEmpty() && m_unseenTimer == -1 && !m_stopping && !m_stopped) {
        m_unseenTimer = startTimer(yclock::realMs(UnseenRetryMs), Qt::CoarseTimer);
    }
    // All newly unreadable paths go into one message, so a large unreadable tree does not raise an
    // error for each path.
    if (!appeared.isEmpty()) {
        emit sync_error(tr("Some of the sync folder cannot be read"),
                        tr("These are not synced until they can be read again; nothing in them is deleted:\n%1")
                            .arg(appeared.join(QLatin1Char('\n'))));
    }
}

} // namespace YSync
