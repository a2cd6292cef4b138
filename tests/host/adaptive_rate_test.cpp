#include "host/transport/adaptive_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovrin::host {
namespace {

constexpr uint64_t sec = 1'000'000;
constexpr uint64_t t0 = 50 * sec;

// A second in which everything went well at `fps`.
OneSecMetrics clean(int64_t fps) {
    OneSecMetrics m;
    m.capFrames = fps;
    m.encFrames = fps;
    m.encodeAvgUs = 2000;
    m.encodeP95Us = 3000;
    m.clientFresh = true;
    m.rttMinUs = 1500;
    m.rttP95Us = 2500;
    m.decodeP95Us = 1000;
    m.pktsExpected = 5000;
    return m;
}
OneSecMetrics sendingBad(int64_t fps) {
    OneSecMetrics m = clean(fps);
    m.sendQueueP95Us = 6000;
    return m;
}

// Drives a controller second by second from its creation at t0.
struct Sim {
    AdaptiveController c;
    uint64_t now = t0;
    std::vector<RateDecision> decisions;
    std::optional<RateDecision> second(const OneSecMetrics& m) {
        now += sec;
        auto d = c.step(m, now);
        if (d) decisions.push_back(*d);
        return d;
    }
    // `n` seconds of `m`; returns the decisions they produced.
    std::vector<RateDecision> seconds(int n, const OneSecMetrics& m) {
        std::vector<RateDecision> out;
        for (int i = 0; i < n; ++i)
            if (auto d = second(m)) out.push_back(*d);
        return out;
    }
};
Sim make(int64_t w, int64_t h, int64_t req, int64_t fps, int64_t kbps) {
    return Sim{AdaptiveController(w, h, req, fps, kbps, t0), t0, {}};
}

// A 1080p60 stream at 20000 kbps, settled on clean seconds, then two seconds of `m`: what the
// second of them decides. The first decides nothing, since a verdict needs two counted seconds.
std::optional<RateDecision> afterTwoSecondsOf(const OneSecMetrics& m) {
    Sim s = make(1920, 1080, 60, 60, 20000);
    s.seconds(3, clean(60));
    EXPECT_EQ(s.second(m), std::nullopt);
    return s.second(m);
}

TEST(AdaptiveController, CreationBuildsLadderFloorAndStartingCap) {
    const struct {
        const char* name;
        int64_t w, h, req, fps, kbps;
        std::vector<int64_t> ladder;
        int64_t floorKbps, capKbps, kbps0;
    } cases[] = {
        {"1080p60", 1920, 1080, 60, 60, 20000, {30, 40, 48, 60}, 2000, 20000, 20000},
        {"2160p120",
         3840,
         2160,
         120,
         120,
         150000,
         {30, 40, 48, 60, 72, 90, 100, 120},
         8000,
         80000,
         80000},
        {"request 24", 1920, 1080, 24, 60, 20000, {24, 30, 40, 48, 60}, 2000, 20000, 20000},
        {"request below 10", 1920, 1080, 0, 30, 20000, {10, 30}, 2000, 20000, 20000},
        {"odd ceiling", 1920, 1080, 60, 50, 20000, {30, 40, 48, 50}, 2000, 20000, 20000},
        {"large but slow stream", 3840, 2160, 60, 60, 6000, {30, 40, 48, 60}, 2000, 6000, 6000},
        // A host capped at 20 fps: the floor must not sit above the ceiling.
        {"host cap below 30", 1920, 1080, 60, 20, 10000, {20}, 2000, 10000, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptiveController a(c.w, c.h, c.req, c.fps, c.kbps, t0);
        EXPECT_EQ(a.ladder, c.ladder);
        EXPECT_EQ(a.currentFps, c.ladder.back());
        EXPECT_EQ(a.rungIdx, static_cast<int64_t>(c.ladder.size()) - 1);
        EXPECT_EQ(a.floorKbps, c.floorKbps);
        EXPECT_EQ(a.netCapKbps, c.capKbps);
        EXPECT_EQ(a.startNetCapKbps, c.capKbps);
        EXPECT_EQ(a.currentKbps, c.kbps0);
        EXPECT_EQ(a.initialKbps, c.kbps0);
        EXPECT_EQ(a.revision, 1u);
        EXPECT_LE(a.currentFps, c.fps);
    }
}

TEST(AdaptiveController, NothingChangesWhileSettlingAfterCreation) {
    Sim s = make(1920, 1080, 60, 60, 20000);
    EXPECT_TRUE(s.seconds(3, sendingBad(60)).empty());
    EXPECT_EQ(s.c.badNetStreak, 0);
    EXPECT_TRUE(s.c.lastNetBad);
}

TEST(AdaptiveController, TwoBadNetworkSecondsCutTheCapKeepingTheFrameRate) {
    auto d = afterTwoSecondsOf(sendingBad(60));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (RateDecision{60, 20000, 60, 16000, 16000, 3, 2}));
}

TEST(AdaptiveController, SingleBadSecondBetweenCleanOnesChangesNothing) {
    Sim s = make(1920, 1080, 60, 60, 20000);
    s.seconds(3, clean(60));
    for (int i = 0; i < 4; ++i) {
        s.second(sendingBad(60));
        s.second(clean(60));
    }
    EXPECT_TRUE(s.decisions.empty());
}

TEST(AdaptiveController, VerdictsNeedTwoCountedSecondsToBackOff) {
    OneSecMetrics rttHigh = clean(60);
    rttHigh.rttMinUs = 30000;
    OneSecMetrics floorDrops = clean(60);
    floorDrops.paceAtFloor = true;
    floorDrops.dropsNet = 1;
    OneSecMetrics sendErrors = clean(60);
    sendErrors.sendErrors = 3;
    OneSecMetrics encoderSlow = clean(60);
    encoderSlow.encQueueP95Us = 20000;
    encoderSlow.encodeP95Us = 31000;  // above 1.8 frame intervals (30000)
    OneSecMetrics decoderSlow = clean(60);
    decoderSlow.queueP95Us = 9000;
    decoderSlow.decodeP95Us = 14000;
    OneSecMetrics decodeDrops = clean(60);
    decodeDrops.dropsDecode = 2;
    decodeDrops.decodeQueueMax = 4;
    const struct {
        const char* name;
        OneSecMetrics m;
        int64_t fps, kbps;
        uint8_t reason;
    } cases[] = {
        {"RTT above 25 ms", rttHigh, 60, 16000, 3},
        {"net drops at the pace floor", floorDrops, 60, 16000, 3},
        {"send errors", sendErrors, 60, 16000, 3},
        {"slow encoder", encoderSlow, 48, 16000, 1},
        {"slow decoder", decoderSlow, 48, 16000, 2},
        {"decoder drops with a long queue", decodeDrops, 48, 16000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = afterTwoSecondsOf(c.m);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->newFps, c.fps);
        EXPECT_EQ(d->newKbps, c.kbps);
        EXPECT_EQ(d->reason, c.reason);
    }
}

// A busy CPU starves the send thread, which then queues and bursts frames just as a congested
// link makes it: when the host's own stages ran over budget in those seconds, the cut is the CPU's.
TEST(AdaptiveController, BadNetworkSecondsWhileTheHostRunsLateAreCutForTheCpu) {
    OneSecMetrics encodeLate = sendingBad(60);
    encodeLate.encodeP95Us = 17000;  // above the 16666 µs frame interval
    OneSecMetrics captureLate = sendingBad(60);
    captureLate.capDelayP95Us = 34000;  // more than two frame intervals
    OneSecMetrics superseded = sendingBad(60);
    superseded.encSuperseded = 4;  // 6.7 % of the captured frames
    OneSecMetrics sendThreadLate = sendingBad(60);
    sendThreadLate.sendLateP95Us = 2500;  // the send thread kept waiting for a core
    OneSecMetrics onTime = sendingBad(60);
    onTime.encodeP95Us = 16000;
    onTime.capDelayP95Us = 33000;
    onTime.sendLateP95Us = 1500;
    const struct {
        const char* name;
        OneSecMetrics m;
        bool cpu;
        uint8_t reason;
        const char* label;
    } cases[] = {
        {"encoding slower than the frame rate", encodeLate, true, 1, "cpu"},
        {"frames captured two intervals late", captureLate, true, 1, "cpu"},
        {"frames superseded before encoding", superseded, true, 1, "cpu"},
        {"a send thread that waited for the CPU", sendThreadLate, true, 1, "cpu"},
        {"host within its budget", onTime, false, 3, "network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = afterTwoSecondsOf(c.m);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->newFps, 60);
        EXPECT_EQ(d->newKbps, 16000);
        EXPECT_EQ(d->cpu, c.cpu);
        EXPECT_EQ(d->reason, c.reason);
        EXPECT_EQ(rateDecisionName(*d), c.label);
    }
}

// The link never asked for less when only the CPU was short: once the symptoms are gone the cap
// goes straight back, where a cut for the link climbs back a quarter at a time.
TEST(AdaptiveController, ACapCutForTheCpuReturnsToItsStartOnceTheHostKeepsUp) {
    OneSecMetrics late = sendingBad(60);
    late.encodeP95Us = 20000;
    const struct {
        const char* name;
        OneSecMetrics bad;
        int64_t recoveredKbps;
        uint64_t atSecond;  // after t0
    } cases[] = {
        // Cut at +8 s (hold to +16 s); three clean seconds are counted by +12 s.
        {"cpu", late, 20000, 16},
        // Ten clean seconds are counted at +19 s.
        {"network", sendingBad(60), 16000, 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim s = make(1920, 1080, 60, 60, 20000);
        s.seconds(3, clean(60));
        s.seconds(2, c.bad);  // 16000 at +5 s, settling to +7 s
        s.seconds(4, c.bad);  // 12800 at +8 s
        ASSERT_EQ(s.c.netCapKbps, 12800);
        std::vector<RateDecision> got;
        while (got.empty() && s.now < t0 + 40 * sec) got = s.seconds(1, clean(60));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].newKbps, c.recoveredKbps);
        EXPECT_EQ(got[0].reason, 4);
        EXPECT_FALSE(got[0].cpu);
        EXPECT_EQ(s.now, t0 + c.atSecond * sec);
    }
}

TEST(AdaptiveController, SupersedingEncoderDropsStraightToARungItKeeps) {
    Sim s = make(1920, 1080, 60, 60, 20000);
    s.seconds(3, clean(60));
    OneSecMetrics m = clean(60);
    m.encSuperseded = 18;
    m.encFrames = 42;
    s.second(m);
    auto d = s.second(m);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->newFps, 40);
    EXPECT_EQ(s.c.rungIdx, 1);
    EXPECT_EQ(d->newKbps, 40 * 20000 / 60);
    EXPECT_EQ(d->reason, 1);
}

TEST(AdaptiveController, ReportWithoutRttIsNotInflated) {
    // A viewer that measured no round trip in a second reports 0; that must not read as a
    // hugely inflated RTT against the baseline.
    Sim s = make(1920, 1080, 60, 60, 20000);
    OneSecMetrics withRtt = clean(60);
    withRtt.rttMinUs = 5000;
    s.seconds(3, withRtt);
    ASSERT_EQ(s.c.baselineRttUs, 5000u);
    OneSecMetrics noRtt = clean(60);
    noRtt.rttMinUs = 0;
    EXPECT_TRUE(s.seconds(4, noRtt).empty());
    EXPECT_FALSE(s.c.lastNetBad);
    // A real inflation still counts.
    OneSecMetrics inflated = clean(60);
    inflated.rttMinUs = 5000 + 10001 + 1000;
    s.second(inflated);
    EXPECT_TRUE(s.c.lastNetBad);
}

TEST(AdaptiveController, FewEncodedFramesNeitherCountNorDecideButVerdictsUpdate) {
    Sim s = make(1920, 1080, 60, 60, 20000);
    s.seconds(3, clean(60));
    OneSecMetrics idle = sendingBad(60);
    idle.encFrames = 5;
    EXPECT_TRUE(s.seconds(5, idle).empty());
    EXPECT_EQ(s.c.badNetStreak, 0);
    EXPECT_TRUE(s.c.lastNetBad);
    EXPECT_EQ(s.c.netCleanSecs, 0);
}

