/*
 * Checks how a stream size is chosen, when the stream may restart at it and how the bitrate
 * follows. The resizer is fed the viewport and one congestion window a second, and wanted() and
 * plan() turn that state into a size. A restart is beginRestart() followed by restarted() or
 * restartFailed(). Times are microseconds handed in by the tests, so nothing here waits for a real
 * clock.
 */
#include "host/session/stream_resize.h"

#include <gtest/gtest.h>

namespace ovrin::host {
namespace {

struct SizeCase {
    FrameSize native, base, viewport;
    int level;  // congestion steps to take first
    std::optional<FrameSize> expected;
};

TEST(StreamResizer, WantedSizeFollowsViewportLadderFloorAndHysteresis) {
    // A 0x0 viewport sets no limit, so the ladder decides: level 1 gives three quarters of each
    // side, level 2 half. 500x300 is raised to the 640x360 floor, and 1850x1040 is under four
    // percent smaller a side, too little for a restart.
    const SizeCase cases[] = {
        {{2560, 1440}, {2560, 1440}, {1280, 720}, 0, FrameSize{1280, 720}},
        {{1920, 1080}, {1920, 1080}, {500, 300}, 0, FrameSize{640, 360}},
        {{1920, 1080}, {1920, 1080}, {1850, 1040}, 0, std::nullopt},
        {{1920, 1080}, {1920, 1080}, {0, 0}, 1, FrameSize{1440, 810}},
        {{1920, 1080}, {1920, 1080}, {0, 0}, 2, FrameSize{960, 540}},
        {{1920, 1080}, {1280, 720}, {3840, 2160}, 0, std::nullopt},  // never above the base
    };
    for (const auto& c : cases) {
        StreamResizer r(c.native, c.base);
        r.setViewport(c.viewport.width, c.viewport.height);
        AdaptiveController a(c.base.width, c.base.height, 60, 60, 20000, 0);
        // Half the initial rate is under the sixty percent above which the ladder holds, so a step
        // is possible.
        a.currentKbps = a.initialKbps / 2;
        a.lastNetBad = true;
        OneSecMetrics m;
        m.encFrames = 60;
        uint64_t now = 1'000'000;
        for (int step = 0; step < c.level; ++step) {
            std::optional<std::string> reason;
            for (int i = 0; i < 4 && !reason; ++i)
                reason = r.updateCongestion(m, a, now += 1'000'000);
            ASSERT_EQ(reason, "congestion");
            // Moves past the ten second hold, so the next four windows start with it over.
            now += 10'000'000;
        }
        EXPECT_EQ(r.wanted(), c.expected) << c.native.width << " viewport " << c.viewport.width
                                          << "x" << c.viewport.height << " level " << c.level;
    }
}

TEST(StreamResizer, ReturnToFullSizeIgnoresHysteresis) {
    StreamResizer r({1920, 1080}, {1920, 1080});
    r.beginRestart({1280, 720});
    r.restarted(1'000'000);
    r.setViewport(1900, 1070);  // w 1900 is below the base, 1900 vs 1280 is far anyway
    r.setViewport(1920, 1080);
    EXPECT_EQ(r.wanted(), (FrameSize{1920, 1080}));
}

TEST(StreamResizer, AtMostOneRestartASecondWithOneDeferredRun) {
    StreamResizer r({1920, 1080}, {1920, 1080});
    r.setViewport(1280, 720);
    auto first = r.plan(5'000'000);
    ASSERT_EQ(first.action, StreamResizer::Action::apply);
    r.beginRestart(first.size);
    r.restarted(5'000'000);
    r.setViewport(960, 540);
    // 0.2 s after the restart the new size must wait for a deferred run. At 5.4 s that run is
    // still pending, hence none, and at 6.2 s the full second has passed.
    EXPECT_EQ(r.plan(5'200'000).action, StreamResizer::Action::defer);
    r.setViewport(800, 450);
    EXPECT_EQ(r.plan(5'400'000).action, StreamResizer::Action::none);  // collapsed
    r.deferredRunStarted();
    auto later = r.plan(6'200'000);
    ASSERT_EQ(later.action, StreamResizer::Action::apply);
    EXPECT_EQ(later.size, (FrameSize{800, 450}));  // recomputed from the state at that time
}

TEST(StreamResizer, FailedRestartKeepsTheOldSize) {
    StreamResizer r({1920, 1080}, {1920, 1080});
    // The caller must keep the returned size, since restartFailed() needs it to roll back.
    auto prev = r.beginRestart({1280, 720});
    r.restartFailed(prev);
    EXPECT_EQ(r.current(), (FrameSize{1920, 1080}));
}

TEST(StreamResizer, LadderHoldsWhileBitrateIsAboveSixtyPercent) {
    StreamResizer r({1920, 1080}, {1920, 1080});
    AdaptiveController a(1920, 1080, 60, 60, 20000, 0);
    a.lastNetBad = true;
    a.currentKbps = a.initialKbps * 7 / 10;
    OneSecMetrics m;
    m.encFrames = 60;
    uint64_t now = 0;
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(r.updateCongestion(m, a, now += 1'000'000));
    EXPECT_EQ(r.congestLevel(), 0);
    // Integer division rounds down, so this is sixty percent or a hair less. One window is enough
    // after the eight bad ones, and the step clears their count.
    a.currentKbps = a.initialKbps * 6 / 10;
    EXPECT_EQ(r.updateCongestion(m, a, now += 1'000'000), "congestion");
    EXPECT_EQ(r.congestLevel(), 1);
    EXPECT_EQ(r.badWindows(), 0u);
}

// A level taken for the link is given back after 30 clean seconds; one taken because the host
// itself ran late (a busy CPU) is named so and given back after 5, once the hold has passed.
TEST(StreamResizer, LevelsAreNamedForTheirCauseAndGivenBackAccordingly) {
    const struct {
        bool hostLate;
        const char* reason;
        int cleanSecs;
    } cases[] = {{false, "congestion", 30}, {true, "cpu", 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        StreamResizer r({1920, 1080}, {1920, 1080});
        AdaptiveController a(1920, 1080, 60, 60, 20000, 0);
        // Set in both rows, so the second also shows that a late host outranks a bad network in
        // the reason.
        a.lastNetBad = true;
        a.lastHostLate = c.hostLate;
        a.currentKbps = a.initialKbps / 2;
        OneSecMetrics m;
        m.encFrames = 60;
        uint64_t now = 0;
        std::optional<std::string> up;
        while (!up) up = r.updateCongestion(m, a, now += 1'000'000);
        EXPECT_EQ(up, c.reason);
        a.lastNetBad = a.lastHostLate = false;
        int secs = 0;
        std::optional<std::string> down;
        // The cap makes a level that isn't given back fail the test instead of hanging it.
        while (!down && secs < 100) {
            ++secs;
            down = r.updateCongestion(m, a, now += 1'000'000);
        }
        EXPECT_EQ(down, "recovered");
        EXPECT_EQ(secs, c.cleanSecs);  // the 10 s hold bounds the quick return
        EXPECT_EQ(r.congestLevel(), 0);
    }
}

TEST(StreamResizer, HiddenWindowFreezesTheLadder) {
    StreamResizer r({1920, 1080}, {1920, 1080});
    AdaptiveController a(1920, 1080, 60, 60, 20000, 0);
    a.lastNetBad = true;
    OneSecMetrics m;
    m.encFrames = 60;
    // Hidden before the first window, so the bad windows that follow count neither as bad nor as
    // clean.
    r.setHidden(true);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.updateCongestion(m, a, 1'000'000 * (i + 1)));
    EXPECT_EQ(r.badWindows(), 0u);
    EXPECT_EQ(r.cleanSecs(), 0);
}

TEST(ScaledKbps, FollowsTheSquareRootOfThePixelRatioWithinLimits) {
    // 1440x810 has 0.5625 of the pixels, the root is 0.75, and 20000 becomes 15000. For 640x360 a
    // third would be 6667, but the cut stops at half. 3000 halved is 1500, raised to 2000.
    struct Case {
        FrameSize cur;
        int64_t kbps, expected;
    } cases[] = {
        {{1920, 1080}, 20000, 20000}, {{960, 540}, 20000, 10000},  // r = 0.5
        {{640, 360}, 20000, 10000},                                // r = 1/3, at most halved
        {{1440, 810}, 20000, 15000},  {{960, 540}, 3000, 2000},    // floor
    };
    for (const auto& c : cases)
        EXPECT_EQ(scaledKbps(c.kbps, {1920, 1080}, c.cur), c.expected) << c.cur.width;
    // A zero reference size gives no ratio, so the bitrate comes back unchanged.
    EXPECT_EQ(scaledKbps(5000, {0, 0}, {640, 360}), 5000);
}

}  // namespace
}  // namespace ovrin::host
