#include "tcpnodelay.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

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

// The socket behind a descriptor: its inode tells it from a later socket
// that reuses the descriptor's number.
bool socketInode(int fd, ino_t *inode)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    *inode = st.st_ino;
    return true;
}

// A connection to the port, found by a look at the descriptor table.
struct Connection
{
    int fd = -1;
    ino_t inode = 0;
    bool noDelay = false;
};

// Reading the descriptor table and asking every descriptor costs far more
// than the options themselves, and the callers ask several times per request:
// the connections found are kept per port and looked at again only when one
// of them has gone (its descriptor closed or reused), when none is known, or
// after RescanEvery calls (for connections opened beside the known ones).
constexpr int RescanEvery = 32;

struct Known
{
    std::vector<Connection> connections;
    int callsSinceScan = 0;
};

QMutex g_mutex;
QHash<quint16, Known> g_known;

std::vector<Connection> scan(quint16 peerPort)
{
    std::vector<Connection> found;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return found;
    const int own = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own)
            continue;
        // A descriptor that is no socket answers ENOTSOCK to the first ask.
        // One closed and reused meanwhile is at worst another TCP
        // connection to the same port, which may as well have them.
        Connection c;
        c.fd = fd;
        if (intOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM || intOption(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP
            || peerPortOf(fd) != peerPort || !socketInode(fd, &c.inode))
            continue;
        found.push_back(c);
    }
    ::closedir(dir);
    return found;
}

bool stillThere(const Connection &c)
{
    ino_t inode = 0;
    return socketInode(c.fd, &inode) && inode == c.inode;
}

} // namespace

int lowDelayOnConnectionsTo(quint16 peerPort, int options)
{
    if (peerPort == 0 || !(options & (NoDelay | QuickAck)))
        return 0;
    QMutexLocker lock(&g_mutex);
    Known &known = g_known[peerPort];
    // Whether a known descriptor still holds its connection matters only
    // for Nagle's algorithm, which is set once per connection: a quick
    // acknowledgement set on a connection that took a closed one's number
    // does no harm, and one that fails has the table read at the next call.
    bool rescan = known.connections.empty() || ++known.callsSinceScan >= RescanEvery
                  || ((options & NoDelay)
                      && !std::all_of(known.connections.begin(), known.connections.end(), stillThere));
    if (rescan) {
        std::vector<Connection> found = scan(peerPort);
        // What is known of a connection found again stays.
        for (Connection &c : found) {
            for (const Connection &old : known.connections) {
                if (old.fd == c.fd && old.inode == c.inode)
                    c.noDelay = old.noDelay;
            }
        }
        known.connections = std::move(found);
        known.callsSinceScan = 0;
    }
    int changed = 0;
    for (Connection &c : known.connections) {
        bool any = false;
        if ((options & NoDelay) && !c.noDelay) {
            const int current = intOption(c.fd, IPPROTO_TCP, TCP_NODELAY);
            if (current == 0 && setOn(c.fd, TCP_NODELAY)) {
                any = true;
                c.noDelay = true;
            } else if (current > 0) {
                c.noDelay = true;
            }
        }
        if (options & QuickAck) {
            if (setOn(c.fd, TCP_QUICKACK))
                any = true;
            else
                known.callsSinceScan = RescanEvery;
        }
        changed += any ? 1 : 0;
    }
    if (known.connections.empty())
        g_known.remove(peerPort);
    return changed;
}

} // namespace platform
