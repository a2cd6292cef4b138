#include "base/main_queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/process_exit.h"
#include "base/serial_queue.h"

namespace ovrin {

namespace {

// How long the process's exit waits for a job the fallback queue is running. A job stuck in a
// library call (an X server that does not answer) must not hold the exit up for good.
constexpr std::chrono::milliseconds kExitWait{2000};

class ThreadMainQueue : public MainQueue {
  public:
    ThreadMainQueue() : q_("ovrin.main") {}
    void post(std::function<void()> job) override { q_.post(std::move(job)); }
    bool isMainThread() const override { return q_.isCurrent(); }
    bool stopWithin(std::chrono::milliseconds limit) { return q_.stopWithin(limit); }

  private:
    SerialQueue q_;
};

// Serves once the process is exiting: nothing posted from then on runs.
class ClosedMainQueue : public MainQueue {
  public:
    void post(std::function<void()>) override {}
    bool isMainThread() const override { return false; }
};

std::mutex gMu;
bool gExiting = false;  // under gMu
// Threads that outlive `main` (the host's, the LAN scanner) still post here while the process
// exits: the slots are never destroyed.
std::shared_ptr<MainQueue>& gQueue() {
    static auto* queue = new std::shared_ptr<MainQueue>();
    return *queue;
}
std::weak_ptr<ThreadMainQueue>& gFallback() {
    static auto* fallback = new std::weak_ptr<ThreadMainQueue>();
    return *fallback;
}

// The fallback queue's owner at exit. Registered with atexit when the queue is made, so it runs
// before the libraries' own teardown (libX11 frees its locks then): its thread has ended, or
// was given its bounded wait, before anything it might call is gone. Work still pending is
// dropped; nothing posted afterwards runs.
void stopFallbackAtExit() {
    std::shared_ptr<ThreadMainQueue> fallback;
    {
        std::lock_guard lk(gMu);
        gExiting = true;
        fallback = gFallback().lock();
    }
    // Within the exit's own bound.
    if (fallback) fallback->stopWithin(std::min(kExitWait, exitTimeLeft()));
}

std::shared_ptr<MainQueue> current() {
    std::lock_guard lk(gMu);
    if (!gQueue()) {
        if (gExiting) {
            static auto* closed = new std::shared_ptr<MainQueue>(new ClosedMainQueue());
            return *closed;
        }
        auto fallback = std::make_shared<ThreadMainQueue>();
        gFallback() = fallback;
        gQueue() = fallback;
        // Once per queue made: the latest registration runs first at exit.
        std::atexit(stopFallbackAtExit);
    }
    return gQueue();
}

}  // namespace

std::shared_ptr<MainQueue> mainQueue() {
    return current();
}
void postMain(std::function<void()> job) {
    current()->post(std::move(job));
}
bool isMainThread() {
    return current()->isMainThread();
}

void setMainQueue(std::shared_ptr<MainQueue> queue) {
    std::lock_guard lk(gMu);
    gQueue() = std::move(queue);
}

void runOnMainSync(const std::function<void()>& job) {
    auto q = current();
    if (q->isMainThread()) {
        job();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    q->post([&job, done] {
        job();
        done->set_value();
    });
    try {
        fut.get();
    } catch (const std::future_error&) {
    }
}

struct RunLoop::Impl {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool quit = false;
    std::thread::id owner;
};

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}
RunLoop::~RunLoop() = default;

void RunLoop::post(std::function<void()> job) {
    {
        std::lock_guard lk(impl_->mu);
        impl_->jobs.push_back(std::move(job));
    }
    impl_->cv.notify_all();
}

bool RunLoop::isMainThread() const {
    std::lock_guard lk(impl_->mu);
    return impl_->owner == std::this_thread::get_id();
}

void RunLoop::run(std::chrono::milliseconds timeout) {
    runUntil([] { return false; }, timeout);
}

bool RunLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(impl_->mu);
    impl_->owner = std::this_thread::get_id();
    impl_->quit = false;
    while (true) {
        lk.unlock();
        if (pred()) return true;
        lk.lock();
        if (impl_->quit) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (impl_->jobs.empty()) {
            impl_->cv.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(5)));
            continue;
        }
        auto job = std::move(impl_->jobs.front());
        impl_->jobs.pop_front();
        lk.unlock();
        job();
        lk.lock();
    }
}

void RunLoop::quit() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->quit = true;
    }
    impl_->cv.notify_all();
}

}  // namespace ovrin
