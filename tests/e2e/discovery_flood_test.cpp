// ovrin-host on a private X display while sockets on several loopback addresses, one of them the
// address the app probes from, flood its discovery port: the app's probe of a saved host is
// answered every time, with the displays as they are now, the host reads its displays (an X
// connection) about once a second rather than once a probe, and each flooding socket is answered
// only within its budget.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/discovery.h"
#include "host/transport/discovery_responder.h"
#include "host/transport/probe_budget.h"
#include "support/host_program.h"
#include "support/probe_flood.h"
#include "support/process.h"
#include "support/test_folder.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "ui/threads.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A real ovrin-host on a private X display, and the folder it keeps its files in.
class DiscoveryFlood : public ::testing::Test {
  protected:
    void startHost(Xvfb::Options xo) {
        std::string why;
        xvfb = Xvfb::start(xo, &why);
        ASSERT_TRUE(xvfb) << why;
        home = freshTestFolder("ovrin-discovery-flood");
        host = startHostProgram(port, "123456", programEnv(home, xvfb->display()));
        ASSERT_TRUE(host) << "host did not start";
    }
    void TearDown() override {
        host.reset();
        xvfb.reset();
        if (!home.empty()) fs::remove_all(home);
    }

    std::unique_ptr<Xvfb> xvfb;
    fs::path home;
    uint16_t port = 0;
    std::unique_ptr<Process> host;
};

TEST_F(DiscoveryFlood, ASavedHostIsAnsweredWithItsDisplaysWhileProbesFloodIt) {
    std::string why;
    Xvfb::Options xo{1280, 720, 24, {}};
    xo.auditConnections = true;
    ASSERT_NO_FATAL_FAILURE(startHost(xo));

    // Thousands of probes a second from four sockets, one on the app's own address.
    ProbeFlood::Options fo;
    fo.port = static_cast<uint16_t>(port + 2);
    fo.from = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    fo.perSecond = 20'000;
    auto flood = ProbeFlood::start(fo, &why);
    ASSERT_TRUE(flood) << why;
    ASSERT_TRUE(waitUntil([&] { return flood->sent() >= 5'000; }, 60s)) << flood->sent();
    const size_t xConnections = xvfb->connectionsFrom(host->pid());
    const auto start = std::chrono::steady_clock::now();
    const uint64_t sentBefore = flood->sent();

    // The app's probe of a saved host, as its scanner makes it: each one it misses shows the
    // host offline.
    constexpr int tries = 20;
    int answered = 0;
    for (int i = 0; i < tries; ++i) {
        auto found = core::discovery::probe("127.0.0.1", port, ui::scanProbeLimit);
        if (!found) continue;
        ++answered;
        EXPECT_EQ(found->port, port);
        ASSERT_EQ(found->displays.size(), 1u);
        EXPECT_EQ(found->displays[0].pixelWidth, 1280);
    }
    EXPECT_EQ(answered, tries) << "probes sent by the flood meanwhile: "
                               << flood->sent() - sentBefore;

    // A new monitor layout shows in the replies, flood or not.
    ASSERT_TRUE(xvfb->setMonitors({{"L", 640, 720, 0, 0, true}, {"R", 640, 720, 640, 0}}));
    EXPECT_TRUE(waitUntil(
        [&] {
            auto f = core::discovery::probe("127.0.0.1", port, ui::scanProbeLimit);
            return f && f->displays.size() == 2;
        },
        30s));

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t floodSent = flood->sent() - sentBefore;
    flood.reset();
    // A reading of the displays a refresh interval at most, not one a probe.
    const size_t opened = xvfb->connectionsFrom(host->pid()) - xConnections;
    const double refreshes = seconds * 1e6 / host::DiscoveryResponder::replyRefreshUs;
    EXPECT_LE(opened, static_cast<size_t>(refreshes) + 2)
        << "in " << seconds << " s while the flood sent " << floodSent << " probes";
    EXPECT_GT(floodSent, 10 * opened) << "no flood to speak of";
}

// Each flooding socket is answered its burst, then at the refill rate, whatever it sends.
TEST_F(DiscoveryFlood, EachFloodingSocketIsAnsweredWithinItsBudget) {
    std::string why;
    ASSERT_NO_FATAL_FAILURE(startHost({640, 480, 24, {}}));

    ProbeFlood::Options fo;
    fo.port = static_cast<uint16_t>(port + 2);
    fo.from = {"127.0.0.5", "127.0.0.6"};
    fo.perSecond = 10'000;
    const auto start = std::chrono::steady_clock::now();
    auto flood = ProbeFlood::start(fo, &why);
    ASSERT_TRUE(flood) << why;
    ASSERT_TRUE(waitUntil([&] { return flood->sent() >= 20'000; }, 60s)) << flood->sent();
    // The replies already sent are in: a later prober's answer comes after them.
    int probers = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            ++probers;
            return core::discovery::probe("127.0.0.1", port, 450ms).has_value();
        },
        30s));
    const uint64_t replies = flood->replies();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    flood.reset();
    const double earned = seconds * 1e6 / host::ProbeBudget::refillUs;
    EXPECT_GE(replies, 2u * host::ProbeBudget::burst);
    // Another prober that happens to share a flooding socket's slot hands it a fresh burst.
    EXPECT_LE(replies, static_cast<uint64_t>(2 * (host::ProbeBudget::burst + earned + 1) +
                                             probers * host::ProbeBudget::burst))
        << "in " << seconds << " s";
}

}  // namespace
