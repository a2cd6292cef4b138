#pragma once
// Keeps an X connection open, in a process of its own, until the X server has carried out what
// this process queued on it. No X11 header: the keeper reads the protocol's bytes itself.
#include <cstddef>
#include <cstdint>

#include "base/socket.h"

namespace ovrin::platform::x11 {

// Follows the bytes an X server sends on a connection, from a message boundary on, until the
// reply (or error) to the request numbered `sequence` (its low 16 bits, as on the wire) has
// come. Every message is 32 bytes, but a reply and a generic event, which say how many 4-byte
// words follow them. In this machine's byte order, which is the one Xlib connects with.
class ReplyScanner {
  public:
    explicit ReplyScanner(uint16_t sequence) : sequence_(sequence) {}
    // Takes the next `n` bytes the server sent; true once the answer has come.
    bool feed(const uint8_t* data, size_t n);

  private:
    uint16_t sequence_;
    uint8_t head_[8] = {};
    size_t headLen_ = 0;  // bytes of the current message's first eight
    uint64_t rest_ = 0;   // bytes of the current message still to skip after them
    bool answered_ = false;
};

// An X server that sees a client hang up closes it at once, dropping the requests it had read
// but not yet carried out; one that stopped answering (frozen, at a logout) may run again only
// after this process has ended. So whoever queued requests that must be carried out (the
// releases of held keys) queues a request with a reply after them and hands the connection to a
// keeper: a process of its own holding that connection and no other file of this one. It ends
// once this process says the reply came (`answered`), or once the server hangs up or the
// connection is shut down here; when this process stops reading without the reply (it ended, or
// dropped the keeper), the keeper reads the server's answer itself. No time limit: a server that
// never runs again is ended with its session, and the keeper with it.
class ConnectionKeeper {
  public:
    ConnectionKeeper() = default;
    // Starts the keeper for connection `fd`, whose next reply to read is due at a message
    // boundary, for the answer to request `sequence`. Returns once every process it started
    // holds no file of this one but `fd`, so a port this process closes is free when it ends.
    // An empty keeper when no process could be started, or the process's exit has begun.
    // Safe from a process with threads.
    static ConnectionKeeper start(int fd, uint16_t sequence);

    // This process has read the answer: the keeper ends.
    void answered();
    explicit operator bool() const { return tell_.valid(); }

  private:
    explicit ConnectionKeeper(Fd tell) : tell_(std::move(tell)) {}
    // Its closing without a byte tells the keeper that this process reads no more.
    Fd tell_;
};

}  // namespace ovrin::platform::x11
