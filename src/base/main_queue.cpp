#include "base/main_queue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/serial_queue.h"

namespace ovrin {

namespace {

class ThreadMainQueue : public MainQueue {
  public:
    ThreadMainQueue() : q_("ovrin.main") {}
    void post(std::function<void()> job) override { q_.post(std::move(job)); }
    bool isMainThread() const override { return q_.isCurrent(); }

  private:
    SerialQueue q_;
};

std::mutex gMu;
// Threads that outlive `main` (the host's, the LAN scanner) still post here while the process
// exits: the slot is never destroyed.
std::shared_ptr<MainQueue>& gQueue() {
    static auto* queue = new std::shared_ptr<MainQueue>();
    return *queue;
}

std::shared_ptr<MainQueue> current() {
    std::lock_guard lk(gMu);
    if (!gQueue()) gQueue() = std::make_shared<ThreadMainQueue>();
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
