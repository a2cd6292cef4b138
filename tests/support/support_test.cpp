// The fixtures themselves: a private Xvfb with two monitors, a namespace pair that talks, and
// a program's output captured whole.
#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/process.h"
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

// Tests wait for a program's log lines; the program's threads write them at the same moments.
TEST(ProcessOutput, KeepsEveryLineWrittenByWritersAtOnce) {
    constexpr int kLines = 3000;
    auto p =
        Process::start({"sh", "-c",
                        "for w in 1 2 3 4; do (i=0; while [ $i -lt " + std::to_string(kLines) +
                            " ]; do echo \"writer $w line $i\"; echo \"writer $w line $i\" >&2; "
                            "i=$((i+1)); done) & done; wait"},
                       Process::Options{});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->wait(std::chrono::minutes(2)), 0);
    for (const std::string& text : {p->stdoutText(), p->stderrText()}) {
        size_t lines = 0;
        for (char c : text) lines += c == '\n';
        EXPECT_EQ(lines, 4u * kLines);
    }
}
