/*
 * Makes the backup's bus managers, links them to each other and to the windows' view models, and
 * starts and stops them in fixed orders. BackupManager::start makes the managers if they are not
 * there yet. A stop runs through stopKeeping, which lets a live mount point manager finish first,
 * and ends in stoppedManagers. ExceptionManager triggers a start or an emergency stop by signal.
 * backupwrapper is the callback front: it queues requests to BackupManager by method name and
 * answers its callers when the started and stopped signals come back.
 */
#include "backupmanager.h"

#include "abstractmanager.h"
#include "downloadmanager.h"
#include "jobmanager.h"
#include "logging.h"
#include "mountpointmanager.h"
#include "mountpointworker.h"
#include "networkmanager.h"
#include "scanmanager.h"
#include "scanmanagerworker.h"
#include "shellmanager.h"
#include "syncpathstates.h"
#include "taskmanager.h"
#include "taskmanagerproxy.h"
#include "uploaderrormanager.h"
#include "yftptypes.h"
#include "yscheduler.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMutexLocker>

#include <log4cxx/logger.h>

namespace {

const log4cxx::LoggerPtr &logger()
{
    // A function-local static is set up at the first call, so logging does not depend on the order
    // in which the program's global objects are built.
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("BackupManager");
    return l;
}

// A bus member for a bus type without a manager of its own: it reads and
// drops what it receives.
class StandInManager : public AbstractManager
{
public:
    StandInManager() : AbstractManager(nullptr) {}

protected:
    void handleMessages() override
    {
        // Loops until take() answers false, so messages that piled up between two calls are
        // dropped together.
        while (take()) {
        }
    }
};

// String-based connection between a manager and the backup manager, made
// only when both ends exist and have the member, so that a stand-in bus
// member without it is skipped quietly. Answers whether it connected.
bool wire(QObject *sender, const QByteArray &signal, QObject *receiver, const QByteArray &member,
          bool memberIsSignal = false)
{
    if (!sender || !receiver)
        return false;
    // Both signatures are normalised because the lookups below compare text: "f( const QString &
    // )" and "f(QString)" only match once spaces, const and the reference are gone.
    const QByteArray sig = QMetaObject::normalizedSignature(signal.constData());
    const QByteArray mem = QMetaObject::normalizedSignature(member.constData());
    if (sender->metaObject()->indexOfSignal(sig) < 0)
        return false;
    const QMetaObject *rm = receiver->metaObject();
    if ((memberIsSignal ? rm->indexOfSignal(mem) : rm->indexOfMethod(mem)) < 0)
        return false;
    // The receiving member may take fewer arguments than the signal carries, but those it takes
    // must match in type and order.
    if (!QMetaObject::checkConnectArgs(sig, mem))
        return false;
    // The leading digit is what Qt's SIGNAL() and SLOT() macros put before a signature, "2" for a
    // signal and "1" for a slot; the string form of connect refuses a signature without it.
    const QByteArray s = "2" + sig;
    const QByteArray m = (memberIsSignal ? "2" : "1") + mem;
    return bool(QObject::connect(sender, s.constData(), receiver, m.constData()));
}

} // namespace

// The bus types createManagers makes, in the order it makes them, each with its short name. The
// scan manager has to come before the shell manager, because make() hands the scan worker's path
// states to the shell manager. A type added here also needs a case in make(), or it gets a
// StandInManager, and a place in the start and stop orders.
const QList<QPair<int, QString>> &BackupManager::registryOrder()
{
    static const QList<QPair<int, QString>> order = {
        {Message::MountpointMessage, QStringLiteral("mm")}, {Message::NetworkManager, QStringLiteral("nm")},
        {Message::ScanManager, QStringLiteral("sm")},        {Message::Task, QStringLiteral("tmp")},
        {Message::UploadError, QStringLiteral("uem")},       {Message::ShellManager, QStringLiteral("shm")},
        {Message::Downloader, QStringLiteral("dlm")},        {Message::JobManager, QStringLiteral("jm")},
        {Message::TaskManager, QStringLiteral("tm")},
    };
    return order;
}

