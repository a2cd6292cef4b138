#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"

struct sockaddr_in;

namespace ovrin {

// Owns one file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

enum class IoStatus { ok, eof, timeout, error };

// Reads exactly `out.size()` bytes, retrying EINTR and short reads. `deadlineUs` (monotonicUs)
// bounds the whole read, not each recv; none waits forever.
IoStatus recvExact(int fd, std::span<uint8_t> out,
                   std::optional<uint64_t> deadlineUs = std::nullopt);

// Writes all bytes with MSG_NOSIGNAL, retrying EINTR and partial sends, waiting at most
// `timeoutMs` in all for the peer to make room. Anything but `ok` leaves the stream unusable:
// the caller shuts the socket down rather than start another frame after half of one.
IoStatus sendAll(int fd, ByteSpan data, int timeoutMs);

// Connects a blocking TCP socket within `timeoutMs`. Returns 0, or the errno of the failure
// (ETIMEDOUT when the time ran out); the socket is left blocking either way.
int connectWithin(int fd, const sockaddr_in& to, int timeoutMs);

// Waits until `fd` is readable; false on timeout. Retries EINTR.
bool waitReadable(int fd, int timeoutMs);
// Waits until the kernel has handed everything written to stream socket `fd` to the peer (its
// send queue is empty), at most `timeoutMs`. For a process about to exit: closing a socket with
// unread input resets the connection and drops what it had not yet sent.
bool waitSent(int fd, int timeoutMs);

// What openBoundSocket sets before binding. A refused option is no failure: Linux caps buffer
// sizes at its limits rather than refusing them, and a lost TOS mark costs nothing but priority.
struct SocketOptions {
    // SO_RCVBUF sizes in bytes, tried in order until one is accepted; empty leaves the default.
    std::vector<int> receiveBuffers;
    int sendBuffer = 0;  // SO_SNDBUF in bytes; 0 leaves the default
    int tos = -1;        // IP_TOS; below 0 leaves it unmarked
    // SO_REUSEADDR, for a TCP listener only: on a UDP socket it would let another process bind
    // the same port and read what arrives there.
    bool reuseAddress = false;
    uint32_t bindAddress = 0;  // IPv4 in network order; 0 binds every interface
};

// An opened socket, or the step that failed and its errno.
struct OpenedSocket {
    enum class Step { none, open, bind };
    Fd fd;
    Step failed = Step::none;
    int err = 0;
    explicit operator bool() const { return fd.valid(); }
};

// An IPv4 socket of `type` (SOCK_DGRAM or SOCK_STREAM; close-on-exec) with `options` set, bound
// to `port` (0 picks a free one) on `options.bindAddress`.
OpenedSocket openBoundSocket(int type, uint16_t port, const SocketOptions& options = {});

// The local port a bound socket has; 0 when it cannot be read.
uint16_t localPort(int fd);

// The size the kernel granted for SO_RCVBUF or SO_SNDBUF; 0 when it cannot be read.
int grantedBufferBytes(int fd, int option);

// Sends one datagram to `to` with MSG_NOSIGNAL and `flags`, again while a signal interrupts it.
// Returns what sendto returned, errno telling why when below 0.
ssize_t sendDatagram(int fd, ByteSpan data, const sockaddr_in& to, int flags = 0);

// "a.b.c.d" of an IPv4 socket address.
std::string ipv4Text(const sockaddr_in& addr);
std::string ipv4Text(uint32_t addrNetworkOrder);

}  // namespace ovrin
