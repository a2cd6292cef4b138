// The whole program the way a person meets it at 1080p60: a real ovrin-host on a 1920x1080 X
// server whose screen changes at 60 fps and carries each frame's number as a code, and the
// ovrin program on a second X server (under openbox) connecting to it from its command line.
// The test reads the second server's screen back and follows the frame numbers the viewer
// window shows: new pictures must keep coming for ten seconds. Built twice: as it is, beside
// whatever else the machine runs; and with OVRIN_EVERY_CORE_BUSY, with a busy loop on every core
// (the picture may lag then, but must never stop), and with the viewer confined to one core that
// a busy loop shares. Speeds (pictures a second, draw to screen) are the benchmark's business
// (bench/viewer_screen_bench.cpp); these tests hold what must be true on any machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/x11_draw.h"
#include "support/host_program.h"
#include "support/machine_load.h"
#include "support/process.h"
#include "support/screen_code.h"
#include "support/stopping_thread.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "161803";

class ViewerPictureE2E : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        hostX = Xvfb::start({1920, 1080, 24, {}}, &why).release();
        if (!hostX) {
            skip = "Xvfb: " + why;
            return;
        }
        // Room for the 1080p picture at 1:1 in a window that takes at most 85 % of the screen.
        auto screen = startManagedScreen({2400, 1400, 24, {}}, &skip);
        if (!screen) return;
        viewerX = screen->xvfb.release();
        wm = screen->wm.release();
        home = new fs::path(fs::temp_directory_path() /
                            ("ovrin-viewer-picture-" + std::to_string(getpid())));
        fs::create_directories(*home / "host");
        host = startHostProgram(port, kPassword, programEnv(*home / "host", hostX->display()),
                                {"--telemetry-log", ""})
                   .release();
        if (!host) skip = "ovrin-host did not start";
    }
    static void TearDownTestSuite() {
        delete host;
        delete wm;
        delete viewerX;
        delete hostX;
        if (home) fs::remove_all(*home);
        delete home;
        host = nullptr;
        wm = nullptr;
        viewerX = hostX = nullptr;
        home = nullptr;
    }
    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
    }

    // How long the picture may stand still, on a machine as busy as you like: a frozen one
    // never changes again.
    static constexpr std::chrono::milliseconds kStillLimit{3000};

    struct Watch {
        int pictures = 0;    // changes of the frame number on the viewer's screen
        bool froze = false;  // some picture stayed longer than kStillLimit
        std::chrono::milliseconds longestStill{0};
        size_t skips = 0;  // the viewer's "skipping to the next key frame" lines
        std::string log;
        std::string hostLog;  // what the host said during this session
        struct Thread {
            std::string name;
            int nice = 0;
            int policy = 0;
        };
        std::vector<Thread> threads;  // the viewer's threads, read while it showed pictures
    };

    // The threads of process `pid`: name, nice value and scheduling policy.
    static std::vector<Watch::Thread> threadsOf(pid_t pid) {
        std::vector<Watch::Thread> out;
        std::error_code ec;
        for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream f(t.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(f)), {});
            const size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            // After the name: state is field 3; nice is field 19, policy field 41.
            std::istringstream rest(stat.substr(close + 2));
            std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
            if (fields.size() < 39) continue;
            out.push_back({stat.substr(open + 1, close - open - 1), std::stoi(fields[16]),
                           std::stoi(fields[38])});
        }
        return out;
    }

    // Connects the program while the host's screen animates, waits for the first picture on
    // the viewer's screen, then for `span` waits for each next picture, kStillLimit at most.
    // `prefix` runs the program under another (taskset).
    static Watch watchViewer(std::chrono::seconds span,
                             const std::vector<std::string>& prefix = {}) {
        Watch out;
        const size_t hostFrom = host->stdoutText().size();
        StoppingThread painter([](const std::atomic<bool>& stop) {
            animateCodedRoot(hostX->display(), stop, 40, 16'667);
        });

        const fs::path viewerHome = *home / "viewer";
        fs::remove_all(viewerHome);
        fs::create_directories(viewerHome);
        Process::Options o = programEnv(viewerHome, viewerX->display());
        o.env["HOME"] = viewerHome.string();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ovrin-test-bus";
        std::vector<std::string> argv = prefix;
        for (const std::string& a :
             {builtProgram("ovrin"), std::string("127.0.0.1"), std::string("--port"),
              std::to_string(port), std::string("--password"), std::string(kPassword),
              std::string("--res"), std::string("native"), std::string("--fps"), std::string("60"),
              std::string("--no-audio"), std::string("--no-clipboard")})
            argv.push_back(a);
        auto program = Process::start(argv, o);
        EXPECT_TRUE(program);
        if (!program) return out;
        // Every 25th failed read (about 0.4 s) the whole screen is searched again.
        auto follower = CodeFollower::open(viewerX->display(), 25);
        EXPECT_TRUE(follower);
        if (!follower) return out;

        int last = follower->find(60s);
        out.log = "program output:\n" + program->stdoutText() + program->stderrText();
        EXPECT_GE(last, 0) << "no picture on the viewer's screen\n" << out.log;
        if (last < 0) return out;

        out.threads = threadsOf(program->pid());
        const auto start = Clock::now();
        while (Clock::now() - start < span) {
            const auto since = Clock::now();
            const auto deadline = since + kStillLimit;
            int shown = -1;
            // Polled, not spun: each read is a grab from the viewer's X server.
            while (((shown = follower->read()) < 0 || shown == last) && Clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            const auto still =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
            out.longestStill = std::max(out.longestStill, still);
            if (shown < 0 || shown == last) {
                out.froze = true;
                break;
            }
            last = shown;
            ++out.pictures;
        }
        // The host's statistics line of the session's last full five seconds.
        const auto lines = [&] { return statisticsLines(host->stdoutText().substr(hostFrom)); };
        for (auto end = Clock::now() + 8s; lines().size() < 2 && Clock::now() < end;)
            std::this_thread::sleep_for(50ms);
        out.log = "program output:\n" + program->stdoutText() + program->stderrText();
        out.hostLog = host->stdoutText().substr(hostFrom);
        for (size_t p = 0;
             (p = out.log.find("skipping to the next key frame", p)) != std::string::npos; ++p)
            ++out.skips;
        std::printf(
            "new pictures on the viewer's screen: %d in %lld s, longest still %lld ms, %zu skips\n",
            out.pictures, static_cast<long long>(span.count()),
            static_cast<long long>(out.longestStill.count()), out.skips);
        return out;
    }

    // The host's five-second statistics lines in `text`.
    static std::vector<std::string> statisticsLines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find("target ") != std::string::npos &&
                line.find(" | capture ") != std::string::npos)
                out.push_back(line);
        return out;
    }

    // Key frames the host sent in each five-second window, from its statistics lines.
    static std::vector<int> keyFramesPerWindow(const std::string& hostLog) {
        std::vector<int> out;
        static const std::regex key(R"(\(drop \d+, key (\d+))");
        for (const std::string& line : statisticsLines(hostLog)) {
            std::smatch m;
            if (std::regex_search(line, m, key)) out.push_back(std::stoi(m[1]));
        }
        return out;
    }

    static inline Xvfb* hostX = nullptr;
    static inline Xvfb* viewerX = nullptr;
    static inline Process* wm = nullptr;
    static inline Process* host = nullptr;
    static inline fs::path* home = nullptr;
    static inline uint16_t port = 0;
    static inline std::string skip;
};

