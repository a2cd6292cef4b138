#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/socket.h"

namespace ovrin::test {

// A LAN peer that floods discovery: it listens on UDP port `port` + 2 of every address and
// answers each probe with `replies` distinct replies from each of the addresses `from` (all of
// one address, then all of the next; none given: from the address the route picks), each naming
// a host never named before ("<name>-<serial>") with a control port and a display id of its own.
// It only answers; the ports it names have nothing behind them. Its socket is made inside
// `netns` when given.
class DiscoveryFlood {
  public:
    struct Options {
        uint16_t port = 47800;
        int replies = 3000;
        std::string name = "flood";
        std::optional<std::string> netns;
        std::vector<std::string> from;  // dotted IPv4 addresses the peer holds
    };
    static std::unique_ptr<DiscoveryFlood> start(const Options& options,
                                                 std::string* why = nullptr);
    ~DiscoveryFlood();

    // Probes answered so far.
    uint64_t probes() const { return probes_.load(); }
    // Replies sent so far.
    uint64_t sent() const { return sent_.load(); }

  private:
    DiscoveryFlood() = default;
    void loop();

    Options opts_;
    std::vector<in_addr> from_;
    Fd socket_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> probes_{0};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace ovrin::test
