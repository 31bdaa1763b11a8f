/*
 * Holds the current sign-in token, loads and saves it through the read and write functions it was
 * given, and has it refreshed when it expires. initialize() comes first, because it creates the
 * network object that does the requests. Token results come back through token_complete(), which
 * saves the token, holds it and reports it with token_created. A stored token without an ID token
 * is first migrated by start_patch() and customer_check(), and while that is pending
 * token_complete() feeds results into the migration. The held token and the user name have
 * separate locks.
 */
#include "manager.h"

#include "networkthread.h"
#include "patcher.h"
#include "clock.h"
#include "utils.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QTimerEvent>

#include <log4cxx/logger.h>

namespace yauth {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("YAUTHM");

// These are the keys under which the storage functions find the data. A changed string would leave
// what is already stored unread, and the user would have to sign in again.
const QString tokenKey = QStringLiteral("yauth.token");
const QString registrationKey = QStringLiteral("yauth.registration");

// Decides whether a failed token request calls for new credentials. The code is tested first, then
// the text, where the description is used only if the message is empty. A message with
// "invalid_grant" in it gives true, while one about a timeout gives false, so a passing failure
// does not ask the user to sign in.
bool isAuthenticationError(const error &err)
{
    if (err.code() == error::AuthenticationRequired)
        return true;
    const QString text = err.message().isEmpty() ? err.description() : err.message();
    return text.contains(QLatin1String("invalid_grant"))
        || text.contains(QLatin1String("Error validating resource owner"))
        || text.contains(QLatin1String("The provided authorization grant (e.g., authorization code, resource owner "
                                       "credentials) or refresh token is invalid"));
}

} // namespace

manager::manager(read_func read, write_func write, credentials_func credentials, QObject *parent)
    : QObject(parent), m_credentials(std::move(credentials)), m_read(std::move(read)), m_write(std::move(write))
{
    // The queued calls to the network object copy their arguments by registered type name. The
    // name has to match the spelling used in Q_ARG below, or those calls cannot be delivered.
    qRegisterMetaType<std::shared_ptr<yauth::openidcconfig>>("std::shared_ptr<yauth::openidcconfig>");
}

manager::~manager() = default;

// The name is fetched from the credentials function on first need and then cached. That function
// runs with the lock held, so one that calls back into username() would take the lock twice.
QString manager::username()
{
    QMutexLocker lock(&m_username_lock);
    if (m_username.isEmpty() && m_credentials) {
        if (const auto creds = m_credentials())
            m_username = creds->username;
    }
    return m_username;
}

std::shared_ptr<token> manager::current_token() const
{
    return held();
}

bool manager::credentials_needed() const
{
    QMutexLocker lock(&m_holder.lock);
    return m_holder.credentials_needed;
}

// The pointer is copied under the lock, so the caller's token stays alive after the lock is
// released, even if hold() replaces it meanwhile.
std::shared_ptr<token> manager::held() const
{
    QMutexLocker lock(&m_holder.lock);
    return m_holder.tok;
}

// Gives null for a token that is absent, incomplete or expired, whereas held() hands out whatever
// is there.
std::shared_ptr<token> manager::usable_token() const
{
    const auto t = held();
    return t && t->is_complete() && !t->is_expired() ? t : nullptr;
}

void manager::hold(std::shared_ptr<token> t)
{
    QMutexLocker lock(&m_holder.lock);
    m_holder.tok = std::move(t);
}

// Without a network object this does nothing. The outcome arrives later in token_complete().
void manager::refresh(const std::shared_ptr<token> &t)
{
    if (m_network)
        m_network->refresh_token(t, m_holder.reg);
}

