#include "platform/x11/connection_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/process_exit.h"

namespace ovrin::platform::x11 {

namespace {

constexpr uint8_t kError = 0, kReply = 1, kGenericEvent = 35;

}  // namespace

bool ReplyScanner::feed(const uint8_t* data, size_t n) {
    size_t at = 0;
    while (at < n && !answered_) {
        if (headLen_ < sizeof head_) {
            const size_t take = std::min(sizeof head_ - headLen_, n - at);
            std::memcpy(head_ + headLen_, data + at, take);
            headLen_ += take;
            at += take;
            if (headLen_ < sizeof head_) break;
            uint16_t sequence = 0;
            uint32_t words = 0;
            std::memcpy(&sequence, head_ + 2, sizeof sequence);
            std::memcpy(&words, head_ + 4, sizeof words);
            const uint8_t type = head_[0] & 0x7f;  // the top bit marks a sent event
            rest_ = 32 - sizeof head_ +
                    (type == kReply || type == kGenericEvent ? uint64_t(words) * 4 : 0);
            if ((head_[0] == kReply || head_[0] == kError) && sequence == sequence_)
                answered_ = true;
            continue;
        }
        const uint64_t skip = std::min<uint64_t>(rest_, n - at);
        rest_ -= skip;
        at += size_t(skip);
        if (rest_ == 0) headLen_ = 0;
    }
    return answered_;
}

namespace {

// Where the kernel keeps this process's command line: what /proc/PID/cmdline and `ps` show.
struct ArgArea {
    char* start = nullptr;
    size_t size = 0;
};

// Fields 48 and 49 of /proc/self/stat (arg_start, arg_end); none when they cannot be read.
ArgArea argArea() {
    char text[2048];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return {};
    text[n] = 0;
    // The name in parentheses may hold spaces and parentheses: the fields start after the last.
    const char* at = std::strrchr(text, ')');
    if (!at) return {};
    unsigned long long start = 0, end = 0;
    // Field 3 follows the name; on to the space before field 48, arg_start.
    for (int field = 3; field <= 48 && at; ++field) at = std::strchr(at + 1, ' ');
    if (!at || std::sscanf(at + 1, "%llu %llu", &start, &end) != 2 || end <= start) return {};
    return {reinterpret_cast<char*>(start), size_t(end - start)};
}

// Closes every descriptor but `a` and `b`.
void closeAllBut(int a, int b) {
    if (a > b) std::swap(a, b);
    if (a > 0) ::close_range(0, unsigned(a) - 1, 0);
    if (b > a + 1) ::close_range(unsigned(a) + 1, unsigned(b) - 1, 0);
    ::close_range(unsigned(b) + 1, ~0U, 0);
}

// The keeper's life, after the fork: only calls that take no lock.
[[noreturn]] void keep(int fd, int told, uint16_t sequence, ArgArea args) {
    // It inherits the forking thread's signal mask: a stop signal must still end it.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(sig, &byDefault, nullptr);
    // Named for whoever lists the processes, by its name and by its command line, which would
    // otherwise be the program's own; the raw call, as a sanitizer's wrapper of it locks.
    static constexpr char kName[] = "ovrin-keeper";
    ::syscall(SYS_prctl, PR_SET_NAME, kName, 0, 0, 0);
    if (args.size > 0) {
        const size_t n = std::min(args.size - 1, sizeof kName - 1);
        for (size_t i = 0; i < args.size; ++i) args.start[i] = i < n ? kName[i] : 0;
    }
    // While the program reads the connection, the keeper reads none of it: what it took would be
    // missing there. A hang-up (the server's, or the program's own close) ends it too.
    for (;;) {
        pollfd p[2] = {{told, POLLIN, 0}, {fd, POLLRDHUP, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(0);
        }
        if (p[1].revents) ::_exit(0);
        if (!p[0].revents) continue;
        char byte;
        const ssize_t r = ::read(told, &byte, 1);
        if (r == 1) ::_exit(0);
        if (r == 0) break;
        if (errno != EINTR && errno != EAGAIN) break;
    }
    // The program reads no more: the answer is the keeper's to wait for.
    ReplyScanner scanner(sequence);
    uint8_t buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) ::_exit(0);
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            if (scanner.feed(buf, size_t(r))) ::_exit(0);
            continue;
        }
        if (r == 0 || (errno != EINTR && errno != EAGAIN)) ::_exit(0);
    }
}

}  // namespace

ConnectionKeeper ConnectionKeeper::start(int fd, uint16_t sequence) {
    if (fd < 0) return {};
    // A socket pair rather than a pipe: a byte sent to a keeper that has already ended raises
    // no SIGPIPE here.
    int tell[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tell) != 0) return {};
    Fd told(tell[0]), teller(tell[1]);
    // Read here: after the fork only calls that take no lock are safe.
    const ArgArea args = argArea();
    // Until the first child has closed its copies of this process's files, this process does not
    // end: a port it held would outlive it for a moment.
    if (!holdExitForFork()) return {};
    // `_Fork` runs no fork handlers, which could wait on locks of threads stuck elsewhere.
    const pid_t middle = ::_Fork();
    if (middle < 0) {
        releaseExitForFork();
        return {};
    }
    if (middle == 0) {
        // Before anything else, and before this process is waited for: once it has ended no
        // process of the program but this one holds its sockets.
        closeAllBut(fd, told.get());
        // The keeper's parent ends at once, so no process of the program waits for it.
        if (::_Fork() != 0) ::_exit(0);
        keep(fd, told.get(), sequence, args);
    }
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    releaseExitForFork();
    return ConnectionKeeper(std::move(teller));
}

void ConnectionKeeper::answered() {
    if (!tell_) return;
    const char byte = 1;
    ssize_t r;
    do {
        r = ::send(tell_.get(), &byte, 1, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    tell_.reset();
}

}  // namespace ovrin::platform::x11