// Seven of the nine types in registryOrder. Downloader and JobManager are left out because start()
// starts them itself, after it has cleared the exception manager's queue.
const QList<int> &BackupManager::startOrder()
{
    static const QList<int> order = {Message::ScanManager, Message::NetworkManager,  Message::TaskManager,
                                     Message::MountpointMessage, Message::Task,      Message::UploadError,
                                     Message::ShellManager};
    return order;
}

BackupManager::BackupManager(QObject *mountpoints, QObject *uploads, QObject *downloads, QObject *downloadQueues,
                             QObject *uploadErrors, QObject *parent)
    : QObject(parent), m_appDir(YWSettings::instance()->appDir()), m_mountpointModel(mountpoints),
      m_uploadModel(uploads), m_downloadModel(downloads), m_downloadQueueModel(downloadQueues),
      m_uploadErrorModel(uploadErrors), m_userName(YWSettings::instance()->uname())
{
    // Queued calls copy their arguments through Qt's meta-type system and find each type by its
    // name, so the types have to be registered before the first such call. accountInfoChanged, for
    // example, relies on the registration of UploadErrorManager::force_retry_func.
    register_core_meta_types();
    register_mountpoint_meta_types();
    register_scheduler_meta_types();
    register_scanner_meta_types();
    register_download_meta_types();
    qRegisterMetaType<Error>("Error");
    qRegisterMetaType<Count>("Count");
    qRegisterMetaType<ExceptionManager::ExceptionInfo>("ExceptionManager::ExceptionInfo");
    qRegisterMetaType<Yelvo::AccountInfo>("Yelvo::AccountInfo");
    qRegisterMetaType<UploadErrorManager::force_retry_func>("UploadErrorManager::force_retry_func");
    qRegisterMetaType<UploadErrorManager::UploadError>("UploadErrorManager::UploadError");
    qRegisterMetaType<ReuploadPairs>("std::vector<QPair<QString,QString>>");
    connect(Yelvo::ApplicationState::instance(), SIGNAL(AccountInfoChanged(Yelvo::AccountInfo)), this,
            SLOT(accountInfoChanged(Yelvo::AccountInfo)));
}

BackupManager::~BackupManager()
{
    // Frees the Entry records, which createManagers allocates with new. The managers became
    // children of this object there, so Qt deletes them along with it.
    qDeleteAll(m_registry);
}

// Answers null for a type that has not been made, which includes every type before createManagers
// has run; callers have to check.
AbstractManager *BackupManager::manager(int busType) const
{
    return m_managers.value(busType);
}

// Makes the exception manager once and connects it to start() and emergencyStop(). Later calls
// only clear its queue, so the connections are not doubled and one fault does not run a stop
// twice.
void BackupManager::prepare()
{
    if (!m_exceptionManager) {
        m_exceptionManager = new ExceptionManager(this);
        connect(m_exceptionManager, &ExceptionManager::startManagers, this, &BackupManager::start);
        connect(m_exceptionManager, &ExceptionManager::stopManagers, this, &BackupManager::emergencyStop);
    }
    m_exceptionManager->clearQueued();
}

