/*
 * Puts the sync engine behind the application's SyncFacade interface. The constructor creates the
 * engine and wires its signals to the facade's; later calls go to the engine through m_sync, with
 * settings and download records converted on the way. When m_sync is null, calls that owe an
 * answer give one at once and the others do nothing. Path questions are read straight from the
 * engine's live path states where those exist, and otherwise go through a queued call to the
 * facade.
 */
#include "enginesync.h"

#include "downloadhandover.h"

#include "requestcontext.h"
#include "setupservices.h"
#include "syncfacade.h"
#include "syncsetup.h"
#include "whitelabel.h"

#include <QCoreApplication>
#include <QUrl>

namespace appservices {

namespace {

// The values are passed by position, so their order must match the syncdata constructor; move()
// copies the same five back by name.
std::shared_ptr<YSync::syncdata> toSyncData(const SyncState &state)
{
    return std::make_shared<YSync::syncdata>(state.remote, state.local, state.username, state.appdata,
                                             state.databasepath);
}

} // namespace

EngineSync::EngineSync()
{
    // Comes before the connections: Qt can queue a signal's arguments to another thread only if
    // their types are registered.
    register_download_meta_types();
    const QString fileService = ClientRequestContext::endpoints()
                                    .value(QStringLiteral("default"))
                                    .value(QStringLiteral("default"));
    m_sync = std::make_unique<YSync::Sync>(fileService, fileService, WhiteLabel::instance()->webHostShare());
    YSync::Sync *sync = m_sync.get();
    connect(sync, &YSync::Sync::working, this, &SyncFacade::working);
    // Goes through a lambda because the argument types differ: a QUrl from the engine, a string in
    // the facade's signal.
    connect(sync, &YSync::Sync::openUrl, this, [this](QUrl url) { emit openUrl(url.toString()); });
    connect(sync, &YSync::Sync::abort_sync_downloads, this, &SyncFacade::abort_sync_downloads);
    connect(sync, &YSync::Sync::download_please, this,
            [this](SyncManagerMessage::SyncFile file) { emit download_please(YSync::toDownloadFile(file)); });
    // Runs the other way from its neighbours: the facade's signal drives the engine.
    connect(this, &SyncFacade::startShare, sync, &YSync::Sync::startShare);
    connect(sync, &YSync::Sync::sync_error, this, &SyncFacade::sync_error);
    connect(sync, &YSync::Sync::root_state, this, &SyncFacade::root_state);
    connect(sync, &YSync::Sync::errors, this, &SyncFacade::errors);
}

void EngineSync::move(const QString &newParent, MoveDone done)
{
    if (!m_sync) {
        done(Error(Error::InvalidState, QStringLiteral("The sync engine has shut down")), SyncState());
        return;
    }
    m_sync->move(newParent, [done](Error err, std::shared_ptr<YSync::syncdata> moved) {
        SyncState state;
        // With a null result the state stays as constructed; done still gets the engine's error.
        if (moved) {
            state.remote = moved->remote;
            state.local = moved->local;
            state.username = moved->username;
            state.appdata = moved->appdata;
            state.databasepath = moved->databasepath;
        }
        done(err, state);
    });
}

// Shuts the engine down before m_sync is destroyed. Inside a destructor the virtual call resolves
// to EngineSync::shutdown, not to an override in a derived class.
EngineSync::~EngineSync()
{
    shutdown();
}

bool EngineSync::isBusy() const
{
    return m_sync && m_sync->isBusy();
}

void EngineSync::start(Done done)
{
    if (!m_sync) {
        done(Error(Error::InvalidState, QStringLiteral("The sync engine has shut down")));
        return;
    }
    m_sync->start(std::move(done));
}

void EngineSync::stop(Done done)
{
    if (!m_sync) {
        // With no engine there is nothing to stop, so this reports success where start() reports
        // InvalidState.
        done(Error());
        return;
    }
    m_sync->stop(std::move(done));
}

// Keeps m_sync, so after an explicit call the destructor calls the engine's shutdown a second
// time.
void EngineSync::shutdown()
{
    if (m_sync)
        m_sync->shutdown();
}

bool EngineSync::useSettings(const SyncState &state)
{
    return m_sync && m_sync->useSettings(toSyncData(state));
}

Error EngineSync::setup(const SyncState &state)
{
    if (!m_sync)
        return Error(Error::InvalidState, QStringLiteral("The sync engine has shut down"));
    return m_sync->setup(toSyncData(state));
}

void EngineSync::markNeedsSetup()
{
    if (m_sync)
        m_sync->markNeedsSetup();
}

void EngineSync::query(const QString &path, QueryAnswer answer)
{
    if (!m_sync) {
        answer(Error(Error::NotOpen, QString()), shellext::net::NoState);
        return;
    }
    m_sync->query(path, [answer](Error err, QString, shellext::net::PathState state) { answer(err, state); });
}

void EngineSync::retry_errors()
{
    if (m_sync)
        m_sync->retry_errors();
}

void EngineSync::confirm_deletions()
{
    if (m_sync)
        m_sync->confirm_deletions();
}

void EngineSync::connectBlockIndex(QObject *model)
{
    if (m_sync)
        m_sync->connectBlockIndex(model);
}

void EngineSync::download_complete(SyncDownloadFile file, Error err)
{
    if (m_sync)
        m_sync->download_complete(YSync::fromDownloadFile(file), err);
}

void EngineSync::reupload_please(std::vector<QPair<QString, QString>> files)
{
    if (m_sync)
        m_sync->reupload_please(std::move(files));
}

EngineSyncPathStates::EngineSyncPathStates(std::weak_ptr<SyncFacade> facade) : m_facade(std::move(facade))
{
    // Reads m_facade because the parameter has been moved from. A null or different facade makes
    // the cast null and leaves m_live empty, which settles for good how query_path_state answers.
    const std::shared_ptr<SyncFacade> sync = m_facade.lock();
    if (const auto *engine = dynamic_cast<const EngineSync *>(sync.get()); engine && engine->engine())
        m_live = engine->engine()->livePathStates();
}

void EngineSyncPathStates::query_path_state(const QString &path, Answer answer)
{
    if (m_live) {
        shellext::net::PathState state = shellext::net::NoState;
        // The facade is checked after the lookup, so a state found while the facade was going away
        // is dropped.
        answer(m_live->pathState(path, &state) && !m_facade.expired() ? state : shellext::net::NoState);
        return;
    }
    // The facade belongs to the GUI thread: the question goes there, by way
    // of the application instance, which outlives every facade.
    std::weak_ptr<SyncFacade> facade = m_facade;
    // Captures copies and not this, so the queued question can outlive the object that asked it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [facade, path, answer] {
            const std::shared_ptr<SyncFacade> sync = facade.lock();
            if (!sync) {
                answer(shellext::net::NoState);
                return;
            }
            sync->query(path, [answer](Error err, shellext::net::PathState state) {
                answer(err.isError() ? shellext::net::NoState : state);
            });
        },
        Qt::QueuedConnection);
}

void installSyncSetupService()
{
    // The lambda has no declared return type, so both returns must yield Error.
    setupservices::current().sync = [](std::shared_ptr<YSync::syncdata> data) {
        if (!data)
            return Error(Error::InvalidRequest, QStringLiteral("No sync settings"));
        return YSync::SyncSetup().start(data);
    };
}

} // namespace appservices
