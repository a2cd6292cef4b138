#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "wire/discovery.h"
#include "wire/display_list.h"

namespace ovrin::host {

// Answers LAN discovery probes on UDP port N+2 with this host's name, control port, displays and
// IPv4 interfaces, while hosting is enabled. Names, displays and interfaces are read afresh for
// every probe.
class DiscoveryResponder {
  public:
    using DisplaysFn = std::function<std::vector<wire::DisplayInfo>()>;
    using NameFn = std::function<std::string()>;

    // Opens and binds the socket; throws HostError (socket) with the errno in its text.
    DiscoveryResponder(uint16_t port, uint16_t tcpPort, DisplaysFn displays, NameFn name);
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

    Fd fd_;
    uint16_t tcpPort_;
    DisplaysFn displays_;
    NameFn name_;
    mutable std::mutex lock_;
    bool enabled_ = true;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ovrin::host
