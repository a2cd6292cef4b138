// The whole program the way a person meets it at 1080p60: a real ovrin-host on a 1920x1080 X
// server whose screen changes at 60 fps and carries each frame's number as a code, and the
// ovrin program on a second X server (under openbox) connecting to it from its command line.
// The test reads the second server's screen back and follows the frame numbers the viewer
// window shows: new pictures must keep coming for ten seconds. Built twice: as it is, beside
// whatever else the machine runs; and with OVRIN_EVERY_CORE_BUSY, with a busy loop on every core
// (the picture may lag then, but must never stop).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
        std::string log;
    };

    // Connects the program while the host's screen animates, waits for the first picture on
    // the viewer's screen, then for `span` waits for each next picture, kStillLimit at most.
    static Watch watchViewer(std::chrono::seconds span) {
        Watch out;
        StoppingThread painter([](const std::atomic<bool>& stop) {
            animateCodedRoot(hostX->display(), stop, 40, 16'667);
        });

        const fs::path viewerHome = *home / "viewer";
        fs::remove_all(viewerHome);
        fs::create_directories(viewerHome);
        Process::Options o = programEnv(viewerHome, viewerX->display());
        o.env["HOME"] = viewerHome.string();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ovrin-test-bus";
        auto program = Process::start(
            {builtProgram("ovrin"), "127.0.0.1", "--port", std::to_string(port), "--password",
             kPassword, "--res", "native", "--fps", "60", "--no-audio", "--no-clipboard"},
            o);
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
        out.log = "program output:\n" + program->stdoutText() + program->stderrText();
        size_t skips = 0;
        for (size_t p = 0;
             (p = out.log.find("skipping to the next key frame", p)) != std::string::npos; ++p)
            ++skips;
        std::printf(
            "new pictures on the viewer's screen: %d in %lld s, longest still %lld ms, %zu skips\n",
            out.pictures, static_cast<long long>(span.count()),
            static_cast<long long>(out.longestStill.count()), skips);
        return out;
    }

    // One busy loop per core, each ending by itself after two minutes at the latest.
    static std::vector<std::unique_ptr<Process>> busyLoopOnEveryCore() {
        std::vector<std::unique_ptr<Process>> hogs;
        const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < cores; ++i)
            hogs.push_back(Process::start({"timeout", "120", "sh", "-c", "while :; do :; done"}));
        return hogs;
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
    if (HasFailure()) std::printf("%s\n", w.log.c_str());
}

#else

TEST_F(ViewerPictureE2E, NewPicturesKeepComingWhileEveryCoreIsBusy) {
    // Two such loads at once, this one and another suite's, are twice the load this judges.
    EveryCoreTurn turn(std::chrono::seconds(180));
    if (!turn.held())
        GTEST_SKIP() << "another test kept every core of the machine busy for three minutes";
    auto hogs = busyLoopOnEveryCore();
    const Watch w = watchViewer(10s);
    hogs.clear();
    // The picture may lag and skip under the load, but it keeps changing.
    EXPECT_FALSE(w.froze) << "still for " << kStillLimit.count() << " ms";
    if (HasFailure()) std::printf("%s\n", w.log.c_str());
}

#endif

}  // namespace
}  // namespace ovrin::test
