#include "support/probe_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "support/netns.h"
#include "wire/discovery.h"

namespace ovrin::test {

std::unique_ptr<ProbeFlood> ProbeFlood::start(const Options& options, std::string* why) {
    auto fail = [&](const std::string& m) -> std::unique_ptr<ProbeFlood> {
        if (why) *why = m;
        return nullptr;
    };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.to.c_str(), &to.sin_addr) != 1)
        return fail("not an address: " + options.to);
    std::unique_ptr<ProbeFlood> f(new ProbeFlood());
    {
        std::optional<NetnsPair::Enter> enter;
        if (options.netns) {
            enter.emplace(*options.netns);
            if (!enter->ok()) return fail("cannot enter namespace " + *options.netns);
        }
        std::vector<std::string> from = options.from;
        if (from.empty()) from.push_back("0.0.0.0");
        for (const auto& a : from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, a.c_str(), &local.sin_addr) != 1)
                return fail("not an address: " + a);
            Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                return fail("cannot open a socket on " + a);
            f->sockets_.push_back(std::move(fd));
        }
    }
    const double each = options.perSecond / static_cast<double>(f->sockets_.size());
    ProbeFlood* self = f.get();
    for (const Fd& fd : f->sockets_) {
        const int raw = fd.get();
        f->threads_.emplace_back([self, raw, each] { self->loop(raw, each); });
    }
    return f;
}

ProbeFlood::~ProbeFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
}

void ProbeFlood::loop(int fd, double perSecond) {
    using Clock = std::chrono::steady_clock;
    const Bytes probe = wire::encodeDiscoveryProbe();
    uint8_t buf[4096];
    const auto start = Clock::now();
    uint64_t mine = 0;
    while (!stop_) {
        if (perSecond > 0) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(mine / perSecond));
            if (Clock::now() < due) {
                std::this_thread::sleep_until(
                    std::min(due, Clock::now() + std::chrono::milliseconds(5)));
                continue;
            }
        }
        // Up to 64 at a time, then the replies: a blocked queue never stops the loop.
        for (int i = 0; i < 64; ++i) {
            if (::send(fd, probe.data(), probe.size(), 0) == static_cast<ssize_t>(probe.size())) {
                ++sent_;
                ++mine;
            }
            if (perSecond > 0) break;
        }
        while (::recv(fd, buf, sizeof buf, 0) > 0) ++replies_;
    }
}

}  // namespace ovrin::test
