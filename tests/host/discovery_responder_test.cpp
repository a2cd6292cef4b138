#include "host/transport/discovery_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <random>

#include "base/computer_name.h"
#include "base/socket.h"
#include "host/host_error.h"
#include "wire/control.h"

using namespace ovrin;
using namespace ovrin::host;

namespace {

struct Client {
    Fd fd{socket(AF_INET, SOCK_DGRAM, 0)};
    uint16_t port() {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void send(uint16_t to, const Bytes& b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::optional<Bytes> recv(int ms = 300) {
        if (!waitReadable(fd.get(), ms)) return std::nullopt;
        Bytes b(4096);
        ssize_t n = ::recv(fd.get(), b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

std::vector<wire::DisplayInfo> twoDisplays() {
    return {{11, 1920, 1080, true, "DP-1"}, {12, 2560, 1440, false, "HDMI-1"}};
}

TEST(DiscoveryResponder, AnswersProbesToTheirSourceWhileEnabled) {
    DiscoveryResponder r(0, 47800, twoDisplays, [] { return std::string("studio"); });
    r.start();
    Client c;
    c.send(r.boundPort(), wire::encodeDiscoveryProbe());
    auto reply = c.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[8], 2);
    EXPECT_EQ((*reply)[10] | (*reply)[11] << 8, 47800);
    auto d = wire::DiscoveryReply::decode(*reply);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->hostName, "studio");
    EXPECT_EQ(d->displays, twoDisplays());
    EXPECT_EQ(d->hostOS, wire::HostOS::linux_);
    for (const auto& l : d->links) EXPECT_NE(l.addr, htonl(INADDR_LOOPBACK));

    // An 8-byte probe (no version) is answered; a reply kind or a foreign magic is not.
    c.send(r.boundPort(), Bytes{'V', 'Q', 0x30, 0, 0, 0, 0, 0});
    EXPECT_TRUE(c.recv());
    c.send(r.boundPort(), Bytes{'V', 'Q', 0x31, 0, 0, 0, 0, 0, 2, 0});
    c.send(r.boundPort(), Bytes{'Q', 'V', 0x30, 0, 0, 0, 0, 0, 2, 0});
    EXPECT_FALSE(c.recv(200));

    r.setEnabled(false);
    c.send(r.boundPort(), wire::encodeDiscoveryProbe());
    EXPECT_FALSE(c.recv(200));
    r.setEnabled(true);
    c.send(r.boundPort(), wire::encodeDiscoveryProbe());
    EXPECT_TRUE(c.recv());
}

TEST(DiscoveryResponder, ReplyAlwaysFitsWhatClientsAccept) {
    std::vector<wire::DisplayInfo> many;
    for (uint32_t i = 0; i < 17; ++i)
        many.push_back({i, 3840, 2160, i == 0, std::string(300, 'n')});
    std::vector<wire::LinkAddress> links(20, {inet_addr("10.0.0.1"), 1});
    Bytes b = DiscoveryResponder::buildReply(47800, std::string(300, 'h'), many, links);
    EXPECT_LE(b.size(), wire::maxDiscoveryReply);
    auto d = wire::DiscoveryReply::decode(b);
    ASSERT_TRUE(d);
    EXPECT_GE(d->displays.size(), 1u);
    EXPECT_EQ(d->displays[0].isMain, true);  // the main display stays: it comes first
    EXPECT_EQ(d->links.size(), 16u);

    Bytes small = DiscoveryResponder::buildReply(1, "x", twoDisplays(), links);
    EXPECT_EQ(wire::DiscoveryReply::decode(small)->displays.size(), 2u);
}

TEST(DiscoveryResponder, BindFailureNamesThePortAndErrno) {
    DiscoveryResponder first(0, 1, nullptr, nullptr);
    // A plain socket without SO_REUSEPORT holding a port makes the responder's bind fail.
    Fd holder(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);
    try {
        DiscoveryResponder r(port, 1, nullptr, nullptr);
        FAIL() << "bind should fail";
    } catch (const HostError& e) {
        EXPECT_EQ(std::string(e.what()), "discovery bind :" + std::to_string(port) + ": errno 98");
        EXPECT_EQ(e.kind(), HostError::Kind::socket);
    }
}

// --- Budget of each prober -------------------------------------------------------------------

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint64_t kMs = 1000;

// How the app probes: a saved host three times within 0.45 s from a socket of its own, a scan
// twice 0.4 s apart to each of up to eight broadcast addresses that all reach this host, from a
// socket of its own. Round after round; a case whose port comes back shows a port reused at once.
TEST(ProbeBudget, ClientsProbingAsTheAppDoesAreAlwaysAnswered) {
    struct Case {
        const char* name;
        std::vector<uint64_t> probesMs;  // one round, from the round's start
        uint64_t everyMs;                // rounds start this often
        bool samePort;
    };
    const Case cases[] = {
        {"saved host", {0, 150, 300}, 450, false},
        {"saved host, its port reused", {0, 150, 300}, 450, true},
        {"scan to eight addresses",
         {0, 0, 0, 0, 0, 0, 0, 0, 400, 400, 400, 400, 400, 400, 400, 400},
         800,
         false},
    };
    for (const auto& c : cases) {
        ProbeBudget budget(1);
        for (uint64_t round = 0; round < 50; ++round) {
            const auto port = static_cast<uint16_t>(c.samePort ? 40000 : 40000 + round);
            for (uint64_t at : c.probesMs)
                EXPECT_TRUE(budget.allow(kLoopback, port, (round * c.everyMs + at) * kMs))
                    << c.name << ", round " << round;
        }
    }
}

TEST(ProbeBudget, AFloodingSocketIsAnsweredABurstThenAtTheRefillRate) {
    ProbeBudget budget(1);
    int answered = 0;
    // 10 s of one probe every 100 us from one socket.
    for (uint64_t t = 0; t < 10'000 * kMs; t += 100)
        answered += budget.allow(kLoopback, 40000, t) ? 1 : 0;
    EXPECT_EQ(answered,
              static_cast<int>(ProbeBudget::burst + 10'000 * kMs / ProbeBudget::refillUs - 1));
    // Idle, it earns its burst back, and no more.
    answered = 0;
    for (int i = 0; i < 100; ++i) answered += budget.allow(kLoopback, 40000, 60'000 * kMs) ? 1 : 0;
    EXPECT_EQ(answered, static_cast<int>(ProbeBudget::burst));
    // Time short of a whole answer carries over: two halves earn one.
    EXPECT_FALSE(budget.allow(kLoopback, 40000, 60'000 * kMs + ProbeBudget::refillUs / 2));
    EXPECT_TRUE(budget.allow(kLoopback, 40000, 60'000 * kMs + ProbeBudget::refillUs));
    EXPECT_FALSE(budget.allow(kLoopback, 40000, 60'000 * kMs + ProbeBudget::refillUs));
    // Another socket of the same address has a budget of its own.
    EXPECT_TRUE(budget.allow(kLoopback, 40001, 60'000 * kMs));
}

// An attacker sending from ever new addresses and ports overruns the table many times over; a
// client probing as the app does is answered every time all the same.
TEST(ProbeBudget, NoFloodOfNewProbersCrowdsOutAClient) {
    ProbeBudget budget(std::random_device{}());
    std::mt19937 rng(7);
    int refused = 0;
    for (uint64_t round = 0; round < 200; ++round) {
        const uint64_t start = round * 450 * kMs;
        for (uint64_t at : {0, 150, 300}) {
            for (int i = 0; i < 5000; ++i)
                budget.allow(static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng()),
                             start + at * kMs);
            refused += budget.allow(0x0A000002, 50000, start + at * kMs) ? 0 : 1;
        }
    }
    EXPECT_EQ(refused, 0);
}

// --- The responder under a flood -------------------------------------------------------------

struct Counted {
    std::atomic<int> calls{0};
    std::atomic<int> displays{1};
    std::vector<wire::DisplayInfo> operator()() {
        ++calls;
        std::vector<wire::DisplayInfo> out;
        for (int i = 0; i < displays; ++i)
            out.push_back({static_cast<uint32_t>(i + 1), 1920, 1080, i == 0, "D"});
        return out;
    }
};

// A fresh socket's probe, sent again while unanswered as clients do (a burst may have filled
// the responder's buffer), and its reply's display count. The responder handles probes in order,
// so once this returns every probe sent before it has been handled.
std::optional<size_t> displaysInReply(uint16_t port) {
    Client c;
    for (int i = 0; i < 20; ++i) {
        c.send(port, wire::encodeDiscoveryProbe());
        auto reply = c.recv(500);
        if (!reply) continue;
        auto d = wire::DiscoveryReply::decode(*reply);
        if (!d) return std::nullopt;
        return d->displays.size();
    }
    return std::nullopt;
}

TEST(DiscoveryResponder, ReadsTheDisplaysOncePerRefreshAndShowsAChangeAfterIt) {
    Counted counted;
    std::atomic<uint64_t> now{1'000'000};
    DiscoveryResponder r(
        0, 47800, [&] { return counted(); }, [] { return std::string("h"); },
        [&] { return now.load(); });
    r.start();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(displaysInReply(r.boundPort()), 1u);
    EXPECT_EQ(counted.calls, 1);

    counted.displays = 2;
    now += DiscoveryResponder::replyRefreshUs - 1;
    EXPECT_EQ(displaysInReply(r.boundPort()), 1u);
    now += 1;
    EXPECT_EQ(displaysInReply(r.boundPort()), 2u);
    EXPECT_EQ(counted.calls, 2);
}

TEST(DiscoveryResponder, AFloodingSocketGetsItsBudgetAndANewProberItsAnswer) {
    Counted counted;
    std::atomic<uint64_t> now{1'000'000};
    DiscoveryResponder r(
        0, 47800, [&] { return counted(); }, [] { return std::string("h"); },
        [&] { return now.load(); });
    r.start();
    Client flooder;
    for (int i = 0; i < 2000; ++i) flooder.send(r.boundPort(), wire::encodeDiscoveryProbe());
    EXPECT_EQ(displaysInReply(r.boundPort()), 1u);
    int answers = 0;
    while (flooder.recv(0)) ++answers;
    EXPECT_EQ(answers, static_cast<int>(ProbeBudget::burst));
    EXPECT_EQ(counted.calls, 1);
}

TEST(ComputerName, PrettyHostnameThenHostName) {
    auto path = std::string("/tmp/ovrin-machine-info-") + std::to_string(getpid());
    FILE* f = fopen(path.c_str(), "w");
    fputs("CHASSIS=desktop\nPRETTY_HOSTNAME=\"Lab \\\"A\\\" 机\"\n", f);
    fclose(f);
    EXPECT_EQ(computerName(path), "Lab \"A\" 机");
    f = fopen(path.c_str(), "w");
    fputs("PRETTY_HOSTNAME=\n", f);
    fclose(f);
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    EXPECT_EQ(computerName(path), h);
    remove(path.c_str());
}

}  // namespace
