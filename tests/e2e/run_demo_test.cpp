// `scripts/run` with no DISPLAY, as a newcomer runs it first: it sets up, builds the two programs
// and runs its demo (virtual display, ovrin-host, headless client). The run ends with the client's
// summary and exit 0, shows nothing that reads like a fault, and leaves no process or file behind;
// a host that dies under it is reported, not passed over; Ctrl-C, pressed once or again and again,
// ends it within seconds and leaves nothing either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/machine_load.h"
#include "support/process.h"
#include "support/test_folder.h"
#include "support/wait.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The live processes whose environment holds `entry` (of those /proc lets this user read).
std::vector<pid_t> processesWith(const std::string& entry) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
        const std::string name = dir.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream f(dir.path() / "environ", std::ios::binary);
        for (std::string var; std::getline(f, var, '\0');)
            if (var == entry) {
                found.push_back(std::stoi(name));
                break;
            }
    }
    return found;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A file the demo reads before it is there ("grep: …/host.log: No such file or directory").
constexpr const char* kMissingFile = "no such file";

// What a broken run shows: an X connection lost under a program, a host that did not start or
// listen, a client with nothing to connect to, a process ended by a signal, the demo's own report
// that something did not start, listen or end cleanly, a file read before it was made.
const char* const kFaults[] = {
    "broken",    "unable to open display", "fatal:",  "connection refused", "error",  "terminated",
    "killed",    "segmentation",           "aborted", "core dumped",        "signal", "did not",
    kMissingFile};

struct DemoRun {
    std::optional<int> status;
    std::string output;        // standard output and error, interleaved
    std::vector<pid_t> left;   // the demo's processes alive after it ended (then killed)
    bool folderEmpty = false;  // its temporary folder (TMPDIR) after it ended
};

// The script builds in the build folder it is given: one run at a time, or two ninjas would
// share it.
class BuildTreeTurn {
  public:
    BuildTreeTurn() : fd_(open(OVRIN_BUILD_TREE, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~BuildTreeTurn() {
        if (fd_ >= 0) close(fd_);
    }
    BuildTreeTurn(const BuildTreeTurn&) = delete;
    BuildTreeTurn& operator=(const BuildTreeTurn&) = delete;

  private:
    int fd_;
};

// One run of the demo, with a temporary folder (TMPDIR) of its own: every process it starts
// inherits that, so whatever it leaves running is found by it. It runs as a terminal runs a
// command: in a process group of its own (a session), SIGINT at its default. `duringRun` gets the
// demo's process, TMPDIR entry and folder once its client has connected, or, `fromStart`, as
// soon as the script has started.
template <class During>
DemoRun runDemo(During duringRun, bool fromStart = false) {
    BuildTreeTurn turn;
    const fs::path folder = freshTestFolder("run-demo");
    Process::Options options;
    options.env = {{"TMPDIR", folder.string()}, {"OVRIN_BUILD_TREE", OVRIN_BUILD_TREE}};
    auto run = Process::start({"setsid", "env", "--default-signal=INT", "-u", "DISPLAY", "bash",
                               "-c", "exec \"$0\" 2>&1", OVRIN_SOURCE_TREE "/scripts/run"},
                              options);
    DemoRun r;
    const std::string mark = "TMPDIR=" + folder.string();
    if (run) {
        if (fromStart || run->waitForOutput("connected to", 150s)) duringRun(*run, mark, folder);
        r.status = run->wait(150s);
        r.output = run->stdoutText();
        r.left = processesWith(mark);
        for (pid_t p : r.left) kill(p, SIGKILL);
    }
    r.folderEmpty = fs::is_empty(folder);
    fs::remove_all(folder);
    return r;
}

std::string lastLine(const std::string& text) {
    std::string last;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) last = line;
    return last;
}

TEST(RunDemo, WithoutDisplayEndsWithTheClientsSummaryAndLeavesNothing) {
    const DemoRun r = runDemo([](Process&, const std::string&, const fs::path&) {});

    EXPECT_EQ(r.status, 0) << r.output;
    const std::string last = lastLine(r.output);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(last, m, std::regex("^received ([0-9]+) frames")) &&
                std::stoi(m[1]) > 0)
        << "last line: " << last << "\n"
        << r.output;
    const std::string text = lower(r.output);
    for (const char* fault : kFaults)
        EXPECT_EQ(text.find(fault), std::string::npos) << "\"" << fault << "\" in\n" << r.output;
    EXPECT_TRUE(r.left.empty()) << r.left.size() << " of the demo's processes outlived it\n"
                                << r.output;
    EXPECT_TRUE(r.folderEmpty) << "the demo left files in its temporary folder";
}

TEST(RunDemo, HostDyingDuringTheRunIsReportedWithItsLog) {
    bool killed = false;
    const DemoRun r = runDemo([&](Process&, const std::string& mark, const fs::path&) {
        for (pid_t p : processesWith(mark)) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "ovrin-host") killed = kill(p, SIGKILL) == 0;
        }
    });
    ASSERT_TRUE(killed) << r.output;

    EXPECT_NE(r.status, 0) << r.output;
    // The report, then the end of the host's log.
    const auto report = r.output.find("demo: ovrin-host did not end cleanly (signal KILL)");
    ASSERT_NE(report, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nhost: ", report), std::string::npos) << r.output;
    EXPECT_EQ(lastLine(r.output).rfind("host: ", 0), 0u) << r.output;
    EXPECT_TRUE(r.left.empty()) << r.left.size() << " of the demo's processes outlived it\n"
                                << r.output;
    EXPECT_TRUE(r.folderEmpty) << "the demo left files in its temporary folder";
}

