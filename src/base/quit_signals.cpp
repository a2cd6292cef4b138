#include "base/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <mutex>
#include <system_error>

#include "base/process_exit.h"

namespace ovrin {

namespace {

constexpr auto& kSignals = kStopSignals;

// Made once and never closed: a handler still running on another thread while the dispositions
// are restored must never write into a descriptor that has been closed and handed out again.
int gPipe[2] = {-1, -1};
// The same for the thread that runs a program's first response.
int gAtOncePipe[2] = {-1, -1};
std::once_flag gPipeOnce;
std::atomic<int> gWriteFd{-1};
std::atomic<int> gAtOnceFd{-1};
struct sigaction gPrevious[std::size(kSignals)];
// Which of kSignals this object took over; a signal the launcher set to be ignored is left alone.
bool gTaken[std::size(kSignals)];

void onSignal(int sig) {
    // First: an exit that another thread begins from here on is the clean end of a stop.
    noteStopAsked();
    const int saved = errno;
    const int fd = gWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        // A full pipe already holds a wake-up; nothing is lost by dropping this one.
        (void)!::write(fd, &byte, 1);
    }
    if (const int once = gAtOnceFd.load(std::memory_order_relaxed); once >= 0) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        (void)!::write(once, &byte, 1);
    }
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> atOnce) {
    std::call_once(gPipeOnce, [] {
        if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
        // Read by a thread that waits: only the writing end is non-blocking.
        if (::pipe2(gAtOncePipe, O_CLOEXEC) != 0 ||
            ::fcntl(gAtOncePipe[1], F_SETFL, O_NONBLOCK) != 0)
            gAtOncePipe[0] = gAtOncePipe[1] = -1;
    });
    if (gPipe[1] < 0) return;
    if (atOnce && gAtOncePipe[0] >= 0) {
        try {
            atOnce_ = std::thread([atOnce = std::move(atOnce)] {
                unsigned char byte = 0;
                ssize_t n;
                do {
                    n = ::read(gAtOncePipe[0], &byte, 1);
                } while (n < 0 && errno == EINTR);
                // A zero byte is the object's end, not a signal.
                if (n == 1 && byte != 0) atOnce(byte);
            });
            gAtOnceFd.store(gAtOncePipe[1]);
        } catch (const std::system_error&) {
            // No thread to spare: the main thread's quit path still runs.
        }
    }
    gWriteFd.store(gPipe[1]);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        // `nohup` ignores SIGHUP and a shell ignores SIGINT in a background job so that the
        // program outlives the terminal or its Ctrl+C: a signal ignored at start stays ignored.
        gTaken[i] = ::sigaction(kSignals[i], nullptr, &gPrevious[i]) == 0 &&
                    gPrevious[i].sa_handler != SIG_IGN &&
                    ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
}

QuitSignals::~QuitSignals() {
    if (gPipe[1] < 0) return;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        if (gTaken[i]) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    gWriteFd.store(-1);
    if (atOnce_.joinable()) {
        gAtOnceFd.store(-1);
        const unsigned char end = 0;
        (void)!::write(gAtOncePipe[1], &end, 1);
        atOnce_.join();
        // What the thread left unread (a signal after it ran, the end byte) goes with it.
        unsigned char buf[16];
        const int flags = ::fcntl(gAtOncePipe[0], F_GETFL);
        ::fcntl(gAtOncePipe[0], F_SETFL, flags | O_NONBLOCK);
        while (::read(gAtOncePipe[0], buf, sizeof buf) > 0) {
        }
        ::fcntl(gAtOncePipe[0], F_SETFL, flags);
    }
}

int QuitSignals::fd() const {
    return gPipe[0];
}

int QuitSignals::take() {
    if (gPipe[0] < 0) return 0;
    int last = 0;
    unsigned char buf[16];
    for (;;) {
        const ssize_t n = ::read(gPipe[0], buf, sizeof buf);
        if (n > 0) {
            last = buf[n - 1];
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return last;
    }
}

}  // namespace ovrin
