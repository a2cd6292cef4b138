#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ovrin::test {

// A UDP relay on 127.0.0.1 that stands between a client and a server and can drop, delay and
// reorder what it forwards, for loss tests that need no root. The client sends to `port()`; the
// relay forwards from a socket of its own to the server and sends the server's answers back
// to the client's latest address. Both faces are on 127.0.0.1, so the client sees the
// server's address as the source.
class LossyRelay {
  public:
    struct Options {
        int dropPercentToClient = 0;         // server -> client
        int dropPercentToServer = 0;         // client -> server
        std::chrono::microseconds delay{0};  // added to every forwarded packet
        int reorderPercent = 0;              // a packet so chosen goes out after the next one
        uint64_t seed = 1;
    };
    struct Counts {
        uint64_t forwardedToClient = 0, droppedToClient = 0;
        uint64_t forwardedToServer = 0, droppedToServer = 0;
        uint64_t reordered = 0;
    };

    // Relays to 127.0.0.1:`serverPort`. None (with `why`) when a socket cannot be made.
    static std::unique_ptr<LossyRelay> start(uint16_t serverPort, const Options& options,
                                             std::string* why = nullptr);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    uint16_t port() const;
    void setOptions(const Options& options);
    Counts counts() const;

  private:
    struct Impl;
    explicit LossyRelay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::test
