// A process that uses the C interface without a Qt application and returns from main at once,
// with the permission work it queued still running: nothing of it may touch a library after
// main has returned. Run a few hundred times on a real X display with a busy loop on every core,
// where a late thread is most likely; every run must end with status 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "support/machine_load.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/test_folder.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ExitCase {
    const char* name;
    bool host;  // also start the in-app host on a free port, stop it and shut it down
    int runs;
};

const ExitCase kCases[] = {
    {"PermissionRequests", false, 300},
    {"HostStartedStoppedAndShutDown", true, 100},
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class QvProcessExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(QvProcessExit, EveryRunEndsWithStatusZeroWhileEveryCoreIsBusy) {
    const ExitCase& c = GetParam();
    EveryCoreTurn turn(std::chrono::seconds(180));
    if (!turn.held())
        GTEST_SKIP() << "another test kept every core of the machine busy for three minutes";
    std::string why;
    auto x = Xvfb::start({640, 480, 24, {}}, &why);
    ASSERT_TRUE(x) << why;
    const fs::path home = freshTestFolder("ovrin-qv-exit");
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{home};
    Process::Options env;
    env.env = {{"DISPLAY", x->display()},
               {"HOME", home.string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"XDG_STATE_HOME", (home / "state").string()}};

    auto hogs = busyLoopOnEveryCore(std::chrono::seconds(120));
    const long cores = static_cast<long>(hogs.size());

    // One per core at a time, each host run on ports of its own. A machine busy with other work
    // as well runs fewer in the minute given, and says how many.
    const size_t parallel = static_cast<size_t>(cores);
    const auto budgetEnds = std::chrono::steady_clock::now() + 60s;
    std::deque<std::unique_ptr<Process>> running;
    int started = 0, zero = 0, portRetries = 20;
    std::map<int, int> others;  // status → runs
    std::string sample;
    auto finishOldest = [&] {
        auto p = std::move(running.front());
        running.pop_front();
        const auto status = p->wait(30s);
        const int s = status ? *status : -1;
        if (s == 0) {
            ++zero;
            return;
        }
        // Another program took the free ports first: that run proves nothing, make another.
        if (s == 3 && p->stderrText().find("已被占用") != std::string::npos && portRetries > 0) {
            --portRetries;
            --started;
            return;
        }
        ++others[s];
        if (sample.empty()) sample = p->stdoutText() + p->stderrText();
    };
    while (started < c.runs && std::chrono::steady_clock::now() < budgetEnds) {
        std::vector<std::string> argv = {builtProgram("qv_exit_probe")};
        if (c.host) argv.push_back(std::to_string(freePortTriple()));
        running.push_back(Process::start(argv, env));
        ++started;
        if (running.size() >= parallel) finishOldest();
    }
    while (!running.empty()) finishOldest();
    hogs.clear();

    std::printf("%d runs with every core busy\n", started);
    EXPECT_EQ(zero, started) << [&] {
        std::string text = "runs that did not end with 0 (status: runs, -1 = still running):";
        for (const auto& [status, n] : others)
            text += " " + std::to_string(status) + ": " + std::to_string(n);
        return text + "\nfirst one's output:\n" + sample;
    }();
}

INSTANTIATE_TEST_SUITE_P(Calls, QvProcessExit, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovrin::test
