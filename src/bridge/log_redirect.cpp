#include "bridge/log_redirect.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/paths.h"

namespace ovrin::bridge {

namespace fs = std::filesystem;

bool runsInstalled(const fs::path& exe, const fs::path& buildTree) {
    if (exe.empty()) return false;
    std::error_code ec;
    fs::path e = fs::weakly_canonical(exe, ec);
    if (ec) return false;
    fs::path b = fs::weakly_canonical(buildTree, ec);
    if (ec || b.empty()) return true;
    auto rel = e.lexically_relative(b);
    return rel.empty() || *rel.begin() == "..";
}

bool redirectLogs(const fs::path& dir) {
    if (::isatty(STDERR_FILENO)) return false;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !runsInstalled(exe, OVRIN_BUILD_TREE)) return false;
    ensurePrivateDir(dir);
    const fs::path log = dir / "host.log";
    // Each program that writes host.log holds a shared lock on it for as long as the file is its
    // output (the lock goes with the last descriptor, so it outlives no writer). A running
    // program's log is not moved aside: the next one adds to it, where a person looks.
    // Starts take turns on the folder, so two at once agree on which file is the log.
    const int turn = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (turn >= 0)
        while (::flock(turn, LOCK_EX) != 0 && errno == EINTR) {
        }
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)) {
        ::close(fd);
        fd = -1;
        fs::rename(log, dir / "host.old.log", ec);
    }
    if (fd < 0) fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) ::flock(fd, LOCK_SH);
    if (turn >= 0) ::close(turn);
    if (fd < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) ::close(fd);
    return true;
}

}  // namespace ovrin::bridge
