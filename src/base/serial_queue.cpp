#include "base/serial_queue.h"

#include <algorithm>
#include <cstdlib>
#include <future>

#include "base/process_exit.h"
#include "base/thread_name.h"

namespace ovrin {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    thread_ = std::thread(&SerialQueue::run, state_, label_);
    threadId_ = thread_.get_id();
}

SerialQueue::~SerialQueue() {
    stop();
}

void SerialQueue::push(Item item) {
    {
        std::lock_guard lk(state_->mu);
        if (state_->stopping) return;
        item.seq = state_->seq++;
        state_->items.push(std::move(item));
    }
    state_->cv.notify_one();
}

void SerialQueue::post(Job job) {
    push(Item{std::chrono::steady_clock::now(), 0, std::move(job), nullptr, Duration{0}});
}

TimerHandle SerialQueue::postAfter(Duration delay, Job job) {
    auto c = std::make_shared<std::atomic<bool>>(false);
    push(Item{std::chrono::steady_clock::now() + delay, 0, std::move(job), c, Duration{0}});
    return TimerHandle(c);
}

TimerHandle SerialQueue::repeat(Duration interval, Job job, Duration firstDelay) {
    auto c = std::make_shared<std::atomic<bool>>(false);
    if (interval.count() <= 0) interval = Duration{1};
    push(Item{std::chrono::steady_clock::now() + firstDelay, 0, std::move(job), c, interval});
    return TimerHandle(c);
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == threadId_;
}

void SerialQueue::sync(const Job& job) {
    if (isCurrent()) {
        job();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    {
        std::lock_guard lk(state_->mu);
        if (state_->stopping) return;
    }
    post([&job, done] {
        job();
        done->set_value();
    });
    // If the queue stops before running it, the promise is destroyed and get() throws
    // broken_promise: treat that as "did not run".
    try {
        fut.get();
    } catch (const std::future_error&) {
    }
}

void SerialQueue::drainWithin(std::chrono::milliseconds limit) {
    if (isCurrent()) return;
    auto ran = std::make_shared<bool>(false);  // under the state's lock
    post([st = state_, ran] {
        {
            std::lock_guard lk(st->mu);
            *ran = true;
        }
        st->drained.notify_all();
    });
    std::unique_lock lk(state_->mu);
    state_->drained.wait_for(lk, limit,
                             [&] { return *ran || state_->abandoned || state_->stopping; });
}

void SerialQueue::stop() {
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> dropped;
    bool ended = false;
    {
        std::unique_lock lk(state_->mu);
        state_->stopping = true;
        std::swap(dropped, state_->items);
        state_->cv.notify_all();
        state_->drained.notify_all();
        if (thread_.joinable() && !isCurrent()) {
            state_->cv.wait(lk, [this] { return state_->ended || state_->abandoned; });
            ended = state_->ended;
        }
    }
    if (thread_.joinable()) {
        if (ended)
            thread_.join();
        else
            thread_.detach();  // it holds its own reference to the state
    }
    // Dropped jobs (and the promises of waiting sync calls) are destroyed outside the lock.
}

namespace {
// The state of the queue whose thread this is, for `jobNeverReturns`; its thread holds it.
thread_local void* tQueueState = nullptr;
}  // namespace

void SerialQueue::jobNeverReturns() {
    auto* st = static_cast<State*>(tQueueState);
    if (!st) return;
    {
        std::lock_guard lk(st->mu);
        st->abandoned = true;
    }
    st->cv.notify_all();
    st->drained.notify_all();
}

bool SerialQueue::stopWithin(std::chrono::milliseconds limit) {
    beginStop();
    return finishStop(std::chrono::steady_clock::now() + limit);
}

void SerialQueue::beginStop() {
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> dropped;
    {
        std::lock_guard lk(state_->mu);
        state_->stopping = true;
        std::swap(dropped, state_->items);
    }
    state_->cv.notify_all();
    state_->drained.notify_all();
    // Dropped jobs are destroyed outside the lock.
}

bool SerialQueue::finishStop(std::chrono::steady_clock::time_point deadline) {
    bool ended = false;
    if (!isCurrent()) {
        std::unique_lock lk(state_->mu);
        state_->cv.wait_until(lk, deadline, [this] { return state_->ended || state_->abandoned; });
        ended = state_->ended;
    }
    if (thread_.joinable()) {
        if (ended)
            thread_.join();
        else
            thread_.detach();  // it holds its own reference to the state
    }
    return ended;
}

namespace {

// How long the process's exit waits for the jobs its process-wide queues are running. A job
// stuck in a library call (an X server that does not answer) must not hold the exit up for good.
constexpr std::chrono::milliseconds kExitWait{2000};

std::mutex gProcessQueuesMu;
std::vector<SerialQueue*>& processQueues() {
    static auto* queues = new std::vector<SerialQueue*>();
    return *queues;
}

}  // namespace

SerialQueue& SerialQueue::forProcess(std::string label) {
    auto* queue = new SerialQueue(std::move(label));
    {
        std::lock_guard lk(gProcessQueuesMu);
        processQueues().push_back(queue);
    }
    // Registered after the libraries were loaded, so it runs before their own teardown (libX11
    // frees its locks then). Once: it stops every queue made before or after it.
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(stopProcessQueues); });
    return *queue;
}

void SerialQueue::stopProcessQueues() {
    std::vector<SerialQueue*> queues;
    {
        std::lock_guard lk(gProcessQueuesMu);
        queues = processQueues();
    }
    // All stop taking work at once; then one deadline for all of them, within the exit's own.
    for (SerialQueue* q : queues) q->beginStop();
    const auto deadline = std::min(std::chrono::steady_clock::now() + kExitWait, exitDeadline());
    for (SerialQueue* q : queues) q->finishStop(deadline);
}

void SerialQueue::run(std::shared_ptr<State> st, std::string label) {
    setThreadName(label);
    tQueueState = st.get();
    std::unique_lock lk(st->mu);
    while (true) {
        if (st->stopping) {
            st->ended = true;
            st->cv.notify_all();
            return;
        }
        if (st->items.empty()) {
            st->cv.wait(lk);
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        const Item& top = st->items.top();
        if (top.cancelled && top.cancelled->load()) {
            st->items.pop();
            continue;
        }
        if (top.due > now) {
            // Copy: a push while we wait may reallocate the heap under a reference.
            auto due = top.due;
            st->cv.wait_until(lk, due);
            continue;
        }
        Item item = std::move(const_cast<Item&>(st->items.top()));
        st->items.pop();
        lk.unlock();
        item.job();
        if (item.interval.count() <= 0) item.job = nullptr;  // release captures outside the lock
        lk.lock();
        if (item.interval.count() > 0 && !st->stopping &&
            !(item.cancelled && item.cancelled->load())) {
            item.due += item.interval;
            auto now2 = std::chrono::steady_clock::now();
            if (item.due < now2) item.due = now2;  // no burst of catch-up runs after a stall
            item.seq = st->seq++;
            st->items.push(std::move(item));
        } else if (item.job) {
            lk.unlock();
            item.job = nullptr;
            lk.lock();
        }
    }
}

}  // namespace ovrin
