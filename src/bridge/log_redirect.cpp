#include "bridge/log_redirect.h"

#include <fcntl.h>
#include <unistd.h>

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
    fs::rename(dir / "host.log", dir / "host.old.log", ec);
    int fd = ::open((dir / "host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                    0644);
    if (fd < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) ::close(fd);
    return true;
}

}  // namespace ovrin::bridge
