#pragma once
#include <atomic>
#include <functional>

#include "base/error.h"

namespace ovrin {

// How urgently a thread's work must run when every core is busy. A busy CPU must not look like a
// bad network to the rate control, nor turn the viewer's picture into a slideshow: the media
// threads of both sides are raised above ordinary programs where the system allows it, and run
// as before where it does not.
enum class ServiceClass {
    transport,  // host UDP send and receive: little work, each packet late is a frame late
    capture,    // screen grabs and their conversion, a few ms per frame
    encode,     // the encoder and the worker threads it starts, the bulk of the host's CPU
    receive,    // the viewer's UDP receive: the host's transport, on the viewing side
    decode,     // the viewer's decoder, the worker threads it starts and the picture conversion
};

// What a raise achieved for the calling thread.
enum class PriorityRaise { realtime, nice, none };

// The raw scheduler calls for the calling thread, apart so tests can refuse them.
class SchedulerCalls {
  public:
    virtual ~SchedulerCalls() = default;
    // Round-robin real-time scheduling at `priority` (1..99); false when refused.
    virtual bool setRealtime(int priority) = 0;
    // The ordinary scheduling class at `nice`; false when refused.
    virtual bool setNice(int nice) = 0;
    // The real-time priority an unprivileged thread may take (RLIMIT_RTPRIO), 0 for none.
    virtual int realtimeLimit() = 0;
    // Asks the system's real-time broker to make the calling thread round-robin real time at
    // `priority`, for a process that may not do so itself; an error says why not.
    virtual Result<void> brokerRealtime(int priority) = 0;

    struct Saved {
        int policy = 0;
        int priority = 0;
        int nice = 0;
    };
    virtual Saved save() = 0;
    // Lowering a thread back is always allowed.
    virtual void restore(const Saved& s) = 0;

    // The calling thread's own scheduler, with the broker installed by `setRealtimeBroker`.
    static SchedulerCalls& system();

    // Set once the refusal of real time has been logged, by the host and by the viewer (one
    // process may be both).
    std::atomic<bool> refusalLogged{false};
    std::atomic<bool> viewerRefusalLogged{false};
};

// The system's real-time broker (RealtimeKit on Linux, as sound servers use it): makes the
// calling thread real time at a priority. Programs install it at start; without one, brokered
// real time is refused.
using RealtimeBroker = std::function<Result<void>(int priority)>;
void setRealtimeBroker(RealtimeBroker broker);

// Raises the calling thread for its class: transport and receive to round-robin real time (far
// below the kernel's own threads at 50; under RLIMIT_RTPRIO when the process is not privileged,
// else from the real-time broker), capture, encode, decode and a transport or receive thread that
// cannot have real time to a lower nice value; where neither is allowed nothing changes. A
// transport or receive thread that gets no real time says so in the log, once per `calls` for
// the host and once for the viewer.
PriorityRaise raiseThreadPriority(ServiceClass c, SchedulerCalls& calls = SchedulerCalls::system());

// Runs `fn` with the calling thread raised for `c` and puts it back afterwards. Threads that `fn`
// starts inherit the raise (a codec's worker threads are started when it opens).
void withRaisedPriority(ServiceClass c, const std::function<void()>& fn,
                        SchedulerCalls& calls = SchedulerCalls::system());

}  // namespace ovrin
