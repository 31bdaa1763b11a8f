/*
 * Supplies the app with its service objects and with the saved sync state. The state is read
 * through the engine's own parser and written back as compact JSON, with failures reported by an
 * empty optional or false. The facade classes forward to a wrapper, log, or give fixed answers,
 * mostly through a completion callback. The factory at the end decides which concrete class stands
 * behind each interface, so callers depend on the base types alone.
 */
#include "appservices.h"

#include "backupmanager.h"
#include "downloadmodel.h"
#include "downloadqueuemodel.h"
#include "mountpointmodel.h"
#include "transformmodel.h"
#include "uploaderrormodel.h"
#include "uploadmodel.h"
#include "enginesync.h"
#include "errorstation.h"
#include "syncdata.h"
#include "windowmanager.h"
#include "ynoteclient.h"
#include "logging.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace appservices {

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YW.standin");
    return l;
}

} // namespace

// Copies the engine's record field by field. A field added to SyncState must be added here and in
// saveSyncState(), or it is lost between saving and loading.
std::optional<SyncState> parseSyncState(const QByteArray &bytes)
{
    // The engine's reader is the only one: both sides take the same files.
    const auto data = YSync::syncdata::fromJson(bytes);
    if (!data)
        return std::nullopt;
    SyncState state;
    state.remote = data->remote;
    state.local = data->local;
    state.username = data->username;
    state.appdata = data->appdata;
    state.databasepath = data->databasepath;
    return state;
}

std::optional<SyncState> loadSyncState(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Tested before readAll(), so an oversized file is turned away without being loaded into
    // memory.
    if (f.size() > YSync::syncdata::MaxStateFileBytes)
        return std::nullopt;
    return parseSyncState(f.readAll());
}

// Writes the state to the given file, making its folder if needed. The keys must stay those that
// the engine's reader expects, since loadSyncState() goes through it.
bool saveSyncState(const SyncState &state, const QString &file)
{
    QJsonObject o{{QStringLiteral("remote"), state.remote},
                  {QStringLiteral("local"), state.local},
                  {QStringLiteral("username"), state.username},
                  {QStringLiteral("appdata"), state.appdata},
                  {QStringLiteral("databasepath"), state.databasepath}};
    if (file.isEmpty())
        return false;
    // QSaveFile does not create folders; mkpath() also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        return false;
    // The bytes go to a temporary file that replaces the target only in commit(), so a failure on
    // the way leaves the previous state file as it was.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    // Set while the file is still empty, so the owner-only mode is requested before the user name
    // and paths are written.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
    // Also reports an earlier failed write, which is why the result of write() is not tested on
    // its own.
    return out.commit();
}

// Backup control through the facade.

void WrapperBackupControl::start(Done done)
{
    // The callback is moved on to the wrapper; nothing in this class calls it.
    m_wrapper->start(std::move(done));
}

void WrapperBackupControl::stop(Done done)
{
    m_wrapper->stop(std::move(done));
}

bool WrapperBackupControl::is_running() const
{
    return m_wrapper->is_running();
}

void WrapperBackupControl::set_sync_root(const QString &path)
{
    m_wrapper->set_sync_root(path);
}

// The notification client's base: counts as connected once it has subscribed.

void NotificationClient::setup_ok()
{
    YLOG_TRACE(logger(), "notification client: set-up ok");
}

// The listener is not kept: this version only logs the kind, so nothing is delivered to it from
// here.
void NotificationClient::listen(int kind, Listener)
{
    YLOG_TRACE(logger(), "notification client: listener for kind %1", kind);
}

void NotificationClient::subscribe(std::function<void()> subscribed)
{
    // Set at once, while the callback is queued, so is_connected() is already true when the
    // callback runs. The callback needs a running event loop on this object's thread.
    m_subscribed = true;
    // A subscription answers later, never inside the call.
    if (subscribed)
        QMetaObject::invokeMethod(this, std::move(subscribed), Qt::QueuedConnection);
}

bool NotificationClient::is_connected() const
{
    return m_subscribed;
}

void NotificationClient::shutdown()
{
    YLOG_TRACE(logger(), "notification client: shutdown");
    // Affects is_connected() only; a subscription callback already queued is not withdrawn.
    m_subscribed = false;
}

// Sync facade stand-in: no sync engine, so it never works on anything. It
// accepts a start only for an enabled sync, as the real facade would refuse
// to run a sync that is switched off.

bool SyncFacade::isBusy() const
{
    return false;
}

// Answers before it returns, so the caller must be ready for the callback inside the call. The
// callback is not tested first and must therefore be a real one.
void SyncFacade::start(Done done)
{
    if (!YWSettings::instance()->isSyncEnabled()) {
        YLOG_INFO(logger(), "sync engine: refused to start, sync is not enabled");
        done(Error(Error::NotSetup, QStringLiteral("Sync is not enabled")));
        return;
    }
    YLOG_INFO(logger(), "sync engine not built yet: start accepted, nothing is synchronised");
    done(Error());
}

