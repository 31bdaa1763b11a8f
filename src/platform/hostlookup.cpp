/*
 * Asks getaddrinfo for a host's IPv4 addresses and gives back the last one that can be written as
 * dotted text, or an empty string when there is none.
 */
#include "hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

QString lastIPv4AddressOf(const QString &host)
{
    if (host.isEmpty())
        return QString();
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    // Fixing one socket type keeps getaddrinfo from listing the same address again for datagram
    // and raw sockets.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &list) != 0 || !list)
        return QString();
    QString last;
    for (struct addrinfo *it = list; it; it = it->ai_next) {
        if (it->ai_family != AF_INET || !it->ai_addr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto *address = reinterpret_cast<const struct sockaddr_in *>(it->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            last = QString::fromLatin1(text);
    }
    ::freeaddrinfo(list);
    return last;
}

} // namespace platform
