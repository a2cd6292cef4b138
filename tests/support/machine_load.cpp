#include "support/machine_load.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ovrin::test {

namespace {

constexpr const char* kTurnFile = "/tmp/ovrin-every-core-test.lock";

// Busy and total ticks of all CPUs, from the first line of /proc/stat.
void machineTicks(uint64_t& busy, uint64_t& total) {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    uint64_t v[10] = {};
    for (auto& x : v) stat >> x;
    // user nice system idle iowait irq softirq steal guest guest_nice; guest time is in user.
    busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    total = busy + v[3] + v[4];
}

// User and system ticks of every thread of `pid` so far; 0 when it is gone.
uint64_t processTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stoull(field);
    return ticks;
}

}  // namespace

EveryCoreTurn::EveryCoreTurn(std::chrono::seconds patience) {
    const int fd = ::open(kTurnFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // Tests of another user share the file.
    (void)::fchmod(fd, 0666);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    fd_ = fd;
}

EveryCoreTurn::~EveryCoreTurn() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::unique_ptr<Process>> busyLoopOnEveryCore(std::chrono::seconds atMost) {
    std::vector<std::unique_ptr<Process>> hogs;
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i)
        hogs.push_back(Process::start({"timeout", std::to_string(atMost.count()), "sh", "-c",
                                       "while :; do :; done"}));
    return hogs;
}

OtherLoad::OtherLoad(std::vector<pid_t> own) : own_(std::move(own)) {
    own_.push_back(::getpid());
    machineTicks(busy_, total_);
    mine_ = ownTicks();
}

uint64_t OtherLoad::ownTicks() const {
    uint64_t ticks = 0;
    for (pid_t p : own_)
        if (p > 0) ticks += processTicks(p);
    return ticks;
}

double OtherLoad::cores() {
    uint64_t busy = 0, total = 0;
    machineTicks(busy, total);
    const uint64_t mine = ownTicks();
    const long n = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    double out = 0;
    if (total > total_) {
        const double others = static_cast<double>(busy - busy_) - static_cast<double>(mine - mine_);
        out = std::max(0.0, others) * static_cast<double>(n) / static_cast<double>(total - total_);
    }
    busy_ = busy;
    total_ = total;
    mine_ = mine;
    return out;
}

ThreadsStartedAboveLoad::ThreadsStartedAboveLoad() {
    // Linux keeps a nice value per thread, and a new thread starts with its creator's.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    previous_ = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    raised_ = previous_ > -10 && ::setpriority(PRIO_PROCESS, tid, -10) == 0;
}

ThreadsStartedAboveLoad::~ThreadsStartedAboveLoad() {
    if (raised_)
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), previous_);
}

}  // namespace ovrin::test
