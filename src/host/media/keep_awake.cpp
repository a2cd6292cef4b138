#include "host/media/keep_awake.h"

#include "base/log.h"
#include "base/serial_queue.h"

namespace ovrin::host {

namespace {

// Host sessions start and end on their own threads until the process ends, also while it exits:
// the backend is never destroyed.
platform::KeepAwake& processKeepAwake() {
    static platform::KeepAwake* backend = platform::KeepAwake::create().release();
    return *backend;
}

}  // namespace

DisplayAwake::DisplayAwake(const std::string& reason) : DisplayAwake(reason, processKeepAwake()) {}

DisplayAwake::DisplayAwake(const std::string& reason, platform::KeepAwake& backend)
    : name_("ovrin: " + reason) {
    auto hold = backend.holdDisplayAwake();
    if (!hold) {
        log("power: could not keep the display awake (XScreenSaverSuspend: " + hold.error().text() +
            ")");
        return;
    }
    hold_ = std::move(*hold);
    held_ = true;
}

DisplayAwake::~DisplayAwake() {
    release();
}

void DisplayAwake::release() {
    std::unique_ptr<platform::KeepAwake::Hold> hold;
    {
        std::lock_guard g(lock_);
        if (!held_) return;
        held_ = false;
        hold = std::move(hold_);
    }
    // Ends the suspension outside the lock.
    hold.reset();
}

bool DisplayAwake::held() const {
    std::lock_guard g(lock_);
    return held_;
}

UserActivity::UserActivity(ClockFn clock, std::shared_ptr<platform::KeepAwake> backend, Post post)
    : clock_(std::move(clock)), backend_(std::move(backend)), post_(std::move(post)) {}

void UserActivity::declare() {
    uint64_t now = clock_();
    {
        std::lock_guard g(mu_);
        if (lastUs_ != 0 && now - lastUs_ <= 999'999) return;
        lastUs_ = now;
    }
    post_([backend = backend_] { backend->userActivity(); });
}

void declareUserActivity() {
    // Both live for the process: a host session injects input until the process ends.
    static SerialQueue* queue = &SerialQueue::forProcess("ovrin.power");
    static UserActivity* activity = new UserActivity(
        monotonicUs, std::shared_ptr<platform::KeepAwake>(platform::KeepAwake::create()),
        [](std::function<void()> job) { queue->post(std::move(job)); });
    activity->declare();
}

}  // namespace ovrin::host
