/*
 * Spawns programs for tests and follows them to their end. The start method puts the child's
 * stdout and stderr into memory files, which the text readers and waitForOutput can read from the
 * beginning again and again while the child runs. The running method reaps the child without
 * blocking and keeps the result in status_; wait polls it, and terminate asks it before sending a
 * signal. Free functions at the end run shell commands and build program paths.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace ovrin::test {

// All that was written to `fd` so far, whatever its offset.
static std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        // pread takes its own position, so each call starts at byte 0 and leaves alone the offset
        // that the child's descriptor shares.
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

static void closeOutput(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argvIn,
                                        const Options& opts) {
    auto p = std::unique_ptr<Process>(new Process());
    std::vector<std::string> argv;
    if (opts.netns) {
        argv = {"/usr/sbin/ip", "netns", "exec", *opts.netns};
        if (access(argv[0].c_str(), X_OK) != 0) argv[0] = "/sbin/ip";
    }
    // The program's own arguments come after the prefix: with netns "a", {"ls", "-l"} becomes ip
    // netns exec a ls -l.
    argv.insert(argv.end(), argvIn.begin(), argvIn.end());

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Applied after the inherited variables, so an entry in opts.env wins over one of the same
    // name.
    for (const auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // These pointers refer into envStrings and argv, so neither vector may change until
    // posix_spawnp has returned. The closing nullptr marks the end of each list.
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.captureOutput) {
        // Files without a name: the output lives as long as this object and no longer.
        p->outFd_ = ::memfd_create("ovrin-test-out", MFD_CLOEXEC);
        p->errFd_ = ::memfd_create("ovrin-test-err", MFD_CLOEXEC);
        // Appending: a file made by memfd_create keeps no lock on its shared offset, so two
        // threads of the program that write a line at the same moment would both write it at
        // the same offset, and one line would be lost.
        if (p->outFd_ < 0 || p->errFd_ < 0 || ::fcntl(p->outFd_, F_SETFL, O_APPEND) != 0 ||
            ::fcntl(p->errFd_, F_SETFL, O_APPEND) != 0) {
            posix_spawn_file_actions_destroy(&fa);
            return nullptr;
        }
        // The duplicates at 1 and 2 stay open across exec, while the close-on-exec originals do
        // not reach the child's program.
        posix_spawn_file_actions_adddup2(&fa, p->outFd_, 1);
        posix_spawn_file_actions_adddup2(&fa, p->errFd_, 2);
    }
    // A child that reads its input gets end of file at once instead of taking the test's own
    // input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawnp(&p->pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return nullptr;
    return p;
}

void Process::detach() {
    closeOutput(outFd_);
    closeOutput(errFd_);
    // With no pid, terminate returns early, so the destructor leaves the child running.
    pid_ = -1;
}

Process::~Process() {
    terminate();
    closeOutput(outFd_);
    closeOutput(errFd_);
}

bool Process::running() {
    // A child can be reaped once; later calls answer from the stored status.
    if (status_) return false;
    int st = 0;
    // WNOHANG makes this return 0 while the child runs. An error returns -1, which counts as not
    // running but leaves status_ empty, so wait then returns none.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return r == 0;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

void Process::terminate() {
    // Asking running() first also reaps a child that has just ended, so no signal goes to a pid
    // already given back to the system.
    if (pid_ <= 0 || !running()) return;
    kill(pid_, SIGTERM);
    if (!wait(std::chrono::milliseconds(3000))) {
        kill(pid_, SIGKILL);
        // SIGKILL ends the child but does not reap it; this wait collects it.
        wait(std::chrono::milliseconds(3000));
    }
}

std::string Process::stdoutText() const {
    return outFd_ < 0 ? "" : readAll(outFd_);
}
std::string Process::stderrText() const {
    return errFd_ < 0 ? "" : readAll(errFd_);
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stdoutText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches text that came during the final sleep, and gives a zero timeout one
    // check.
    return stdoutText().find(text) != std::string::npos;
}

int shell(const std::string& command) {
    int st = std::system(command.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string shellOutput(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::string builtProgram(const std::string& name) {
    const char* dir = std::getenv("OVRIN_BUILD_DIR");
    // Without OVRIN_BUILD_DIR the path is relative to the current directory, as in "./name".
    return std::string(dir ? dir : ".") + "/" + name;
}

}  // namespace ovrin::test