AbstractManager *BackupManager::make(int busType, const ManagerContext &context)
{
    // An installed factory is asked first for each type; a null answer means it leaves that type
    // to the switch below, so a test can replace single managers.
    if (m_factory) {
        if (AbstractManager *made = m_factory(busType, context))
            return made;
    }
    YWSettings *settings = YWSettings::instance();
    const QString dbFolder = context.appDir + QStringLiteral("/db");
    switch (busType) {
    case Message::MountpointMessage: {
        auto *mm = new MountpointManager(dbFolder + QStringLiteral("/mm.db"), context.deviceName, context.userName,
                                         new MountpointWorker);
        mm->setDeviceName(settings->devName());
        return mm;
    }
    case Message::NetworkManager: {
        // Only the user name: the network requests sign in through the
        // sign-in library's tokens, and the worker's credential check never
        // runs for credentials that do not change, so no password is handed on.
        Yftp::Device device;
        device.name = context.deviceName;
        return new NetworkManager(context.accountName, QString(), device);
    }
    case Message::ScanManager: {
        auto *worker = new ScanManagerWorker(settings->includeHidden(), dbFolder + QStringLiteral("/sm.db"));
        // Kept for the shell manager made later and for the hidden-files and deletion calls. When
        // the factory supplies the scan manager this line does not run, which is why the users of
        // m_scanWorker check it first.
        m_scanWorker = worker;
        return new ScanManager(worker);
    }
    case Message::TaskManager:
        return new Taskmanager(context.appDir);
    case Message::Task:
        return new TaskManagerProxy;
    case Message::UploadError:
        return new UploadErrorManager;
    case Message::Downloader:
        return new Downloadmanager(settings->maxDownloads(), settings->downloadRate(), dbFolder);
    case Message::JobManager:
        return new Jobmanager(dbFolder);
    case Message::ShellManager: {
        auto *shell = new ShellManager(context.deviceName, context.userName);
        shell->setSyncPathStates(m_syncPathStates ? m_syncPathStates : std::make_shared<NoSyncPathStates>());
        // Made after the scan manager: the link reads the scanner's states itself.
        if (m_scanWorker)
            shell->setBackupPathStates(m_scanWorker->pathStates());
        return shell;
    }
    default:
        return new StandInManager;
    }
}

// Makes and wires everything in steps that depend on each other: the exception manager, the
// managers in registryOrder, the links to this object, the links to the view models, and last the
// subscriptions on the bus. m_created is set at the end and keeps start() from building a second
// set.
void BackupManager::createManagers()
{
    if (!m_exceptionManager)
        prepare();
    m_deviceName = YWSettings::instance()->devName();
    // Filled by position: application folder, device name, the user name in lower case, then the
    // user name as stored. The last two differ only in case, so a swap is easy to miss.
    const ManagerContext context{m_appDir, m_deviceName, m_userName.toLower(), m_userName};
    for (const auto &entry : registryOrder()) {
        AbstractManager *manager = make(entry.first, context);
        manager->setParent(this);
        m_managers.insert(entry.first, manager);
        m_registry.insert(entry.first, new Entry{manager, entry.second});
        m_registryOrder << entry.first;
    }

    AbstractManager *mm = manager(Message::MountpointMessage);
    // The final true marks the receiving member as a signal, so the manager's signal is passed
    // straight on as one of this object's own. The next line has no such flag: it ends in the
    // stoppedManagers slot, which carries the stop on.
    wire(mm, "backup_finished(QString,Count)", this, "backup_finished(QString,Count)", true);
    wire(mm, "stoppedManagers()", this, "stoppedManagers()");
    wire(mm, "new_name_please(QString,QString,QString,std::function<void(QString,QString)>)", this,
         "new_name_please(QString,QString,QString,std::function<void(QString,QString)>)", true);
    // The cast gives null when the factory put another class in this place; the typed connections
    // are then skipped. The same holds for the casts below.
    if (auto *tm = qobject_cast<Taskmanager *>(manager(Message::TaskManager)))
        connect(tm, &Taskmanager::please_reupload, this, &BackupManager::please_reupload);
    if (auto *proxy = qobject_cast<TaskManagerProxy *>(manager(Message::Task))) {
        connect(proxy, &TaskManagerProxy::RequestOpenViewOnline, this, &BackupManager::RequestOpenViewOnline);
        connect(proxy, &TaskManagerProxy::RequestShareFolder, this, &BackupManager::RequestShareFolder);
    }
    AbstractManager *shell = manager(Message::ShellManager);
    wire(shell, "share_file_path(QString)", this, "share_file_path(QString)", true);
    // First leg of a path query: the shell manager's question leaves here as sync_path_query,
    // backupwrapper passes it on, and the answer returns through sync_path_query_response to the
    // shell manager's path_queried.
    wire(shell, "path_query(QString)", this, "sync_path_query(QString)", true);
    wire(shell, "openAppRequested()", this, "openWindowRequested()", true);
    if (auto *jm = qobject_cast<Jobmanager *>(manager(Message::JobManager)))
        connect(jm, &Jobmanager::download_job_completed, this, &BackupManager::download_job_completed);
    YWSettings *settings = YWSettings::instance();
    if (m_scanWorker)
        connect(settings, &YWSettings::includeHiddenChanged, this, &BackupManager::includeHiddenChanged);
    if (auto *dlm = qobject_cast<Downloadmanager *>(manager(Message::Downloader))) {
        // make() gave the constructor the values of that moment; these connections carry later
        // changes. With dlm as the context object Qt drops them when dlm is destroyed, so the
        // captured pointer is not used after that.
        connect(settings, &YWSettings::maxDownloadsChanged, dlm, [dlm](int count) { dlm->setMaxDownloadCount(count); });
        connect(settings, &YWSettings::downloadRateChanged, dlm, [dlm](qint64 rate) { dlm->setMaxDownloadRate(rate); });
        connect(dlm, &Downloadmanager::download_completed, this, &BackupManager::download_completed);
    }
    wireModels();

    // Every manager hears every other one and the exception manager, and the
    // exception manager hears them all.
    for (int a : m_registryOrder) {
        // With the nine types of registryOrder this makes 9 x 8 = 72 subscriptions between
        // managers, and 18 more to and from the exception manager. A manager is not subscribed to
        // itself.
        AbstractManager *from = m_managers.value(a);
        for (int b : m_registryOrder) {
            if (a != b)
                from->subscribe(m_managers.value(b));
        }
        from->subscribe(m_exceptionManager);
        m_exceptionManager->subscribe(from);
    }
    m_created = true;
}

