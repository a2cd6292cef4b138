#include "core/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/name_lookup.h"
#include "base/net_interfaces.h"
#include "base/socket.h"
#include "base/utf8.h"
#include "core/log.h"
#include "wire/discovery.h"
#include "wire/media.h"

namespace ovrin::core::discovery {

namespace {

using Clock = std::chrono::steady_clock;

bool isLoopback(uint32_t addr) {
    return (addr >> 24) == 127;
}

std::string labelOf(uint8_t kind) {
    if (kind == InterfaceKindCode::wired) return wiredLabel;
    if (kind == InterfaceKindCode::wifi) return wifiLabel;
    return {};
}

sockaddr_in sockaddrOf(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return sa;
}

Fd udpSocket() {
    return openBoundSocket(SOCK_DGRAM, 0).fd;
}

// Senders whose replies the kernel drops for the rest of a scan, at the most: the filter takes 2
// steps per address, and the kernel at most 4096.
constexpr size_t maxMuted = 1024;

// Makes the kernel drop every datagram to `fd` from the `muted` addresses (host order). A peer
// that floods a scan with replies past its share would otherwise keep the socket's buffer full,
// and the replies of real hosts that come meanwhile would be dropped there unread. Only the
// address is matched, never the link (MAC) address: every machine behind one Wi-Fi repeater, and
// a container sharing its host's link, sends from the same one, so muting it would hide real
// hosts that answer within their share.
void muteSenders(int fd, const std::vector<uint32_t>& muted) {
    std::vector<sock_filter> code;
    // The IPv4 source address, in host order.
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12)));
    // A match falls through to "drop"; any other address skips it. Short jumps only, whatever
    // the count.
    for (uint32_t addr : muted) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, addr, 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF));
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
        core_log(std::string("discovery: cannot mute a flooding sender: ") + std::strerror(errno));
}

// The senders the kernel drops for one scan.
class Muting {
  public:
    explicit Muting(int fd) : fd_(fd) {}

    // Mutes `addr` (host order), which holds its share already.
    void mute(uint32_t addr) {
        if (addrs_.size() >= maxMuted || muted(addr)) return;
        addrs_.push_back(addr);
        muteSenders(fd_, addrs_);
    }

    bool muted(uint32_t addr) const {
        return std::find(addrs_.begin(), addrs_.end(), addr) != addrs_.end();
    }

    size_t senders() const { return addrs_.size(); }

  private:
    int fd_;
    std::vector<uint32_t> addrs_;
};

// The local address a connected UDP socket toward (addr, port) would use. Nothing is sent.
std::optional<uint32_t> localAddressToward(uint32_t addr, uint16_t port) {
    Fd fd = udpSocket();
    if (!fd) return std::nullopt;
    sockaddr_in to = sockaddrOf(addr, port);
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
        return std::nullopt;
    return ntohl(local.sin_addr.s_addr);
}

// One datagram from an IPv4 sender within `waitMs`; none on timeout or error.
std::optional<std::pair<uint32_t, size_t>> receive(int fd, std::span<uint8_t> buf, int waitMs) {
    if (!waitReadable(fd, waitMs)) return std::nullopt;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    do {
        n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                       &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || from.sin_family != AF_INET) return std::nullopt;
    return std::make_pair(ntohl(from.sin_addr.s_addr), static_cast<size_t>(n));
}

void sendProbes(int fd, ByteSpan probeBytes, uint16_t port) {
    auto targets = probe_targets(list_interfaces(), [] {
        auto a = localAddressToward(0xC0A8FFFF, 9);     // 192.168.255.255
        if (!a) a = localAddressToward(0x0AFFFFFF, 9);  // 10.255.255.255
        return a;
    });
    uint16_t to = static_cast<uint16_t>(port + 2);
    for (uint32_t t : targets) sendDatagram(fd, probeBytes, sockaddrOf(t, to));
}

int rank(const std::string& label) {
    if (label == wiredLabel) return 0;
    if (label.empty()) return 1;
    return 2;
}

}  // namespace