#ifndef OVRIN_EVERY_CORE_BUSY

TEST_F(ViewerPictureE2E, NewPicturesKeepComingForTenSecondsAt1080p60) {
    const Watch w = watchViewer(10s);
    // A machine running other tests beside may show fewer of the 60 pictures a second, but the
    // picture never stands still for long.
    EXPECT_FALSE(w.froze) << "still for " << kStillLimit.count() << " ms";
    // Nothing is lost on loopback: a decoder held up by the machine catches up on the frames
    // that waited instead of throwing them away for a key frame.
    EXPECT_EQ(w.skips, 0u);
    // The host hears how the viewer's decoder and window are doing.
    static const std::regex client(R"(client p95 e2e ([\d.]+) dec ([\d.]+) pres ([\d.]+) ms)");
    const auto lines = statisticsLines(w.hostLog);
    ASSERT_FALSE(lines.empty()) << w.hostLog;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines.back(), m, client)) << lines.back();
    EXPECT_GT(std::stod(m[2]), 0.0) << lines.back();
    EXPECT_GT(std::stod(m[3]), 0.0) << lines.back();
    EXPECT_GT(std::stod(m[1]), 0.0) << lines.back();
    // Its media threads run above ordinary programs, as the host's do: the receive thread in
    // real time, the decoder's queue and the worker threads it started at a lower nice value.
    // Only a privileged run can count on it.
    if (::geteuid() == 0) {
        int receive = 0, video = 0;
        for (const auto& t : w.threads) {
            if (t.name == "viewer.udp-rx" && t.policy == SCHED_RR) ++receive;
            if (t.name == "viewer.video" && t.nice == -10) ++video;
        }
        EXPECT_EQ(receive, 1);
        EXPECT_GE(video, std::thread::hardware_concurrency() > 1 ? 2 : 1);
    }
    if (HasFailure()) std::printf("%s\nhost output:\n%s\n", w.log.c_str(), w.hostLog.c_str());
}

