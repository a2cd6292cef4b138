#include "base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"

namespace ovrin {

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
    int err = rc < 0 ? errno : 0;
    if (rc < 0 && err == EINPROGRESS) {
        int r = pollOne(fd, POLLOUT, timeoutMs);
        if (r == 0) {
            err = ETIMEDOUT;
        } else if (r < 0) {
            err = errno;
        } else {
            socklen_t len = sizeof err;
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
            if (now >= *deadlineUs) return IoStatus::timeout;
            uint64_t waitMs = (*deadlineUs - now + 999) / 1000;
            int r = pollOne(fd, POLLIN, static_cast<int>(waitMs > 1'000'000 ? 1'000'000 : waitMs));
            if (r == 0) continue;  // re-check the deadline
            if (r < 0) return IoStatus::error;
        }
        ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
        if (n == 0) return IoStatus::eof;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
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
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint64_t now = monotonicUs();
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

}  // namespace ovrin