// Answers at once with InvalidState and no text, since this class has no running sync to stop.
void SyncFacade::stop(Done done)
{
    YLOG_TRACE(logger(), "sync engine: stop");
    done(Error(Error::InvalidState, QString()));
}

void SyncFacade::shutdown()
{
    YLOG_TRACE(logger(), "sync engine: shutdown");
}

// Only judges whether the state is valid; nothing is stored or applied.
bool SyncFacade::useSettings(const SyncState &state)
{
    return state.isValid();
}

// Saves the state under the path derived from its local folder. Every cause of a failed save, from
// an empty path to a failed commit, comes back as the same CannotCreate error.
Error SyncFacade::setup(const SyncState &state)
{
    YLOG_TRACE(logger(), "sync engine: set up %1", state.local);
    return saveSyncState(state, YSync::syncdata::stateFilePathOf(state.local))
               ? Error()
               : Error(Error::CannotCreate, QStringLiteral("Could not save syncstate"));
}

// Ignores the path and answers inside the call with NotOpen and NoState, so a caller never waits
// for a state.
void SyncFacade::query(const QString &, QueryAnswer answer)
{
    answer(Error(Error::NotOpen, QString()), shellext::net::NoState);
}

void SyncFacade::move(const QString &newParent, MoveDone done)
{
    YLOG_TRACE(logger(), "sync engine: move into %1 is not possible here", newParent);
    // The callback is optional here, unlike in start(), and gets a default SyncState beside the
    // error.
    if (done)
        done(Error(Error::NotAvailiable, QStringLiteral("The sync folder cannot be moved")), SyncState());
}

void SyncFacade::download_complete(SyncDownloadFile file, Error err)
{
    YLOG_TRACE(logger(), "sync engine: download of %1 ended: %2", file.localPath, err.message());
}

void SyncFacade::reupload_please(std::vector<QPair<QString, QString>> files)
{
    YLOG_TRACE(logger(), "sync engine: %1 files to upload again", int(files.size()));
}

void WindowManager::showMainWindow()
{
    YLOG_TRACE(logger(), "window manager: show main window");
}

void WindowManager::setUpdateButton(bool enabled, const QString &text)
{
    YLOG_TRACE(logger(), "window manager: update button %1 \"%2\"", enabled, text);
}

void WindowManager::setAboutVersion(const ClientVersion &version)
{
    YLOG_TRACE(logger(), "window manager: about version %1", version.toString());
}

void WindowManager::setNotice(const QString &title, const QString &text)
{
    YLOG_INFO(logger(), "window manager: notice %1: %2", title, text);
}

void WindowManager::stop()
{
    YLOG_TRACE(logger(), "window manager: stop");
}

std::shared_ptr<NotificationClient> Factory::notificationClient(const QString &userAgent, const QString &address,
                                                                bool setupDone)
{
    return std::make_shared<YNoteClient>(userAgent, address, setupDone);
}

// Hands out EngineSync behind the base pointer, so callers see only what SyncFacade declares.
std::shared_ptr<SyncFacade> Factory::syncFacade()
{
    return std::make_shared<EngineSync>();
}

std::shared_ptr<WindowManager> Factory::windowManager(const WindowModels &m)
{
    // The leading :: is needed: inside this namespace the plain name would find
    // appservices::WindowManager, the base type being returned.
    return std::make_shared<::WindowManager>(m.uploads, m.uploadErrors, m.mountpoints, m.downloads, m.downloadQueues,
                                             m.transforms);
}

std::shared_ptr<errorstation> Factory::warningStation()
{
    return std::make_shared<errorstation>();
}

// The control takes over the caller's reference, so the wrapper lives at least as long as the
// control does.
std::shared_ptr<BackupControl> Factory::backupControl(std::shared_ptr<backupwrapper> wrapper)
{
    return std::make_shared<WrapperBackupControl>(std::move(wrapper));
}

// Makes a model by its exact, case-sensitive name: "UploadModel" gives a model, "uploadmodel"
// gives null and an error in the log, so callers must test the result. With a parent, Qt deletes
// the model along with it; with a null parent the caller owns it.
QObject *Factory::model(const QString &name, QObject *parent)
{
    QObject *m = nullptr;
    if (name == QLatin1String("transformmodel"))
        m = new transformmodel(parent);
    else if (name == QLatin1String("MountpointModel"))
        m = new MountpointModel(parent);
    else if (name == QLatin1String("UploadModel"))
        m = new UploadModel(parent);
    else if (name == QLatin1String("DownloadModel"))
        m = new DownloadModel(parent);
    else if (name == QLatin1String("DownloadQueueModel"))
        m = new DownloadQueueModel(parent);
    else if (name == QLatin1String("UploadErrorModel"))
        m = new UploadErrorModel(parent);
    if (!m) {
        YLOG_ERROR(logger(), "no model is called %1", name);
        return nullptr;
    }
    // The lookup name becomes the object name, so findChild() on the parent can locate the model
    // by it.
    m->setObjectName(name);
    return m;
}

} // namespace appservices
