#include "base/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/main_queue.h"

using namespace ovrin;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsInOrderOnOneThread) {
    SerialQueue q("ovrin.test");
    std::vector<int> seen;
    std::thread::id tid;
    for (int i = 0; i < 100; ++i)
        q.post([&, i] {
            if (i == 0) tid = std::this_thread::get_id();
            EXPECT_EQ(std::this_thread::get_id(), tid);
            seen.push_back(i);
        });
    q.sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, DelayedJobsRunByDueTimeAndCancelDoesNotBlock) {
    SerialQueue q("ovrin.test");
    std::atomic<int> order{0};
    int a = 0, b = 0;
    std::atomic<bool> cancelledRan{false};
    auto h = q.postAfter(20ms, [&] { cancelledRan = true; });
    q.postAfter(30ms, [&] { b = ++order; });
    q.postAfter(10ms, [&] { a = ++order; });
    h.cancel();
    EXPECT_FALSE(h.active());
    std::this_thread::sleep_for(80ms);
    q.sync([] {});
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_FALSE(cancelledRan);
}

TEST(SerialQueue, RepeatingTimerStopsWhenCancelledFromInside) {
    SerialQueue q("ovrin.test");
    std::atomic<int> runs{0};
    std::mutex mu;
    TimerHandle h;
    {
        // The job reads the handle; hold it back until the handle is stored.
        std::lock_guard lk(mu);
        h = q.repeat(2ms, [&] {
            std::lock_guard jl(mu);
            if (++runs == 3) h.cancel();
        });
    }
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(runs.load(), 3);
}

TEST(SerialQueue, WeakJobSkipsDeadOwner) {
    SerialQueue q("ovrin.test");
    auto owner = std::make_shared<int>(7);
    int ran = 0;
    q.post(weakJob(owner, [&](int& v) { ran = v; }));
    q.sync([] {});
    EXPECT_EQ(ran, 7);
    q.post(weakJob(owner, [&](int&) { ran = 99; }));
    owner.reset();  // may or may not have run yet; if it had not, it must not run now
    q.sync([] {});
    EXPECT_TRUE(ran == 7 || ran == 99);
    auto gone = std::make_shared<int>(1);
    auto job = weakJob(gone, [&](int&) { ran = -1; });
    gone.reset();
    q.post(job);
    q.sync([] {});
    EXPECT_NE(ran, -1);
}

TEST(SerialQueue, StopFromInsideItsOwnJobDoesNotDeadlock) {
    auto q = std::make_unique<SerialQueue>("ovrin.test");
    std::atomic<bool> done{false};
    q->post([&] {
        q->stop();
        done = true;
    });
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done);
    q->post([] { FAIL() << "runs after stop"; });
    q.reset();
}

TEST(MainQueue, RunLoopServesPostsFromOtherThreads) {
    auto loop = std::make_shared<RunLoop>();
    setMainQueue(loop);
    std::atomic<bool> onMain{false};
    std::thread t([&] { postMain([&] { onMain = isMainThread(); }); });
    EXPECT_TRUE(loop->runUntil([&] { return onMain.load(); }, 2000ms));
    t.join();
    setMainQueue(nullptr);
}

TEST(SerialQueue, DestroyedFromItsOwnJobEndsCleanly) {
    std::atomic<bool> done{false}, posted{false};
    auto* q = new SerialQueue("ovrin.test");
    q->post([&] {
        while (!posted) std::this_thread::yield();  // post() has returned: nobody else uses q
        delete q;  // e.g. the last owner released on the queue's own thread
        done = true;
    });
    posted = true;
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done);
    std::this_thread::sleep_for(20ms);  // let the detached thread finish on its own state
}