// Unlike a bare wire(), a pair that does not connect counts as an error here: it is logged and
// kept in m_unwiredPairs as "class::signal -> class::member", with "(none)" for a missing end. The
// signatures are plain strings, so a renamed slot shows up here and not when compiling.
void BackupManager::wireModel(QObject *sender, const char *signal, QObject *receiver, const char *member)
{
    if (wire(sender, signal, receiver, member))
        return;
    const QString pair = QStringLiteral("%1::%2 -> %3::%4")
                             .arg(QLatin1String(sender ? sender->metaObject()->className() : "(none)"),
                                  QLatin1String(signal),
                                  QLatin1String(receiver ? receiver->metaObject()->className() : "(none)"),
                                  QLatin1String(member));
    m_unwiredPairs << pair;
    YLOG_ERROR(logger(), "cannot connect %1: a window will not show what it should", pair);
}

void BackupManager::wireModels()
{
    // The list describes the latest wiring only.
    m_unwiredPairs.clear();
    QObject *mm = manager(Message::MountpointMessage);
    // Each group is wired only if the constructor was given that model; a null model is skipped
    // without an entry in m_unwiredPairs.
    if (QObject *model = m_mountpointModel) {
        // Requests run from the model to the manager and results come back by separate signals.
        // The names at the two ends often differ, as with excludesAdded and addExcludes, so each
        // pair has to be checked against both classes.
        wireModel(model, "add(QString,QString)", mm, "add(QString,QString)");
        wireModel(model, "del(Mountpoint)", mm, "del(Mountpoint)");
        wireModel(model, "scan(Mountpoint)", mm, "scan(Mountpoint)");
        wireModel(model, "excludesAdded(int,QStringList,bool)", mm, "addExcludes(int,QStringList,bool)");
        wireModel(model, "excludesRemoved(int,QStringList)", mm, "removeExcludes(int,QStringList)");
        wireModel(model, "suspend(Mountpoint)", mm, "suspend(Mountpoint)");
        wireModel(mm, "excludes(YExcluder::YExcludes,Error)", model, "excludeList(YExcluder::YExcludes,Error)");
        wireModel(mm, "added(Mountpoint,Error)", model, "added(Mountpoint,Error)");
        wireModel(mm, "list(QList<Mountpoint>)", model, "list(QList<Mountpoint>)");
        wireModel(mm, "deleted(Mountpoint,Error)", model, "deleted(Mountpoint,Error)");
        wireModel(mm, "error(Mountpoint,Error)", model, "error(Mountpoint,Error)");
        wireModel(mm, "updated(Mountpoint)", model, "updated(Mountpoint)");
        wireModel(mm, "addedExcludes(int,QStringList,bool)", model, "addExclude(int,QStringList,bool)");
        wireModel(mm, "removedExcludes(int,QStringList,bool)", model, "removeExclude(int,QStringList,bool)");
        wireModel(model, "set_schedules(QList<YScheduler::YSchedulerPeriod>)", mm,
                  "setSchedules(QList<YScheduler::YSchedulerPeriod>)");
        wireModel(model, "listSchedules(int)", mm, "listSchedules(int)");
        wireModel(mm, "schedules(QList<YScheduler::YSchedulerPeriod>,Error)", model,
                  "gotschedules(QList<YScheduler::YSchedulerPeriod>,Error)");
    }

    QObject *uem = manager(Message::UploadError);
    if (QObject *errors = m_uploadErrorModel) {
        wireModel(uem, "addedError(UploadErrorManager::UploadError)", errors,
                  "addErrorUpload(UploadErrorManager::UploadError)");
        wireModel(uem, "updatedError(UploadErrorManager::UploadError)", errors,
                  "updateErrorUpload(UploadErrorManager::UploadError)");
        wireModel(uem, "clearedError(int)", errors, "removeErrorUpload(int)");
        wireModel(errors, "retryPlease(int)", uem, "retryRequested(int)");
    }

    QObject *jm = manager(Message::JobManager);
    if (QObject *queues = m_downloadQueueModel) {
        wireModel(jm, "started_download_queue(int,DownloadJobDescription,CountPair)", queues,
                  "queue_started(int,DownloadJobDescription,CountPair)");
        wireModel(jm, "updated_download_queue(int,CountPair)", queues, "queue_updated(int,CountPair)");
        wireModel(jm, "completed_download_queue(int)", queues, "queue_completed(int)");
        wireModel(queues, "abort_please(int)", jm, "abortDownloadJob(int)");
    }

    QObject *dlm = manager(Message::Downloader);
    if (QObject *downloads = m_downloadModel) {
        wireModel(dlm, "added(DownloadItemData)", downloads, "addDownload(DownloadItemData)");
        wireModel(dlm, "update(DownloadItemData)", downloads, "updateDownload(DownloadItemData)");
        wireModel(dlm, "progress(int,qint64,qint64)", downloads, "addProgress(int,qint64,qint64)");
        wireModel(dlm, "removed(int)", downloads, "removeDownload(int)");
        // Second overload of progress: the Count pair goes to the global progress, while the
        // overload with an int first, above, goes to addProgress. Only the argument list tells the
        // two apart.
        wireModel(dlm, "progress(Count,Count)", downloads, "setGlobalProgress(Count,Count)");
    }
}

