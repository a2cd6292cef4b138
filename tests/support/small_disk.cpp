/*
 * Gives a test a disk that really runs full: a size-limited tmpfs in a private mount namespace,
 * used up through one filler file and freed by unlinking it. An object exists only once the mount
 * has succeeded, so its destructor always has something to detach.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ovrin::test {

namespace fs = std::filesystem;

std::unique_ptr<SmallDisk> SmallDisk::mount(const fs::path& dir, size_t bytes, std::string* why) {
    auto failed = [&](const std::string& what) -> std::unique_ptr<SmallDisk> {
        if (why) *why = what + ": " + std::strerror(errno);
        return nullptr;
    };
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    // Mounts made here must not reach the machine's own namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making / private");
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return failed("mount tmpfs on " + dir.string());
    return std::unique_ptr<SmallDisk>(new SmallDisk(dir));
}

SmallDisk::~SmallDisk() {
    ::umount2(dir_.c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
    // O_APPEND lets a repeated call go on from the file's end and use up space freed since,
    // instead of rewriting old zeros.
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> zeros(4096, 0);
    int err = 0;
    for (;;) {
        const ssize_t n = ::write(fd, zeros.data(), zeros.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A short write counts as progress; a write of 0 bytes is taken as a full disk.
            err = n < 0 ? errno : ENOSPC;
            break;
        }
    }
    ::close(fd);
    return err == ENOSPC;
}

void SmallDisk::free() {
    ::unlink(filler().c_str());
}

}  // namespace ovrin::test
