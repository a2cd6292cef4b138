#pragma once
// What every qv_* function shares: returned texts, events handed to C callbacks, main-thread
// work, the catch-all that keeps exceptions from crossing the boundary, and the caller's signals
// left to the caller (see base/async_signals.h).
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/async_signals.h"
#include "base/main_queue.h"
#include "bridge/qv.h"

namespace ovrin::bridge {

// A malloc'ed copy for the caller to release with qv_free; NULL when memory runs out.
char* dupText(std::string_view text) noexcept;

// Builds one event document, serialises it and calls `callback` (when set) with the text, on the
// calling thread. A document that cannot be built is dropped with a log line, except "closed":
// a viewer's last event always goes out, in its minimal form if need be.
void sendEvent(qv_event_callback callback, void* ctx, std::string_view event,
               const std::function<nlohmann::json()>& build) noexcept;

// Runs `job` at once on the main thread, else queues it there without waiting.
void runOnMain(std::function<void()> job);

// `queue`, with every job run as a qv_* call runs: the asynchronous signals blocked on the
// caller's thread that runs it, so that no thread started in the job takes them.
std::shared_ptr<MainQueue> leavingSignalsToTheCaller(std::shared_ptr<MainQueue> queue);

// Runs `body` with the asynchronous signals blocked (every thread it starts inherits that); an
// exception is logged with `what` and `fallback` returned instead.
template <class T, class F>
T guarded(const char* what, T fallback, F&& body) noexcept;
void logFailure(const char* what, const char* detail) noexcept;

template <class T, class F>
T guarded(const char* what, T fallback, F&& body) noexcept {
    const AsyncSignalsBlocked blocked;
    try {
        return body();
    } catch (const std::exception& e) {
        logFailure(what, e.what());
    } catch (...) {
        logFailure(what, "unknown error");
    }
    return fallback;
}

// The same for functions without a result.
template <class F>
void guardedVoid(const char* what, F&& body) noexcept {
    const AsyncSignalsBlocked blocked;
    try {
        body();
    } catch (const std::exception& e) {
        logFailure(what, e.what());
    } catch (...) {
        logFailure(what, "unknown error");
    }
}

}  // namespace ovrin::bridge
