#include "tcpnodelay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

namespace platform {

namespace {

quint16 peerPortOf(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return 0;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
    return 0;
}

int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

bool setOn(int fd, int name)
{
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, name, &on, sizeof(on)) == 0;
}

} // namespace

int lowDelayOnConnectionsTo(quint16 peerPort, int options)
{
    if (peerPort == 0 || !(options & (NoDelay | QuickAck)))
        return 0;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    const int own = ::dirfd(dir);
    int changed = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own)
            continue;
        // A descriptor that is no socket answers ENOTSOCK to the first ask.
        // One closed and reused meanwhile is at worst another TCP
        // connection to the same port, which may as well have them.
        if (intOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM || intOption(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP
            || peerPortOf(fd) != peerPort)
            continue;
        bool any = false;
        if ((options & NoDelay) && intOption(fd, IPPROTO_TCP, TCP_NODELAY) == 0)
            any |= setOn(fd, TCP_NODELAY);
        if (options & QuickAck)
            any |= setOn(fd, TCP_QUICKACK);
        changed += any ? 1 : 0;
    }
    ::closedir(dir);
    return changed;
}

} // namespace platform
