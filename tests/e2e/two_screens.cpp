/*
 * Runs a host on one virtual X screen and a viewer on another, so that a test can act on one and
 * check the effect on the other. The suite's set-up paints a four-colour card on the host's
 * screen, opens an input recorder there, then starts a managed second screen, a Qt application on
 * it and the host program. The helpers read the results from three sides: the host's output and
 * recorded keys, the viewer's windows through xdotool, and grabbed images searched by colour. The
 * screens, the application and the host are shared by the suite's tests.
 */
#include "e2e/two_screens.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/qt/main_queue_qt.h"
#include "platform/x11_draw.h"
#include "support/host_program.h"
#include "viewer/test_card.h"

namespace ovrin::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Order matters, since DISPLAY moves from A to B on the way: the recorder must open before the
// second screen starts. A step that fails leaves its reason in `skip` and returns, with the later
// pointers still null for the tear-down.
void TwoScreens::SetUpTestSuite() {
    std::string why;
    // Larger than a viewer window will be, so the host has room to shrink its stream to it.
    hostX = Xvfb::start({kHostW, kHostH, 24, {}}, &why).release();  // DISPLAY is now A
    if (!hostX) {
        skip = "Xvfb: " + why;
        return;
    }
    // The card first: the recorder's window paints no background, and drawing on the root
    // under it would be clipped away.
    for (int q = 0; q < 4; ++q)
        fillRoot((q % 2) * kHostW / 2, (q / 2) * kHostH / 2, kHostW / 2, kHostH / 2,
                 kTestCardRgb[q]);
    recorder = EventRecorder::open().release();
    if (!recorder) {
        skip = "recorder did not open";
        return;
    }
    auto screen = startManagedScreen({1280, 800, 24, {}}, &skip);
    if (!screen) return;
    viewerX = screen->xvfb.release();  // DISPLAY is now B
    wm = screen->wm.release();
    // Qt chooses its platform plugin while QApplication is constructed, so this has to come first.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // QApplication keeps references to argc and argv, so they must outlive this function.
    static int argc = 1;
    static char name[] = "ovrin_e2e_tests";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    setMainQueue(platform::qtMainQueue());

    // The process id keeps test processes running side by side out of each other's folder.
    home =
        new fs::path(fs::temp_directory_path() / ("ovrin-two-screens-" + std::to_string(getpid())));
    fs::create_directories(*home);
    host = startHostProgram(port, kPassword, programEnv(*home, hostX->display()),
                            {"--telemetry-log", ""})
               .release();
    if (!host) skip = "ovrin-host did not start";
}

// Clients go before the X servers they are connected to: the Qt application before screen B, the
// recorder before screen A. After a partial set-up, deleting the null pointers does nothing; only
// `home` needs a check, as it is dereferenced.
void TwoScreens::TearDownTestSuite() {
    delete host;
    delete app;
    delete wm;
    delete viewerX;
    delete recorder;
    delete hostX;
    if (home) fs::remove_all(*home);
    delete home;
    host = nullptr;
    app = nullptr;
    wm = nullptr;
    viewerX = nullptr;
    recorder = nullptr;
    hostX = nullptr;
    home = nullptr;
}

// Counts over the host's whole output so far, so earlier tests' lines are included.
size_t TwoScreens::hostCount(const std::string& text) {
    const std::string out = host->stdoutText();
    size_t n = 0;
    for (size_t p = 0; (p = out.find(text, p)) != std::string::npos; ++p) ++n;
    return n;
}

// To wait for a new line, take hostCount() first and pass that number plus one.
bool TwoScreens::hostSays(const std::string& text, size_t count) {
    return pumpUntil([&] { return hostCount(text) >= count; });
}

std::vector<std::pair<bool, unsigned>> TwoScreens::hostKeys() {
    std::vector<std::pair<bool, unsigned>> out;
    for (const auto& e : recorder->events())
        if (e.kind == XInputEvent::keyPress || e.kind == XInputEvent::keyRelease)
            out.push_back({e.kind == XInputEvent::keyPress, e.code});
    return out;
}