TEST(AdaptiveController, CapRecoveryDecisionIsReturned) {
    Sim s = make(1920, 1080, 60, 60, 20000);
    s.seconds(3, clean(60));
    s.seconds(2, sendingBad(60));  // cap 16000 at t0+5 s: settle to +7 s, hold to +13 s
    ASSERT_EQ(s.c.netCapKbps, 16000);
    OneSecMetrics idle = clean(60);
    idle.encFrames = 5;  // recovery happens even in a second that counts nothing else
    std::vector<RateDecision> got = s.seconds(10, idle);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (RateDecision{60, 16000, 60, 20000, 20000, 4, 3}));
    EXPECT_EQ(s.now, t0 + 15 * sec);
    EXPECT_EQ(s.c.currentKbps, 20000);
}

TEST(AdaptiveController, BitrateProbeSucceedsKeepsLevelAndFailureRollsBackWithGrowingSuppression) {
    Sim s = make(3840, 2160, 120, 120, 150000);  // top rung, cap 80000 of ceiling 150000
    EXPECT_TRUE(s.seconds(12, clean(120)).empty())
        << "no probe before 6 clean seconds after the 8 s hold";
    auto d = s.second(clean(120));
    ASSERT_TRUE(d);
    EXPECT_EQ(s.now, t0 + 13 * sec);
    EXPECT_EQ(*d, (RateDecision{120, 80000, 120, 84000, 84000, 4, 2}));

    EXPECT_TRUE(s.seconds(3, clean(120)).empty());
    EXPECT_FALSE(s.c.probe) << "three clean seconds: the probe succeeded";
    EXPECT_EQ(s.c.currentKbps, 84000);

    // The next probe needs the 8 s hold and six clean seconds after it.
    EXPECT_TRUE(s.seconds(12, clean(120)).empty());
    d = s.second(clean(120));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->newKbps, 88200);

    d = s.second(sendingBad(120));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (RateDecision{120, 88200, 120, 84000, 84000, 5, 4}));
    const uint64_t failedAt = s.now;
    EXPECT_EQ(s.c.bitrateSuppressUntilUs, failedAt + 30 * sec);

    // Suppressed: clean seconds count but start nothing until the suppression ends.
    while (s.now + sec < failedAt + 30 * sec) EXPECT_EQ(s.second(clean(120)), std::nullopt);
    d = s.second(clean(120));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->reason, 4);
    OneSecMetrics stale = clean(120);
    stale.clientFresh = false;
    d = s.second(stale);  // a probe second without a fresh report rolls back too
    ASSERT_TRUE(d);
    EXPECT_EQ(d->reason, 5);
    EXPECT_EQ(s.c.bitrateSuppressUntilUs, s.now + 60 * sec);
    EXPECT_EQ(s.c.bitrateBackoffSec, 120u);
}

