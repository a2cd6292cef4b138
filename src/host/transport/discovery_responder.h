#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/socket.h"
#include "host/transport/probe_budget.h"
#include "wire/discovery.h"
#include "wire/display_list.h"

namespace ovrin::host {

// Answers LAN discovery probes on UDP port N+2 with this host's name, control port, displays and
// IPv4 interfaces, while hosting is enabled. The reply is built afresh at most once every
// `replyRefreshUs`: reading the displays is a round trip to the X server, and a flood of probes
// would otherwise make one per probe, keep the thread too busy to read the probes of real clients
// and have those dropped in a full socket buffer. Each prober is answered within a `ProbeBudget`.
class DiscoveryResponder {
  public:
    static constexpr uint64_t replyRefreshUs = 1'000'000;

    using DisplaysFn = std::function<std::vector<wire::DisplayInfo>()>;
    using NameFn = std::function<std::string()>;

    // Opens and binds the socket; throws HostError (socket) with the errno in its text.
    // `clock` times the reply's refresh and the probers' budgets.
    DiscoveryResponder(uint16_t port, uint16_t tcpPort, DisplaysFn displays, NameFn name,
                       ClockFn clock = monotonicUs);
    ~DiscoveryResponder();

    // Starts the "ovrin.discovery" thread.
    void start();
    void setEnabled(bool on);
    bool enabled() const;
    uint16_t boundPort() const;

    // The reply to one probe, kept within what discovery clients accept.
    static Bytes buildReply(uint16_t tcpPort, const std::string& hostName,
                            std::vector<wire::DisplayInfo> displays,
                            std::vector<wire::LinkAddress> links);
    // Up, non-loopback IPv4 addresses with their link kinds, in getifaddrs order.
    static std::vector<wire::LinkAddress> localInterfaceKinds();

  private:
    void serve();
    // The reply, rebuilt when older than `replyRefreshUs`. Responder thread only.
    const Bytes& reply(uint64_t nowUs);

    Fd fd_;
    uint16_t tcpPort_;
    DisplaysFn displays_;
    NameFn name_;
    ClockFn clock_;
    // Responder thread only.
    ProbeBudget budget_;
    Bytes reply_;
    uint64_t replyBuiltUs_ = 0;
    bool replyBuilt_ = false;
    mutable std::mutex lock_;
    bool enabled_ = true;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ovrin::host
