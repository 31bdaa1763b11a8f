/*
 * Tells which login session and user this process runs under, and which user is behind a local
 * socket. The session id is read once and remembered; the other two ask the kernel on every call.
 */
#include "sessioninfo.h"

#include <QByteArray>
#include <QFile>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform {

std::optional<quint32> session_id()
{
    // The static initializer runs once even when threads race to it; a failure is remembered too.
    static const std::optional<quint32> cached = []() -> std::optional<quint32> {
        QFile file(QStringLiteral("/proc/self/sessionid"));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        bool ok = false;
        // An empty or non-numeric text leaves ok false.
        const qulonglong id = file.readAll().trimmed().toULongLong(&ok);
        // The kernel reports (unsigned) -1 for a process outside any login session.
        if (!ok || id >= 0xffffffffULL)
            return std::nullopt;
        return static_cast<quint32>(id);
    }();
    return cached;
}

uint current_user_id()
{
    return ::geteuid();
}

std::optional<uint> peer_user_id(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return std::nullopt;
    struct ucred cred {};
    socklen_t length = sizeof(cred);
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0
        || length != sizeof(cred))
        return std::nullopt;
    return cred.uid;
}

} // namespace platform
