#pragma once

#include "manager.h"
#include "openidcconfig.h"
#include "token.h"
#include "yauthconfig.h"
#include "yautherror.h"

#include "error.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The outward face of the sign-in library: the sign-in thread with the one
// token manager, and the per-thread handle yauth::store through which every
// component asks for a token.
namespace yauth {

class store;

// What yauth::start needs: the storage callbacks, the credentials provider and
// the library's configuration.
struct startconfig
{
    read_func read;
    write_func write;
    credentials_func credentials;
    yauthconfig config;
};

// Starts the sign-in thread and creates the manager on it; while the thread runs,
// returns the running manager and ignores the argument.
std::shared_ptr<manager> start(startconfig config);
// The same start, for the client's start-up: returns the library's own store,
// which relays the manager's start-up reports (initial_token_loaded,
// authentication_error, customer_group_mismatch) and whose initialize() queues
// the manager's "initialize". The library owns the store; it belongs to the
// thread that first called this, and stays valid for the life of the process.
store *start(const yauthconfig &config, read_func read, write_func write, credentials_func credentials);
// Queues the manager's "initialize" with the configuration given to start.
void initialize();
// Queues the manager's "setUsername".
void setUsername(const QString &name);
// Stops the manager's timers and requests, ends the sign-in thread and joins it.
void shutdown();
// Whether the sign-in thread runs.
bool is_running();
// A new handle bound to the running manager and its current user name.
std::shared_ptr<store> make_store();
// The manager of the running library; null before the first start.
std::shared_ptr<manager> current_manager();

// Asks for a usable access token on behalf of the calling thread, through a
// store that the thread keeps for this purpose; done runs once, on this thread
// (which needs an event loop), with the access token, or with an empty token and
// a failure: Error::AuthenticationError when new credentials are needed,
// Error::Timeout after a network time-out, Error::NotSetup while the library
// is not running, else Error::UnkownError with the sign-in library's text.
// This is the shape of the file-service client's token source.
void request_access_token(std::function<void(const QString &accessToken, const Error &error)> done);

// A handle on the sign-in library for one component. It belongs to the thread
// that made it: its operations are called there, and its callbacks run there.
class store : public QObject
{
    Q_OBJECT

public:
    using token_callback = std::function<void(std::shared_ptr<yauth::token>, std::shared_ptr<yauth::error>)>;

    struct request
    {
        token_callback callback;
    };

    store(std::shared_ptr<manager> manager, const QString &username);
    ~store() override;

    // Asks for a usable token; callback runs with the next token report.
    void get(token_callback callback);
    // The token get() would have reported at once, without the round trip
    // through the sign-in thread (and the report to every store); null when
    // get() has to wait for the manager (no token, or one to refresh).
    std::shared_ptr<yauth::token> usable_token() const;
    // The service refused the token: asks for a fresh one; callback runs with the next token report.
    void authentication_required(token_callback callback);
    void auto_setup_create_token(const QString &username, const QString &yfstoken, std::shared_ptr<openidcconfig> cfg);
    void create_new_token(std::shared_ptr<openidcconfig> cfg, const QString &code);
    // Ends the session at the identity provider; callback runs once afterwards.
    void logout(std::function<void()> callback);
    // Names the session after the device; callback runs once with the outcome, on this store's thread.
    void rename_session(const QString &name, std::function<void(Error)> callback);
    QString username();
    // Same as yauth::initialize().
    void initialize();

    std::shared_ptr<yauth::manager> manager_handle() const { return m_manager; }
    int pending_requests() const { return m_requests.size(); }

signals:
    // Relayed from the manager.
    void initial_token_loaded(bool ok);
    void authentication_error();
    void customer_group_mismatch(QString application_customer_group, QString user_customer_group);
    // The manager made and stored a new token.
    void token_refreshed();
    // A result of the migration of a legacy token (manager::patch_result).
    void patch_result(std::shared_ptr<yauth::error> error);

private slots:
    void receive_token(std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> error);
    void logged_out();

private:
    void invoke(const char *operation);

    QString m_username;
    QList<std::shared_ptr<request>> m_requests;
    QList<std::function<void()>> m_logout_callbacks;
    std::shared_ptr<yauth::manager> m_manager;
};

} // namespace yauth
