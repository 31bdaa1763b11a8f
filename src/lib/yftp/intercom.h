#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class YNetworkAccessManager;

// The small profile of the signed-in user (user id, client version, operating
// system, update channel, last seen) that the client pushes to the service's
// customer-messaging hook "/hooks/intercom/user" on the API host. A worker on
// a thread of its own does the HTTP work; pushers are the front end that
// callers use on their own thread.
namespace intercom {

struct data
{
    QString userId;
    QString clientVersion;
    QString os;
    QString updateChannel;

    bool isValid() const { return !userId.isEmpty(); }
    // {"user_id", "last_request_at": now, "custom_attributes": {"desktop_last_seen_at": now,
    // "desktop_version", "desktop_os", "desktop_update_channel"}}, now in whole UTC seconds.
    QJsonObject to_json(qint64 nowSecs) const;
    QJsonObject to_json() const;
    // The JSON text sent (indented).
    QByteArray body() const;
};

// The hook's address: the API host followed by "/hooks/intercom/user".
QString hookUrl();

class worker : public QObject
{
    Q_OBJECT
public:
    worker();
    ~worker() override;

public slots:
    void initialize();
    void push(intercom::data data);
    void notify(QString key, intercom::data data);
    // Lets go of the network and its requests in flight; on the worker's
    // thread (the next push makes a new one).
    void stop();

signals:
    // After each push's answer (status 0 when none came); for observers and tests.
    void pushed(int status);

private:
    std::shared_ptr<YNetworkAccessManager> m_network;
};

class pusher : public QObject
{
    Q_OBJECT
public:
    // Starts the worker thread once (later calls do nothing while it runs).
    static void initialize();
    static std::shared_ptr<pusher> instance();
    // The process-wide worker (null before initialize).
    static std::shared_ptr<worker> currentWorker();

    explicit pusher(std::shared_ptr<worker> worker);

    void push(const intercom::data &data);
    void notify(const QString &key, const intercom::data &data);

private:
    std::shared_ptr<worker> m_worker;
};

// Quits the worker thread, waiting at most 100 ms.
void shutdown();

} // namespace intercom

Q_DECLARE_METATYPE(intercom::data)
