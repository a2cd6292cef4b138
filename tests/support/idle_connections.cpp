/*
 * Holds silent loopback TCP connections and tells, without waiting or consuming anything, how many
 * the other end has dropped.
 */
#include "support/idle_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ovrin::test {

bool IdleConnections::open(const std::string& source, uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1) return false;
    // Binding before the connect fixes the address the host sees as the peer; the port stays 0, so
    // the system picks one and many connections can share a source.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return false;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return false;
    fds_.push_back(std::move(fd));
    return true;
}

size_t IdleConnections::closedByHost() const {
    size_t closed = 0;
    for (const Fd& fd : fds_) {
        pollfd p{fd.get(), POLLIN, 0};
        // With a zero timeout, a connection that is still open and quiet reports nothing and is
        // skipped.
        if (::poll(&p, 1, 0) != 1) continue;
        // The host never sends on these: anything readable is its end of stream or a reset.
        char byte;
        // Peeking leaves the socket's data in place, so repeated calls give a running total.
        ssize_t n = ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) ++closed;
    }
    return closed;
}

}  // namespace ovrin::test
