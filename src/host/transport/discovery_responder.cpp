#include "host/transport/discovery_responder.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "base/net_interfaces.h"
#include "base/thread_name.h"
#include "host/host_error.h"
#include "wire/control.h"

namespace ovrin::host {

namespace {

uint64_t randomKey() {
    std::random_device rd;
    return uint64_t{rd()} << 32 | rd();
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(uint16_t port, uint16_t tcpPort, DisplaysFn displays,
                                       NameFn name, ClockFn clock)
    : tcpPort_(tcpPort),
      displays_(std::move(displays)),
      name_(std::move(name)),
      clock_(std::move(clock)),
      budget_(randomKey()) {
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

const Bytes& DiscoveryResponder::reply(uint64_t nowUs) {
    if (!replyBuilt_ || satSub(nowUs, replyBuiltUs_) >= replyRefreshUs) {
        reply_ = buildReply(tcpPort_, name_ ? name_() : std::string(),
                            displays_ ? displays_() : std::vector<wire::DisplayInfo>{},
                            localInterfaceKinds());
        // Timed from when the reading ended: a slow X server does not shorten the next interval.
        replyBuiltUs_ = clock_();
        replyBuilt_ = true;
    }
    return reply_;
}

void DiscoveryResponder::serve() {
    // Probes are read a batch per call until none is left: under a flood each then costs a
    // fraction of a call, and the thread empties the buffer faster than a flood fills it, so a
    // real client's probe finds room there.
    constexpr unsigned batch = 64;
    // A probe is 10 bytes and only its first 8 are read; the rest of a longer datagram is cut.
    uint8_t bufs[batch][64];
    sockaddr_in from[batch];
    iovec iov[batch];
    mmsghdr msgs[batch];
    while (!stop_) {
        if (!waitReadable(fd_.get(), 200)) continue;
        while (!stop_) {
            for (unsigned i = 0; i < batch; ++i) {
                iov[i] = {bufs[i], sizeof bufs[i]};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd_.get(), msgs, batch, MSG_DONTWAIT, nullptr);
            if (n <= 0 || stop_) break;
            if (enabled()) {
                const uint64_t now = clock_();
                for (int i = 0; i < n; ++i) {
                    const size_t len = std::min<size_t>(msgs[i].msg_len, sizeof bufs[i]);
                    if (len < 8 || msgs[i].msg_hdr.msg_namelen != sizeof from[i] ||
                        from[i].sin_family != AF_INET)
                        continue;
                    if (!wire::isDiscoveryProbe(ByteSpan(bufs[i], len))) continue;
                    if (!budget_.allow(ntohl(from[i].sin_addr.s_addr), ntohs(from[i].sin_port),
                                       now))
                        continue;
                    sendDatagram(fd_.get(), reply(now), from[i]);
                }
            }
            if (static_cast<unsigned>(n) < batch) break;
        }
    }
}

}  // namespace ovrin::host
