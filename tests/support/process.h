#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::test {

// A child process for tests: started with argv (no shell), optional extra environment, its
// standard output and error captured to files in memory (nothing is left on disk, even when the
// test is killed). Killed (SIGTERM, then SIGKILL) when destroyed.
class Process {
  public:
    struct Options {
        std::map<std::string, std::string> env;  // added to (or replacing in) the environment
        bool captureOutput = true;
        std::optional<std::string> netns;  // run inside this network namespace (needs root)
    };
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                          const Options& opts);
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv) {
        return start(argv, Options{});
    }
    ~Process();

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for exit; returns the exit status (128 + signal when killed), none on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void terminate();  // SIGTERM, wait up to 3 s, then SIGKILL
    // Lets the child run on unwatched: this object no longer stops it (its output is gone).
    void detach();
    std::string stdoutText() const;
    std::string stderrText() const;
    // Waits until standard output contains `text`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    int outFd_ = -1, errFd_ = -1;  // the captured output, or -1
};

// Runs a shell command to completion; returns its exit status.
int shell(const std::string& command);
// Runs a shell command and returns its standard output.
std::string shellOutput(const std::string& command);

// Path of a program built next to the tests (e.g. "ovrin-host"), from OVRIN_BUILD_DIR.
std::string builtProgram(const std::string& name);

}  // namespace ovrin::test
