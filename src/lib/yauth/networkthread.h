#pragma once

#include "openidcconfig.h"
#include "registration.h"
#include "token.h"
#include "yauthconfig.h"
#include "yautherror.h"

#include "error.h"

#include <QHash>
#include <QJsonObject>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QNetworkRequest;
class YNetworkAccessManager;

namespace yauth {

class openidcconfigmaintainer;

// The HTTP side of the sign-in library. Lives on the sign-in thread next to
// the token manager: the authorization-code, password and refresh grants, the
// refresh retry queue with its back-off, logout, session naming and the
// migration of a legacy token. Every token answer ends in one token_ready.
class networkthread : public QObject
{
    Q_OBJECT

public:
    struct request
    {
        QPointer<QNetworkReply> reply;
    };
    using form = QHash<QString, QString>;
    using post_done = std::function<void(int status, QByteArray body, QNetworkReply *reply)>;
    using user_info_func = std::function<void(std::shared_ptr<token>, QString, QString, Error)>;

    // A POST without an answer after this long is aborted.
    static constexpr int post_timeout_ms = 30000;
    // Consecutive failed refreshes after which the failure is reported.
    static constexpr int max_refresh_failures = 10;

    explicit networkthread(yauthconfig config, QObject *parent = nullptr);
    ~networkthread() override;

    // The back-off before the n-th retry (0-based), in nominal milliseconds.
    static int retry_delay_ms(int n);
    // "name=value" pairs joined by "&", percent-encoded; "/" and ":" stay as they are.
    static QByteArray encode_form(const form &values);
    // The process-wide client session id; empty until the first POST.
    static QByteArray client_session_id();

    // State, for diagnostics and tests.
    int failure_count() const { return m_failures; }
    bool is_refreshing() const { return m_refreshing; }
    int queued_retries() const { return static_cast<int>(m_retry_queue.size()); }
    int pending_requests() const { return m_pending.size(); }
    int last_retry_delay_ms() const { return m_last_delay; }
    YNetworkAccessManager *network() const { return m_network.get(); }

signals:
    void retried();
    void token_ready(std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> error);

public slots:
    void init();
    void logout(std::shared_ptr<yauth::token> token, std::function<void()> callback);
    void patch_token(QString devicename, std::shared_ptr<yauth::token> token);
    void create_token(std::shared_ptr<yauth::openidcconfig> cfg, QString code);
    void refresh_token(std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::registration> reg);
    void get_user_info_for_patch(std::shared_ptr<yauth::token> token, user_info_func callback);
    void load_config(QString provider, std::function<void(std::shared_ptr<yauth::openidcconfig>, bool)> callback);
    void set_session_name(std::shared_ptr<yauth::token> token, QString device_name, std::function<void(Error)> callback);
    void setup_from_yfstoken(QString username, QString yfstoken, std::shared_ptr<yauth::openidcconfig> cfg);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    QNetworkReply *post(QNetworkRequest &request, const QByteArray &body, post_done done);
    QNetworkReply *post_form(QNetworkRequest &request, const form &values, post_done done);
    QNetworkReply *post_json(QNetworkRequest &request, const QJsonObject &object, post_done done);
    QNetworkReply *get(QNetworkRequest &request);

    void post_finished(int id, qint64 started, const post_done &done, QNetworkReply *reply);
    void post_timed_out(int id);

    void refresh_answer(std::shared_ptr<token> old, std::shared_ptr<registration> reg,
                        int status, const QByteArray &body, QNetworkReply *reply);
    void queue_refresh_retry(std::shared_ptr<token> token, std::shared_ptr<registration> reg,
                             std::shared_ptr<error> err);
    void arm_retry_timer();
    void replace_network();
    void drop_idle_networks();

    void create_intermediate_token(std::shared_ptr<token> token, QNetworkReply *reply);
    void do_patch(std::shared_ptr<token> token, QString ott, std::shared_ptr<openidcconfig> cfg, bool loaded);

    int m_failures = 0;
    bool m_reset_requested = false;
    bool m_flag = true;
    QByteArray m_user_agent;
    QString m_brand_code;
    std::shared_ptr<YNetworkAccessManager> m_network;
    // Managers replaced while their requests were still running; dropped once their replies are gone.
    std::vector<std::shared_ptr<YNetworkAccessManager>> m_retired;
    bool m_started = false;
    bool m_refreshing = false;
    int m_counter = 0;
    int m_retry_timer = -1;
    int m_retry_index = 0;
    int m_last_delay = 0;
    qint64 m_created = 0;
    QHash<int, std::shared_ptr<request>> m_pending;
    std::vector<std::shared_ptr<QPair<std::shared_ptr<token>, std::shared_ptr<registration>>>> m_retry_queue;
    std::shared_ptr<openidcconfigmaintainer> m_maintainer;
};

} // namespace yauth