// When a Ctrl-C comes: `reached` waits for the moment (false when it never came), counted from the
// script's start when `fromStart`, else from the client's connection.
struct Moment {
    bool fromStart = false;
    std::function<bool(Process&, const fs::path& tmpdir)> reached;
};

// Once the demo has printed `text`.
Moment printed(const std::string& text) {
    return {false, [text](Process& run, const fs::path&) { return run.waitForOutput(text, 60s); }};
}

// The instant a folder appears in the demo's TMPDIR: the first of its temporary folder, while the
// demo is making it and setting up its clean-up. Told by inotify, so the signal follows within
// microseconds, not at the next poll.
Moment folderAppears() {
    return {true, [](Process& run, const fs::path& tmpdir) {
                const int fd = inotify_init1(IN_CLOEXEC);
                if (fd < 0) return false;
                if (inotify_add_watch(fd, tmpdir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
                    ::close(fd);
                    return false;
                }
                bool found = false;
                // One made before the watch was set.
                for (const auto& e : fs::directory_iterator(tmpdir)) found |= e.is_directory();
                const auto deadline = std::chrono::steady_clock::now() + 150s;
                while (!found && run.running() && std::chrono::steady_clock::now() < deadline) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 100) <= 0) continue;
                    alignas(inotify_event) char buf[4096];
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    for (ssize_t at = 0; at < n;) {
                        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                        found |= (e->mask & IN_ISDIR) != 0;
                        at += ssize_t(sizeof(inotify_event) + e->len);
                    }
                }
                ::close(fd);
                return found;
            }};
}

// Ctrl-C at `moment` (by default while the client prints its statistics; after "received " the
// client's summary is out and the demo stops its processes itself): SIGINT to the demo's process
// group, as the terminal sends it; with `again`, it keeps coming every 20 ms through the
// clean-up, as from a user pressing again. Each round must end within `limit` (each process ends
// in about one second; the demo's bound of 15 s per process is for a process that hangs), with
// the status of an interrupt, no notice of a process that had to be killed, no process left (the
// X server runs in a session of its own, out of the signal's reach) and no file.
void interruptRounds(int rounds, bool again, const Moment& moment = printed("Mbit/s"),
                     std::chrono::seconds limit = 30s) {
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool interrupted = false;
        std::optional<int> ended;
        const DemoRun r = runDemo(
            [&](Process& run, const std::string&, const fs::path& tmpdir) {
                if (!moment.reached(run, tmpdir)) return;
                const pid_t group = run.pid();
                interrupted = ::kill(-group, SIGINT) == 0;
                waitUntil(
                    [&] {
                        if (again) ::kill(-group, SIGINT);
                        ended = run.wait(20ms);
                        return ended.has_value();
                    },
                    limit);
                if (!ended) ::kill(-group, SIGKILL);
            },
            moment.fromStart);
        ASSERT_TRUE(interrupted) << r.output;
        EXPECT_TRUE(ended) << "still running " << limit.count() << " s after Ctrl-C\n" << r.output;
        EXPECT_EQ(r.status, 130) << r.output;
        const std::string text = lower(r.output);
        for (const char* stray : {kMissingFile, "killed", "did not"})
            EXPECT_EQ(text.find(stray), std::string::npos) << "\"" << stray << "\" in\n"
                                                           << r.output;
        EXPECT_TRUE(r.left.empty()) << r.left.size() << " of the demo's processes outlived it\n"
                                    << r.output;
        EXPECT_TRUE(r.folderEmpty) << "the demo left files in its temporary folder";
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(RunDemo, CtrlCEndsItWithinSecondsAndLeavesNothing) {
    interruptRounds(6, false);
}

TEST(RunDemo, CtrlCEndsItAndLeavesNothingWhileEveryCoreIsBusy) {
    EveryCoreTurn turn(std::chrono::seconds(180));
    if (!turn.held())
        GTEST_SKIP() << "another test kept every core of the machine busy for three minutes";
    auto hogs = busyLoopOnEveryCore(std::chrono::seconds(600));
    interruptRounds(4, false);
}

TEST(RunDemo, CtrlCPressedAgainDuringTheCleanUpStillStopsTheXServer) {
    interruptRounds(4, true);
}

// Ctrl-C in the demo's first instant, as its temporary folder appears: it ends with nothing left,
// neither the folder nor a Ctrl-C passed over.
TEST(RunDemo, CtrlCAsItsFolderAppearsLeavesNothing) {
    interruptRounds(10, false, folderAppears(), 10s);
}

TEST(RunDemo, CtrlCAsItsFolderAppearsLeavesNothingWhileEveryCoreIsBusy) {
    EveryCoreTurn turn(std::chrono::seconds(180));
    if (!turn.held())
        GTEST_SKIP() << "another test kept every core of the machine busy for three minutes";
    auto hogs = busyLoopOnEveryCore(std::chrono::seconds(600));
    interruptRounds(10, false, folderAppears(), 10s);
}

// Just after the client's summary the demo is stopping its processes itself when the Ctrl-C
// comes: it still ends in seconds, quietly.
TEST(RunDemo, CtrlCJustAfterTheClientsLastLineEndsItWithinSeconds) {
    interruptRounds(8, false, printed("received "), 10s);
}

TEST(RunDemo, CtrlCJustAfterTheClientsLastLineEndsItWithinSecondsWhileEveryCoreIsBusy) {
    EveryCoreTurn turn(std::chrono::seconds(180));
    if (!turn.held())
        GTEST_SKIP() << "another test kept every core of the machine busy for three minutes";
    auto hogs = busyLoopOnEveryCore(std::chrono::seconds(900));
    interruptRounds(8, false, printed("received "), 10s);
}

}  // namespace
}  // namespace ovrin::test
