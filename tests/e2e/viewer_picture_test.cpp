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
#include "support/process.h"
#include "support/screen_code.h"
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
        viewerX = Xvfb::start({2400, 1400, 24, {}}, &why).release();
        if (!viewerX) {
            skip = "Xvfb: " + why;
            return;
        }
        Process::Options wmEnv;
        wmEnv.env["DISPLAY"] = viewerX->display();
        wm = Process::start({"openbox", "--sm-disable"}, wmEnv).release();
        const bool wmUp = wm && [] {
            for (auto end = Clock::now() + 10s; Clock::now() < end; usleep(50'000))
                if (viewerX->output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                    std::string::npos)
                    return true;
            return false;
        }();
        if (!wmUp) {
            skip = "openbox did not start";
            return;
        }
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

    struct Watch {
        int pictures = 0;  // changes of the frame number on the viewer's screen
        std::chrono::milliseconds longestStill{0};
        std::string log;
    };

    // Connects the program while the host's screen animates, waits for the first picture on
    // the viewer's screen, then follows it for `span`.
    static Watch watchViewer(std::chrono::seconds span) {
        Watch out;
        std::atomic<bool> stop{false};
        std::thread painter([&] { animateCodedRoot(hostX->display(), stop, 40, 16'667); });
        struct Joiner {
            std::atomic<bool>& stop;
            std::thread& t;
            ~Joiner() {
                stop = true;
                t.join();
            }
        } joiner{stop, painter};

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
        auto grabber = RootGrabber::open(viewerX->display());
        EXPECT_TRUE(grabber);
        if (!grabber) return out;

        std::optional<screen_code::Placement> at;
        int last = -1;
        for (auto end = Clock::now() + 60s; Clock::now() < end && last < 0;
             std::this_thread::sleep_for(50ms)) {
            const auto all = grabber->grabAll();
            if ((at = screen_code::locate(all))) last = screen_code::read(all, *at);
        }
        out.log = "program output:\n" + program->stdoutText() + program->stderrText();
        EXPECT_GE(last, 0) << "no picture on the viewer's screen\n" << out.log;
        if (last < 0) return out;

        screen_code::Rect area = at->area();
        screen_code::Placement local = at->within(area);
        const auto start = Clock::now();
        auto lastChange = start;
        int unreadable = 0;
        for (auto now = start; now - start < span; now = Clock::now()) {
            const int code = screen_code::read(grabber->grab(area), local);
            if (code >= 0 && code != last) {
                out.longestStill = std::max(
                    out.longestStill,
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - lastChange));
                lastChange = now;
                last = code;
                ++out.pictures;
            }
            // The window moved or changed size: find the code again.
            if (code < 0 && ++unreadable % 25 == 0)
                if (auto moved = screen_code::locate(grabber->grabAll())) {
                    at = moved;
                    area = at->area();
                    local = at->within(area);
                }
            std::this_thread::sleep_for(15ms);
        }
        out.longestStill = std::max(
            out.longestStill,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastChange));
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
    // A stream of 60 pictures a second, read back every 15 ms or so. A machine running other
    // tests beside may show fewer, but the picture never stands still for long.
    EXPECT_GE(w.pictures, 30);
    EXPECT_LT(w.longestStill, 3s);
    if (HasFailure()) std::printf("%s\n", w.log.c_str());
}

#else

TEST_F(ViewerPictureE2E, NewPicturesKeepComingWhileEveryCoreIsBusy) {
    auto hogs = busyLoopOnEveryCore();
    const Watch w = watchViewer(10s);
    hogs.clear();
    // The picture may lag and skip under the load, but it keeps changing.
    EXPECT_GE(w.pictures, 10);
    EXPECT_LT(w.longestStill, 3s);
    if (HasFailure()) std::printf("%s\n", w.log.c_str());
}

#endif

}  // namespace
}  // namespace ovrin::test
