#pragma once

#include "ynotification.h"

#include <QAbstractSocket>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>

class QWebSocket;

namespace yauth {
class store;
}

// The user name and access token the socket address carries.
struct Credentials
{
    QString username;
    QString token;
};
Q_DECLARE_METATYPE(Credentials)

namespace YNote {

// The client's one WebSocket to the push service, on the notification thread:
// waits for the application's set-up, takes a token from the sign-in store,
// subscribes, pings, closes a link that fell silent, reconnects and turns
// incoming event texts into records for the facades. Logs on "YNOTC"; the
// address and the token never appear in a log line.
class connection : public QObject
{
    Q_OBJECT

public:
    // Waits, nominal milliseconds on the process clock.
    static constexpr int SetupRetryMs = 5000;
    static constexpr int DisconnectRetryMs = 10000;
    static constexpr int StartRetryMs = 30000;
    static constexpr int PingTickMs = 1000;
    static constexpr int PingEveryMs = 10000;
    // A limit on real work (the service's answer), counted in real time
    // unless the clock scales its limits (yclock::limitSteadyMs).
    static constexpr int PongTimeoutMs = 30000;
    // The largest text accepted from the service.
    static constexpr qint64 MaxMessageBytes = 1024 * 1024;
    // The most the client lets wait to go out to the service (its answers
    // to the service's pings included): a service that sends and reads
    // nothing back loses the connection instead of growing the client.
    static constexpr qint64 MaxUnsentBytes = 1024 * 1024;

    connection(QString userAgent, QString baseAddress, bool setupDone);
    ~connection() override;

    bool isConnected() const;
    bool isDisabled() const { return m_disabled; }

    // Ends the socket and the timers; called on the connection's thread, or
    // after that thread has ended.
    void release();

signals:
    void client_disabled();
    void missed_events(QUuid last, QUuid now);
    void disconnected_from_host();
    void reconnected_to_host();
    void new_event(std::shared_ptr<YNote::YNotification> event);
    void subscribed(std::shared_ptr<YNote::subscription> subscription);

public slots:
    void setup_ok();
    void send_subscription();
    void start_if_not_started();
    void connectToHost(Credentials credentials);
    void connected();
    void disconnected();
    void error(QAbstractSocket::SocketError error);
    void binaryMessageReceived(const QByteArray &) {}
    void binaryFrameReceived(const QByteArray &, bool) {}
    void textMessageReceived(const QString &text);
    void textFrameReceived(const QString &, bool) {}

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void startTimerOnce(int &id, int nominalMs);
    void stopTimer(int &id);
    void pingTick();
    // Closes a connection whose service reads nothing of what is sent to it.
    void checkUnsent();
    void closeSocket();
    QString socketErrorText() const;

    bool m_subscribed = false;
    QWebSocket *m_socket = nullptr;
    bool m_disabled = false;
    int m_pingTick = -1;
    int m_unsentCheck = -1;
    int m_retryTimer = -1;
    int m_startRetry = -1;
    int m_disconnects = 3;
    bool m_storeMade = false;
    std::shared_ptr<yauth::store> m_store;
    std::shared_ptr<subscription> m_subscription;
    qint64 m_lastPing;
    qint64 m_lastPong; // yclock::limitSteadyMs()
    QString m_baseAddress;
    QString m_userAgent;
    bool m_starting = false;
    bool m_connecting = false;
    bool m_connected = false;
    mutable QMutex m_mutex;
    QUuid m_lastEvent;
    bool m_setupDone;
    bool m_reconnectPending = false;
    // The service refused the last token: the next start asks for a fresh one.
    bool m_tokenRefused = false;
    // Why the base address cannot be used; empty when it can.
    QString m_addressError;
    bool m_addressErrorLogged = false;
    int m_overlappingConnects = 0;
};

} // namespace YNote
