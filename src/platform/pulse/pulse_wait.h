#pragma once
// Bounded waits on a PulseAudio threaded main loop, and the teardown of a connection made on
// one. A sound server that was stopped (or hangs) accepts the connection and then never
// answers, and libpulse waits for it without end: every wait here also ends at a deadline, and
// the teardown waits for nothing from the server, so nothing that connects to it can hang.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>

#include "base/error.h"

namespace ovrin::platform::pulse {

// A timer on the loop that wakes the waits below once `limit` has passed. Create and destroy it
// with the loop locked.
class Deadline {
  public:
    Deadline(pa_threaded_mainloop* loop, pa_context* ctx, std::chrono::milliseconds limit);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool passed() const { return passed_; }
    std::chrono::milliseconds limit() const { return limit_; }

  private:
    static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

    pa_threaded_mainloop* loop_;
    pa_time_event* event_ = nullptr;
    std::chrono::milliseconds limit_;
    bool passed_ = false;  // written on the loop's thread, read by waiters, both under its lock
};

// With the loop locked and running: waits until the context (stream) is ready. An error says
// why not: "sound server not answering" when the deadline passed first, "no sound server" when
// none accepts the connection, else what the server reported. The state callbacks must signal
// the loop.
Result<void> waitReady(pa_threaded_mainloop* loop, pa_context* ctx, const Deadline& deadline);
Result<void> waitReady(pa_threaded_mainloop* loop, pa_context* ctx, pa_stream* stream,
                       const Deadline& deadline);

// With the loop unlocked, from any state a start left behind: stops the loop, which joins its
// thread, so no callback runs after this; then disconnects and frees the stream and the context
// (their callbacks cleared first: disconnecting calls them at once) and frees the loop. Each
// pointer is null afterwards; a null loop means nothing was started.
void closeConnection(pa_threaded_mainloop*& loop, pa_context*& ctx, pa_stream*& stream);

}  // namespace ovrin::platform::pulse
