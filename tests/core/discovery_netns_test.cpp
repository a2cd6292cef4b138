#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "core/discovery.h"
#include "support/discovery_flood.h"
#include "support/fake_host.h"
#include "support/netns.h"
#include "support/process.h"

namespace ovrin::core::discovery {
namespace {

using namespace std::chrono_literals;

// The veth of namespace `ns` ("name@peer" in ip's one-line output).
std::string vethOf(const std::string& ns) {
    std::string out = test::shellOutput("ip -n " + ns + " -o link show type veth");
    auto colon = out.find(": ");
    if (colon == std::string::npos) return {};
    auto at = out.find('@', colon);
    return out.substr(colon + 2, at - colon - 2);
}

TEST(DiscoveryNetns, BroadcastFindsHostInOtherNamespaceAndProbeFindsUnicastOnlyHost) {
    OVRIN_NETNS_OR_SKIP(pair);
    // The client's side is wired: its veth is Ethernet to sysfs, named here since sysfs shows
    // the test's own namespace.
    ASSERT_TRUE(set_interface_kinds({{vethOf(pair->nsB()), 1}}));

    test::FakeHost::Options o;
    o.name = "studio";
    o.netns = pair->nsA();
    o.displays = {{3, 2560, 1440, true, "DP-1"}, {4, 1920, 1080, false, "HDMI-1"}};
    o.linkKind = 1;
    std::string why;
    auto host = test::FakeHost::start(o, &why);
    ASSERT_TRUE(host) << why;

    test::FakeHost::Options saved = o;
    saved.name = "saved";
    saved.answerBroadcast = false;  // a host behind a network that drops broadcasts
    saved.unicastAddr = pair->addrA();
    auto hidden = test::FakeHost::start(saved, &why);
    ASSERT_TRUE(hidden) << why;

    test::NetnsPair::Enter in(pair->nsB());
    ASSERT_TRUE(in.ok());
    auto list = discover(host->port(), 600ms);
    ASSERT_EQ(list.size(), 1u);
    const Found& f = list[0];
    EXPECT_EQ(f.name, "studio");
    EXPECT_EQ(f.port, host->port());
    EXPECT_EQ(f.version, 2);
    EXPECT_EQ(f.os, 2);
    EXPECT_EQ(ipv4Text(htonl(f.addr)), pair->addrA());
    EXPECT_EQ(f.host_link, "有线");
    EXPECT_EQ(f.local_link, "有线");
    ASSERT_EQ(f.displays.size(), 2u);
    EXPECT_EQ(f.displays[1].name, "HDMI-1");
    EXPECT_EQ(f.displays[0].pixelWidth, 2560);

    EXPECT_TRUE(discover(hidden->port(), 400ms).empty()) << "broadcast must not reach it";
    auto p = probe(pair->addrA(), hidden->port(), 450ms);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "saved");
    EXPECT_EQ(p->local_link, "");
    std::vector<Found> merged{*p};
    finish(merged);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].local_link, "有线");
}

// A peer on the scanning machine's second network holds many addresses and answers every probe
// with 16 names from each, more than the list holds and more than the socket's buffer takes. The
// real host answers each probe only once the peer has sent all it owes, when that buffer is
// fullest. Every scan lists the real host; the peer's addresses share the rest, none above 16.
TEST(DiscoveryNetns, APeerAnsweringFromManyAddressesHidesNoRealHost) {
    for (int aliases : {20, 64}) {
        SCOPED_TRACE(std::to_string(aliases) + " addresses");
        OVRIN_NETNS_OR_SKIP(pair);
        std::string why;
        ASSERT_TRUE(pair->addThird(&why)) << why;
        const auto from = pair->addAliasesToThird(aliases);
        ASSERT_EQ(from.size(), size_t(aliases));
        std::atomic<test::DiscoveryFlood*> flooding{nullptr};
        uint64_t answered = 0;
        test::FakeHost::Options o;
        o.name = "studio";
        o.netns = pair->nsA();
        o.beforeDiscoveryReply = [&] {
            ++answered;
            const auto end = std::chrono::steady_clock::now() + 1s;
            while (std::chrono::steady_clock::now() < end) {
                auto* f = flooding.load();
                if (f && f->probes() >= answered && f->sent() == f->probes() * 16 * aliases) return;
                std::this_thread::sleep_for(1ms);
            }
        };
        auto host = test::FakeHost::start(o, &why);
        ASSERT_TRUE(host) << why;
        test::DiscoveryFlood::Options f;
        f.port = host->port();
        f.netns = pair->nsC();
        f.replies = 16;
        f.from = from;
        auto flood = test::DiscoveryFlood::start(f, &why);
        ASSERT_TRUE(flood) << why;
        flooding = flood.get();

        test::NetnsPair::Enter in(pair->nsB());
        ASSERT_TRUE(in.ok());
        for (int scan = 1; scan <= 3; ++scan) {
            SCOPED_TRACE("scan " + std::to_string(scan));
            const uint64_t probed = flood->probes();
            auto list = discover(host->port(), 1500ms);
            std::map<std::string, size_t> perAddress;
            for (const auto& e : list) ++perAddress[ipv4Text(htonl(e.addr))];
            std::string got;
            for (const auto& [a, n] : perAddress) got += a + "×" + std::to_string(n) + " ";
            EXPECT_EQ(perAddress[pair->addrA()], 1u) << got;
            EXPECT_LE(list.size(), maxFound);
            for (const auto& [a, n] : perAddress) EXPECT_LE(n, maxPerAddress) << a;
            EXPECT_GT(flood->probes(), probed) << "the peer was not reached";
        }
        flooding = nullptr;
        host.reset();
    }
}

}  // namespace
}  // namespace ovrin::core::discovery
