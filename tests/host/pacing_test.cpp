/*
 * Feeds hand-made loss counts to the controller that sets the pace in Mbit/s and hand-made clock
 * times to the pacer that spaces packets at such a pace. Nothing sleeps or reads a real clock, so
 * each expected number can be worked out by hand. The controller takes one step per second in
 * microseconds and returns a pace when it changes, while the pacer counts in nanoseconds and
 * returns the time to wait until. State carries over from call to call, so the order of steps
 * inside a test matters.
 */
#include "host/transport/pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovrin::host {
namespace {

// One second in the microseconds that PaceController::step takes; the SendPacer tests further down
// use nanoseconds instead.
constexpr uint64_t sec = 1'000'000;

// The big counts are part of the totals, so small-fragment loss is what remains after subtracting
// them. An empty result means the pace stays as it was.
struct PaceCase {
    const char* name;
    uint32_t expected, missing, expectedBig, missingBig;
    bool fresh;
    std::optional<int64_t> result;
    bool randomLoss;
};

TEST(PaceController, OneStepFromStartFollowsTheLossRules) {
    // In the 525 row big fragments lose 30 of 1000 (3 %) and small ones 10 of 1000 (1 %), so the
    // pace becomes 750 * 0.7 = 525. With 50 missing in total the small ones lose 2 %, close enough
    // to count as random. In the last row 70 of 100 small ones are missing, but 100 are too few to
    // judge by.
    const PaceCase cases[] = {
        {"199 big fragments decide nothing", 1199, 500, 199, 199, true, std::nullopt, false},
        {"burst loss cuts 750 to 525", 2000, 40, 1000, 30, true, 525, false},
        {"loss alike on small frames is random", 2000, 50, 1000, 30, true, std::nullopt, true},
        {"no fresh report decides nothing", 2000, 40, 1000, 30, false, std::nullopt, false},
        {"middle loss neither cuts nor counts", 2000, 10, 1000, 10, true, std::nullopt, false},
        {"few small fragments count as no small loss", 1100, 100, 1000, 30, true, 525, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PaceController p(900);
        const uint64_t now = 10 * sec;
        EXPECT_EQ(p.step(c.expected, c.missing, c.expectedBig, c.missingBig, c.fresh, now),
                  c.result);
        // Random loss leaves the pace alone but opens a window of 5 s in which atFloor answers
        // true although the pace is still 750. The end of the window is exclusive, as the check at
        // now + 5 s shows.
        EXPECT_EQ(p.randomLossUntilUs, c.randomLoss ? now + 5 * sec : 0);
        EXPECT_EQ(p.atFloor(now), c.randomLoss);
        EXPECT_FALSE(p.atFloor(now + 5 * sec));
    }
}

TEST(PaceController, SustainedBurstLossWalksDownToTheFloorOncePerHold) {
    PaceController p(900);
    EXPECT_EQ(p.mbps, 750);
    uint64_t now = 100 * sec;
    std::vector<int64_t> cuts;
    for (int i = 0; i < 14; ++i, now += sec) {
        // Steps come 1 s apart and a cut holds for 1.5 s, so the even steps can cut and the odd
        // ones cannot.
        auto r = p.step(1000, 30, 1000, 30, true, now);
        if (i % 2 == 1) {
            EXPECT_EQ(r, std::nullopt) << "second " << i << " lies inside the 1.5 s hold";
        }
        if (r) cuts.push_back(*r);
    }
    // Each cut keeps 70 % rounded down: 525 * 0.7 = 367.5 gives 367. The last would be 87 and is
    // lifted to the floor of 100, after which step 12 has nothing left to cut.
    EXPECT_EQ(cuts, (std::vector<int64_t>{525, 367, 256, 179, 125, 100}));
    EXPECT_TRUE(p.atFloor(now));
    // Set by hand to show that a lossy second clears the clean count even when the pace can go no
    // lower.
    p.cleanSecs = 2;
    EXPECT_EQ(p.step(1000, 30, 1000, 30, true, now + 10 * sec), std::nullopt);
    EXPECT_EQ(p.cleanSecs, 0);
    EXPECT_EQ(p.mbps, 100);
}

TEST(PaceController, CleanSecondsRaiseAfterTheProbeHoldEveryThirdSecond) {
    PaceController p(900);
    uint64_t now = 100 * sec;
    ASSERT_EQ(p.step(1000, 30, 1000, 30, true, now), 525);
    std::vector<int64_t> raises;
    for (int i = 1; i <= 30; ++i) {
        // The cut happened at now, so i is the number of seconds since it.
        if (auto r = p.step(1000, 0, 1000, 0, true, now + i * sec)) {
            EXPECT_GE(i, 15) << "no raise within 15 s of a cut";
            raises.push_back(*r);
        }
    }
    // Each raise adds 15 % rounded down: 525 * 1.15 = 603.75 gives 603. The fourth would be 915
    // and stops at the cap of 900.
    EXPECT_EQ(raises, (std::vector<int64_t>{603, 693, 796, 900}));
}

TEST(PaceController, RecoveryFromTheFloorStepsBy15PercentUpToTheCap) {
    PaceController p(200);
    EXPECT_EQ(p.mbps, 200);
    // Starts at the floor without a cut, so no hold after a cut delays the first raise.
    p.mbps = 100;
    uint64_t now = 0;
    std::vector<int64_t> raises;
    // One missing in 1000 still counts as a clean second.
    for (int i = 0; i < 30; ++i)
        if (auto r = p.step(1000, 0, 1000, 1, true, now += sec)) raises.push_back(*r);
    EXPECT_EQ(raises, (std::vector<int64_t>{115, 132, 151, 173, 198, 200}));
    // At the cap clean seconds keep counting but change nothing.
    EXPECT_EQ(p.step(1000, 0, 1000, 0, true, now += sec), std::nullopt);
    EXPECT_GT(p.cleanSecs, 0);
}

TEST(PaceController, SecondWithoutFreshReportLeavesCleanCountAlone) {
    PaceController p(900);
    p.mbps = 500;
    EXPECT_EQ(p.step(1000, 0, 1000, 0, true, sec), std::nullopt);
    EXPECT_EQ(p.step(1000, 0, 1000, 0, true, 2 * sec), std::nullopt);
    // Had this second cleared the count, the next clean one would be the first of three and would
    // not raise 500 to 575.
    EXPECT_EQ(p.step(1000, 0, 1000, 0, false, 3 * sec), std::nullopt);
    EXPECT_EQ(p.cleanSecs, 2);
    EXPECT_EQ(p.step(1000, 0, 1000, 0, true, 4 * sec), 575);
}

TEST(PaceController, ProcessCapIsClampedAndBoundsTheStart) {
    // The cap is shared by the whole process, so it is put back at the end to keep other tests
    // from starting at another pace.
    const int64_t saved = paceCapMbps();
    setPaceCapMbps(50);
    EXPECT_EQ(paceCapMbps(), 100);
    EXPECT_EQ(PaceController().mbps, 100);
    setPaceCapMbps(5000);
    EXPECT_EQ(paceCapMbps(), 900);
    EXPECT_EQ(PaceController().mbps, 750);
    setPaceCapMbps(saved);
}

// ---- the send pacer --------------------------------------------------------------------------

TEST(SendPacer, FullFragmentAdvancesTheClockByItsWireTime) {
    // A 1400-byte payload takes 1442 bytes on the wire, or 11536 bits, which is 15381 ns at 750
    // Mbit/s.
    const struct { uint64_t mbps, stepNs; } cases[] = {{750, 15381}, {20, 576800}, {100, 115360}};
    for (const auto& c : cases) {
        SendPacer p;
        const uint64_t now = 1'000'000'000;
        p.onPacket(1400, false, now, c.mbps);
        const uint64_t first = p.nextNs();
        p.onPacket(1400, false, now, c.mbps);
        EXPECT_EQ(p.nextNs() - first, c.stepNs) << c.mbps << " Mbit/s";
        // After idling, the clock is set one burst behind now rather than left far in the past,
        // which limits how much can go out at once.
        EXPECT_EQ(first, now - SendPacer::burstBytes * 8000 / c.mbps + c.stepNs)
            << "idle start grants one burst";
    }
}

TEST(SendPacer, AfterIdleSixteenKilobytesGoBackToBackThenItAsksToWait) {
    SendPacer p;
    const uint64_t now = 5'000'000'000;
    int sentWithoutWait = 0;
    std::optional<uint64_t> until;
    while (!(until = p.onPacket(1400, true, now, 750))) ++sentWithoutWait;
    // 16 KiB of burst plus the 80 µs a wait must at least be worth.
    EXPECT_EQ(sentWithoutWait, 16);
    EXPECT_GE(*until, now + SendPacer::minSleepNs);
    EXPECT_LE(*until, p.nextNs());
}

TEST(SendPacer, NeverWaitsWithoutLeaveAndNeverMoreThanTwoMilliseconds) {
    SendPacer p;
    const uint64_t now = 5'000'000'000;
    // These packets still advance the clock, to about 51 ms ahead of now, so the wait asked for
    // next has to be cut short by the limit.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(p.onPacket(1400, false, now, 20), std::nullopt);
    auto until = p.onPacket(1400, true, now, 20);
    ASSERT_TRUE(until);
    EXPECT_EQ(*until, now + SendPacer::maxSleepNs);
}

TEST(SendPacer, LateWakeupsAreMadeUpSoTheAchievedRateMatchesThePace) {
    // A sender whose every sleep overshoots by 75 µs and whose sends take 2 µs each still
    // reaches the pace: the virtual clock lets the following packets catch up.
    for (uint64_t mbps : {20, 100, 750}) {
        // The clock may lag now by up to one burst, about 175 µs at 750 Mbit/s, so an overshoot of
        // 75 µs stays on the books and is made up.
        SendPacer p;
        uint64_t now = 1'000'000'000;
        const uint64_t start = now;
        const int packets = 20000;
        for (int i = 0; i < packets; ++i) {
            now += 2000;
            if (auto until = p.onPacket(1400, true, now, mbps)) now = *until + 75'000;
        }
        const double seconds = static_cast<double>(now - start) / 1e9;
        const double achieved = packets * 1442.0 * 8 / seconds / 1e6;
        EXPECT_NEAR(achieved / static_cast<double>(mbps), 1.0, 0.02) << mbps << " Mbit/s";
    }
}

}  // namespace
}  // namespace ovrin::host
