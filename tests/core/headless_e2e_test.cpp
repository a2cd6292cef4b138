#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/headless.h"
#include "core/net.h"
#include "support/fake_host.h"
#include "support/netns.h"

namespace ovrin::core::headless {
namespace {

using namespace std::chrono_literals;

struct LossRun {
    const char* name;
    const char* drop;  // OVRIN_DROP, simulated loss inside the client
    int nftLoss;       // real loss on the client's side of a namespace pair (0: loopback)
};

void PrintTo(const LossRun& r, std::ostream* os) {
    *os << r.name;
}

struct Line {
    double fps, mbit;
    uint64_t nacks, dropped;
};

std::vector<Line> statisticLines(const std::string& text) {
    std::vector<Line> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        Line x{};
        unsigned long long nacks = 0, dropped = 0;
        auto repair = l.find("  重传 ");
        if (std::sscanf(l.c_str(), "%lf fps %lf Mbit/s", &x.fps, &x.mbit) != 2 ||
            l.find("  采集→收齐 ") == std::string::npos || repair == std::string::npos ||
            std::sscanf(l.c_str() + repair, "  重传 %llu 丢帧 %llu 关键帧请求", &nacks, &dropped) !=
                2 ||
            (l.find("  音频包 ") == std::string::npos && l.find("  音频 关") == std::string::npos))
            continue;
        x.nacks = nacks;
        x.dropped = dropped;
        out.push_back(x);
    }
    return out;
}

class HeadlessEndToEnd : public ::testing::TestWithParam<LossRun> {};

// Frames of 6..16 KB at 60 fps (about 5 Mbit/s), keyframes on request.
size_t frameSize(uint32_t id) {
    return 6000 + (id * 2654435761u) % 10000;
}

TEST_P(HeadlessEndToEnd, FramesArriveInOrderUncorruptedAndStatisticsMatchTheDump) {
    const LossRun& run = GetParam();
    std::unique_ptr<test::NetnsPair> pair;
    std::optional<test::NetnsPair::Enter> inB;
    test::FakeHost::Options o;
    std::string hostAddr = "127.0.0.1";
    if (run.nftLoss) {
        std::string why;
        pair = test::NetnsPair::create(&why);
        if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << why;
        ASSERT_TRUE(pair->setIncomingUdpLoss(pair->nsB(), run.nftLoss));
        o.netns = pair->nsA();
        hostAddr = pair->addrA();
    }
    auto host = test::FakeHost::start(o);
    ASSERT_TRUE(host);
    if (pair) inB.emplace(pair->nsB());

    setenv("OVRIN_DROP", run.drop, 1);
    setenv("OVRIN_TEST_VIEWPORT", "70000x800", 1);
    StreamParams p;
    p.password = "pw";
    p.fps = 60;
    p.kbps = 5000;
    auto conn = net::connect(hostAddr, host->port(), p);
    unsetenv("OVRIN_DROP");
    ASSERT_TRUE(conn) << conn.error().text();
    conn->stats->ready = true;
    ASSERT_TRUE(host->waitForMediaClient(2s));
    host->startStream(60, frameSize);

    auto dumpPath = std::filesystem::temp_directory_path() /
                    ("ovrin-dump-" + std::to_string(::getpid()) + "-" + run.name);
    std::ostringstream err;
    Options opts;
    opts.seconds = 4;
    auto dumpFile = DumpWriter::open(dumpPath.string());
    ASSERT_TRUE(dumpFile) << dumpFile.error().text();
    opts.dump = *dumpFile;
    auto result = headless::run(std::move(*conn), opts, err);
    unsetenv("OVRIN_TEST_VIEWPORT");
    host->stopStream();
    ASSERT_TRUE(result) << result.error().text();
    std::string out = err.str();
    if (std::getenv("OVRIN_SHOW")) std::cout << out;

    std::ifstream f(dumpPath, std::ios::binary);
    Bytes dump((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::remove(dumpPath);
    auto frames = test::splitFakeFrames(dump);
    ASSERT_TRUE(frames) << "the dump holds a corrupt frame";
    // A floor far below the 240 frames of four seconds: on a loaded machine fewer arrive, and
    // rates are the benchmarks' business.
    ASSERT_GT(frames->size(), 10u) << out;
    EXPECT_TRUE(frames->front().key) << "delivery starts at a keyframe";
    size_t keys = 0;
    for (size_t i = 0; i < frames->size(); ++i) {
        keys += (*frames)[i].key;
        if (i) {
            ASSERT_GT((*frames)[i].id, (*frames)[i - 1].id) << "out of order at " << i;
        }
    }
    uint32_t span = frames->back().id - frames->front().id + 1;

    // The summary counts what the dump holds.
    EXPECT_NE(out.find("received " + std::to_string(frames->size()) + " frames (" +
                       std::to_string(keys) + " keyframes)\n"),
              std::string::npos)
        << out;
    // One statistics line per second. Each rate divides the interval's count by at least one
    // second, so together they never exceed what was delivered.
    auto lines = statisticLines(out);
    ASSERT_GE(lines.size(), 3u) << out;
    double fpsSum = 0, mbitSum = 0;
    uint64_t nacks = 0, dropped = 0;
    for (const auto& l : lines) {
        fpsSum += l.fps;
        mbitSum += l.mbit;
        nacks += l.nacks;
        dropped += l.dropped;
    }
    EXPECT_LE(fpsSum, frames->size() + 0.05 * lines.size()) << out;
    EXPECT_GT(fpsSum, 0) << out;
    double dumpMbit = dump.size() * 8 / 1e6;
    EXPECT_LE(mbitSum, dumpMbit * 1.2 + 0.05 * lines.size()) << out;
    EXPECT_GT(mbitSum, 0) << out;

    bool lossless = std::string(run.drop) == "0" && run.nftLoss == 0;
    if (lossless) {
        EXPECT_EQ(span, frames->size()) << "no frame may be missing without loss";
        EXPECT_EQ(dropped, 0u);
    } else {
        EXPECT_GT(nacks, 0u) << "loss must be repaired with Nacks\n" << out;
        EXPECT_GE(frames->size(), span * 0.8) << "most frames are repaired, not dropped";
        EXPECT_GT(host->nacks(), 0);
    }
    EXPECT_NE(out.find("sending viewport 70000x800\n"), std::string::npos) << out;
    bool viewportSeen = false;
    for (const auto& m : host->received())
        if (m.type == 14) viewportSeen = m.payload == Bytes{0xFF, 0xFF, 0x20, 0x03};
    EXPECT_TRUE(viewportSeen) << "the viewport is sent capped to 65535 x 800";
    EXPECT_GT(host->telemetryReports(), 3);
}

// The link to the host is cut (veth down) in the middle of a session: the client notices the
// silence and ends as lost, with an error, within the silence limit instead of waiting for the
// host's TCP timeout.
TEST(HeadlessLinkCut, VanishedHostEndsTheSessionAsLostWithinTheBound) {
    OVRIN_NETNS_OR_SKIP(pair);
    test::FakeHost::Options o;
    o.netns = pair->nsA();
    auto host = test::FakeHost::start(o);
    ASSERT_TRUE(host);
    test::NetnsPair::Enter inB(pair->nsB());
    ASSERT_TRUE(inB.ok());
    StreamParams p;
    p.password = "pw";
    p.fps = 30;
    p.kbps = 2000;
    auto conn = net::connect(pair->addrA(), host->port(), p);
    ASSERT_TRUE(conn) << conn.error().text();
    conn->stats->ready = true;
    ASSERT_TRUE(host->waitForMediaClient(10s));
    host->startStream(30, [](uint32_t) { return size_t{3000}; });

    std::ostringstream err;
    Options opts;
    opts.seconds = 120;  // far beyond the bound: only the silence can end it in time
    Result<void> result;
    uint64_t cutAt = 0, endedAt = 0;
    std::thread session([&] {
        result = headless::run(std::move(*conn), opts, err);
        endedAt = now_us();
    });
    // Frames flow before the cut, so the silence is the cut's.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (host->framesSent() < 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    cutAt = now_us();
    ASSERT_TRUE(pair->setLinkUp(false));
    session.join();
    host->stopStream();
    pair->setLinkUp(true);

    ASSERT_FALSE(result) << err.str();
    EXPECT_EQ(result.error().text(), hostSilentText);
    EXPECT_GE(endedAt - cutAt, hostSilenceLimitUs / 2);
    // The bound plus generous slack for a loaded machine; the host's own timeout is 20 s.
    EXPECT_LT(endedAt - cutAt, hostSilenceLimitUs + 10'000'000);
}

INSTANTIATE_TEST_SUITE_P(Loss, HeadlessEndToEnd,
                         ::testing::Values(LossRun{"Loopback0", "0", 0},
                                           LossRun{"Loopback5", "5", 0}, LossRun{"Netns5", "0", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovrin::core::headless
