#pragma once
#include <atomic>
#include <functional>
#include <thread>

namespace ovrin::test {

// A thread that runs `body(stop)` until told to stop: when this object goes, `stop` is set and
// the thread joined. Also when an assertion leaves the test early, where a joinable std::thread
// would end the whole test program.
class StoppingThread {
  public:
    explicit StoppingThread(std::function<void(const std::atomic<bool>& stop)> body)
        : thread_([this, body = std::move(body)] { body(stop_); }) {}
    ~StoppingThread() { stop(); }
    StoppingThread(const StoppingThread&) = delete;
    StoppingThread& operator=(const StoppingThread&) = delete;

    // Sets the flag and waits for the body to return.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};  // before the thread, which reads it from its first moment
    std::thread thread_;
};

}  // namespace ovrin::test
