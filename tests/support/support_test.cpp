// The fixtures themselves: a private Xvfb with two monitors, and a namespace pair that talks.
#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/xvfb.h"

using namespace ovrin::test;

TEST(XvfbFixture, StartsWithTwoMonitors) {
    Xvfb::Options o;
    o.width = 3840;
    o.height = 1080;
    o.monitors = {{"DP-1", 1920, 1080, 0, 0, true}, {"HDMI-1", 1920, 1080, 1920, 0, false}};
    std::string why;
    auto x = Xvfb::start(o, &why);
    ASSERT_TRUE(x) << why;
    std::string mons = x->output("xrandr --listmonitors");
    EXPECT_NE(mons.find("Monitors: 2"), std::string::npos) << mons;
    EXPECT_NE(mons.find("*DP-1"), std::string::npos) << mons;
    EXPECT_NE(mons.find("HDMI-1"), std::string::npos) << mons;
}

TEST(NetnsFixture, PairPings) {
    OVRIN_NETNS_OR_SKIP(net);
    EXPECT_EQ(net->exec(net->nsA(), "ping -c1 -W2 " + net->addrB() + " >/dev/null"), 0);
}