std::unique_ptr<Process> TwoScreens::startOvrin(const fs::path& home,
                                                const std::vector<std::string>& args,
                                                const std::map<std::string, std::string>& env,
                                                std::optional<std::string> netns) {
    Process::Options o = programEnv(home, viewerX->display(), std::move(netns));
    o.env["HOME"] = home.string();
    // No bus listens at this path, which keeps the program off the user's own session bus.
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ovrin-test-bus";
    // Applied last, so the caller's values win over the defaults above.
    for (const auto& [name, value] : env) o.env[name] = value;
    std::vector<std::string> argv = {builtProgram("ovrin")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::start(argv, o);
}

std::vector<std::pair<std::string, std::string>> TwoScreens::windowsOf(pid_t pid, bool all) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream ids(viewerX->output(std::string("xdotool search ") +
                                           (all ? "" : "--onlyvisible ") + "--pid " +
                                           std::to_string(pid) + " 2>/dev/null"));
    for (std::string id; ids >> id;) {
        // A window closed since the search yields an empty name but stays in the list.
        std::string name = viewerX->output("xdotool getwindowname " + id + " 2>/dev/null");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        out.push_back({id, name});
    }
    return out;
}

std::optional<std::string> TwoScreens::mainWindowOf(pid_t pid, bool all) {
    for (const auto& [id, name] : windowsOf(pid, all))
        if (name == kMainTitle) return id;
    return std::nullopt;
}

// Takes the first visible window with a title other than the main one, so a titled dialog would
// match too.
std::optional<std::string> TwoScreens::viewerWindowOf(pid_t pid) {
    for (const auto& [id, name] : windowsOf(pid, false))
        if (!name.empty() && name != kMainTitle) return id;
    return std::nullopt;
}

QImage TwoScreens::grabWindow(const std::string& id) {
    return QGuiApplication::primaryScreen()->grabWindow(std::stoul(id)).toImage();
}

// Finds the top-left, top-right and bottom-left quarters and spans the card from their outer
// edges. Edges are sampled: a 640x400 card at the origin with step 4 comes back as 637x397, its
// last samples being at 636 and 396.
std::optional<QRect> findCard(const QImage& shot, int step) {
    QRect boxes[3];
    for (int y = 0; y < shot.height(); y += step)
        for (int x = 0; x < shot.width(); x += step) {
            const uint32_t px = shot.pixel(x, y) & 0xFFFFFF;
            for (int q = 0; q < 3; ++q)
                if (nearColour(px, kTestCardRgb[q], 24)) boxes[q] |= QRect(x, y, 1, 1);
        }
    // A colour that was not found has width 0 and fails here, as does a small speck.
    for (const QRect& b : boxes)
        if (b.width() < 16 || b.height() < 16) return std::nullopt;
    return QRect(QPoint(boxes[0].left(), boxes[0].top()),
                 QPoint(boxes[1].right(), boxes[2].bottom()));
}

bool nearColour(uint32_t a, uint32_t b, int tolerance) {
    // Compares each 8-bit channel by itself: 0x102030 and 0x102048 differ by 24 in the lowest one,
    // which passes at tolerance 24 and fails at 23.
    for (int s = 0; s < 24; s += 8)
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tolerance) return false;
    return true;
}

// The bounding box of the pixels of `shot` within `tolerance` of `rgb`, looking at every
// `step`th pixel; none while there are none.
std::optional<QRect> colourBox(const QImage& shot, uint32_t rgb, int tolerance, int step) {
    QRect box;
    for (int y = 0; y < shot.height(); y += step)
        for (int x = 0; x < shot.width(); x += step)
            if (nearColour(shot.pixel(x, y) & 0xFFFFFF, rgb, tolerance)) box |= QRect(x, y, 1, 1);
    // One matching pixel is enough here, unlike in findCard().
    if (box.isEmpty()) return std::nullopt;
    return box;
}

// A window's frame on its screen, decorations included, from the window manager's extents.
std::optional<QRect> frameOf(const Xvfb& x, const std::string& id) {
    const std::string info = x.output("xwininfo -id " + id);
    const std::string extents = x.output("xprop -id " + id + " _NET_FRAME_EXTENTS");
    int ax = 0, ay = 0, w = 0, h = 0, l = 0, r = 0, t = 0, b = 0;
    const auto field = [&](const char* name, int& v) {
        const size_t at = info.find(name);
        if (at == std::string::npos) return false;
        v = std::stoi(info.substr(at + std::strlen(name)));
        return true;
    };
    if (!field("Absolute upper-left X:", ax) || !field("Absolute upper-left Y:", ay) ||
        !field("Width:", w) || !field("Height:", h))
        return std::nullopt;
    // Without the property there is no list of numbers to read, so the frame is unknown rather
    // than taken as zero.
    const size_t eq = extents.find('=');
    if (eq == std::string::npos ||
        std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &l, &r, &t, &b) != 4)
        return std::nullopt;
    // A 640x480 window at (105, 130) with extents 5, 5, 30, 5 gives a 650x515 frame at (100, 100).
    return QRect(ax - l, ay - t, w + l + r, h + t + b);
}

}  // namespace ovrin::test
