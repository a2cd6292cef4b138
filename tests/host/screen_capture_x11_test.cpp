// The host's display list and screen capture on a private Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/host_error.h"
#include "host/media/display_list.h"
#include "host/media/screen_capture.h"
#include "platform/capture_xvfb.h"
#include "platform/x11_draw.h"

namespace ovrin::host {
namespace {

using namespace std::chrono_literals;
using test::startXvfb;
using test::twoMonitors;
using test::Xvfb;

// Frames the capture handed on, as the session's frame callback sees them.
struct Sink {
    // Both times are kept with the frame so that a re-emitted frame can be compared with its first
    // delivery.
    struct Got {
        platform::FramePtr frame;
        uint64_t ptsUs, captureUs;
    };
    // Guards frames, which the capture's callback fills while the test is waiting or reading.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Got> frames;
    // The callback holds a pointer to this sink, so the sink has to outlive the capture. The tests
    // declare it first, which destroys it last.
    ScreenCapture::FrameFn fn() {
        return [this](platform::FramePtr f, uint64_t pts, uint64_t cap) {
            std::lock_guard g(mu);
            frames.push_back({std::move(f), pts, cap});
            cv.notify_all();
        };
    }
    // n is the total since the sink was made and not a number of new frames, so callers pass an
    // earlier count plus one. Returns false when the time runs out.
    bool waitFor(size_t n, std::chrono::milliseconds t) {
        std::unique_lock g(mu);
        return cv.wait_for(g, t, [&] { return frames.size() >= n; });
    }
    size_t count() {
        std::lock_guard g(mu);
        return frames.size();
    }
    // Needs at least one delivered frame, since back() on an empty vector is undefined; callers
    // wait for one first. The copy keeps its frame after later ones arrive.
    Got last() {
        std::lock_guard g(mu);
        return frames.back();
    }
};

TEST(HostDisplayList, OneScreenIsOneMainDisplay) {
    auto x = startXvfb({});
    ASSERT_TRUE(x);
    auto list = listDisplays();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pixelWidth, 1920);
    EXPECT_EQ(list[0].pixelHeight, 1080);
    EXPECT_TRUE(list[0].isMain);
    // The tests treat zero as no display id, so even a lone screen needs another value.
    EXPECT_NE(list[0].id, 0u);
    EXPECT_EQ(list[0].name, "screen");
}

TEST(HostDisplayList, TwoMonitorsListThePrimaryFirst) {
    auto x = startXvfb(twoMonitors());
    ASSERT_TRUE(x);
    auto list = listDisplays();
    ASSERT_EQ(list.size(), 2u);
    // The order follows the primary flag and not the position: DP-1 begins at x = 1280 on the root
    // window and still comes first.
    EXPECT_EQ(list[0].name, "DP-1");
    EXPECT_EQ(list[0].pixelWidth, 1920);
    EXPECT_EQ(list[0].pixelHeight, 1080);
    EXPECT_TRUE(list[0].isMain);
    EXPECT_EQ(list[1].name, "HDMI-1");
    EXPECT_EQ(list[1].pixelWidth, 1280);
    EXPECT_EQ(list[1].pixelHeight, 1024);
    EXPECT_FALSE(list[1].isMain);
    EXPECT_NE(list[0].id, list[1].id);
    // Asked again, the same monitors have the same ids.
    auto again = listDisplays();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].id, list[0].id);
    EXPECT_EQ(again[1].id, list[1].id);
}

platform::Monitor find(const std::vector<platform::Monitor>& list, const std::string& name) {
    for (auto& m : list)
        if (m.name == name) return m;
    // Marks the test as failed but lets it run on with an empty monitor, because a fatal assertion
    // cannot be used in a function that returns a value.
    ADD_FAILURE() << "no monitor " << name;
    return {};
}

