/*
 * Starts a program through sudo with posix_spawn, blocks the calling thread until the child ends,
 * and reports a failed spawn, a failed wait and an unsuccessful exit alike as false.
 */
#include "platform/privileged.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace ovrin::platform {

bool runPrivileged(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/sudo"};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers refer into the strings of `argv`, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The calling thread blocks the signals that ask a process to end: the program it starts
    // must still end by them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, raw[0], &fa, &attr, raw.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    // A signal handler can interrupt the wait; giving up then would leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // The raw wait status: on Linux exit code 1 arrives as 256, death by SIGKILL as 9.
    return status == 0;
}

}  // namespace ovrin::platform
