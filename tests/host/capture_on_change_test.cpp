// Capture timing around a still screen and change-driven grabs, stepped with a manual clock.
#include <gtest/gtest.h>

#include <vector>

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

// After a frame and 50 ms of stillness the last frame goes out again a few times, the gaps
// doubling, all within a second of the change; then nothing more until the screen changes. The
// count does not follow the frame rate, and each one is counted for the statistics.
TEST(CaptureRefine, AFewFramesWithinASecondOfTheChange) {
    const uint64_t expectedAt[refineFrames] = {50'000, 150'000, 350'000, 750'000};
    for (int fps : {60, 30, 10}) {
        CaptureScheduler s;
        s.setRefineStill(true);
        s.start(fps, 60, t0);
        ASSERT_TRUE(s.offer(frame(2), t0, t0, t0));
        std::vector<uint64_t> at;
        uint64_t lastPts = 0;
        for (uint64_t t = t0; t <= t0 + 3'000'000; t += 1000) {
            if (auto d = s.takeRefine(t)) {
                EXPECT_EQ(d->frame->data[0], 2);
                EXPECT_GT(d->ptsUs, lastPts);
                lastPts = d->ptsUs;
                at.push_back(t - t0);
            }
        }
        EXPECT_EQ(at, std::vector<uint64_t>(expectedAt, expectedAt + refineFrames))
            << fps << " fps";
        EXPECT_FALSE(s.nextTimedUs());
        EXPECT_EQ(s.takeRefineCount(), refineFrames);
        EXPECT_EQ(s.takeRefineCount(), 0);
    }
}

// A user typing a key every 150 ms: each change gets the first refinement frame only, so the
// encoder sees about two frames per key instead of the full frame rate.
TEST(CaptureRefine, TypingCostsAboutTwoFramesPerKey) {
    CaptureScheduler s;
    s.setRefineStill(true);
    s.start(60, 60, t0);
    int changes = 0, refines = 0;
    for (uint64_t t = t0; t < t0 + 3'000'000; t += 1000) {
        if ((t - t0) % 150'000 == 0) {
            ASSERT_TRUE(s.offer(frame(7), t, t, t));
            ++changes;
        }
        if (s.takeRefine(t)) ++refines;
    }
    EXPECT_EQ(changes, 20);
    EXPECT_EQ(refines, 20);
}

TEST(CaptureRefine, ANewFrameStartsItOverAndAResizeEndsIt) {
    CaptureScheduler s;
    s.setRefineStill(true);
    s.start(60, 60, t0);
    ASSERT_TRUE(s.offer(frame(3), t0, t0, t0));
    EXPECT_EQ(refinesUntil(s, t0, t0 + 200'000, 3), 2);
    uint64_t t1 = t0 + 200'000;
    ASSERT_TRUE(s.offer(frame(4), t1, t1, t1));
    EXPECT_EQ(refinesUntil(s, t1, t1 + 3'000'000, 4), refineFrames);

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
    // 10 ms after the third refinement frame: the screen has not been idle for 30 ms.
    uint64_t t = t0 + 360'000;
    EXPECT_EQ(refinesUntil(s, t0, t, 6), 3);
    EXPECT_EQ(s.refinesLeft(), 1);
    FrameDelivery out;
    EXPECT_EQ(s.requestReemit(30000, t, out), CaptureScheduler::Reemit::retryLater);
    EXPECT_EQ(s.refinesLeft(), refineFrames);
    // The key frame goes out at the pending time (750 ms), the rest 100, 200 and 400 ms apart.
    EXPECT_EQ(refinesUntil(s, t, t0 + 750'000, 6), 1);
    EXPECT_EQ(refinesUntil(s, t0 + 750'001, t0 + 1'500'000, 6), refineFrames - 1);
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
