#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace ovrin {

// Cancels a delayed or repeating job. `cancel` never blocks and may be called from any thread,
// including from inside the job itself; a job already running finishes.
class TimerHandle {
  public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> c) : cancelled_(std::move(c)) {}
    void cancel() const {
        if (cancelled_) cancelled_->store(true);
    }
    bool active() const { return cancelled_ && !cancelled_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// One thread running jobs in FIFO order, with delayed and repeating jobs. Jobs that refer to an
// owner should capture it weakly (see `weakJob`) so they do nothing once it is gone. The queue
// may be destroyed from one of its own jobs: its thread then finishes that job and ends.
class SerialQueue {
  public:
    using Job = std::function<void()>;
    using Duration = std::chrono::microseconds;

    // `label` is the full name used in logs ("ovrin.capture"); the OS gets a shortened form.
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    // A queue for the whole process, for work that any thread may hand it until the end: never
    // destroyed, but stopped as the process exits (the job it is running gets a bounded wait,
    // pending and later work is dropped), so none of its work touches a library after `main`
    // has returned.
    static SerialQueue& forProcess(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Job job);
    TimerHandle postAfter(Duration delay, Job job);
    // Runs `job` every `interval`, the first time after `firstDelay`.
    TimerHandle repeat(Duration interval, Job job, Duration firstDelay);
    TimerHandle repeat(Duration interval, Job job) {
        return repeat(interval, std::move(job), interval);
    }
    // Runs `job` on the queue and waits for it; runs it inline when called on the queue itself.
    // Returns without running it once the queue has stopped.
    void sync(const Job& job);
    // Waits, at most `limit`, until the job running now and those due by now have run. Waits no
    // more once the running job never returns (`jobNeverReturns`) or the queue stops; not at all
    // on the queue's own thread.
    void drainWithin(std::chrono::milliseconds limit);
    // True on the queue's own thread.
    bool isCurrent() const;
    // Stops taking work, drops what is pending and joins the thread (detaches when called on
    // the queue's own thread, or when its job never returns). Idempotent.
    void stop();
    // As `stop`, but waits at most `limit` for a job that is running to finish; a thread still
    // busy then is left to end by itself once its job returns. True when the thread has ended.
    bool stopWithin(std::chrono::milliseconds limit);
    // Called from a job that will never return (its thread met a connection it may not touch
    // again and waits for the process to end): the queue's stop, and the exit, no longer wait
    // for that thread and leave it behind. Does nothing on a thread that is not a queue's.
    static void jobNeverReturns();
    const std::string& label() const { return label_; }

  private:
    struct Item {
        std::chrono::steady_clock::time_point due;
        uint64_t seq;
        Job job;
        std::shared_ptr<std::atomic<bool>> cancelled;
        Duration interval{0};
        bool operator>(const Item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };
    // Shared with the thread, so a queue destroyed from its own job leaves the thread valid
    // state to finish on.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> items;
        uint64_t seq = 0;
        bool stopping = false;
        bool ended = false;      // the thread returns from `run` right after setting this
        bool abandoned = false;  // its job never returns (`jobNeverReturns`)
        // For `drainWithin`'s callers, apart from `cv`, whose single wake-ups go to the thread.
        std::condition_variable drained;
    };
    static void run(std::shared_ptr<State> state, std::string label);
    static void stopProcessQueues();
    void beginStop();
    // Waits for the thread to end until `deadline`, then joins it, or leaves it to end by itself.
    bool finishStop(std::chrono::steady_clock::time_point deadline);
    void push(Item item);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::thread::id threadId_;
};

// Wraps `fn(T&)` so it runs only while `owner` is still alive.
template <class T, class F>
auto weakJob(const std::shared_ptr<T>& owner, F fn) {
    return [w = std::weak_ptr<T>(owner), fn = std::move(fn)]() mutable {
        if (auto s = w.lock()) fn(*s);
    };
}

}  // namespace ovrin
