#pragma once
// Where a signal sent to the process goes. The kernel hands a signal sent to the whole process
// (SIGTERM from a session manager, SIGINT from a terminal, SIGCHLD, SIGUSR1…) to any one thread
// that does not block it. A program that uses this library decides how it takes them, often on
// one thread of its own (a `signalfd`, `sigwait`), with the signals blocked there; a thread of
// the library that left them unblocked would take such a signal instead, by its default action,
// and end the process where it stands.
//
// So no thread the library starts takes one: a new thread starts with its creator's signal mask,
// and the library's work that runs on a thread not its own (every qv_* call, every job of the
// main queue) runs inside an `AsyncSignalsBlocked` scope. Every thread started there, by the
// library or by Qt, FFmpeg, PulseAudio or Xlib inside it, starts with the asynchronous signals
// blocked, and so does every thread those start in turn.
//
// The synchronous signals (the thread's own fault: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGABRT, SIGSYS) and SIGPIPE are left alone: they go to the thread that caused them.
#include <signal.h>

namespace ovrin {

class AsyncSignalsBlocked {
  public:
    // Blocks the asynchronous signals on the calling thread; one that comes meanwhile waits.
    AsyncSignalsBlocked() noexcept;
    // Gives the thread the mask it had before.
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

}  // namespace ovrin
