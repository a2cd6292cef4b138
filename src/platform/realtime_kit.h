#pragma once
#include <chrono>

#include "base/thread_priority.h"

namespace ovrin::platform {

// The real-time broker of this system: RealtimeKit (org.freedesktop.RealtimeKit1) on the system
// bus, which makes a thread of an unprivileged process real time, as sound servers ask it to.
// Before asking, the process's RLIMIT_RTTIME is lowered to what RealtimeKit demands (a real-time
// thread that computes that long without blocking is killed): only threads that block often may
// use it. Each call waits at most `timeout` for the bus.
RealtimeBroker realtimeKit(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

}  // namespace ovrin::platform
