/*
 * Holds a process-wide lost flag and the callbacks waiting on it; the flag must be claimed before
 * the waiters are woken, or a late registration could be missed.
 */
#include "platform/display_server.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace ovrin::platform {

namespace {

std::atomic<bool> gLost{false};
std::mutex gWakersMu;
// Whoever waits on work of a thread that may be parked on the server.
std::vector<std::function<void()>>& wakers() {
    static auto* list = new std::vector<std::function<void()>>();
    return *list;
}

}  // namespace

bool displayServerKnownLost() {
    return gLost.load();
}

bool claimDisplayServerLost() {
    return !gLost.exchange(true);
}

void wakeDisplayServerWaiters() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard l(gWakersMu);
        wake = wakers();
    }
    for (const auto& fn : wake) fn();
}

void wakeWhenDisplayServerLost(std::function<void()> wake) {
    {
        std::lock_guard l(gWakersMu);
        // Checked under the list's lock: if the flag is still false here, the callback is listed
        // before the waking thread copies the list.
        if (!gLost.load()) {
            wakers().push_back(std::move(wake));
            return;
        }
    }
    wake();
}

}  // namespace ovrin::platform