TEST(ScreenCapture, DeliversChangesAndReemitsTheLastFrameOnAStillScreen) {
    auto x = startXvfb(twoMonitors());
    ASSERT_TRUE(x);
    // Paints both monitors black, 1280 + 1920 = 3200 pixels across, so that the white square drawn
    // later is certain to be a change.
    test::fillRoot(0, 0, 3200, 1080, 0x000000);
    Sink sink;
    auto cap = ScreenCapture::create(sink.fn());
    auto dp = find(cap->shareableContent(), "DP-1");
    // Half of the monitor's 1920x1080 in each direction, which the pixel check below has to allow
    // for.
    cap->start(dp, 960, 540, 30, false, false);
    ASSERT_TRUE(sink.waitFor(1, 10s));  // the first frame is complete
    // A still screen hands nothing on: once the start has settled (a loaded X server may report
    // the initial fill late), the count stays put.
    size_t still = sink.count();
    const auto settleBy = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::this_thread::sleep_for(300ms);
        const size_t now = sink.count();
        // Two equal counts 300 ms apart, about nine frame times at 30 fps, mean the start has
        // settled. The deadline keeps a screen that never settles from looping forever.
        if (now == still || std::chrono::steady_clock::now() > settleBy) break;
        still = now;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.count(), still) << "a still screen hands nothing on";

    // Drawing uses root coordinates, so the square lies at (200, 100) on DP-1.
    test::fillRoot(1280 + 200, 100, 100, 100, 0xFFFFFF);
    ASSERT_TRUE(sink.waitFor(still + 1, 10s));
    auto got = sink.last();
    EXPECT_EQ(got.frame->width, 960);
    // Halved, the square covers x 100 to 150 and y 50 to 100. The sample at (120, 70) stays clear
    // of edges blurred by scaling, and white has a luma well above 200.
    EXPECT_GT(got.frame->y()[(100 / 2 + 20) * got.frame->strideY + 200 / 2 + 20], 200);

    size_t before = sink.count();
    cap->reemitLastFrame(30000);
    ASSERT_TRUE(sink.waitFor(before + 1, 10s));
    auto re = sink.last();
    // The same frame is handed on again without a new grab, but with later times, so that its
    // timestamps still move forward.
    EXPECT_EQ(re.frame, got.frame);
    EXPECT_GT(re.ptsUs, got.ptsUs);
    EXPECT_GT(re.captureUs, got.captureUs);
    EXPECT_LE(cap->takeDelaySummary().count, static_cast<int64_t>(sink.count()));
    cap->stop();
    EXPECT_FALSE(cap->running());
}

TEST(ScreenCapture, StartOnAMissingDisplayThrowsACaptureError) {
    auto x = startXvfb({});
    ASSERT_TRUE(x);
    Sink sink;
    auto cap = ScreenCapture::create(sink.fn());
    // Its id belongs to no monitor of this server, so start cannot find it.
    platform::Monitor ghost{424242, "ghost", 0, 0, 100, 100, false, 0};
    try {
        cap->start(ghost, 100, 100, 30, false, false);
        // Reached when start returns normally; without it a missing exception would go unnoticed.
        FAIL() << "no throw";
    } catch (const HostError& e) {
        EXPECT_EQ(e.kind(), HostError::Kind::capture);
        EXPECT_NE(std::string(e.what()).find("startCapture failed: "), std::string::npos)
            << e.what();
    }
    // A failed start must not leave the capture marked as running.
    EXPECT_FALSE(cap->running());
}

TEST(ScreenCapture, StartsAgainWhenTheDisplayComesBack) {
    auto x = startXvfb(twoMonitors());
    ASSERT_TRUE(x);
    Sink sink;
    auto cap = ScreenCapture::create(sink.fn());
    std::mutex mu;
    std::condition_variable cv;
    int resumed = 0;
    cap->setOnResumed([&] {
        std::lock_guard g(mu);
        ++resumed;
        cv.notify_all();
    });
    auto hdmi = find(cap->shareableContent(), "HDMI-1");
    cap->start(hdmi, 1280, 1024, 30, false, false);
    ASSERT_TRUE(sink.waitFor(1, 10s));
    // Leaves DP-1 in place and removes HDMI-1, the monitor being captured.
    ASSERT_TRUE(x->setMonitors({{"DP-1", 1920, 1080, 1280, 0, true}}));
    const auto stoppedBy = std::chrono::steady_clock::now() + 20s;
    // The stop is polled for, as the callback set above reports a resume and not a stop.
    while (cap->running() && std::chrono::steady_clock::now() < stoppedBy)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(cap->running()) << "the capture did not notice its display leave";
    // Counted while stopped: the first frame after the restart may be delivered before the
    // resume callback has been heard here.
    const size_t n = sink.count();
    ASSERT_TRUE(x->setMonitors(twoMonitors().monitors));
    {
        std::unique_lock g(mu);
        // The counter is tested under the lock, so a resume that came before this wait is still
        // seen.
        EXPECT_TRUE(cv.wait_for(g, 20s, [&] { return resumed == 1; }));
    }
    EXPECT_TRUE(cap->running());
    EXPECT_TRUE(sink.waitFor(n + 1, 10s)) << "a complete frame follows the restart";
    cap->stop();
}

}  // namespace
}  // namespace ovrin::host