void manager::initialize(yauthconfig cfg)
{
    m_config = cfg;

    m_network = std::make_shared<networkthread>(cfg);
    m_network->init();
    connect(m_network.get(), &networkthread::token_ready, this, &manager::token_complete);

    {
        // The inner scope releases the lock before username() is called further down, which takes
        // the same lock.
        QMutexLocker lock(&m_username_lock);
        if (m_credentials) {
            if (const auto creds = m_credentials())
                m_username = creds->username;
        }
    }

    // A second initialize() would otherwise leave two poll timers running, with the first one's id
    // lost.
    stop_poll_timer();
    m_poll_timer = startTimer(yclock::realMs(poll_interval_ms), Qt::CoarseTimer);

    QByteArray stored = m_read ? m_read(tokenKey) : QByteArray();
    auto t = make_token(stored);
    // One incomplete read is not taken as final: the storage is read a second time before
    // credentials are asked for. The log gets the length and not the content.
    if (!t->is_complete()) {
        LOG4CXX_DEBUG(logger, QStringLiteral("sds1 failed with len: %1").arg(stored.size()).toStdString());
        stored = m_read ? m_read(tokenKey) : QByteArray();
        t = make_token(stored);
        if (!t->is_complete())
            LOG4CXX_DEBUG(logger, QStringLiteral("sds2 failed with len: %1").arg(stored.size()).toStdString());
    }

    const bool complete = t->is_complete();
    if (complete) {
        t->set_username(username());
        // The token has to be held before start_patch(), which works on held(). The pending flag
        // is set first as well, so that the answer to a refresh started there is treated as part
        // of the migration.
        hold(t);
        if (!t->has_id_token()) {
            m_migration_pending = true;
            start_patch();
        }
    } else {
        LOG4CXX_DEBUG(logger, "Need credentials");
        QMutexLocker lock(&m_holder.lock);
        m_holder.credentials_needed = true;
    }
    // True means that a complete token was loaded. It may be expired, or its migration may still
    // be under way.
    emit initial_token_loaded(complete);
}

void manager::timerEvent(QTimerEvent *event)
{
    // The timer is not stopped here, so start_patch() runs again at each interval until the timer
    // is stopped or restarted. The comparison with -1 keeps an unset timer from matching.
    if (event->timerId() == m_migration_timer && m_migration_timer != -1) {
        start_patch();
        return;
    }
    if (event->timerId() != m_poll_timer || m_poll_timer == -1)
        return;

    std::shared_ptr<token> t;
    {
        QMutexLocker lock(&m_holder.lock);
        if (m_holder.busy())
            return;
        t = m_holder.tok;
    }
    // The time is read once, so the expiry test and the log use the same value. A token created at
    // 1000 with a period of 3600 is logged as due at 4600.
    const qint64 now = current_time_s();
    if (t->is_complete() && t->is_expired(now)) {
        LOG4CXX_TRACE(logger, QStringLiteral("Requesting new access token due to expiration : created:%1 period:%2 "
                                             "due:%3 grace:%4 now:%5")
                                  .arg(t->created_at())
                                  .arg(t->expires_in())
                                  .arg(t->created_at() + t->expires_in())
                                  .arg(token::grace_s)
                                  .arg(now)
                                  .toStdString());
        refresh(t);
    }
}

// Has three outcomes. An incomplete token gives no signal, an expired one is refreshed unless the
// holder is busy and is reported later by token_complete(), and a usable one is reported at once
// with an empty error.
void manager::get()
{
    std::shared_ptr<token> t;
    bool busy;
    {
        QMutexLocker lock(&m_holder.lock);
        t = m_holder.tok;
        busy = m_holder.busy();
    }
    if (!t->is_complete())
        return;
    if (t->is_expired()) {
        if (!busy)
            refresh(t);
        return;
    }
    emit token_created(t, std::make_shared<error>());
}

// Expiry is not looked at, so true stands for a complete token and not for a usable one. An
// incomplete token is replaced by an empty one in the signal.
void manager::get_if_exists()
{
    const auto t = held();
    if (t->is_complete())
        emit token_created_or_not(t, true);
    else
        emit token_created_or_not(std::make_shared<token>(), false);
}

// The refresh does not depend on the expiry time, since the service may refuse a token that still
// looks valid here. Calls that arrive while the holder is busy are dropped.
void manager::authentication_required()
{
    std::shared_ptr<token> t;
    {
        QMutexLocker lock(&m_holder.lock);
        if (m_holder.busy())
            return;
        t = m_holder.tok;
    }
    if (t->is_complete()) {
        LOG4CXX_DEBUG(logger, "Refreshing the access token the service refused");
        refresh(t);
    }
}

// Without a complete token or a network object there is nothing to send, so logged_out is emitted
// at once and a waiting caller still gets its signal.
void manager::logout()
{
    const auto t = held();
    if (t->is_complete() && m_network)
        m_network->logout(t, [this]() { emit logged_out(); });
    else
        emit logged_out();
}

void manager::rename_session(QString name)
{
    if (!m_network) {
        emit session_renamed(Error(Error::NotSetup, QStringLiteral("uninitialized yauth")));
        return;
    }
    m_network->set_session_name(held(), name, [this](Error err) {
        LOG4CXX_TRACE(logger, QStringLiteral("session_renamed: %1").arg(err.message()).toStdString());
        emit session_renamed(err);
    });
}

