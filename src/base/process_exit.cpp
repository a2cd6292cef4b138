#include "base/process_exit.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace ovrin {

namespace {

using Clock = std::chrono::steady_clock;

// The whole exit, from its beginning to the end of the process. Longer than the process queues'
// own wait for a running job, so an orderly exit is never cut short in the usual case.
constexpr std::chrono::seconds kExitBound{5};

std::atomic<pid_t> gExitingThread{0};
// Written by a signal handler: lock-free.
std::atomic<bool> gStopAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<int> gStatus{0};
// Set by skipExitHandlers: the exit ends the process without the C library's exit.
std::atomic<bool> gSkipHandlers{false};
std::once_flag gBounded;
std::atomic<Clock::rep> gDeadline{Clock::time_point::max().time_since_epoch().count()};

std::mutex gPrologueMu;
// Read while the process exits: never destroyed.
std::function<void()>& prologue() {
    static auto* fn = new std::function<void()>();
    return *fn;
}

[[noreturn]] void libraryExit(int status) {
    using ExitFn = void (*)(int);
    if (auto real = reinterpret_cast<ExitFn>(dlsym(RTLD_NEXT, "exit"))) real(status);
    _exit(status);
}

std::atomic<bool> gForksClosed{false};
std::atomic<int> gForks{0};

// From here on no fork begins, and every one begun has let go of this process's files.
void closeForks() {
    gForksClosed.store(true);
    for (int n; (n = gForks.load()) != 0;) gForks.wait(n);
}

// Flushes the C streams and ends the process, running no exit handler and no library's
// teardown: other threads may still be inside those libraries.
[[noreturn]] void endWithoutHandlers(int status) {
    std::fflush(nullptr);
    closeForks();
    _exit(status);
}

// The end of an exit that went through `exit`.
[[noreturn]] void endProcess(int status) {
    if (gSkipHandlers.load()) endWithoutHandlers(status);
    libraryExit(status);
}

void runPrologue() {
    std::function<void()> fn;
    {
        std::lock_guard l(gPrologueMu);
        fn = prologue();
    }
    if (!fn) return;
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace

void setExitPrologue(std::function<void()> fn) {
    std::lock_guard l(gPrologueMu);
    prologue() = std::move(fn);
}

bool exitBegun() {
    return gExitingThread.load() != 0;
}

void noteStopAsked() {
    gStopAsked.store(true);
}

bool stopAsked() {
    if (gStopAsked.load()) return true;
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (int signo : kStopSignals)
        if (::sigismember(&pending, signo) == 1) return true;
    return false;
}

void boundExit(int status) {
    std::call_once(gBounded, [status] {
        if (!exitBegun()) gStatus.store(status);
        const Clock::time_point deadline = Clock::now() + kExitBound;
        gDeadline.store(deadline.time_since_epoch().count());
        // Sleeps, then ends whatever still runs: it touches nothing the exit tears down.
        try {
            std::thread([deadline] {
                std::this_thread::sleep_until(deadline);
                closeForks();
                _exit(gStatus.load());
            }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: a second caller of `exit` still ends the process by then.
        }
    });
}

void skipExitHandlers() {
    gSkipHandlers.store(true);
    static std::once_flag once;
    std::call_once(once, [] {
        // For a return from `main`, which reaches the C library's `exit` without this file:
        // handlers run in the reverse order of their registration, so this one runs before
        // every one registered until now, and next when the exit is already running them.
        // `on_exit` passes the status, which `atexit` does not.
        ::on_exit([](int status, void*) { endWithoutHandlers(status); }, nullptr);
    });
}

bool holdExitForFork() {
    // A return from `main` reaches the C library's `exit`, whose handlers run the latest
    // registered first.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(closeForks); });
    gForks.fetch_add(1);
    if (!gForksClosed.load()) return true;
    releaseExitForFork();
    return false;
}

void releaseExitForFork() {
    if (gForks.fetch_sub(1) == 1) gForks.notify_all();
}

Clock::time_point exitDeadline() {
    return Clock::time_point(Clock::duration(gDeadline.load()));
}

std::chrono::milliseconds exitTimeLeft() {
    return std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(exitDeadline() - Clock::now()),
        std::chrono::milliseconds(0));
}

}  // namespace ovrin

// Replaces the C library's `exit` for the whole process (see process_exit.h).
extern "C" void exit(int status) noexcept {
    using namespace ovrin;
    // Decided once the exit begins, by what was asked until then, not by which thread got here
    // first: a stop asked is a clean end even when the X server went away around it.
    if (stopAsked()) status = 0;
    const pid_t self = gettid();
    pid_t first = 0;
    if (gExitingThread.compare_exchange_strong(first, self)) {
        gStatus.store(status);
        boundExit(status);
        // The prologue may find the X server gone, which skips the handlers.
        runPrologue();
        closeForks();
        endProcess(status);
    }
    // From the prologue or an exit handler.
    if (first == self) endProcess(status);
    // The first caller is running the exit handlers: this thread runs none of them.
    boundExit(status);
    std::this_thread::sleep_until(exitDeadline());
    closeForks();
    _exit(gStatus.load());
}
