// `scripts/run` with no DISPLAY, as a newcomer runs it first: it sets up, builds the two programs
// and runs its demo (virtual display, ovrin-host, headless client). The run ends with the client's
// summary and exit 0, shows nothing that reads like a fault, and leaves no process or file behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_folder.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The processes of session `sid` still alive.
std::vector<pid_t> sessionMembers(pid_t sid) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream f(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        // After the command's closing parenthesis: state, ppid, pgrp, session.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        if (rest >> state >> ppid >> pgrp >> session && session == sid && state != "Z")
            found.push_back(std::stoi(name));
    }
    return found;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// What a broken run shows: an X connection lost under a program, a host that could not start or
// listen, a client with nothing to connect to, a process ended by a signal, the demo's own report
// of a host that ended badly.
const char* const kFaults[] = {
    "broken", "unable to open display", "fatal:",  "connection refused", "error",  "terminated",
    "killed", "segmentation",           "aborted", "core dumped",        "signal", "did not",
};

TEST(RunDemo, WithoutDisplayEndsWithTheClientsSummaryAndLeavesNothing) {
    const fs::path folder = freshTestFolder("run-demo");
    // The script leads a session of its own, so whatever it leaves running is found there.
    Process::Options options;
    options.env = {{"TMPDIR", folder.string()}, {"OVRIN_BUILD_TREE", OVRIN_BUILD_TREE}};
    auto run = Process::start(
        {"bash", "-c", "exec env -u DISPLAY setsid \"$0\" 2>&1", OVRIN_SOURCE_TREE "/scripts/run"},
        options);
    ASSERT_TRUE(run);
    const auto status = run->wait(200s);
    const std::string out = run->stdoutText();
    const std::vector<pid_t> left = sessionMembers(run->pid());
    for (pid_t p : left) kill(p, SIGKILL);
    const bool folderEmpty = fs::is_empty(folder);
    fs::remove_all(folder);

    EXPECT_EQ(status, 0) << out;
    std::string last;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) last = line;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(last, m, std::regex("^received ([0-9]+) frames")) &&
                std::stoi(m[1]) > 0)
        << "last line: " << last << "\n"
        << out;
    const std::string text = lower(out);
    for (const char* fault : kFaults)
        EXPECT_EQ(text.find(fault), std::string::npos) << "\"" << fault << "\" in\n" << out;
    EXPECT_TRUE(left.empty()) << left.size() << " of the demo's processes outlived it\n" << out;
    EXPECT_TRUE(folderEmpty) << "the demo left files in its temporary folder";
}

}  // namespace
}  // namespace ovrin::test