std::vector<RawInterface> system_interfaces() {
    std::vector<RawInterface> out;
    for (const auto& i : ipv4Interfaces()) {
        RawInterface r;
        r.name = i.name;
        r.up = i.up;
        r.loopback = i.loopback;
        r.ipv4 = true;
        r.addr = ntohl(i.addr);
        if (i.netmask) r.mask = ntohl(i.netmask);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<LocalNet> filter_interfaces(const std::vector<RawInterface>& raw,
                                        const InterfaceKindTable* table) {
    std::vector<LocalNet> out;
    for (const auto& r : raw) {
        if (!r.addr || !r.mask || !r.ipv4 || !r.up || r.loopback) continue;
        if (*r.mask == 0 || *r.mask == 0xFFFFFFFF) continue;
        if ((*r.addr & 0xFFFF0000) == 0xA9FE0000) continue;  // 169.254.0.0/16
        if ((*r.addr & 0xFFFE0000) == 0xC6120000) continue;  // 198.18.0.0/15
        LocalNet n{{}, *r.addr, *r.mask};
        if (table) {
            std::string name = utf8Repair(r.name);
            auto it = std::find_if(table->begin(), table->end(),
                                   [&](const InterfaceKind& k) { return k.name == name; });
            if (it != table->end()) n.label = labelOf(it->kind);
        }
        out.push_back(std::move(n));
    }
    return out;
}

std::vector<LocalNet> list_interfaces() {
    return filter_interfaces(system_interfaces(), interface_kinds());
}

std::vector<std::pair<uint32_t, uint8_t>> local_links() {
    std::vector<std::pair<uint32_t, uint8_t>> out;
    for (const auto& n : list_interfaces()) {
        uint8_t kind = n.label == wifiLabel ? 2 : n.label == wiredLabel ? 1 : 0;
        out.emplace_back(n.addr, kind);
    }
    return out;
}

std::vector<uint32_t> probe_targets(const std::vector<LocalNet>& nets,
                                    const std::function<std::optional<uint32_t>()>& fallback) {
    std::vector<uint32_t> t{0xFFFFFFFF, 0x7F000001};
    for (const auto& n : nets) t.push_back(n.addr | ~n.mask);
    if (nets.empty() && fallback) {
        if (auto a = fallback()) t.push_back((*a & 0xFFFFFF00) | 0xFF);
    }
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    return t;
}

std::optional<Found> parse_probe_reply(ByteSpan packet, uint32_t sender) {
    auto d = wire::DiscoveryReply::decode(packet);
    if (!d) return std::nullopt;
    Found f;
    f.version = d->version;
    f.port = d->tcpPort;
    f.name = std::move(d->hostName);
    f.displays = std::move(d->displays);
    for (const auto& l : d->links) {
        if (ntohl(l.addr) == sender) {
            f.host_link = labelOf(l.kind);
            break;
        }
    }
    f.os = d->hostOS;
    f.addr = sender;
    return f;
}

namespace {

// How many entries each address holds: (address, count) sorted by address.
std::vector<std::pair<uint32_t, size_t>> countsOf(const std::vector<Found>& list) {
    std::vector<uint32_t> addrs;
    addrs.reserve(list.size());
    for (const auto& e : list) addrs.push_back(e.addr);
    std::sort(addrs.begin(), addrs.end());
    std::vector<std::pair<uint32_t, size_t>> counts;
    for (auto it = addrs.begin(); it != addrs.end();) {
        auto next = std::upper_bound(it, addrs.end(), *it);
        counts.emplace_back(*it, static_cast<size_t>(next - it));
        it = next;
    }
    return counts;
}

size_t heldBy(const std::vector<Found>& list, uint32_t addr) {
    return static_cast<size_t>(
        std::count_if(list.begin(), list.end(), [&](const Found& e) { return e.addr == addr; }));
}

size_t mostHeld(const std::vector<std::pair<uint32_t, size_t>>& counts) {
    size_t most = 0;
    for (const auto& [addr, n] : counts) most = std::max(most, n);
    return most;
}

}  // namespace

Merged merge_reply(std::vector<Found>& list, Found reply) {
    auto same = [&](const Found& e) { return e.name == reply.name && e.port == reply.port; };
    if (std::any_of(list.begin(), list.end(),
                    [&](const Found& e) { return same(e) && e.addr == reply.addr; }))
        return Merged::repeated;
    if (isLoopback(reply.addr)) {
        if (std::any_of(list.begin(), list.end(), same)) return Merged::repeated;
    } else {
        std::erase_if(list, [&](const Found& e) { return same(e) && isLoopback(e.addr); });
    }
    const size_t held = heldBy(list, reply.addr);
    if (held >= maxPerAddress) return Merged::dropped;
    if (list.size() < maxFound) {
        list.push_back(std::move(reply));
        return Merged::added;
    }
    // Full: the address holding the most gives up its newest entry, when it holds at least two
    // more than the sender, so that counts move toward each other and never swap places.
    const auto counts = countsOf(list);
    const size_t most = mostHeld(counts);
    if (most < held + 2) return Merged::dropped;
    auto newest = std::find_if(list.rbegin(), list.rend(), [&](const Found& e) {
        auto c = std::lower_bound(counts.begin(), counts.end(), std::make_pair(e.addr, size_t{0}));
        return c->second == most;
    });
    list.erase(std::next(newest).base());
    list.push_back(std::move(reply));
    return Merged::displaced;
}

bool holds_its_share(const std::vector<Found>& list, uint32_t addr) {
    const size_t held = heldBy(list, addr);
    if (held >= maxPerAddress) return true;
    if (list.size() < maxFound) return false;
    return mostHeld(countsOf(list)) < held + 2;
}

void finish_with(std::vector<Found>& list, const std::vector<LocalNet>& nets,
                 const std::function<std::optional<uint32_t>(uint32_t)>& route) {
    std::erase_if(list, [&](const Found& f) {
        return isLoopback(f.addr) || std::any_of(nets.begin(), nets.end(), [&](const LocalNet& n) {
                   return n.addr == f.addr;
               });
    });
    for (auto& f : list) {
        auto net = std::find_if(nets.begin(), nets.end(), [&](const LocalNet& n) {
            return ((f.addr ^ n.addr) & n.mask) == 0;
        });
        if (net == nets.end() && route) {
            if (auto local = route(f.addr))
                net = std::find_if(nets.begin(), nets.end(),
                                   [&](const LocalNet& n) { return n.addr == *local; });
        }
        f.local_link = net != nets.end() ? net->label : std::string();
    }
    if (list.size() > 1) {
        std::stable_sort(list.begin(), list.end(), [](const Found& a, const Found& b) {
            if (a.name != b.name) return a.name < b.name;  // bytewise: std::string compares chars
            int ra = rank(a.local_link) + rank(a.host_link);
            int rb = rank(b.local_link) + rank(b.host_link);
            if (ra != rb) return ra < rb;
            return a.addr < b.addr;
        });
    }
}

void finish(std::vector<Found>& list) {
    finish_with(list, list_interfaces(), [](uint32_t addr) { return localAddressToward(addr, 9); });
}

std::vector<Found> discover(uint16_t port, std::chrono::milliseconds duration) {
    std::vector<Found> list;
    // Room for a burst of replies while they are read, as the limit of SO_RCVBUF (rmem_max)
    // allows; the kernel charges only what arrives.
    SocketOptions options;
    options.receiveBuffers = {4 << 20};
    Fd fd = openBoundSocket(SOCK_DGRAM, 0, options).fd;
    if (!fd) return list;
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    Bytes probeBytes = wire::encodeDiscoveryProbe(2);
    sendProbes(fd.get(), probeBytes, port);
    auto start = Clock::now();
    bool resent = false;
    uint64_t dropped = 0;
    Muting muting(fd.get());
    // Replies are read a batch per call, and those a sender sent before it was muted are passed
    // over unparsed: the buffer then empties faster than a flood fills it.
    constexpr unsigned batch = 32;
    Bytes bufs(batch * wire::maxDiscoveryReply);
    std::array<sockaddr_in, batch> from;
    std::array<iovec, batch> iov;
    std::array<mmsghdr, batch> msgs;
    while (true) {
        auto elapsed = Clock::now() - start;
        if (elapsed >= duration) break;
        if (!resent && elapsed > duration / 2) {
            sendProbes(fd.get(), probeBytes, port);
            resent = true;
        }
        if (!waitReadable(fd.get(), 50)) continue;
        for (unsigned i = 0; i < batch; ++i) {
            iov[i] = {bufs.data() + i * wire::maxDiscoveryReply, wire::maxDiscoveryReply};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd.get(), msgs.data(), batch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i) {
            if (msgs[i].msg_hdr.msg_namelen != sizeof from[i] || from[i].sin_family != AF_INET)
                continue;
            const uint32_t sender = ntohl(from[i].sin_addr.s_addr);
            if (muting.muted(sender)) continue;
            auto reply = parse_probe_reply(
                ByteSpan(static_cast<const uint8_t*>(iov[i].iov_base), msgs[i].msg_len), sender);
            if (!reply) continue;
            const Merged merged = merge_reply(list, std::move(*reply));
            if (merged == Merged::displaced || merged == Merged::dropped) ++dropped;
            // Muted once its next new reply would be dropped anyway: a peer answering each probe
            // with exactly its share fills the buffer no less than one answering with more.
            if (merged != Merged::repeated && holds_its_share(list, sender)) muting.mute(sender);
        }
    }
    if (dropped > 0 || muting.senders() > 0)
        core_log("discovery: dropped " + std::to_string(dropped) + " replies past " +
                 std::to_string(maxPerAddress) + " hosts per address or " +
                 std::to_string(maxFound) + " in all, shared among the answering addresses; " +
                 "muted " + std::to_string(muting.senders()) + " senders past their share");
    finish(list);
    return list;
}

std::optional<Found> probe(const std::string& host, uint16_t port,
                           std::chrono::milliseconds limit) {
    const std::optional<uint32_t> address = NameLookup::systemResolve(host);
    if (!address) return std::nullopt;
    const uint32_t target = ntohl(*address);

    Fd fd = udpSocket();
    if (!fd) return std::nullopt;
    Bytes probeBytes = wire::encodeDiscoveryProbe(2);
    auto start = Clock::now();
    int sends = 0;
    Bytes buf(wire::maxDiscoveryReply);
    while (true) {
        auto elapsed = Clock::now() - start;
        if (elapsed >= limit) return std::nullopt;
        if (sends < 3 && elapsed >= sends * (limit / 3)) {
            sendDatagram(fd.get(), probeBytes, sockaddrOf(target, static_cast<uint16_t>(port + 2)));
            ++sends;
        }
        auto got = receive(fd.get(), buf, 50);
        if (!got) continue;
        if (got->first != target && !isLoopback(target)) continue;
        if (auto reply = parse_probe_reply(ByteSpan(buf.data(), got->second), target)) return reply;
    }
}

std::optional<std::pair<uint32_t, uint32_t>> native_size(
    const std::vector<wire::DisplayInfo>& displays, uint32_t display_id) {
    auto it = std::find_if(displays.begin(), displays.end(),
                           [&](const wire::DisplayInfo& d) { return d.id == display_id; });
    if (it == displays.end())
        it = std::find_if(displays.begin(), displays.end(),
                          [](const wire::DisplayInfo& d) { return d.isMain; });
    if (it == displays.end()) return std::nullopt;
    return std::make_pair(static_cast<uint32_t>(it->pixelWidth),
                          static_cast<uint32_t>(it->pixelHeight));
}

void resolve_native(SessionRequest& request) {
    if (request.native) return;
    auto found = probe(request.host, request.port, std::chrono::milliseconds(500));
    if (!found) return;
    request.native = native_size(found->displays, request.display_id);
}

}  // namespace ovrin::core::discovery
