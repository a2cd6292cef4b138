#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/discovery.h"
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

}  // namespace
}  // namespace ovrin::core::discovery
