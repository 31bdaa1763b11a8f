#pragma once

// A stand-in for the login manager on the test's private bus (see
// tests/run-with-dbus.sh, which makes that bus the system bus too). It owns
// org.freedesktop.login1, answers Manager.Inhibit with the write end of a
// pipe of its own (so it sees when every holder has closed it), and sends
// PrepareForSleep. It serves from a thread of its own, so that a test may
// call the login manager with a blocking call from its main thread.

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

class FakeLogind
{
public:
    enum Answer {
        Descriptor, // the write end of a new pipe
        Refuse,     // an access-denied error
        NoDescriptor, // a text where the descriptor belongs
        Silence,    // no answer at all
    };

    static QString service() { return QStringLiteral("org.freedesktop.login1"); }
    static QString path() { return QStringLiteral("/org/freedesktop/login1"); }
    static QString manager() { return QStringLiteral("org.freedesktop.login1.Manager"); }

    // Connects to the bus under a connection name of its own; serve() takes the name.
    explicit FakeLogind(const QString &connectionName = QStringLiteral("fake-logind"))
        : m_name(connectionName)
    {
        m_thread.setObjectName(QStringLiteral("fake-logind"));
        m_thread.start();
        m_object = new Object(this);
        m_object->moveToThread(&m_thread);
        m_bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"), m_name));
    }

    ~FakeLogind()
    {
        if (m_bus->isConnected()) {
            m_bus->unregisterObject(path());
            m_bus->unregisterService(service());
        }
        m_bus.reset();
        QDBusConnection::disconnectFromBus(m_name);
        m_thread.quit();
        m_thread.wait(10000);
        delete m_object;
        QMutexLocker lock(&m_mutex);
        for (int fd : qAsConst(m_readEnds))
            ::close(fd);
    }

    FakeLogind(const FakeLogind &) = delete;
    FakeLogind &operator=(const FakeLogind &) = delete;

    bool isConnected() const { return m_bus->isConnected(); }

    // Takes the login manager's name and object on the bus.
    bool serve()
    {
        return m_bus->registerVirtualObject(path(), m_object, QDBusConnection::SingleNode)
               && m_bus->registerService(service());
    }

    // Sends PrepareForSleep as the owner of the login manager's name.
    bool announceSleep(bool sleeping)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path(), manager(), QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        return m_bus->send(signal);
    }

    void setAnswer(Answer answer)
    {
        QMutexLocker lock(&m_mutex);
        m_answer = answer;
    }

    // The arguments of every Inhibit call so far.
    QVector<QVariantList> inhibitCalls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    // Counted under the lock: a copy taken under it shares the list, which the
    // bus thread then appends to in place once the copy is gone.
    int inhibitCount() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls.size();
    }

    // Whether the inhibitor handed out by the given call (0 = the first that
    // got a descriptor) is still held open by someone.
    bool held(int index) const
    {
        QMutexLocker lock(&m_mutex);
        if (index < 0 || index >= m_readEnds.size())
            return false;
        pollfd p{m_readEnds.at(index), POLLIN, 0};
        if (::poll(&p, 1, 0) < 0)
            return false;
        return !(p.revents & (POLLHUP | POLLIN));
    }
    int handedOut() const
    {
        QMutexLocker lock(&m_mutex);
        return m_readEnds.size();
    }

private:
    class Object : public QDBusVirtualObject
    {
    public:
        explicit Object(FakeLogind *owner) : m_owner(owner) {}

        QString introspect(const QString &) const override { return QString(); }

        bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
        {
            if (message.type() != QDBusMessage::MethodCallMessage || message.interface() != manager()
                || message.member() != QStringLiteral("Inhibit"))
                return false;
            QMutexLocker lock(&m_owner->m_mutex);
            m_owner->m_calls.append(message.arguments());
            switch (m_owner->m_answer) {
            case Silence:
                return true;
            case Refuse:
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                         QStringLiteral("Permission denied")));
                return true;
            case NoDescriptor:
                connection.send(message.createReply(QVariantList{QStringLiteral("not a descriptor")}));
                return true;
            case Descriptor:
                break;
            }
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("no pipe")));
                return true;
            }
            m_owner->m_readEnds.append(ends[0]);
            {
                const QDBusUnixFileDescriptor handed(ends[1]); // a copy of its own
                ::close(ends[1]);
                connection.send(message.createReply(QVariantList{QVariant::fromValue(handed)}));
            }
            return true;
        }

    private:
        FakeLogind *m_owner;
    };

    QString m_name;
    QThread m_thread;
    Object *m_object = nullptr;
    std::unique_ptr<QDBusConnection> m_bus;
    mutable QMutex m_mutex;
    Answer m_answer = Descriptor;
    QVector<QVariantList> m_calls;
    QVector<int> m_readEnds;
};

// A connection of its own to the private bus, under a unique connection name;
// gone with the object. For a peer that is not the login manager, or the tray host.
class BusPeer
{
public:
    explicit BusPeer(const QString &connectionName, const QString &address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"))
        : m_name(connectionName), m_bus(QDBusConnection::connectToBus(address, connectionName))
    {
    }
    ~BusPeer()
    {
        m_bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(m_name);
    }
    BusPeer(const BusPeer &) = delete;
    BusPeer &operator=(const BusPeer &) = delete;

    QDBusConnection &bus() { return m_bus; }

    // A round trip to the bus: everything this peer sent before has been
    // handled by the bus when it returns.
    bool sync()
    {
        QDBusMessage ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                           QStringLiteral("/org/freedesktop/DBus"),
                                                           QStringLiteral("org.freedesktop.DBus"),
                                                           QStringLiteral("GetId"));
        return m_bus.call(ping, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }

private:
    QString m_name;
    QDBusConnection m_bus;
};
