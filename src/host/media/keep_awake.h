#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "platform/keep_awake.h"

namespace ovrin::host {

// Keeps the host's display from blanking for the life of a host session: the screen saver (and
// display power saving) stays suspended until `release` or destruction.
class DisplayAwake {
  public:
    // `reason` says whom the hold is for ("remote session from <ip>").
    explicit DisplayAwake(const std::string& reason);
    DisplayAwake(const std::string& reason, platform::KeepAwake& backend);
    ~DisplayAwake();
    DisplayAwake(const DisplayAwake&) = delete;
    DisplayAwake& operator=(const DisplayAwake&) = delete;

    // Idempotent: the first call ends the hold, later ones do nothing.
    void release();
    bool held() const;
    const std::string& name() const { return name_; }

  private:
    const std::string name_;
    mutable std::mutex lock_;
    std::unique_ptr<platform::KeepAwake::Hold> hold_;
    bool held_ = false;
};

// Counts remote input as local user activity, at most once a second. `declare` returns at once:
// the display server is spoken to through `post` (the queue "ovrin.power" in the process).
class UserActivity {
  public:
    using Post = std::function<void(std::function<void()>)>;
    UserActivity(ClockFn clock, std::shared_ptr<platform::KeepAwake> backend, Post post);
    void declare();

  private:
    const ClockFn clock_;
    const std::shared_ptr<platform::KeepAwake> backend_;
    const Post post_;
    std::mutex mu_;
    uint64_t lastUs_ = 0;
};

// The process-wide UserActivity: any thread, never waits.
void declareUserActivity();

}  // namespace ovrin::host
