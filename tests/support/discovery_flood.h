#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/socket.h"

namespace ovrin::test {

// A LAN peer that floods discovery: it listens on UDP port `port` + 2 of every address and
// answers each probe with `replies` distinct replies, each naming a host never named before
// ("<name>-<serial>") with a control port and a display id of its own. It only answers; the
// ports it names have nothing behind them. Its socket is made inside `netns` when given.
class DiscoveryFlood {
  public:
    struct Options {
        uint16_t port = 47800;
        int replies = 3000;
        std::string name = "flood";
        std::optional<std::string> netns;
    };
    static std::unique_ptr<DiscoveryFlood> start(const Options& options,
                                                 std::string* why = nullptr);
    ~DiscoveryFlood();

    // Probes answered so far.
    uint64_t probes() const { return probes_.load(); }

  private:
    DiscoveryFlood() = default;
    void loop();

    Options opts_;
    Fd socket_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> probes_{0};
    std::thread thread_;
};

}  // namespace ovrin::test
