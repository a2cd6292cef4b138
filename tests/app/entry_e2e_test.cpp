// The ovrin program's network modes against a scripted host: --headless on loopback and
// --discover across two network namespaces.
#include <gtest/gtest.h>

#include <regex>

#include "support/fake_host.h"
#include "support/netns.h"
#include "support/process.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<Process> runOvrin(const std::vector<std::string>& args,
                                  Process::Options opts = {}) {
    std::vector<std::string> argv = {builtProgram("ovrin")};
    argv.insert(argv.end(), args.begin(), args.end());
    // A private config home: no saved hosts or passwords leak in from the machine.
    opts.env["XDG_CONFIG_HOME"] = "/nonexistent-ovrin-test";
    return Process::start(argv, opts);
}

size_t countLines(const std::string& text, const std::regex& re) {
    size_t n = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        ++n;
    return n;
}

TEST(EntryHeadless, PrintsAStatisticsLineEachSecondAndExitsZero) {
    FakeHost::Options o;
    o.name = "bench\x1b[31mhost";  // a hostile name must not reach the terminal raw
    std::string why;
    auto host = FakeHost::start(o, &why);
    ASSERT_TRUE(host) << why;
    host->startStream(60, [](uint32_t id) { return id % 30 == 1 ? 20000 : 3000; });
    auto p = runOvrin({"127.0.0.1", "--port", std::to_string(host->port()), "--headless",
                       "--seconds", "3", "--password", "123456"});
    ASSERT_TRUE(p);
    auto status = p->wait(15s);
    ASSERT_TRUE(status);
    std::string err = p->stderrText();
    EXPECT_EQ(*status, 0) << err;
    EXPECT_NE(err.find("connected to bench\\x1b[31mhost: H.264 1920x1080@60 8000 kbps, audio "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_GE(countLines(err, std::regex(R"(fps\s+[0-9.]+ Mbit/s)")), 2u) << err;
    EXPECT_NE(err.find("received "), std::string::npos) << err;
    ASSERT_TRUE(host->hello());
    EXPECT_EQ(host->hello()->password, "123456");
}

TEST(EntryHeadless, RefusedHandshakeExitsOneWithTheText) {
    struct Case {
        uint8_t status;
        std::string text;
    } cases[] = {{1, "error: 密码错误 (wrong password)\n"},
                 {2, "error: 版本不匹配：请把被控端和控制端更新到同一版本 (protocol mismatch)\n"}};
    for (const auto& c : cases) {
        FakeHost::Options o;
        o.status = c.status;
        auto host = FakeHost::start(o);
        ASSERT_TRUE(host);
        auto p = runOvrin(
            {"127.0.0.1", "--port", std::to_string(host->port()), "--headless", "--password", "x"});
        auto status = p->wait(20s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        EXPECT_NE(p->stderrText().find(c.text), std::string::npos) << p->stderrText();
    }
}

// One peer answering each probe with thousands of distinct replies: --discover still ends, lists
// no more than its bound of hosts, and says once that the bound dropped replies.
TEST(EntryDiscover, AFloodingPeerLeavesTheListAtItsBound) {
    OVRIN_NETNS_OR_SKIP(net);
    FakeHost::Options o;
    o.name = "flood";
    o.netns = net->nsA();
    o.discoveryReplies = 3000;
    auto host = FakeHost::start(o);
    ASSERT_TRUE(host);
    Process::Options po;
    po.netns = net->nsB();
    auto p = runOvrin({"--port", std::to_string(host->port()), "--discover"}, po);
    auto status = p->wait(60s);
    ASSERT_TRUE(status) << "--discover did not end";
    EXPECT_EQ(*status, 0) << p->stderrText();
    const std::string port = std::to_string(host->port());
    EXPECT_EQ(countLines(p->stdoutText(), std::regex(":" + port + "  flood-[0-9]+  \\(v2\\)\n")),
              256u);
    EXPECT_EQ(countLines(p->stderrText(),
                         std::regex("discovery: more than 256 hosts answered; kept the newest, "
                                    "dropped [0-9]+\n")),
              1u)
        << p->stderrText();
}

TEST(EntryDiscover, ListsAHostInAnotherNamespace) {
    OVRIN_NETNS_OR_SKIP(net);
    FakeHost::Options o;
    o.name = "lab\x07host";
    o.netns = net->nsA();
    o.displays = {{5, 2560, 1440, true, "DP-1"}, {6, 1920, 1080, false, "HDMI-1"}};
    auto host = FakeHost::start(o);
    ASSERT_TRUE(host);
    Process::Options po;
    po.netns = net->nsB();
    auto p = runOvrin({"--port", std::to_string(host->port()), "--discover"}, po);
    auto status = p->wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << p->stderrText();
    std::string out = p->stdoutText();
    EXPECT_NE(
        out.find(net->addrA() + ":" + std::to_string(host->port()) + "  lab\\x07host  (v2)\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("    display 5  2560×1440 main  DP-1\n    display 6  1920×1080  HDMI-1\n"),
              std::string::npos)
        << out;

    auto none = runOvrin({"--port", "1", "--discover"}, po);
    ASSERT_TRUE(none->wait(15s));
    EXPECT_EQ(none->stdoutText(), "no ovrin hosts found\n");
}

}  // namespace
