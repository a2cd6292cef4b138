#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

// "a.b.c.d" of an IPv4 socket address.
std::string ipv4Text(const sockaddr_in& addr);
std::string ipv4Text(uint32_t addrNetworkOrder);

}  // namespace ovrin
