#include "base/serial_queue.h"

#include <future>

#include "base/thread_name.h"

namespace ovrin {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() { stop(); }

void SerialQueue::push(Item item) {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        item.seq = seq_++;
        items_.push(std::move(item));
    }
    cv_.notify_one();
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

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::sync(const Job& job) {
    if (isCurrent()) {
        job();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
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

void SerialQueue::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        while (!items_.empty()) items_.pop();
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        if (isCurrent())
            thread_.detach();
        else
            thread_.join();
    }
}

void SerialQueue::run() {
    setThreadName(label_);
    std::unique_lock lk(mu_);
    while (true) {
        if (stopping_) return;
        if (items_.empty()) {
            cv_.wait(lk);
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        const Item& top = items_.top();
        if (top.cancelled && top.cancelled->load()) {
            items_.pop();
            continue;
        }
        if (top.due > now) {
            // A copy: wait_until keeps reading its argument while a push may move the items.
            const auto due = top.due;
            cv_.wait_until(lk, due);
            continue;
        }
        Item item = std::move(const_cast<Item&>(items_.top()));
        items_.pop();
        lk.unlock();
        item.job();
        lk.lock();
        if (item.interval.count() > 0 && !stopping_ && !(item.cancelled && item.cancelled->load())) {
            item.due += item.interval;
            auto now2 = std::chrono::steady_clock::now();
            if (item.due < now2) item.due = now2;  // no burst of catch-up runs after a stall
            item.seq = seq_++;
            items_.push(std::move(item));
        }
    }
}

}  // namespace ovrin