TEST(AdaptiveController, FrameRateProbeComesFirstAtHighBitrates) {
    Sim s = make(1920, 1080, 60, 60, 50000);
    s.seconds(3, clean(60));
    OneSecMetrics m = clean(60);
    m.encSuperseded = 18;
    m.encFrames = 50;
    s.seconds(2, m);  // encoder backoff to 48 fps, 40000 kbps
    ASSERT_EQ(s.c.currentFps, 48);
    ASSERT_EQ(s.c.currentKbps, 40000);
    auto got = s.seconds(14, clean(48));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].newFps, 60);
    EXPECT_EQ(got[0].reason, 4);
    ASSERT_TRUE(s.c.probe);
    EXPECT_EQ(s.c.probe->lever, AdaptiveController::Lever::fps);
    OneSecMetrics slowDecode = clean(60);
    slowDecode.queueP95Us = 9000;
    slowDecode.decodeP95Us = 14000;
    auto d = s.second(slowDecode);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->newFps, 48);
    EXPECT_EQ(d->reason, 5);
    EXPECT_EQ(s.c.fpsSuppressUntilUs, s.now + 30 * sec);
}

TEST(AdaptiveController, TopRungAtCeilingStartsNoProbe) {
    Sim s = make(1920, 1080, 60, 60, 20000);
    EXPECT_TRUE(s.seconds(40, clean(60)).empty());
    EXPECT_GE(s.c.cleanStreak, 6);
}

TEST(AdaptiveController, RevisionsRiseByOneWithEveryDecision) {
    Sim s = make(3840, 2160, 60, 120, 150000);
    OneSecMetrics bad = sendingBad(120);
    for (int round = 0; round < 6; ++round) {
        s.seconds(2, bad);
        s.seconds(20, clean(s.c.currentFps));
    }
    ASSERT_GE(s.decisions.size(), 6u);
    uint32_t expected = 2;
    for (const auto& d : s.decisions) EXPECT_EQ(d.revision, expected++);
    EXPECT_EQ(s.c.revision, expected - 1);
}

}  // namespace
}  // namespace ovrin::host
