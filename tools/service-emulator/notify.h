#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace yemu {

struct PushEvent;

// The socket faults of the push endpoint.
struct PushFaults
{
    bool refuse = false;     // nothing listens: connections are refused
    int dropAfterEvents = 0; // >0: a connection is cut (no close frame) after sending that many events
    bool ignorePings = false; // PING gets no PONG
    int eventDelayMs = 0;     // every event waits this long before it is sent

    static std::optional<PushFaults> fromJson(const QJsonObject &object, QString *why);
};

// The push endpoint "/ws/<user>/<token>" on its own port (and a TLS port):
// SUBSCRIBE is answered with the newest event id, PING with PONG, and every
// change of the account goes to each subscribed connection as an EVENT.
// Runs on a thread of its own; every call is thread-safe.
class PushServer
{
public:
    struct Limits
    {
        qint64 maxMessageBytes = 64 * 1024;
        int maxConnectionsPerAccount = 8;
    };

    // userOfToken answers the account of an access token (empty: none).
    explicit PushServer(std::function<QString(const QString &token)> userOfToken);
    PushServer(std::function<QString(const QString &token)> userOfToken, Limits limits);
    ~PushServer();
    PushServer(const PushServer &) = delete;
    PushServer &operator=(const PushServer &) = delete;

    // Listens on 127.0.0.1 (port 0: any); the TLS port only when a certificate is given.
    bool start(quint16 port, quint16 tlsPort, const QByteArray &certificatePem, const QByteArray &keyPem,
               const QByteArray &caPem, QString *why);
    void stop();

    QUrl url(bool tls) const; // "ws://127.0.0.1:<port>", "wss://..."; empty when not listening

    // Sends the change as an event to the account's subscribed connections.
    void announce(const PushEvent &change);
    // Subscriptions are refused with "483 - Disabled client. Please Upgrade" while set.
    void setClientsDisabled(bool disabled);
    // The same for the accounts this answers true for (set before start).
    void setUserDisabledCheck(std::function<bool(const QString &)> check);
    void setFaults(const PushFaults &faults);
    PushFaults faults() const;
    // Cuts the account's connections (every connection for an empty name), without a close frame.
    void dropConnections(const QString &user = QString());

    // Observation (tests): open connections and subscribed ones of an account.
    int connections(const QString &user) const;
    int subscribed(const QString &user) const;
    QUuid lastEvent(const QString &user) const;

    struct Private;

private:
    std::unique_ptr<Private> d;
};

// A time-based (version 1) id whose time is later than that of the id made before it.
QUuid nextEventId();
// The milliseconds since 1970 that a version-1 id carries.
qint64 eventIdTimeMs(const QUuid &id);

// The EVENT text of a change.
QByteArray eventText(const PushEvent &change, const QUuid &id, qint64 timeMs);

} // namespace yemu