void BackupManager::start()
{
    if (!m_created)
        createManagers();
    // The lookups here are not checked for null, which holds because createManagers inserts an
    // entry for each type in registryOrder, and startOrder names only types from that list.
    for (int type : startOrder())
        m_managers.value(type)->start();
    m_exceptionManager->clearQueued();
    m_managers.value(Message::Downloader)->start();
    m_managers.value(Message::JobManager)->start();
    // Set before the lock check below, because stopKeeping turns away any stop while this is
    // false, including one the exception manager asks for.
    m_running = true;
    // A write lock that already stood before the start is handed over here; accountInfoChanged
    // passes on only the changes that come later.
    if (Yelvo::ApplicationState::isWriteLocked())
        m_exceptionManager->setLocked(true, Yelvo::ApplicationState::currentError());
    emit started(Error());
}

void BackupManager::stop()
{
    stopKeeping(false);
}

// Common path of the normal stop (keepNewFolders false) and the emergency stop (true). Before a
// start it only emits stopped with InvalidState. Otherwise the rest of the stop may run after this
// returns, since stoppedManagers then waits for the mount point manager's signal.
void BackupManager::stopKeeping(bool keepNewFolders)
{
    if (!m_running) {
        emit stopped(Error(Error::InvalidState, QString()));
        return;
    }
    // Runs as a direct call, so the downloads made for the sync are told to abort before any
    // manager is stopped.
    abort_sync_downloads();
    YLOG_INFO(logger(), "Stopping all");
    AbstractManager *mm = manager(Message::MountpointMessage);
    // Null for a manager of another class from the factory; the stop then goes straight on to
    // stoppedManagers.
    auto *mountpoints = qobject_cast<MountpointManager *>(mm);
    // A mount point manager that is stopped already never reports again, so
    // the rest is stopped at once (as for a stand-in without folders).
    if (mountpoints && !mountpoints->isStopped())
        mountpoints->stopManagersFor(shutdown, keepNewFolders);
    else
        stoppedManagers();
}

