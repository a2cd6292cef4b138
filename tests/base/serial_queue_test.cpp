#include "base/serial_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

namespace {

// The two kinds of queue that live as long as the process and have no owner to stop them.
struct ExitQueue {
    const char* name;
    void (*post)(std::function<void()> job);
};

const ExitQueue kExitQueues[] = {
    {"ProcessQueue",
     [](std::function<void()> job) {
         static SerialQueue& q = SerialQueue::forProcess("ovrin.test.exit");
         q.post(std::move(job));
     }},
    {"FallbackMainQueue", [](std::function<void()> job) { postMain(std::move(job)); }},
};

void PrintTo(const ExitQueue& q, std::ostream* os) {
    *os << q.name;
}

void say(const char* text) {
    (void)!::write(2, text, std::strlen(text));
}

// Posts a job that says it started and runs for `runs`, then one that would say so if it ran;
// exits once the first has started, as a program returning from main would.
[[noreturn]] void exitWhileAJobRuns(const ExitQueue& q, std::chrono::milliseconds runs) {
    static std::atomic<bool> started{false};
    static std::chrono::milliseconds runFor;
    runFor = runs;
    setMainQueue(nullptr);  // no main queue installed: the fallback serves
    q.post([] {
        started = true;
        std::this_thread::sleep_for(runFor);
        say("running job finished\n");
    });
    q.post([] { say("pending job ran\n"); });
    while (!started) std::this_thread::sleep_for(1ms);
    std::exit(0);
}

class AtExit : public ::testing::TestWithParam<ExitQueue> {};

// Nothing of a queue's work may touch a library once main has returned: the exit waits for the
// job that is running, within a bound, and drops the rest.
TEST_P(AtExit, TheRunningJobFinishesWithinABoundAndPendingWorkIsDropped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileAJobRuns(GetParam(), 300ms), ::testing::ExitedWithCode(0),
                "^running job finished\n$");
    // A job stuck far longer (in a call to a server that does not answer) is left behind.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(exitWhileAJobRuns(GetParam(), 120s), ::testing::ExitedWithCode(0), "^$");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

INSTANTIATE_TEST_SUITE_P(Queues, AtExit, ::testing::ValuesIn(kExitQueues),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
