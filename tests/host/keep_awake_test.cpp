/*
 * Checks how a display-awake hold is taken and given back, and how often user activity is passed
 * on. A fake backend counts holds, releases and activity calls, and can refuse a hold.
 * DisplayAwake is tested through those counters, while UserActivity runs on a manual clock and
 * hands its jobs to a vector, so the test decides when they reach the backend.
 */
#include "host/media/keep_awake.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovrin::host {
namespace {

struct FakeKeepAwake : platform::KeepAwake {
    struct Hold : platform::KeepAwake::Hold {
        explicit Hold(int* released) : released_(released) {}
        // Destroying the hold is what counts as releasing it. The counter belongs to the backend,
        // which must therefore outlive its holds.
        ~Hold() override { ++*released_; }
        int* released_;
    };
    bool refuse = false;
    int holds = 0;
    int released = 0;
    int activity = 0;
    Result<std::unique_ptr<platform::KeepAwake::Hold>> holdDisplayAwake() override {
        if (refuse) return fail("no X display");
        ++holds;
        return std::unique_ptr<platform::KeepAwake::Hold>(new Hold(&released));
    }
    void userActivity() override { ++activity; }
};

TEST(DisplayAwake, ReleaseEndsTheHoldOnceAcrossReleaseAndDestruction) {
    FakeKeepAwake backend;
    {
        DisplayAwake awake("remote session from 10.0.0.2", backend);
        EXPECT_TRUE(awake.held());
        EXPECT_EQ(awake.name(), "ovrin: remote session from 10.0.0.2");
        EXPECT_EQ(backend.released, 0);
        awake.release();
        awake.release();
        EXPECT_FALSE(awake.held());
        EXPECT_EQ(backend.released, 1);
    }
    EXPECT_EQ(backend.released, 1);
    { DisplayAwake awake("x", backend); }
    // The second object was not released explicitly, so its destructor alone accounts for the
    // second release.
    EXPECT_EQ(backend.holds, 2);
    EXPECT_EQ(backend.released, 2);
}

TEST(DisplayAwake, RefusedHoldIsNotHeldAndReleasesNothing) {
    FakeKeepAwake backend;
    backend.refuse = true;
    DisplayAwake awake("remote session from 10.0.0.2", backend);
    EXPECT_FALSE(awake.held());
    awake.release();
    EXPECT_EQ(backend.released, 0);
}

TEST(UserActivity, DeclaresAtMostOncePerSecond) {
    ManualClock clock;
    auto backend = std::make_shared<FakeKeepAwake>();
    std::vector<std::function<void()>> queued;
    UserActivity activity(clock.fn(), backend,
                          [&](std::function<void()> job) { queued.push_back(std::move(job)); });
    // Input every 0.5 s from t = 0, plus an event 1 µs before the second is up.
    struct Step {
        uint64_t atUs;
        bool declares;
    };
    // The second is counted from the last declaration and its end is included: 999,999 is dropped
    // and 1,000,000 passes. Four of the eight steps declare.
    const Step steps[] = {{0, true},          {500'000, false},   {999'999, false},
                          {1'000'000, true},  {1'500'000, false}, {2'000'000, true},
                          {2'999'999, false}, {3'000'000, true}};
    size_t expected = 0;
    for (const auto& s : steps) {
        clock.set(5'000'000 + s.atUs);
        activity.declare();
        expected += s.declares;
        EXPECT_EQ(queued.size(), expected) << "at " << s.atUs;
    }
    // The display server is spoken to only on the queue.
    EXPECT_EQ(backend->activity, 0);
    for (auto& job : queued) job();
    EXPECT_EQ(backend->activity, 4);
}

}  // namespace
}  // namespace ovrin::host
