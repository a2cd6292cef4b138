/*
 * Opens, connects, reads, writes and inspects IPv4 sockets through plain POSIX calls, turning
 * interrupted, partial and would-block results into one final outcome. pollOne is the shared wait
 * behind connectWithin, waitReadable, recvExact and sendAll, while waitSent samples the send queue
 * between sleeps. recvExact takes an absolute deadline in monotonicUs time, whereas sendAll
 * derives its own from a relative timeout. The functions keep no state between calls and leave the
 * descriptors they are given open; openBoundSocket hands out ownership through an Fd.
 */
#include "base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/clock.h"

namespace ovrin {

// Closes what is held before storing the new descriptor, so fd must not be the one already owned.
// With -1 it just closes and leaves the object empty.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

static int pollOne(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    while (true) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

int connectWithin(int fd, const sockaddr_in& to, int timeoutMs) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (rc < 0 && errno == EINTR);
    // Copied at once, because the fcntl that restores the flags may overwrite errno. EINPROGRESS
    // is the normal answer of a non-blocking connect, and the only one worth waiting on.
    int err = rc < 0 ? errno : 0;
    if (rc < 0 && err == EINPROGRESS) {
        int r = pollOne(fd, POLLOUT, timeoutMs);
        if (r == 0) {
            err = ETIMEDOUT;
        } else if (r < 0) {
            err = errno;
        } else {
            socklen_t len = sizeof err;
            // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for a
            // connection, otherwise the errno of the failure.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return err;
}

bool waitReadable(int fd, int timeoutMs) {
    return pollOne(fd, POLLIN, timeoutMs) > 0;
}

IoStatus recvExact(int fd, std::span<uint8_t> out, std::optional<uint64_t> deadlineUs) {
    size_t got = 0;
    while (got < out.size()) {
        if (deadlineUs) {
            uint64_t now = monotonicUs();
            // Checked before each recv, so a passed deadline ends the call even if bytes are
            // waiting. How many bytes already reached out is not reported.
            if (now >= *deadlineUs) return IoStatus::timeout;
            // Rounded up to whole milliseconds: 1500 us left gives (1500 + 999) / 1000 = 2.
            // Rounding down would make the last fraction a poll of 0 ms and spin until the
            // deadline. The cap on the next line keeps the value within an int, and the loop
            // covers the rest of a longer wait.
            uint64_t waitMs = (*deadlineUs - now + 999) / 1000;
            int r = pollOne(fd, POLLIN, static_cast<int>(waitMs > 1'000'000 ? 1'000'000 : waitMs));
            if (r == 0) continue;  // re-check the deadline
            if (r < 0) return IoStatus::error;
        }
        ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
        // The loop never asks for zero bytes, so 0 means the peer has finished sending, possibly
        // partway through out.
        if (n == 0) return IoStatus::eof;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Without this short poll, a non-blocking socket with nothing to read would make
                // the loop spin.
                if (pollOne(fd, POLLIN, 100) < 0) return IoStatus::error;
                continue;
            }
            return IoStatus::error;
        }
        got += static_cast<size_t>(n);
    }
    return IoStatus::ok;
}

IoStatus sendAll(int fd, ByteSpan data, int timeoutMs) {
    uint64_t deadline = monotonicUs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs) * 1000;
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_DONTWAIT keeps even a blocking socket from stalling inside send, where the deadline
        // could not be checked.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint64_t now = monotonicUs();
            // The clock matters only once the socket has no room, so data that fits straight away
            // succeeds even with a timeout of 0.
            if (now >= deadline) return IoStatus::timeout;
            int waitMs = static_cast<int>((deadline - now + 999) / 1000);
            int r = pollOne(fd, POLLOUT, waitMs);
            if (r < 0) return IoStatus::error;
            continue;
        }
        return IoStatus::error;
    }
    return IoStatus::ok;
}

OpenedSocket openBoundSocket(int type, uint16_t port, const SocketOptions& options) {
    OpenedSocket out;
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) {
        out.failed = OpenedSocket::Step::open;
        out.err = errno;
        return out;
    }
    for (int size : options.receiveBuffers)
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) break;
    if (options.sendBuffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &options.sendBuffer,
                     sizeof options.sendBuffer);
    if (options.tos >= 0)
        ::setsockopt(fd.get(), IPPROTO_IP, IP_TOS, &options.tos, sizeof options.tos);
    if (options.reuseAddress) {
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = options.bindAddress;
    at.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        out.failed = OpenedSocket::Step::bind;
        // Saved before returning, since fd's destructor closes the socket and that may change
        // errno.
        out.err = errno;
        return out;
    }
    out.fd = std::move(fd);
    return out;
}

uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return 0;
    return ntohs(a.sin_port);
}

int grantedBufferBytes(int fd, int option) {
    int granted = 0;
    socklen_t len = sizeof granted;
    // Linux doubles the requested size for its own bookkeeping and reports the doubled value, so a
    // granted 65536 reads back as 131072.
    if (::getsockopt(fd, SOL_SOCKET, option, &granted, &len) != 0) return 0;
    return granted;
}

ssize_t sendDatagram(int fd, ByteSpan data, const sockaddr_in& to, int flags) {
    ssize_t r;
    do {
        r = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL | flags,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (r < 0 && errno == EINTR);
    return r;
}

std::string ipv4Text(uint32_t addrNetworkOrder) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addrNetworkOrder;
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string ipv4Text(const sockaddr_in& addr) {
    return ipv4Text(addr.sin_addr.s_addr);
}

// What the peer has not yet read of what was written to `fd` (the peer's end of a local socket
// releases it by reading, or by closing the connection). 0 also when `fd` is no socket.
static int unsentBytes(int fd) {
    int unsent = 0;
    return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0 ? unsent : 0;
}

bool waitSent(int fd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The queue is tested before the clock, so a timeout of 0 still gets one check. POLLOUT
        // would signal room rather than an empty queue, hence the 5 ms sampling.
        if (unsentBytes(fd) == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace ovrin
