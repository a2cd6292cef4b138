#include "base/process_exit.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace ovrin {

namespace {

// How long a second caller waits for the first to end the process. Longer than the process
// queues' own wait at exit, so an orderly exit is never cut short in the usual case.
constexpr std::chrono::seconds kLateCallerWait{5};

std::atomic<pid_t> gExitingThread{0};
std::atomic<int> gStatus{0};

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

}  // namespace ovrin

// Replaces the C library's `exit` for the whole process (see process_exit.h).
extern "C" void exit(int status) noexcept {
    using namespace ovrin;
    const pid_t self = gettid();
    pid_t first = 0;
    if (gExitingThread.compare_exchange_strong(first, self)) {
        gStatus.store(status);
        runPrologue();
        libraryExit(status);
    }
    if (first == self) libraryExit(status);
    // The first caller is running the exit handlers: this thread runs none of them.
    std::this_thread::sleep_for(kLateCallerWait);
    _exit(gStatus.load());
}