// The name is kept even when no token is held. Its lock is released before held() takes the other
// one, so the two are not nested.
void manager::setUsername(QString name)
{
    {
        QMutexLocker lock(&m_username_lock);
        m_username = name;
    }
    const auto t = held();
    if (t)
        t->set_username(name);
    else
        LOG4CXX_WARN(logger, "Attempt to set username while not valid token");
}

// A name that is already cached stays; the new function is asked when the name is empty or when
// initialize() runs.
void manager::set_credentials_func(credentials_func fn)
{
    QMutexLocker lock(&m_username_lock);
    m_credentials = std::move(fn);
}

void manager::auto_setup_create_token(QString username, QString yfstoken, std::shared_ptr<openidcconfig> cfg)
{
    if (!m_network) {
        emit token_created(std::make_shared<token>(), std::make_shared<error>(error::Uninitialized));
        return;
    }
    // The call is queued and runs in the thread of the network object. The method is found by its
    // name and argument types at run time, so a renamed slot would fail there and not at compile
    // time.
    QMetaObject::invokeMethod(m_network.get(), "setup_from_yfstoken", Qt::QueuedConnection, Q_ARG(QString, username),
                              Q_ARG(QString, yfstoken), Q_ARG(std::shared_ptr<yauth::openidcconfig>, cfg));
}

void manager::create_new_token(std::shared_ptr<openidcconfig> cfg, QString code)
{
    if (!m_network) {
        emit token_created(std::make_shared<token>(), std::make_shared<error>(error::Uninitialized));
        return;
    }
    QMetaObject::invokeMethod(m_network.get(), "create_token", Qt::QueuedConnection,
                              Q_ARG(std::shared_ptr<yauth::openidcconfig>, cfg), Q_ARG(QString, code));
}

void manager::start_patch()
{
    LOG4CXX_TRACE(logger, QStringLiteral("Starting yauth => openidc path for [%1]").arg(username()).toStdString());
    if (!m_network)
        return;
    const auto t = held();
    // An expired token cannot be patched directly. It is refreshed first, with the registration
    // read from storage, and token_complete() continues the migration because the pending flag is
    // set.
    if (t->is_expired()) {
        LOG4CXX_TRACE(logger, "yauth token expired. refresh then patch");
        const auto reg = registration::from_bytes(m_read ? m_read(registrationKey) : QByteArray());
        m_network->refresh_token(t, reg);
        return;
    }
    LOG4CXX_TRACE(logger, "yauth token not expired. Performing patch");
    m_network->load_config(m_config.brand_code, [this, t](std::shared_ptr<openidcconfig> cfg, bool loaded) {
        if (!loaded) {
            LOG4CXX_WARN(logger, "Unable to load config for yauth => openidc path");
            retry_migration(std::make_shared<error>(QStringLiteral("Unable to load the sign-in configuration")));
            return;
        }
        LOG4CXX_TRACE(logger, "openidcfg received. creating intermediate token");
        // This is the held token itself and not a copy, so the configuration and identity are
        // visible to its other users from here on.
        t->set_openidconfig(cfg);
        t->set_identity(cfg->identity);
        m_network->get_user_info_for_patch(t, [this](std::shared_ptr<token> tok, QString group, QString name, Error err) {
            customer_check(tok, group, name, err, false);
        });
    });
}

// Lets the migration go on only if the user's group is the brand this client is configured for. An
// error schedules another attempt, while a mismatch is reported and stops the polling.
void manager::customer_check(std::shared_ptr<token> t, QString group, QString name, Error err, bool after_refresh)
{
    if (err.isError()) {
        LOG4CXX_WARN(logger, QStringLiteral("patch failed [%1] retrying in 30s").arg(err.message()).toStdString());
        retry_migration(std::make_shared<error>(err.message()));
        return;
    }
    // When a refresh came first, the flag is cleared before patch_token(), so token_complete()
    // then handles the next result as an ordinary one. Without a refresh it stays set until a
    // token with an ID token arrives.
    if (after_refresh)
        m_migration_pending = false;
    if (group == m_config.brand_code) {
        t->set_username(name);
        if (m_network)
            m_network->patch_token(m_config.device_name, t);
        return;
    }
    LOG4CXX_INFO(logger, QStringLiteral("Customer group mismatch for client: client[%1] user[%2] Aborting")
                             .arg(m_config.brand_code, group)
                             .toStdString());
    emit customer_group_mismatch(m_config.brand_code, group);
    stop_poll_timer();
}

void manager::retry_migration(std::shared_ptr<error> err)
{
    start_migration_timer();
    // The sign-in repair window counts down to the next attempt.
    set_pending_patch_retry_delay_s(migration_retry_ms / 1000);
    emit patch_result(std::move(err));
}

