#pragma once
#include <chrono>
#include <functional>
#include <memory>

namespace ovrin {

// The main queue: the Qt GUI thread in the app and in ovrin-host, a plain run loop in tests.
// Status delivery, cursor and clipboard polling and screen look-ups run here.
class MainQueue {
  public:
    virtual ~MainQueue() = default;
    virtual void post(std::function<void()> job) = 0;
    virtual bool isMainThread() const = 0;
};

// The installed main queue. Until one is installed, a queue of its own thread ("ovrin.main")
// serves, so tools and tests without a GUI work unchanged. That queue is stopped when the
// process exits: a job it is running gets a bounded wait to finish, pending and later jobs are
// dropped, so none of its work touches a library after `main` has returned.
std::shared_ptr<MainQueue> mainQueue();
// Shorthands for mainQueue()->post / isMainThread.
void postMain(std::function<void()> job);
bool isMainThread();
void setMainQueue(std::shared_ptr<MainQueue> queue);

// Runs `job` on the main queue and waits for it; inline when already there.
void runOnMainSync(const std::function<void()>& job);

// A main queue that a test (or a command-line tool) drives from its own thread.
class RunLoop : public MainQueue {
  public:
    RunLoop();
    ~RunLoop() override;
    void post(std::function<void()> job) override;
    bool isMainThread() const override;
    // Runs queued jobs on the calling thread (which becomes the main thread) until `quit`
    // or until `timeout` has passed.
    void run(std::chrono::milliseconds timeout = std::chrono::hours(24 * 365));
    // Runs jobs until `pred` holds (checked after each job and every 5 ms) or `timeout`.
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
    void quit();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin
