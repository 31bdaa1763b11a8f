/*
 * Runs the sign-in manager on a thread of its own and gives other threads ways to reach it. A
 * locked process-wide state holds the thread, the manager and the caller's functions: start()
 * fills it, initialize() then hands the configuration to the manager, and shutdown() stops the
 * manager before it joins the thread. A store is the caller's side: it keeps the waiting
 * callbacks, posts operations to the manager, and answers the callbacks when the manager's signal
 * comes back. That answer arrives through the event loop, so the store's thread needs one running.
 */
#include "yauth.h"

#include "servicethread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadStorage>

#include <vector>

namespace yauth {

namespace {

// The library's process-wide state.
struct library
{
    // Guards the members below. It is not recursive: code that holds it must not call start(),
    // shutdown(), is_running() or current_manager().
    QMutex lock;
    // Owned here. It outlives shutdown() as a finished thread and is deleted by the next start().
    ServiceThread *thread = nullptr;
    std::shared_ptr<manager> handle;
    read_func read;
    write_func write;
    credentials_func credentials;
    yauthconfig config;
    // The stores handed out by the start-up form of start(), one per manager;
    // kept for the life of the process so that no caller is left holding a dead one.
    std::vector<std::shared_ptr<store>> facades;
    // These two flags survive a shutdown, so a restart neither registers the types again nor adds
    // a second exit routine.
    bool metatypes = false;
    bool postRoutine = false;
};

library &lib()
{
    static library state;
    return state;
}

void registerMetaTypes()
{
    // Queued calls copy their arguments into an event and find the types by name at run time; an
    // unregistered type makes the call fail. The names have to match those in Q_ARG, namespace
    // included.
    qRegisterMetaType<std::shared_ptr<yauth::token>>("std::shared_ptr<yauth::token>");
    qRegisterMetaType<std::shared_ptr<yauth::registration>>("std::shared_ptr<yauth::registration>");
    qRegisterMetaType<std::shared_ptr<yauth::error>>("std::shared_ptr<yauth::error>");
    qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>("std::shared_ptr<yauth::openidcconfig>");
    qRegisterMetaType<yauth::credentials_func>("yauth::credentials_func");
    qRegisterMetaType<yauth::yauthconfig>("yauth::yauthconfig");
    qRegisterMetaType<Error>("Error");
}

void shutdownAtExit()
{
    shutdown();
}

} // namespace

std::shared_ptr<manager> start(startconfig cfg)
{
    library &state = lib();
    QMutexLocker lock(&state.lock);
    // While the thread runs, a further start changes nothing: the new functions and configuration
    // are dropped and the running manager is returned.
    if (state.thread && state.thread->isRunning())
        return state.handle;

    state.read = cfg.read;
    state.write = cfg.write;
    state.credentials = cfg.credentials;
    if (!state.metatypes) {
        registerMetaTypes();
        state.metatypes = true;
    }
    // Without an application object the flag stays false, so a later start that gets this far can
    // still add the routine.
    if (!state.postRoutine && QCoreApplication::instance()) {
        // The thread is joined before the application object goes, whatever the caller forgets.
        qAddPostRoutine(shutdownAtExit);
        state.postRoutine = true;
    }

    delete state.thread; // a finished thread from an earlier run
    state.thread = new ServiceThread(QStringLiteral("yauth"));
    state.thread->start(QThread::InheritPriority);

    state.handle = std::make_shared<manager>(state.read, state.write, state.credentials);
    // An object can only be pushed away by the thread it lives in, so the move happens here, right
    // after construction and before the handle is given out. From then on queued calls to the
    // manager run on the sign-in thread.
    state.handle->moveToThread(state.thread);
    // Only kept here; the manager receives it when initialize() is called.
    state.config = cfg.config;
    return state.handle;
}

store *start(const yauthconfig &config, read_func read, write_func write, credentials_func credentials)
{
    // Called before the lock below is taken, because that overload locks the same mutex.
    const auto running = start(startconfig{std::move(read), std::move(write), std::move(credentials), config});
    library &state = lib();
    QMutexLocker lock(&state.lock);
    // Repeated calls on a running library return the same store. After a restart the manager is a
    // different one, so a new store is added and pointers handed out earlier stay valid.
    if (state.facades.empty() || state.facades.back()->manager_handle() != running)
        state.facades.push_back(std::make_shared<store>(running, QString()));
    return state.facades.back().get();
}

void initialize()
{
    library &state = lib();
    QMutexLocker lock(&state.lock);
    if (state.handle) {
        // Queued, so this returns at once and the work runs on the sign-in thread with its own
        // copy of the configuration.
        QMetaObject::invokeMethod(state.handle.get(), "initialize", Qt::QueuedConnection,
                                  Q_ARG(yauth::yauthconfig, state.config));
    }
}

void setUsername(const QString &name)
{
    library &state = lib();
    QMutexLocker lock(&state.lock);
    if (state.handle)
        QMetaObject::invokeMethod(state.handle.get(), "setUsername", Qt::QueuedConnection, Q_ARG(QString, name));
}

void shutdown()
{
    library &state = lib();
    ServiceThread *thread = nullptr;
    std::shared_ptr<manager> handle;
    {
        // The lock covers only the copying. If it were held during the wait below and the sign-in
        // thread asked for it, for example through is_running(), neither thread could go on.
        QMutexLocker lock(&state.lock);
        if (!state.thread || !state.thread->isRunning())
            return;
        thread = state.thread;
        handle = state.handle;
    }
    // A blocking call to the own thread, or joining it, would wait for itself forever.
    if (QThread::currentThread() == thread) {
        // Called from the sign-in thread itself: it can only be asked to end.
        thread->quit();
        return;
    }
    // Blocks until stop() has run on the sign-in thread, which needs the event loop there; the
    // thread may therefore be ended only afterwards.
    if (handle)
        QMetaObject::invokeMethod(handle.get(), "stop", Qt::BlockingQueuedConnection);
    // A running QThread must never be destroyed: after 20 ms the wait goes on
    // until it has ended (logged).
    thread->stop(20, ServiceThread::Join);
}

bool is_running()
{
    library &state = lib();
    QMutexLocker lock(&state.lock);
    return state.thread && state.thread->isRunning();
}

std::shared_ptr<store> make_store()
{
    std::shared_ptr<manager> handle;
    {
        library &state = lib();
        QMutexLocker lock(&state.lock);
        handle = state.handle;
    }
    // Asked outside the lock, so nothing the manager does for the answer can meet a held library
    // mutex. Before the first start there is no manager, and the store is made without one.
    const QString name = handle ? handle->username() : QString();
    return std::make_shared<store>(handle, name);
}

std::shared_ptr<manager> current_manager()
{
    library &state = lib();
    QMutexLocker lock(&state.lock);
    // Null before the first start, but still the last manager after shutdown(); ask is_running()
    // as well to know whether it is being served.
    return state.handle;
}

void request_access_token(std::function<void(const QString &accessToken, const Error &error)> done)
{
    const auto running = current_manager();
    // Here done runs before this function returns; otherwise it runs later, from the store's
    // callback. Callers have to cope with both.
    if (!running || !is_running()) {
        done(QString(), Error(Error::NotSetup, QStringLiteral("uninitialized yauth")));
        return;
    }
    // One store per thread, remade when the library was started anew. The
    // thread storage ends it while its thread finishes, on that thread and
    // before anyone joining the thread goes on (the main thread's goes with
    // the application object). Never destroyed itself, so that no thread
    // outlives it.
    static auto *stores = new QThreadStorage<std::shared_ptr<store>>;
    std::shared_ptr<store> &own = stores->localData();
    // A store stays bound to the manager it was made with, so after a restart the kept one would
    // no longer reach the running manager.
    if (!own || own->manager_handle() != running)
        own = make_store();
    own->get([done = std::move(done)](std::shared_ptr<token> t, std::shared_ptr<error> e) {
        // Success needs an error object that says ok and a complete token. Whatever falls short of
        // that, a null error included, ends below with an empty token and an error.
        if (e && e->ok() && t && t->is_complete()) {
            done(t->access_token(), Error());
            return;
        }
        const QString text = e && !e->message().isEmpty() ? e->message() : QStringLiteral("No access token");
        // Tested before the timeout, so an error that is both is reported as a need to sign in
        // again.
        if (e && e->code() == error::AuthenticationRequired)
            done(QString(), Error(Error::AuthenticationError, text));
        else if (e && e->timeout())
            done(QString(), Error(Error::Timeout, text));
        else
            done(QString(), Error(Error::UnkownError, text));
    });
}

store::store(std::shared_ptr<yauth::manager> m, const QString &username)
    : m_username(username), m_manager(std::move(m))
{
    if (!m_manager)
        return;
    // The manager emits on the sign-in thread, and the default connection type delivers to the
    // thread the store lives in. This connection answers the waiting requests; the ones below lead
    // to the store's members of the same name.
    connect(m_manager.get(), &manager::token_created, this, &store::receive_token);
    connect(m_manager.get(), &manager::initial_token_loaded, this, &store::initial_token_loaded);
    connect(m_manager.get(), &manager::authentication_error, this, &store::authentication_error);
    connect(m_manager.get(), &manager::customer_group_mismatch, this, &store::customer_group_mismatch);
    connect(m_manager.get(), &manager::token_refreshed, this, &store::token_refreshed);
    connect(m_manager.get(), &manager::patch_result, this, &store::patch_result);
}

store::~store() = default;

void store::invoke(const char *operation)
{
    // The name is looked up at run time, so renaming the manager's method without changing the
    // string here compiles and then fails on the call.
    if (m_manager)
        QMetaObject::invokeMethod(m_manager.get(), operation, Qt::QueuedConnection);
}

void store::get(token_callback callback)
{
    // Listed before the operation is posted, so the answer can't arrive while the request is still
    // missing from the list.
    m_requests.append(std::make_shared<request>(request{std::move(callback)}));
    invoke("get");
}

std::shared_ptr<token> store::usable_token() const
{
    // A direct call on the caller's thread, not a queued one, so the manager's method has to cope
    // with being called from outside its own thread.
    return m_manager ? m_manager->usable_token() : nullptr;
}

void store::authentication_required(token_callback callback)
{
    // Waits in the same list as the requests of get(), so the next answer serves both kinds.
    m_requests.append(std::make_shared<request>(request{std::move(callback)}));
    invoke("authentication_required");
}

void store::auto_setup_create_token(const QString &username, const QString &yfstoken, std::shared_ptr<openidcconfig> cfg)
{
    if (m_manager) {
        // The argument type is spelled in full because Qt compares it as text with the parameter
        // type of the manager's method.
        QMetaObject::invokeMethod(m_manager.get(), "auto_setup_create_token", Qt::QueuedConnection,
                                  Q_ARG(QString, username), Q_ARG(QString, yfstoken),
                                  Q_ARG(std::shared_ptr<yauth::openidcconfig>, cfg));
    }
}

void store::create_new_token(std::shared_ptr<openidcconfig> cfg, const QString &code)
{
    if (m_manager) {
        QMetaObject::invokeMethod(m_manager.get(), "create_new_token", Qt::QueuedConnection,
                                  Q_ARG(std::shared_ptr<yauth::openidcconfig>, cfg), Q_ARG(QString, code));
    }
}

void store::logout(std::function<void()> callback)
{
    if (!m_manager)
        return;
    // Connected on first use; the unique flag keeps repeated logouts from piling up connections.
    connect(m_manager.get(), &manager::logged_out, this, &store::logged_out, Qt::UniqueConnection);
    m_logout_callbacks.append(std::move(callback));
    invoke("logout");
}

void store::logged_out()
{
    // Each callback runs once: the list is taken before the calls.
    const auto callbacks = std::move(m_logout_callbacks);
    m_logout_callbacks.clear();
    for (const auto &callback : callbacks) {
        auto copy = callback;
        copy();
    }
}

void store::rename_session(const QString &name, std::function<void(Error)> callback)
{
    if (!m_manager)
        return;
    // The lambda has to end its own connection, but the handle exists only after connect()
    // returns; the shared holder is filled then and read when the signal arrives.
    auto connection = std::make_shared<QMetaObject::Connection>();
    auto fired = std::make_shared<bool>(false);
    *connection = connect(m_manager.get(), &manager::session_renamed, this,
                          [connection, fired, callback = std::move(callback)](Error err) {
                              QObject::disconnect(*connection);
                              // A second signal already queued at the time of the disconnect can
                              // still be delivered; the flag limits the callback to one call.
                              if (*fired)
                                  return;
                              *fired = true;
                              callback(err);
                          });
    QMetaObject::invokeMethod(m_manager.get(), "rename_session", Qt::QueuedConnection, Q_ARG(QString, name));
}

QString store::username()
{
    // The first non-empty name is kept, so later calls don't ask the manager again.
    if (m_username.isEmpty() && m_manager)
        m_username = m_manager->username();
    return m_username;
}

void store::initialize()
{
    yauth::initialize();
}

void store::receive_token(std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> error)
{
    // Taken out before the calls, so a callback that asks for a token again joins a fresh list and
    // waits for the next answer. One answer serves all that wait: three earlier get() calls
    // receive the same token and error.
    const auto taken = std::move(m_requests);
    m_requests.clear();
    for (const auto &pending : taken)
        pending->callback(token, error);
}

} // namespace yauth
