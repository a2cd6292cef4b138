#pragma once
// Two private X displays for whole-program runs, set up once per test program:
// - A (`hostX`, kHostW × kHostH) shows the test card's four quadrants on its root window and
//   runs a real ovrin-host streaming it with password kPassword on `port`; a recording client
//   (`recorder`) holds A's keyboard focus in an override-redirect window that paints nothing, so
//   the card stays on the screen and every injected key, click and motion is logged;
// - B (`viewerX`, 1280 × 800) runs openbox (full-screen geometry and window states need a window
//   manager) and is this process's DISPLAY, where `app` (a QApplication on xcb) lives.
// Tests skip with the reason when any of it cannot start.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <QApplication>
#include <QImage>
#include <QRect>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11_recorder.h"
#include "support/process.h"
#include "support/qt/pump.h"
#include "support/xvfb.h"

namespace ovrin::test {

class TwoScreens : public testing::Test {
  protected:
    static constexpr int kHostW = 1280, kHostH = 960;
    static constexpr const char* kPassword = "271828";
    static constexpr const char* kMainTitle = "ovrin 远程桌面";

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
    }

    // How often `text` stands in the host's output so far.
    static size_t hostCount(const std::string& text);
    // Waits (running the event loop) until the host's output holds `text` `count` times.
    static bool hostSays(const std::string& text, size_t count = 1);
    // The key events A's recording client received so far, as (press, keycode).
    static std::vector<std::pair<bool, unsigned>> hostKeys();

    // The ovrin program with `args` as a user on B starts it, with `home` as its private config
    // and state folders and no session bus (`env` adds to or replaces that environment), inside
    // network namespace `netns` when given; none when it cannot be spawned.
    static std::unique_ptr<Process> startOvrin(const std::filesystem::path& home,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env = {},
                                               std::optional<std::string> netns = std::nullopt);
    // Top-level windows of process `pid` on B with their titles; only mapped ones unless `all`.
    static std::vector<std::pair<std::string, std::string>> windowsOf(pid_t pid, bool all = false);
    // The ovrin program's main window, by its title.
    static std::optional<std::string> mainWindowOf(pid_t pid, bool all = false);
    // Its viewer window: shown, titled with the host's name.
    static std::optional<std::string> viewerWindowOf(pid_t pid);
    // What B's screen shows of a window.
    static QImage grabWindow(const std::string& id);

    static inline Xvfb* hostX = nullptr;
    static inline Xvfb* viewerX = nullptr;
    static inline EventRecorder* recorder = nullptr;
    static inline Process* wm = nullptr;
    static inline QApplication* app = nullptr;
    static inline Process* host = nullptr;
    // The host's private config and state folder.
    static inline std::filesystem::path* home = nullptr;
    static inline uint16_t port = 0;
    static inline std::string skip;
};

// Where the test card lies in a picture: the rectangle spanned by its red (top-left), green
// (top-right) and blue (bottom-left) quadrants, looking at every `step`th pixel; none while any
// of them is missing.
std::optional<QRect> findCard(const QImage& shot, int step = 1);

// Whether two 0xRRGGBB colours are within `tolerance` in each channel.
bool nearColour(uint32_t a, uint32_t b, int tolerance);

// The bounding box of the pixels of `shot` within `tolerance` of `rgb`, looking at every
// `step`th pixel; none while there are none.
std::optional<QRect> colourBox(const QImage& shot, uint32_t rgb, int tolerance = 24, int step = 2);

// A window's frame on the screen of `x`, decorations included, from the window manager's
// extents.
std::optional<QRect> frameOf(const Xvfb& x, const std::string& id);

}  // namespace ovrin::test