// Second half of a stop, reached by the mount point manager's signal or directly from stopKeeping.
// It stops the managers in its own order, not the reverse of the start, with the shell manager
// last, and then emits stopped, on which backupwrapper runs the caller's callback.
void BackupManager::stoppedManagers()
{
    YLOG_TRACE(logger(), "Stopped managers");
    const QList<QPair<int, QString>> order = {
        {Message::ScanManager, QStringLiteral("Stopped managers1")},
        {Message::NetworkManager, QStringLiteral("Stopped managers2")},
        {Message::MountpointMessage, QStringLiteral("Stopped managers3")},
        {Message::Task, QStringLiteral("Stopped managers6")},
        {Message::UploadError, QStringLiteral("Stopped managers7")},
        {Message::Downloader, QStringLiteral("Stopped managers8")},
        {Message::JobManager, QStringLiteral("Stopped managers9")},
        {Message::TaskManager, QStringLiteral("Stopped manager10")},
    };
    for (const auto &step : order) {
        // Only the scan manager is stopped with 1; the others get 0.
        if (AbstractManager *m = manager(step.first))
            m->stop(step.first == Message::ScanManager ? 1 : 0);
        YLOG_TRACE(logger(), step.second);
    }
    YLOG_TRACE(logger(), "Stopped managers10");
    if (AbstractManager *shell = manager(Message::ShellManager))
        shell->stop(0);
    YLOG_INFO(logger(), "Stopped all");
    emit stopped(Error());
}

void BackupManager::emergencyStop(ExceptionManager::ExceptionInfo info)
{
    YLOG_TRACE(logger(), "emergency stop called, info: %1", ExceptionManager::exception_info_name(info.type));
    m_emergencies << info;
    // A fault that passes: the folders just added stay and are created on
    // the service when the managers start again.
    stopKeeping(true);
    // For a network fault each manager is also marked as not running, right after stopKeeping
    // returns and without waiting for the mount point manager's report.
    if (info.type == ExceptionManager::ExceptionInfoNetworkDownError) {
        for (Entry *entry : qAsConst(m_registry))
            entry->manager->setRunning(false);
    }
}

void BackupManager::accountInfoChanged(Yelvo::AccountInfo info)
{
    // Worked out before m_account is overwritten, as it compares the new capacity with the
    // previous one. A capacity of -1 counts as a growth of 2000000000, which is above the limit
    // below and so always leads to a retry. Going from 5000000000 to 7000000000 does too; a growth
    // of exactly 1000000000 does not.
    const qint64 growth = info.capacity == -1 ? 2000000000LL : info.capacity - m_account.capacity;
    m_account = info;
    m_deviceName = info.deviceName;
    m_userName = info.userName;
    if (m_exceptionManager)
        m_exceptionManager->setLocked(info.writeLocked, info.lockError);
    AbstractManager *uem = manager(Message::UploadError);
    if (uem && growth > 1000000000LL) {
        // Selects only the uploads that failed with CapacityError, the ones more room can help.
        const UploadErrorManager::force_retry_func capacityErrors = [](Error::ErrorType code) { return code == Error::CapacityError; };
        // The type name has to be the text registered in the constructor, because the queued call
        // uses it to copy the argument. The copy is made while posting, so the local function
        // object may go out of scope afterwards.
        QMetaObject::invokeMethod(uem, "retry_requested", Qt::QueuedConnection,
                                  QGenericArgument("UploadErrorManager::force_retry_func", &capacityErrors));
    }
}