void manager::start_migration_timer()
{
    // The old timer is stopped first, so repeated failures push the next attempt back instead of
    // adding timers.
    stop_migration_timer();
    m_migration_timer = startTimer(yclock::realMs(migration_retry_ms), Qt::CoarseTimer);
}

void manager::stop_migration_timer()
{
    if (m_migration_timer != -1) {
        killTimer(m_migration_timer);
        m_migration_timer = -1;
    }
}

void manager::stop_poll_timer()
{
    if (m_poll_timer != -1) {
        killTimer(m_poll_timer);
        m_poll_timer = -1;
    }
}

// Receives the results of the network object. Null arguments are replaced by empty objects, so the
// code below can use both without further checks.
void manager::token_complete(std::shared_ptr<token> t, std::shared_ptr<error> err)
{
    if (!t)
        t = std::make_shared<token>();
    if (!err)
        err = std::make_shared<error>();

    // While the migration is pending, a failure or a token without an ID token returns from this
    // block, so token_created is not emitted for it.
    if (m_migration_pending) {
        if (!err->ok()) {
            LOG4CXX_WARN(logger, QStringLiteral("patch failed [%1] retrying in 30s").arg(err->message()).toStdString());
            retry_migration(err);
            return;
        }
        if (!t->has_id_token()) {
            // The refreshed token is saved before the patch goes on, so a restart in between reads
            // it and not the older one.
            if (m_write)
                m_write(tokenKey, t->to_json());
            LOG4CXX_DEBUG(logger, "performing patch now");
            if (m_network) {
                m_network->get_user_info_for_patch(t, [this](std::shared_ptr<token> tok, QString group, QString name,
                                                             Error e) { customer_check(tok, group, name, e, true); });
            }
            return;
        }
        // The migration produced an OpenID Connect token: it is over.
        m_migration_pending = false;
        emit patch_result(std::make_shared<error>(int(error::Success)));
    }

    stop_migration_timer();
    {
        QMutexLocker lock(&m_holder.lock);
        m_holder.credentials_needed = false;
        m_holder.second = false;
    }

    if (t->is_complete()) {
        t->set_username(username());
        const auto previous = held();
        const qint64 now = current_time_s();
        LOG4CXX_TRACE(logger, QStringLiteral("Token completed : created:%1 period:%2 due:%3 grace:%4 now:%5 enc:%6 prev:%7")
                                  .arg(t->created_at())
                                  .arg(t->expires_in())
                                  .arg(t->created_at() + t->expires_in())
                                  .arg(token::grace_s)
                                  .arg(now)
                                  .arg(fingerprint(t->refresh_token()),
                                       previous ? fingerprint(previous->refresh_token()) : QStringLiteral("no previous token"))
                                  .toStdString());
        const QByteArray serialised = t->to_json();
        if (m_write)
            m_write(tokenKey, serialised);
        const QByteArray readBack = m_read ? m_read(tokenKey) : QByteArray();
        // The new token is held only if storage gives back exactly the bytes just written.
        // Otherwise the previous token stays, and token_created carries it together with an error.
        // Without a read function the comparison fails too, since the result is then empty.
        if (readBack == serialised) {
            t->set_username(username());
            hold(t);
        } else {
            LOG4CXX_WARN(logger, "Unable to persist new token. Failing");
            t = held();
            err = std::make_shared<error>(QStringLiteral("Unable to persist token."));
        }
    } else {
        // After a failure the stored token is loaded again and held, not the incomplete one. If it
        // is complete and expired, a later poll tick can try the refresh again.
        hold(make_token(m_read ? m_read(tokenKey) : QByteArray()));
        if (isAuthenticationError(*err)) {
            LOG4CXX_WARN(logger, "Requesting new credentials due to authentication error");
            emit authentication_error();
            // The lock is taken after the signal, so a directly connected slot can call back into
            // the manager without blocking.
            QMutexLocker lock(&m_holder.lock);
            m_holder.credentials_needed = true;
        }
    }
    emit token_created(t, err);
    if (err->ok() && t->is_complete())
        emit token_refreshed();
}

void manager::stop()
{
    stop_poll_timer();
    stop_migration_timer();
    if (m_network) {
        // The signals are disconnected before the object is released, so a late result does not
        // reach token_complete(). From then on, calls such as rename_session() answer as they do
        // before initialize().
        m_network->disconnect(this);
        m_network.reset();
    }
}

} // namespace yauth
