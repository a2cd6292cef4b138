/*
 * Carries texts, events and jobs between the engines and a C caller without letting exceptions
 * through. sendEvent builds and serialises a document, then hands it to the callback, and reports
 * trouble through logFailure. Jobs reach the main thread through runOnMain, or through a queue
 * wrapper that blocks asynchronous signals around each one.
 */
#include "bridge/boundary.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/main_queue.h"
#include "bridge/documents.h"

namespace ovrin::bridge {

namespace {
// NUL-terminated, so it can be handed to the callback as it stands.
constexpr char minimalClosed[] = R"({"event":"closed","error":null})";
// Breaks the build if this copy and fallbackClosedEvent ever differ.
static_assert(std::string_view(minimalClosed) == fallbackClosedEvent);
}  // namespace

char* dupText(std::string_view text) noexcept {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

void logFailure(const char* what, const char* detail) noexcept {
    try {
        // Building the message can itself throw, and an exception leaving a noexcept function
        // would end the process.
        log(std::string(what) + " failed: " + detail);
    } catch (...) {
    }
}

void sendEvent(qv_event_callback callback, void* ctx, std::string_view event,
               const std::function<nlohmann::json()>& build) noexcept {
    if (!callback) return;
    std::string text;
    const char* out = nullptr;
    try {
        text = dumpJson(build());
        // Points into text, so the callback may use the pointer only until it returns.
        out = text.c_str();
    } catch (const std::exception& e) {
        logFailure("event document", e.what());
    } catch (...) {
        logFailure("event document", "unknown error");
    }
    if (!out) {
        if (event != "closed") return;
        out = minimalClosed;
    }
    try {
        callback(ctx, out);
    } catch (...) {
        // The callback is the application's; nothing of it may unwind into the engines.
        logFailure("event callback", "threw");
    }
}

namespace {

class SignalsLeftToTheCaller : public MainQueue {
  public:
    explicit SignalsLeftToTheCaller(std::shared_ptr<MainQueue> queue) : queue_(std::move(queue)) {}
    void post(std::function<void()> job) override {
        queue_->post([job = std::move(job)] {
            // Created inside the job, because the block must apply to the thread that runs it, not
            // the one that posts it.
            const AsyncSignalsBlocked blocked;
            job();
        });
    }
    bool isMainThread() const override { return queue_->isMainThread(); }

  private:
    std::shared_ptr<MainQueue> queue_;
};

}  // namespace

std::shared_ptr<MainQueue> leavingSignalsToTheCaller(std::shared_ptr<MainQueue> queue) {
    return std::make_shared<SignalsLeftToTheCaller>(std::move(queue));
}

void runOnMain(std::function<void()> job) {
    // On the main thread the job runs before this returns, ahead of jobs already queued.
    if (isMainThread())
        job();
    else
        postMain(std::move(job));
}

}  // namespace ovrin::bridge
