#include "support/discovery_flood.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "support/netns.h"
#include "wire/control.h"
#include "wire/discovery.h"

namespace ovrin::test {

std::unique_ptr<DiscoveryFlood> DiscoveryFlood::start(const Options& options, std::string* why) {
    auto fail = [&](const std::string& m) -> std::unique_ptr<DiscoveryFlood> {
        if (why) *why = m;
        return nullptr;
    };
    std::unique_ptr<DiscoveryFlood> f(new DiscoveryFlood());
    f->opts_ = options;
    std::optional<NetnsPair::Enter> enter;
    if (options.netns) {
        enter.emplace(*options.netns);
        if (!enter->ok()) return fail("cannot enter namespace " + *options.netns);
    }
    auto opened = openBoundSocket(SOCK_DGRAM, static_cast<uint16_t>(options.port + 2));
    if (!opened.fd) return fail("cannot bind UDP port " + std::to_string(options.port + 2));
    f->socket_ = std::move(opened.fd);
    enter.reset();
    DiscoveryFlood* self = f.get();
    f->thread_ = std::thread([self] { self->loop(); });
    return f;
}

DiscoveryFlood::~DiscoveryFlood() {
    stop_ = true;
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
        for (int k = 0; k < opts_.replies; ++k, ++serial) {
            wire::DiscoveryReply r;
            r.hostName = opts_.name + "-" + std::to_string(serial);
            r.tcpPort = static_cast<uint16_t>(1024 + serial % 60000);
            r.displays = {{static_cast<uint32_t>(serial), 1920, 1080, true, "Flood"}};
            r.hostOS = wire::HostOS::linux_;
            sendDatagram(socket_.get(), r.encode(), from);
        }
    }
}

}  // namespace ovrin::test
