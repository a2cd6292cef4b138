#pragma once
// A restartable one-shot timer on the GUI thread, behind a seam so that the chrome's delays
// (toast hide, edge panel collapse) can be driven step by step in tests.
#include <chrono>
#include <functional>
#include <memory>

namespace ovrin::viewer {

class OneShotTimer {
  public:
    virtual ~OneShotTimer() = default;
    // Replaces any pending shot: `fire` runs once, `delay` from now, on the GUI thread.
    virtual void start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    // Drops the pending shot, if any; its callback never runs.
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

// The real timer (a single-shot QTimer). Destroying it cancels the shot, so an owner that holds
// its timer never sees a callback after it is gone.
std::unique_ptr<OneShotTimer> makeQtOneShotTimer();

}  // namespace ovrin::viewer
