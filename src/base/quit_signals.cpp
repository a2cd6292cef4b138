#include "base/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <system_error>

#include "base/process_exit.h"

namespace ovrin {

namespace {

constexpr auto& kSignals = kStopSignals;
static_assert(std::size(kSignals) == 3);

bool ignored(int sig) {
    struct sigaction now {};
    return ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

void holdStopSignalsAtStart(int, char**, char**) {
    // The kernel's own sigaction and mask: the handler comes first on every architecture, and
    // the mask is one word of 64 signals.
    struct {
        uintptr_t handler;
        unsigned long rest[8];
    } now{};
    uint64_t hold = 0;
    for (int sig : kSignals)
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &now, sizeof(uint64_t)) != 0 ||
            now.handler != reinterpret_cast<uintptr_t>(SIG_IGN))
            hold |= uint64_t{1} << (sig - 1);
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &hold, nullptr, sizeof hold);
}

void releaseStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

QuitSignals::QuitSignals(std::function<void(int)> atOnce) {
    sigset_t held, before;
    sigemptyset(&held);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        taken_[i] = !ignored(kSignals[i]);
        if (taken_[i]) sigaddset(&held, kSignals[i]);
    }
    pthread_sigmask(SIG_BLOCK, &held, &before);
    for (size_t i = 0; i < std::size(kSignals); ++i)
        wasHeld_[i] = sigismember(&before, kSignals[i]) == 1;

    signalFd_ = ::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK);
    end_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || end_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_[0] = wake_[1] = -1;
        closeFd(signalFd_);
        closeFd(end_);
        // Nothing would read them: a stop ends the program by its default action.
        pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
        return;
    }
    try {
        reader_ = std::thread([this, atOnce = std::move(atOnce)] {
            bool first = true;
            for (;;) {
                pollfd wait[2] = {{signalFd_, POLLIN, 0}, {end_, POLLIN, 0}};
                if (::poll(wait, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (wait[1].revents) return;
                signalfd_siginfo info{};
                if (::read(signalFd_, &info, sizeof info) != sizeof info) continue;
                const int signo = static_cast<int>(info.ssi_signo);
                // First: an exit that another thread begins from here on is the clean end of a
                // stop.
                noteStopAsked();
                const unsigned char byte = static_cast<unsigned char>(signo);
                // A full pipe already holds a wake-up; nothing is lost by dropping this one.
                (void)!::write(wake_[1], &byte, 1);
                if (first && atOnce) atOnce(signo);
                first = false;
            }
        });
    } catch (const std::system_error&) {
        // No thread to spare: nothing takes the signals, they end the program as they would.
        closeFd(signalFd_);
        closeFd(end_);
        closeFd(wake_[0]);
        closeFd(wake_[1]);
        pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
    }
}

QuitSignals::~QuitSignals() {
    if (!reader_.joinable()) return;
    const uint64_t one = 1;
    (void)!::write(end_, &one, sizeof one);
    reader_.join();
    closeFd(signalFd_);
    closeFd(end_);
    closeFd(wake_[0]);
    closeFd(wake_[1]);
    sigset_t release;
    sigemptyset(&release);
    for (size_t i = 0; i < std::size(kSignals); ++i)
        if (taken_[i] && !wasHeld_[i]) sigaddset(&release, kSignals[i]);
    pthread_sigmask(SIG_UNBLOCK, &release, nullptr);
}

int QuitSignals::fd() const {
    return wake_[0];
}

int QuitSignals::take() {
    if (wake_[0] < 0) return 0;
    int last = 0;
    unsigned char buf[16];
    for (;;) {
        const ssize_t n = ::read(wake_[0], buf, sizeof buf);
        if (n > 0) {
            last = buf[n - 1];
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return last;
    }
}

}  // namespace ovrin