#else

TEST_F(ViewerPictureE2E, NewPicturesKeepComingWhileEveryCoreIsBusy) {
    // Two such loads at once, this one and another suite's, are twice the load this judges.
    EveryCoreTurn turn(std::chrono::seconds(180));
    if (!turn.held())
        GTEST_SKIP() << "another test kept every core of the machine busy for three minutes";
    auto hogs = busyLoopOnEveryCore(std::chrono::seconds(120));
    const Watch w = watchViewer(10s);
    hogs.clear();
    // The picture may lag and skip under the load, but it keeps changing.
    EXPECT_FALSE(w.froze) << "still for " << kStillLimit.count() << " ms";
    if (HasFailure()) std::printf("%s\n", w.log.c_str());
}

// The viewer on one core that a busy loop shares. The picture keeps moving; either the viewer
// keeps up (no skip) or the host hears that it does not and lowers the frame rate; and key frames,
// the costliest frames to decode, stay rare after the first five seconds.
TEST_F(ViewerPictureE2E, OnOneBusyCoreThePictureMovesAndTheHostHearsOfIt) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    int core = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) core = c;
    ASSERT_GE(core, 0);
    auto hog = Process::start({"taskset", "-c", std::to_string(core), "timeout", "120", "sh", "-c",
                               "while :; do :; done"});
    ASSERT_TRUE(hog);
    const Watch w = watchViewer(10s, {"taskset", "-c", std::to_string(core)});
    hog.reset();
    EXPECT_FALSE(w.froze) << "still for " << kStillLimit.count() << " ms";
    EXPECT_TRUE(w.skips == 0 || w.hostLog.find("adapt [decode]") != std::string::npos)
        << w.skips << " skips and no adapt [decode]";
    const std::vector<int> keys = keyFramesPerWindow(w.hostLog);
    ASSERT_FALSE(keys.empty()) << w.hostLog;
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_LE(keys[i], 3) << "window " << i << "\n" << w.hostLog;
    if (HasFailure()) std::printf("%s\nhost output:\n%s\n", w.log.c_str(), w.hostLog.c_str());
}

#endif

}  // namespace
}  // namespace ovrin::test
