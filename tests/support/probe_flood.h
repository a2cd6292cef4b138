#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/socket.h"

namespace ovrin::test {

// An attacker flooding a host's discovery port with probes: one socket per source address in
// `from` (none: one socket on the address the route picks), each on a thread of its own sending
// as fast as it can, or `perSecond` probes a second in all. Replies that come back are read and
// counted, so they never pile up. The sockets are made inside `netns` when given.
class ProbeFlood {
  public:
    struct Options {
        std::string to = "127.0.0.1";
        uint16_t port = 0;              // the host's discovery port (its control port + 2)
        std::vector<std::string> from;  // dotted IPv4 addresses to send from
        double perSecond = 0;           // 0: as fast as the sockets go
        std::optional<std::string> netns;
    };
    static std::unique_ptr<ProbeFlood> start(const Options& options, std::string* why = nullptr);
    ~ProbeFlood();
    ProbeFlood(const ProbeFlood&) = delete;
    ProbeFlood& operator=(const ProbeFlood&) = delete;

    uint64_t sent() const { return sent_.load(); }
    uint64_t replies() const { return replies_.load(); }

  private:
    ProbeFlood() = default;
    void loop(int fd, double perSecond);

    std::vector<Fd> sockets_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> replies_{0};
    std::vector<std::thread> threads_;
};

}  // namespace ovrin::test
