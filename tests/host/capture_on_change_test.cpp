// Capture timing around a still screen and change-driven grabs, stepped with a manual clock.
#include <gtest/gtest.h>

#include "host/media/capture_scheduler.h"

namespace ovrin::host {
namespace {

platform::FramePtr frame(int tag) {
    auto f = platform::I420Frame::make(2, 2);
    f->data[0] = static_cast<uint8_t>(tag);
    return f;
}

constexpr uint64_t t0 = 10'000'000;

// Takes every refinement frame due up to `untilUs`, stepping 1 ms; returns how many came.
int refinesUntil(CaptureScheduler& s, uint64_t fromUs, uint64_t untilUs, int tag) {
    int n = 0;
    uint64_t lastPts = 0;
    for (uint64_t t = fromUs; t <= untilUs; t += 1000) {
        if (auto d = s.takeRefine(t)) {
            EXPECT_EQ(d->frame->data[0], tag);
            EXPECT_GT(d->ptsUs, lastPts);
            EXPECT_EQ(d->captureUs, t);
            lastPts = d->ptsUs;
            ++n;
        }
    }
    return n;
}

TEST(CaptureRefine, OffUnlessAskedFor) {
    CaptureScheduler s;
    s.start(60, 60, t0);
    ASSERT_TRUE(s.offer(frame(1), t0, t0, t0));
    EXPECT_EQ(refinesUntil(s, t0, t0 + 3'000'000, 1), 0);
    EXPECT_FALSE(s.nextTimedUs());
}

// After a frame and 50 ms of stillness the last frame goes out again at the target rate for
// one second, then nothing more until the screen changes.
TEST(CaptureRefine, OneSecondOfTheLastFrameAfterAMomentOfStillness) {
    for (int fps : {60, 30}) {
        CaptureScheduler s;
        s.setRefineStill(true);
        s.start(fps, 60, t0);
        ASSERT_TRUE(s.offer(frame(2), t0, t0, t0));
        EXPECT_EQ(s.nextTimedUs(), t0 + refineIdleUs);
        EXPECT_FALSE(s.takeRefine(t0 + refineIdleUs - 1));
        EXPECT_EQ(refinesUntil(s, t0 + refineIdleUs, t0 + refineIdleUs + 3'000'000, 2), fps)
            << fps << " fps";
        EXPECT_FALSE(s.nextTimedUs());
    }
}

TEST(CaptureRefine, ANewFrameStartsItOverAndAResizeEndsIt) {
    CaptureScheduler s;
    s.setRefineStill(true);
    s.start(60, 60, t0);
    ASSERT_TRUE(s.offer(frame(3), t0, t0, t0));
    // At 50 ms, then every 17 ms (the 1 ms steps round the 16.7 ms interval up).
    EXPECT_EQ(refinesUntil(s, t0, t0 + refineIdleUs + 100'000, 3), 6);
    uint64_t t1 = t0 + 200'000;
    ASSERT_TRUE(s.offer(frame(4), t1, t1, t1));
    EXPECT_EQ(refinesUntil(s, t1, t1 + 3'000'000, 4), 60);

    uint64_t t2 = t1 + 4'000'000;
    ASSERT_TRUE(s.offer(frame(5), t2, t2, t2));
    s.resize();
    EXPECT_EQ(refinesUntil(s, t2, t2 + 3'000'000, 5), 0);
}

// A key frame asked for during the refinement rides on the next refinement frame, and the
// refinement starts over for it.
TEST(CaptureRefine, AKeyFrameRequestRestartsIt) {
    CaptureScheduler s;
    s.setRefineStill(true);
    s.start(60, 60, t0);
    ASSERT_TRUE(s.offer(frame(6), t0, t0, t0));
    uint64_t t = t0 + refineIdleUs + 500'000;
    int before = refinesUntil(s, t0, t, 6);
    EXPECT_EQ(s.refinesLeft(), 60 - before);
    FrameDelivery out;
    (void)s.requestReemit(30000, t, out);
    EXPECT_EQ(s.refinesLeft(), 60);
}

// Change-driven grabs: the next grab is allowed one frame interval (less the pacing slack) after
// the last one that read the screen, whatever the old cadence was.
TEST(CaptureOnChange, NextGrabOneIntervalAfterTheLastRead) {
    CaptureScheduler s;
    s.start(60, 60, t0);
    s.grabbed(t0 + 5000, false);
    EXPECT_EQ(s.nextGrabUs(), t0 + 5000 + 16'666 - pacingSlackUs);
    s.grabbed(t0 + 90'000, false);
    EXPECT_EQ(s.nextGrabUs(), t0 + 90'000 + 16'666 - pacingSlackUs);
}

}  // namespace
}  // namespace ovrin::host