void BackupManager::download_job_completed(Count completed, Count errors, DownloadJobDescription)
{
    const QString title = QCoreApplication::translate("BackupManager", "Download completed!");
    // The error text is chosen by the number of failed files alone; %1 is the completed count and
    // %2 the error count.
    const QString text = errors.files > 0
                             ? QCoreApplication::translate("BackupManager",
                                                           "%1 was downloaded, but there were errors. %2 errors")
                                   .arg(completed.toString(), errors.toString())
                             : QCoreApplication::translate("BackupManager", "%1 was downloaded").arg(completed.toString());
    Yelvo::ApplicationState::postTrayMessage(Yelvo::TrayMessage(title, text));
}

void BackupManager::download_job_started(DownloadJobDescription job)
{
    if (auto *jm = qobject_cast<Jobmanager *>(manager(Message::JobManager)))
        jm->addDownloadJob(job);
}

void BackupManager::download_please(SyncDownloadFile file)
{
    // Called by name, so a manager from the factory only needs a method of that name. Before the
    // managers are made the request is dropped.
    if (AbstractManager *dlm = manager(Message::Downloader))
        QMetaObject::invokeMethod(dlm, "download_please", Qt::QueuedConnection, Q_ARG(SyncDownloadFile, file));
}

void BackupManager::abort_sync_downloads()
{
    AbstractManager *dlm = manager(Message::Downloader);
    // The method is looked up first because invokeMethod prints a warning when it is missing. The
    // direct connection makes the abort finish before this returns, which stopKeeping builds on.
    if (dlm && dlm->metaObject()->indexOfMethod("abort_sync_downloads()") >= 0)
        QMetaObject::invokeMethod(dlm, "abort_sync_downloads", Qt::DirectConnection);
}

void BackupManager::set_sync_root(QString sync_root)
{
    AbstractManager *shell = manager(Message::ShellManager);
    // The checks run left to right, so a null shell manager is never asked for its methods. In all
    // three failing cases the path is not kept for later; only a trace line is written.
    if (!shell || shell->metaObject()->indexOfMethod("set_sync_mountpoint(QString)") < 0
        || !QMetaObject::invokeMethod(shell, "set_sync_mountpoint", Qt::QueuedConnection, Q_ARG(QString, sync_root)))
        YLOG_TRACE(logger(), "No shellmanager for set_sync_root");
}

void BackupManager::sync_path_query_response(QString path, shellext::net::PathState state)
{
    AbstractManager *shell = manager(Message::ShellManager);
    if (!shell
        || !QMetaObject::invokeMethod(shell, "path_queried", Qt::QueuedConnection, Q_ARG(QString, path),
                                      Q_ARG(shellext::net::PathState, state)))
        YLOG_TRACE(logger(), "No shellmanager for path query response");
}

void BackupManager::accountLocked()
{
    // Without prepare() or a first start there is no exception manager, and the report is dropped;
    // deviceDeleted below does the same.
    if (m_exceptionManager)
        QMetaObject::invokeMethod(m_exceptionManager, "accountLocked", Qt::QueuedConnection);
}

void BackupManager::deviceDeleted()
{
    if (m_exceptionManager)
        QMetaObject::invokeMethod(m_exceptionManager, "deviceDeleted", Qt::QueuedConnection);
}

void BackupManager::includeHiddenChanged(bool includeHidden)
{
    // Set under the worker's mutex; the worker applies it at its next tick,
    // which the call queues.
    if (m_scanWorker)
        m_scanWorker->setIncludeHidden(includeHidden);
}

