#include "host/transport/discovery_responder.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/net_interfaces.h"
#include "base/thread_name.h"
#include "host/host_error.h"
#include "wire/control.h"

namespace ovrin::host {

DiscoveryResponder::DiscoveryResponder(uint16_t port, uint16_t tcpPort, DisplaysFn displays,
                                       NameFn name)
    : tcpPort_(tcpPort), displays_(std::move(displays)), name_(std::move(name)) {
    // No SO_REUSEADDR or SO_REUSEPORT, as for the media socket: either would let another local
    // process bind this port too and take the viewers' probes.
    OpenedSocket s = openBoundSocket(SOCK_DGRAM, port);
    if (!s) throw HostError::socket("discovery", port, s);
    fd_ = std::move(s.fd);
}

DiscoveryResponder::~DiscoveryResponder() {
    stop_ = true;
    if (fd_) shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

void DiscoveryResponder::start() {
    thread_ = std::thread([this] {
        setThreadName("ovrin.discovery");
        serve();
    });
}

void DiscoveryResponder::setEnabled(bool on) {
    std::lock_guard lk(lock_);
    enabled_ = on;
}

bool DiscoveryResponder::enabled() const {
    std::lock_guard lk(lock_);
    return enabled_;
}

uint16_t DiscoveryResponder::boundPort() const {
    return localPort(fd_.get());
}

std::vector<wire::LinkAddress> DiscoveryResponder::localInterfaceKinds() {
    std::vector<wire::LinkAddress> out;
    for (const auto& i : ipv4Interfaces()) {
        if (!i.up || i.loopback) continue;
        out.push_back({i.addr, static_cast<uint8_t>(interfaceKind(i.name))});
    }
    return out;
}

Bytes DiscoveryResponder::buildReply(uint16_t tcpPort, const std::string& hostName,
                                     std::vector<wire::DisplayInfo> displays,
                                     std::vector<wire::LinkAddress> links) {
    wire::DiscoveryReply r;
    r.version = wire::protocolVersion;
    r.tcpPort = tcpPort;
    r.hostName = hostName;
    if (displays.size() > wire::maxWireDisplays) displays.resize(wire::maxWireDisplays);
    if (links.size() > wire::maxWireInterfaces) links.resize(wire::maxWireInterfaces);
    r.displays = std::move(displays);
    r.links = std::move(links);
    r.hostOS = wire::HostOS::linux_;
    Bytes out = r.encode();
    // Sixteen displays with long names do not fit what clients read (2048 bytes): list fewer
    // displays, then fewer links, rather than send a reply nobody accepts.
    while (out.size() > wire::maxDiscoveryReply && !r.displays.empty()) {
        r.displays.pop_back();
        out = r.encode();
    }
    while (out.size() > wire::maxDiscoveryReply && !r.links.empty()) {
        r.links.pop_back();
        out = r.encode();
    }
    return out;
}

void DiscoveryResponder::serve() {
    uint8_t buf[512];
    while (!stop_) {
        if (!waitReadable(fd_.get(), 200)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 8 || stop_) continue;
        if (!enabled()) continue;
        if (!wire::isDiscoveryProbe(ByteSpan(buf, static_cast<size_t>(n)))) continue;
        Bytes reply = buildReply(tcpPort_, name_ ? name_() : std::string(),
                                 displays_ ? displays_() : std::vector<wire::DisplayInfo>{},
                                 localInterfaceKinds());
        sendDatagram(fd_.get(), reply, from);
    }
}

}  // namespace ovrin::host
