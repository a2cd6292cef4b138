/*
 * Answers each discovery probe with a burst of replies that name ever new hosts, to load whatever
 * collects them. start() checks the addresses and binds the socket, inside the namespace if one is
 * given, then leaves the receiving and sending to one thread running loop(). That thread shares
 * only the stop flag and the two counters with the caller while it runs, and these are atomic.
 */
#include "support/discovery_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "support/netns.h"
#include "wire/control.h"
#include "wire/discovery.h"

namespace ovrin::test {

namespace {

// Sends `bytes` to `to` from the local address `from` (network order) of an unbound-address
// socket, as a machine holding several addresses answers from the one it chooses.
void sendFrom(int fd, ByteSpan bytes, const sockaddr_in& to, in_addr from) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR reads msg_controllen, so that has to be set before this line.
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserved in the buffer.
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // Sets the source address only. The interface index stays 0, which leaves the choice of
    // interface to the route.
    info.ipi_spec_dst = from;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ::sendmsg(fd, &m, 0);
}

}  // namespace

std::unique_ptr<DiscoveryFlood> DiscoveryFlood::start(const Options& options, std::string* why) {
    auto fail = [&](const std::string& m) -> std::unique_ptr<DiscoveryFlood> {
        if (why) *why = m;
        return nullptr;
    };
    std::unique_ptr<DiscoveryFlood> f(new DiscoveryFlood());
    f->opts_ = options;
    for (const auto& a : options.from) {
        in_addr addr{};
        if (::inet_pton(AF_INET, a.c_str(), &addr) != 1) return fail("not an address: " + a);
        f->from_.push_back(addr);
    }
    std::optional<NetnsPair::Enter> enter;
    if (options.netns) {
        enter.emplace(*options.netns);
        if (!enter->ok()) return fail("cannot enter namespace " + *options.netns);
    }
    auto opened = openBoundSocket(SOCK_DGRAM, static_cast<uint16_t>(options.port + 2));
    if (!opened.fd) return fail("cannot bind UDP port " + std::to_string(options.port + 2));
    f->socket_ = std::move(opened.fd);
    // The socket stays in the namespace it was made in, so the calling thread can go back before
    // the loop starts.
    enter.reset();
    DiscoveryFlood* self = f.get();
    f->thread_ = std::thread([self] { self->loop(); });
    return f;
}

DiscoveryFlood::~DiscoveryFlood() {
    stop_ = true;
    // Not joinable when start() failed before making the thread; joining then would throw.
    if (thread_.joinable()) thread_.join();
}

void DiscoveryFlood::loop() {
    Bytes buf(2048);
    uint64_t serial = 0;
    while (!stop_) {
        if (!waitReadable(socket_.get(), 50)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(socket_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || !wire::isDiscoveryProbe(ByteSpan(buf.data(), static_cast<size_t>(n))))
            continue;
        ++probes_;
        const size_t senders = from_.empty() ? 1 : from_.size();
        // `serial` runs on across addresses and probes, so names do not repeat. With two addresses
        // and 3000 replies, the first sends 0 to 2999, the second 3000 to 5999, and the next probe
        // starts at 6000.
        for (size_t s = 0; s < senders; ++s)
            for (int k = 0; k < opts_.replies; ++k, ++serial) {
                wire::DiscoveryReply r;
                r.hostName = opts_.name + "-" + std::to_string(serial);
                // Stays between 1024 and 61023; serial 60000 wraps to 1024 again.
                r.tcpPort = static_cast<uint16_t>(1024 + serial % 60000);
                r.displays = {{static_cast<uint32_t>(serial), 1920, 1080, true, "Flood"}};
                r.hostOS = wire::HostOS::linux_;
                if (from_.empty())
                    sendDatagram(socket_.get(), r.encode(), from);
                else
                    sendFrom(socket_.get(), r.encode(), from, from_[s]);
                ++sent_;
            }
    }
}

}  // namespace ovrin::test