void BackupManager::confirm_deletions()
{
    if (m_scanWorker)
        m_scanWorker->confirmDeletions();
}

void BackupManager::retry_errors()
{
    YLOG_TRACE(logger(), "%1 => TODO", QStringLiteral("retry_errors"));
}

// --- backupwrapper -----------------------------------------------------------------

backupwrapper::backupwrapper(BackupManager *backup) : m_backup(backup), m_startDone([](Error) {}), m_stopDone([](Error) {})
{
    // The stored callbacks begin as functions that do nothing because started and stopped can
    // arrive without a request made here, for example after an emergency stop, and calling an
    // empty std::function throws.
    connect(backup, SIGNAL(stopped(Error)), this, SLOT(stopped(Error)));
    connect(backup, SIGNAL(started(Error)), this, SLOT(started(Error)));
    connect(backup, SIGNAL(sync_path_query(QString)), this, SIGNAL(sync_path_query(QString)));
    connect(backup, SIGNAL(please_reupload(std::vector<QPair<QString,QString> >)), this,
            SIGNAL(please_reupload(std::vector<QPair<QString,QString> >)));
    connect(backup, SIGNAL(download_completed(SyncDownloadFile,Error)), this,
            SIGNAL(download_completed(SyncDownloadFile,Error)));
    connect(this, SIGNAL(abort_sync_downloads()), backup, SLOT(abort_sync_downloads()));
    connect(backup, SIGNAL(share_file_path(QString)), this, SIGNAL(share_file_path(QString)));
}

void backupwrapper::start(Done done)
{
    // A refused start runs done before this returns; an accepted one runs it later, from
    // started().
    if (m_running) {
        done(Error(Error::AlreadyStarted, QStringLiteral("Backup was already started")));
        return;
    }
    m_startDone = std::move(done);
    // Set before the manager has really started, so a second start() in the meantime is refused
    // and cannot replace the waiting callback.
    m_running = true;
    QMetaObject::invokeMethod(m_backup, "start", Qt::QueuedConnection);
}

void backupwrapper::started(Error err)
{
    m_running = err.code() == 0;
    // The callback is taken out and replaced before it is called. It therefore runs once per
    // request, and if it calls start() again the new callback is not overwritten. stopped()
    // follows the same order.
    Done done = std::move(m_startDone);
    m_startDone = [](Error) {};
    done(err);
}

void backupwrapper::stop(Done done)
{
    // With nothing running, done gets InvalidState at once and no call is queued.
    if (!m_running) {
        done(Error(Error::InvalidState, QString()));
        return;
    }
    m_stopping = true;
    m_stopDone = std::move(done);
    QMetaObject::invokeMethod(m_backup, "stop", Qt::QueuedConnection);
}

void backupwrapper::stopped(Error err)
{
    m_stopping = false;
    m_running = err.code() != 0;
    Done done = std::move(m_stopDone);
    m_stopDone = [](Error) {};
    done(err);
}

void backupwrapper::retry_errors()
{
    QMetaObject::invokeMethod(m_backup, "retry_errors", Qt::QueuedConnection);
}

void backupwrapper::set_sync_root(const QString &path)
{
    // Qt delivers queued calls to one object in the order they were posted, so a path set right
    // after start() arrives once BackupManager::start has made the shell manager.
    QMetaObject::invokeMethod(m_backup, "set_sync_root", Qt::QueuedConnection, Q_ARG(QString, path));
}

void backupwrapper::sync_path_query_response(const QString &path, shellext::net::PathState state)
{
    QMetaObject::invokeMethod(m_backup, "sync_path_query_response", Qt::QueuedConnection, Q_ARG(QString, path),
                              Q_ARG(shellext::net::PathState, state));
}

void backupwrapper::download_please(SyncDownloadFile file)
{
    QMetaObject::invokeMethod(m_backup, "download_please", Qt::QueuedConnection, Q_ARG(SyncDownloadFile, file));
}
