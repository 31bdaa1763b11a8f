#pragma once

#include "openidcconfig.h"
#include "registration.h"
#include "token.h"
#include "yauthconfig.h"
#include "yautherror.h"

#include "error.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

namespace yauth {

class networkthread;

// Owns the account's sign-in token for the whole process. Lives on the sign-in
// thread: loads the stored token at start, polls it and has it refreshed
// shortly before it expires, persists every new token (and checks that it was
// stored), migrates a legacy token to OpenID Connect, and reports every result
// through queued signals.
class manager : public QObject
{
    Q_OBJECT

public:
    static constexpr int poll_interval_ms = 500;
    static constexpr int migration_retry_ms = 30000;

    manager(read_func read, write_func write, credentials_func credentials, QObject *parent = nullptr);
    ~manager() override;

    // The account's user name; taken from the credentials function while empty. Any thread.
    QString username();

    // For diagnostics and tests; call on the sign-in thread.
    std::shared_ptr<token> current_token() const;
    // The held token when get() would report it at once (complete and not
    // expired), else null. Any thread.
    std::shared_ptr<token> usable_token() const;
    networkthread *network() const { return m_network.get(); }
    bool migration_pending() const { return m_migration_pending; }
    bool credentials_needed() const;
    bool polling() const { return m_poll_timer != -1; }
    bool migration_timer_running() const { return m_migration_timer != -1; }

signals:
    void initial_token_loaded(bool ok);
    void session_renamed(Error err);
    void customer_group_mismatch(QString application_customer_group, QString user_customer_group);
    void two_factor_auth_code_required();
    void token_created(std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> error);
    void token_created_or_not(std::shared_ptr<yauth::token> token, bool existed);
    void authentication_error();
    // A new token was made and stored (a refresh, a sign-in); nothing on a plain get.
    void token_refreshed();
    void logged_out();
    // A step of the migration of a legacy token failed (it is tried again
    // after migration_retry_ms), or the migration ended with a new token
    // (a successful result).
    void patch_result(std::shared_ptr<yauth::error> error);

public slots:
    void initialize(yauth::yauthconfig cfg);
    void get();
    void get_if_exists();
    // The service refused the current access token: refresh it now, expired or not.
    void authentication_required();
    void logout();
    void rename_session(QString name);
    void setUsername(QString username);
    void set_credentials_func(yauth::credentials_func fn);
    void auto_setup_create_token(QString username, QString yfstoken, std::shared_ptr<yauth::openidcconfig> cfg);
    void create_new_token(std::shared_ptr<yauth::openidcconfig> cfg, QString code);
    void token_complete(std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> error);
    // Stops the timers and drops the network object; the last call before the thread ends.
    void stop();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    struct holder
    {
        bool credentials_needed = false;
        bool second = false;
        std::shared_ptr<registration> reg = std::make_shared<registration>();
        std::shared_ptr<token> tok = std::make_shared<token>();
        mutable QMutex lock;

        bool busy() const { return credentials_needed || second; }
    };

    std::shared_ptr<token> held() const;
    void hold(std::shared_ptr<token> t);
    void refresh(const std::shared_ptr<token> &t);
    void start_patch();
    void retry_migration(std::shared_ptr<error> err);
    void customer_check(std::shared_ptr<token> t, QString group, QString name, Error err, bool after_refresh);
    void start_migration_timer();
    void stop_migration_timer();
    void stop_poll_timer();

    yauthconfig m_config;
    bool m_migration_pending = false;
    credentials_func m_credentials;
    read_func m_read;
    write_func m_write;
    std::shared_ptr<networkthread> m_network;
    holder m_holder;
    int m_poll_timer = -1;
    int m_migration_timer = -1;
    QString m_username;
    QMutex m_username_lock;
};

} // namespace yauth
