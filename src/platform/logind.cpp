/*
 * Talks to the login manager over blocking calls, each given LogindCallTimeoutMs. The watcher
 * subscribes to the sleep signal first and then asks the bus who owns the name, so its slot can be
 * live even though start() returned false. The inhibitor asks for a file descriptor, keeps a
 * duplicate and ends the inhibition by closing it. Both clear their absent flag at the start of an
 * attempt and set it where the bus or the service is missing, which lets callers tell that from a
 * refusal. The error pointers are written without a check, so they must not be null.
 */
#include "logind.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QVariant>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

const QString LogindService = QStringLiteral("org.freedesktop.login1");
const QString LogindPath = QStringLiteral("/org/freedesktop/login1");
const QString LogindManager = QStringLiteral("org.freedesktop.login1.Manager");

// A connection that never came up may hold no valid last error; the fixed text keeps the message
// from ending in nothing.
QString busError(const QDBusConnection &bus)
{
    const QDBusError error = bus.lastError();
    return error.isValid() ? error.message() : QStringLiteral("not connected");
}

// Whether the name has an owner on the bus; false with the reason when it
// has none (absent then set) or the bus cannot be asked.
bool nameHasOwner(const QDBusConnection &bus, const QString &name, QString *error, bool *absent)
{
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("NameHasOwner"));
    ask << name;
    const QDBusMessage reply = bus.call(ask, QDBus::Block, LogindCallTimeoutMs);
    // A bus that fails to answer proves nothing about the name, so absent is left alone here. A
    // reply of the wrong shape has no error text, hence the "unexpected answer".
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1
        || reply.arguments().at(0).userType() != QMetaType::Bool) {
        *error = QStringLiteral("the system bus did not say whether %1 is on it: %2")
                     .arg(name, reply.errorMessage().isEmpty() ? QStringLiteral("unexpected answer")
                                                               : reply.errorMessage());
        return false;
    }
    if (!reply.arguments().at(0).toBool()) {
        *absent = true;
        *error = QStringLiteral("the login manager (%1) is not on the system bus").arg(name);
        return false;
    }
    return true;
}

} // namespace

SleepWatcher::SleepWatcher(QObject *parent)
    : SleepWatcher(QDBusConnection::systemBus(), parent)
{
}

SleepWatcher::SleepWatcher(const QDBusConnection &bus, QObject *parent)
    : QObject(parent), m_bus(bus)
{
}

bool SleepWatcher::start(QString *error)
{
    m_absent = false;
    if (!m_bus.isConnected()) {
        m_absent = true;
        *error = QStringLiteral("no system bus: %1").arg(busError(m_bus));
        return false;
    }
    // With the service named, the bus connection delivers only what the
    // current owner of the login manager's name sends.
    if (!m_subscribed) {
        // The slot is found by its text: renaming it or changing its parameter breaks the
        // subscription at run time, not at compile time. Once true, the flag sends later start()
        // calls straight to the owner check.
        m_subscribed = m_bus.connect(LogindService, LogindPath, LogindManager, QStringLiteral("PrepareForSleep"),
                                     this, SLOT(onPrepareForSleep(bool)));
        if (!m_subscribed) {
            *error = QStringLiteral("cannot follow the login manager's sleep announcements: %1").arg(busError(m_bus));
            return false;
        }
    }
    // Asked after subscribing, so a login manager that appears between the two steps is already
    // followed.
    if (!nameHasOwner(m_bus, LogindService, error, &m_absent)) {
        *error += QStringLiteral("; its announcements are followed once it appears");
        return false;
    }
    return true;
}

void SleepWatcher::onPrepareForSleep(bool sleeping)
{
    emit sleepAnnounced(sleeping);
}

SleepInhibitor::SleepInhibitor(const QDBusConnection &bus)
    : m_bus(bus)
{
}

SleepInhibitor::~SleepInhibitor()
{
    // Without this the descriptor would stay open and hold the inhibitor until the process ends.
    release();
}

bool SleepInhibitor::take(const QString &who, const QString &why, QString *error)
{
    m_absent = false;
    // The inhibitor already held stays as it is; the who and why of this call are dropped.
    if (m_fd >= 0)
        return true;
    if (!m_bus.isConnected()) {
        m_absent = true;
        *error = QStringLiteral("no system bus: %1").arg(busError(m_bus));
        return false;
    }
    // Checked before asking, because the answer is a descriptor and such a connection could not
    // carry it.
    if (!(m_bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        *error = QStringLiteral("the system bus connection cannot pass file descriptors");
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(LogindService, LogindPath, LogindManager,
                                                       QStringLiteral("Inhibit"));
    // Four strings in a fixed order: what to inhibit, who, why and the mode. Swapped ones would
    // still fit the call's signature.
    call << QStringLiteral("sleep") << who << why << QStringLiteral("block");
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, LogindCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const QDBusError::ErrorType type = QDBusError(reply).type();
        // Running out of time has several error types. m_absent stays false for them, since a
        // silent manager is not a missing one.
        if (type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut) {
            *error = QStringLiteral("the login manager did not answer within %1 ms").arg(LogindCallTimeoutMs);
        } else if (type == QDBusError::ServiceUnknown
                 || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
            m_absent = true;
            *error = QStringLiteral("the login manager (%1) is not on the system bus").arg(LogindService);
        } else {
            *error = QStringLiteral("the login manager refused the sleep inhibitor: %1 (%2)")
                         .arg(reply.errorMessage(), reply.errorName());
        }
        return false;
    }
    // Exactly one argument of the descriptor type is accepted. The signature in the message shows
    // what came instead, such as "s" for a string.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1
        || reply.arguments().at(0).userType() != qMetaTypeId<QDBusUnixFileDescriptor>()) {
        *error = QStringLiteral("the login manager answered the sleep inhibitor request with \"%1\", not a file descriptor")
                     .arg(reply.signature());
        return false;
    }
    // The duplicate made from this is close-on-exec, so a program started later cannot inherit it
    // and keep the inhibitor past release().
    const QDBusUnixFileDescriptor handed = reply.arguments().at(0).value<QDBusUnixFileDescriptor>();
    if (!handed.isValid()) {
        *error = QStringLiteral("the login manager handed out no valid file descriptor");
        return false;
    }
    // Our own copy: the one in the reply closes with the reply.
    m_fd = ::fcntl(handed.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    // m_fd stays negative here, so isHeld() is false and a later take() asks anew.
    if (m_fd < 0) {
        *error = QStringLiteral("cannot keep the sleep inhibitor's file descriptor: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return true;
}

void SleepInhibitor::release()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    // Keeps a second release() or the destructor from closing a number that may by then belong to
    // another file.
    m_fd = -1;
}

} // namespace platform
