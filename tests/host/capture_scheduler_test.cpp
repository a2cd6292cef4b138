// Capture timing decisions, stepped with a manual clock.
#include "host/media/capture_scheduler.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovrin::host {
namespace {

// The tag sits in the first byte of the image, so tags from 0 to 255 stay distinct and a test can
// tell which frame came out.
platform::FramePtr frame(int tag) {
    auto f = platform::I420Frame::make(2, 2);
    f->data[0] = static_cast<uint8_t>(tag);
    return f;
}
int tagOf(const FrameDelivery& d) {
    return d.frame->data[0];
}

// Ten seconds, so a real time cannot be confused with the 0 that nextDueUs and lastFrameArrivalUs
// return when they hold nothing.
constexpr uint64_t t0 = 10'000'000;

// A target that divides the display rate, or exceeds it, gives fixed mode: grabs come at the
// target interval and no pacing is needed. Other targets give fractional mode: grabs follow the
// display and frames are then thinned to the target. Intervals are whole µs rounded down, so 45
// fps gives 1,000,000 / 45 = 22222.
TEST(CapturePacingMode, FollowsTargetAndDisplayRate) {
    struct Case {
        int fps, hz;
        PacingMode mode;
        uint64_t pacingUs, grabUs;
    };
    // A display rate of 1 Hz is treated as unknown too. Taken literally, 45 fps would exceed it
    // and end in fixed mode, as 144 fps does at 60 Hz.
    const Case cases[] = {
        {60, 60, PacingMode::fixed, 0, 16666},
        {144, 60, PacingMode::fixed, 0, 6944},
        {59, 60, PacingMode::fractional, 16949, 16666},
        {45, 60, PacingMode::fractional, 22222, 16666},
        {31, 60, PacingMode::fractional, 32258, 16666},
        {30, 60, PacingMode::fixed, 0, 33333},
        {119, 120, PacingMode::fractional, 8403, 8333},
        {61, 120, PacingMode::fractional, 16393, 8333},
        {60, 120, PacingMode::fixed, 0, 16666},
        {0, 60, PacingMode::fixed, 0, 100000},          // raised to 10
        {45, 0, PacingMode::fractional, 22222, 16666},  // unknown rate counts as 60 Hz
        {45, 1, PacingMode::fractional, 22222, 16666},
    };
    for (const auto& c : cases) {
        CaptureScheduler s;
        s.start(c.fps, c.hz, t0);
        SCOPED_TRACE(testing::Message() << c.fps << " fps at " << c.hz << " Hz");
        EXPECT_EQ(s.mode(), c.mode);
        EXPECT_EQ(s.pacingIntervalUs(), c.pacingUs);
        EXPECT_EQ(s.grabIntervalUs(), c.grabUs);
        EXPECT_GE(s.activeFps(), minCaptureFps);
    }
    EXPECT_EQ(pacingModeName(PacingMode::fractional), "fractional");
    EXPECT_EQ(pacingModeName(PacingMode::fixed), "fixed");
}

TEST(CaptureSoftwarePacing, AcceptsUpToHalfAMillisecondEarlyAndRestartsWhenFarBehind) {
    CaptureScheduler s;
    s.start(45, 60, t0);
    // The third argument of offer is the wanted presentation time and the fourth is the current
    // time, which decides whether the frame is early.
    ASSERT_TRUE(s.offer(frame(1), t0, t0, t0));
    EXPECT_EQ(s.nextDueUs(), t0 + 22222);
    // 501 µs early: held back.
    EXPECT_FALSE(s.offer(frame(2), t0, t0, t0 + 22222 - 501));
    EXPECT_TRUE(s.hasHeldFrame());
    // 500 µs early: on time; the cadence keeps its phase.
    ASSERT_TRUE(s.offer(frame(3), t0, t0, t0 + 22222 - 500));
    EXPECT_FALSE(s.hasHeldFrame());
    // The next due time advances from the old due time, not from the arrival, so frames accepted
    // slightly early do not add up to a faster rate.
    EXPECT_EQ(s.nextDueUs(), t0 + 2 * 22222);
    // More than one interval late: the cadence restarts from the arrival.
    uint64_t late = t0 + 2 * 22222 + 22223;
    // The frame was due at t0 + 44444 and comes 22223 µs later, one more than the interval.
    // Keeping the old phase here would leave a due time already in the past.
    ASSERT_TRUE(s.offer(frame(4), late, late, late));
    EXPECT_EQ(s.nextDueUs(), late + 22222);
}

TEST(CaptureSoftwarePacing, HoldsTheSessionRateOnASixtyHertzStream) {
    struct Case {
        int fps;
        int wantPerSecond;
    };
    for (auto c : {Case{45, 45}, Case{50, 50}, Case{40, 40}, Case{59, 59}}) {
        CaptureScheduler s;
        s.start(c.fps, 60, t0);
        int delivered = 0;
        uint64_t now = t0;
        // Two seconds of a screen that changes on every grab at 60 Hz.
        for (int i = 0; i < 120; ++i) {
            // Multiplying before dividing keeps rounding from adding up: the last grab is at
            // 1983333 µs, where 119 steps of 16666 would give 1983254.
            now = t0 + static_cast<uint64_t>(i) * 1'000'000 / 60;
            s.grabbed(now);
            delivered += s.offer(frame(i), now, now, now).has_value();
            // An accepted offer clears the held frame, so one tick cannot count twice.
            delivered += s.takeDue(now).has_value();
        }
        // The margin of 2 covers the frame sent at once at the start and the interval cut off at
        // the end: 45 fps may give 88 to 92.
        EXPECT_NEAR(delivered, 2 * c.wantPerSecond, 2) << c.fps << " fps";
    }
}

TEST(CaptureSoftwarePacing, DeliversTheNewestHeldFrameAtItsDueTime) {
    CaptureScheduler s;
    s.start(45, 60, t0);
    ASSERT_TRUE(s.offer(frame(1), t0, t0, t0));
    // A burst ends with two early frames; the screen then stays still.
    EXPECT_FALSE(s.offer(frame(2), t0 + 5000, t0 + 5000, t0 + 5000));
    EXPECT_FALSE(s.offer(frame(3), t0 + 10000, t0 + 10000, t0 + 10000));
    s.grabbed(t0);
    s.grabbed(t0 + 16666);  // the next grab is at 33 ms: the held frame's due time comes first
    EXPECT_EQ(s.nextWakeUs(), t0 + 22222);
    EXPECT_FALSE(s.takeDue(t0 + 20000));  // not yet due
    auto late = s.takeDue(t0 + 22222);
    ASSERT_TRUE(late);
    // There is a single slot for a held frame, so frame 3 has replaced frame 2.
    EXPECT_EQ(tagOf(*late), 3);
    EXPECT_EQ(late->captureUs, t0 + 10000);
    EXPECT_EQ(late->ptsUs, t0 + 10000);
    // The delivery keeps the times the frame was offered with, but its arrival is the moment it
    // went out. Idle checks therefore count from the delivery.
    EXPECT_EQ(s.lastFrameArrivalUs(), t0 + 22222);
    EXPECT_EQ(s.nextDueUs(), t0 + 2 * 22222);
    EXPECT_FALSE(s.takeDue(t0 + 60000));  // delivered once
}

TEST(CaptureSoftwarePacing, AnAcceptedNewerFrameReplacesTheHeldOne) {
    CaptureScheduler s;
    s.start(45, 60, t0);
    ASSERT_TRUE(s.offer(frame(1), t0, t0, t0));
    EXPECT_FALSE(s.offer(frame(2), t0 + 5000, t0 + 5000, t0 + 5000));
    // 222 µs before the due time of t0 + 22222, inside the 500 µs allowance. Frame 2 must be
    // dropped with it, or an older picture would follow a newer one.
    auto d = s.offer(frame(3), t0 + 22000, t0 + 22000, t0 + 22000);
    ASSERT_TRUE(d);
    EXPECT_EQ(tagOf(*d), 3);
    EXPECT_FALSE(s.takeDue(t0 + 50000));
    // With no frame held, the next grab is the only reason left to wake.
    EXPECT_EQ(s.nextWakeUs(), s.nextGrabUs());
}

TEST(CaptureSoftwarePacing, ResizeDropsAHeldFrameOfTheOldSize) {
    CaptureScheduler s;
    s.start(45, 60, t0);
    ASSERT_TRUE(s.offer(frame(1), t0, t0, t0));
    EXPECT_FALSE(s.offer(frame(2), t0 + 5000, t0 + 5000, t0 + 5000));
    s.resize();
    // Frame 2 would be due exactly now, so an empty result means that resize dropped it, not that
    // the call came too early.
    EXPECT_FALSE(s.takeDue(t0 + 22222));
}

TEST(CapturePresentationTime, EqualOrEarlierTimesMoveOneMillisecondPastTheLast) {
    CaptureScheduler s;
    s.start(60, 60, t0);
    // The results are dereferenced unchecked. That holds because 60 fps at 60 Hz is fixed mode,
    // where frames 1 µs apart are still accepted.
    EXPECT_EQ(s.offer(frame(1), t0, 5000, t0)->ptsUs, 5000u);
    EXPECT_EQ(s.offer(frame(2), t0, 5000, t0 + 1)->ptsUs, 6000u);
    // The comparison is with the last time handed out, 6000, not the last one asked for, so 4000
    // becomes 7000.
    EXPECT_EQ(s.offer(frame(3), t0, 4000, t0 + 2)->ptsUs, 7000u);
    EXPECT_EQ(s.offer(frame(4), t0, 9000, t0 + 3)->ptsUs, 9000u);
}

TEST(CaptureGrabCadence, KeepsPhaseAndRestartsWhenFarBehind) {
    CaptureScheduler s;
    s.start(30, 60, t0);  // grabs every 33333 µs
    EXPECT_EQ(s.nextGrabUs(), t0);
    s.grabbed(t0 + 100);
    // A grab 100 µs late does not move the grid: the next one is at t0 + 33333, not t0 + 33433.
    EXPECT_EQ(s.nextGrabUs(), t0 + 33333);
    s.grabbed(t0 + 33333 + 2000);  // a little late: phase kept
    EXPECT_EQ(s.nextGrabUs(), t0 + 2 * 33333);
    s.grabbed(t0 + 200000);  // far behind: from now
    // The grab was planned for t0 + 66666 and came 133334 µs late, so the missed ones are skipped
    // instead of being made up in a burst.
    EXPECT_EQ(s.nextGrabUs(), t0 + 200000 + 33333);
}

TEST(CaptureFrameRateChange, AppliesAtOnceAndRaisesLowRates) {
    CaptureScheduler s;
    s.start(60, 60, t0);
    s.grabbed(t0);
    // The result tells whether the rate changed, so repeating the current one gives false.
    EXPECT_FALSE(s.setFps(60, t0));
    EXPECT_TRUE(s.setFps(45, t0 + 1000));
    EXPECT_EQ(s.mode(), PacingMode::fractional);
    EXPECT_EQ(s.pacingIntervalUs(), 22222u);
    // The due time is cleared, so no cadence of the old rate carries over.
    EXPECT_EQ(s.nextDueUs(), 0u);
    EXPECT_TRUE(s.setFps(0, t0 + 2000));
    EXPECT_EQ(s.activeFps(), 10);
    EXPECT_EQ(s.pacingIntervalUs(), 0u);
    EXPECT_EQ(s.grabIntervalUs(), 100000u);
    // Faster again: the next grab comes within the new interval, not the old one.
    s.grabbed(t0 + 3000);
    EXPECT_TRUE(s.setFps(60, t0 + 4000));
    // At 10 fps the next grab can lie up to 100 ms ahead. The change must pull it in to t0 + 20666
    // at the latest.
    EXPECT_LE(s.nextGrabUs(), t0 + 4000 + 16666);
}

TEST(CaptureReemit, NothingBeforeTheFirstFrame) {
    CaptureScheduler s;
    s.start(60, 60, t0);
    FrameDelivery out;
    // The first argument is how long, in µs, the screen must have been still. Even 100 ms of
    // stillness gives nothing here, as there is no frame to repeat.
    EXPECT_EQ(s.requestReemit(30000, t0 + 100000, out), CaptureScheduler::Reemit::none);
    EXPECT_FALSE(s.reemitScheduled());
}

TEST(CaptureReemit, IdleScreenGoesOutAtOnceWithNewTimes) {
    CaptureScheduler s;
    s.start(60, 60, t0);
    ASSERT_TRUE(s.offer(frame(7), t0, t0, t0));
    FrameDelivery out;
    // An age of exactly 30000 µs already counts as idle.
    ASSERT_EQ(s.requestReemit(30000, t0 + 30000, out), CaptureScheduler::Reemit::now);
    EXPECT_EQ(tagOf(out), 7);
    EXPECT_EQ(out.captureUs, t0 + 30000);
    EXPECT_EQ(out.ptsUs, t0 + 30000);
    EXPECT_EQ(s.lastFrameArrivalUs(), t0 + 30000);
    // Right after, the screen counts as fresh again: a second request waits for a re-check.
    EXPECT_EQ(s.requestReemit(30000, t0 + 30001, out), CaptureScheduler::Reemit::retryLater);
}

TEST(CaptureReemit, BusyScreenQueuesExactlyOneRecheck) {
    CaptureScheduler s;
    s.start(60, 60, t0);
    ASSERT_TRUE(s.offer(frame(1), t0, t0, t0));
    FrameDelivery out;
    EXPECT_EQ(s.requestReemit(30000, t0 + 10000, out), CaptureScheduler::Reemit::retryLater);
    // The recheck already queued serves this request too, so the caller must not set a second
    // timer.
    EXPECT_EQ(s.requestReemit(30000, t0 + 12000, out), CaptureScheduler::Reemit::none);
    // 35 ms later the frame is 45 ms old: it goes out.
    auto again = s.retryReemit(30000, t0 + 10000 + reemitRetryDelayUs);
    ASSERT_TRUE(again);
    EXPECT_EQ(tagOf(*again), 1);
    EXPECT_FALSE(s.reemitScheduled());
}

TEST(CaptureReemit, RecheckSendsNothingWhenAFrameArrivedMeanwhile) {
    CaptureScheduler s;
    s.start(60, 60, t0);
    ASSERT_TRUE(s.offer(frame(1), t0, t0, t0));
    FrameDelivery out;
    ASSERT_EQ(s.requestReemit(30000, t0 + 10000, out), CaptureScheduler::Reemit::retryLater);
    ASSERT_TRUE(s.offer(frame(2), t0 + 20000, t0 + 20000, t0 + 20000));
    // Frame 2 is only 25 ms old at this point, under the 30 ms limit. The recheck is used up all
    // the same and is not queued again.
    EXPECT_FALSE(s.retryReemit(30000, t0 + 45000));
    EXPECT_FALSE(s.reemitScheduled());
}

TEST(CaptureReemit, NothingAfterResizeUntilTheNextFrame) {
    CaptureScheduler s;
    s.start(60, 60, t0);
    ASSERT_TRUE(s.offer(frame(1), t0, t0, t0));
    s.resize();
    FrameDelivery out;
    // Either of the other two answers is acceptable; what must not happen is sending a picture of
    // the old size.
    EXPECT_NE(s.requestReemit(30000, t0 + 100000, out), CaptureScheduler::Reemit::now);
    EXPECT_FALSE(s.retryReemit(30000, t0 + 200000));
    ASSERT_TRUE(s.offer(frame(2), t0 + 300000, t0 + 300000, t0 + 300000));
    EXPECT_EQ(s.requestReemit(30000, t0 + 400000, out), CaptureScheduler::Reemit::now);
    EXPECT_EQ(tagOf(out), 2);
}

TEST(CaptureRestart, ForgetsTheLastFrameAndTakesTheNewRate) {
    CaptureScheduler s;
    s.start(45, 60, t0);
    ASSERT_TRUE(s.offer(frame(1), t0, t0, t0));
    // The 120 is the new target rate, not a display rate: 45 fps on a 120 Hz display would still
    // be fractional.
    s.restart(120, t0 + 5'000'000);
    EXPECT_EQ(s.mode(), PacingMode::fixed);
    EXPECT_EQ(s.pacingIntervalUs(), 0u);
    EXPECT_EQ(s.lastFrameArrivalUs(), 0u);
    EXPECT_EQ(s.nextGrabUs(), t0 + 5'000'000);
    FrameDelivery out;
    EXPECT_EQ(s.requestReemit(30000, t0 + 6'000'000, out), CaptureScheduler::Reemit::none);
    // Presentation times stay increasing across the restart.
    EXPECT_EQ(s.offer(frame(2), t0, t0 - 1, t0 + 6'000'000)->ptsUs, t0 + 1000);
}

}  // namespace
}  // namespace ovrin::host
