/*
 * Turns PulseAudio's asynchronous state changes into blocking waits with a time limit. State
 * callbacks and the Deadline's timer both signal the loop, and the wait loop shared by both
 * waitReady overloads then looks again at the state and the deadline. One Deadline can span the
 * context's wait and the stream's, so its limit covers the whole connection. It must be destroyed
 * before closeConnection frees the loop it points to.
 */
#include "platform/pulse/pulse_wait.h"

#include <pulse/error.h>
#include <pulse/rtclock.h>

namespace ovrin::platform::pulse {

Deadline::Deadline(pa_threaded_mainloop* loop, pa_context* ctx, std::chrono::milliseconds limit)
    : loop_(loop), limit_(limit) {
    // On the monotonic clock: a wall-clock step must not move the deadline.
    event_ = pa_context_rttime_new(
        ctx, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC,
        &Deadline::fire, this);
    // Without a timer nothing could end the wait: count it as passed.
    if (!event_) passed_ = true;
}

Deadline::~Deadline() {
    // With the loop locked, the timer cannot fire while it is being freed, so `fire` never sees a
    // destroyed Deadline.
    if (event_) pa_threaded_mainloop_get_api(loop_)->time_free(event_);
}

void Deadline::fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* d = static_cast<Deadline*>(self);
    // Set before the signal, so a woken waiter finds it; the event stays allocated until the
    // destructor frees it.
    d->passed_ = true;
    pa_threaded_mainloop_signal(d->loop_, 0);
}

namespace {

Error notAnswering(const Deadline& deadline) {
    return Error("sound server not answering",
                 Error("no reply within " + std::to_string(deadline.limit().count()) + " ms"));
}

Error serverError(pa_context* ctx) {
    const int err = pa_context_errno(ctx);
    Error cause("PulseAudio: " + std::string(pa_strerror(err)));
    if (err == PA_ERR_CONNECTIONREFUSED || err == PA_ERR_INVALIDSERVER)
        return Error("no sound server", cause);
    return Error("sound server failed", cause);
}

// Waits until `state()` is `ready`, fails once it is no longer good or the deadline passed.
template <class State, class GetState, class IsGood>
Result<void> waitFor(pa_threaded_mainloop* loop, pa_context* ctx, const Deadline& deadline,
                     State ready, GetState state, IsGood good) {
    for (;;) {
        // The state is read before the deadline: a connection that became ready just as the time
        // ran out still counts as ready.
        const State s = state();
        if (s == ready) return {};
        if (!good(s)) return std::unexpected(serverError(ctx));
        if (deadline.passed()) return std::unexpected(notAnswering(deadline));
        // Releases the loop's lock while sleeping, which lets the callbacks run, and holds it
        // again on return. A wake-up does not say what changed, hence the loop.
        pa_threaded_mainloop_wait(loop);
    }
}

}  // namespace

Result<void> waitReady(pa_threaded_mainloop* loop, pa_context* ctx, const Deadline& deadline) {
    return waitFor(
        loop, ctx, deadline, PA_CONTEXT_READY, [&] { return pa_context_get_state(ctx); },
        [](pa_context_state_t s) { return PA_CONTEXT_IS_GOOD(s); });
}

Result<void> waitReady(pa_threaded_mainloop* loop, pa_context* ctx, pa_stream* stream,
                       const Deadline& deadline) {
    return waitFor(
        loop, ctx, deadline, PA_STREAM_READY, [&] { return pa_stream_get_state(stream); },
        [](pa_stream_state_t s) { return PA_STREAM_IS_GOOD(s); });
}

void closeConnection(pa_threaded_mainloop*& loop, pa_context*& ctx, pa_stream*& stream) {
    // Makes a repeated call harmless, such as an explicit stop followed by the owner's destructor.
    if (!loop) return;
    pa_threaded_mainloop_stop(loop);
    if (stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    if (ctx) {
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
    }
    // Last, because the context was built on this loop's API and still uses it while
    // disconnecting.
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
}

}  // namespace ovrin::platform::pulse
