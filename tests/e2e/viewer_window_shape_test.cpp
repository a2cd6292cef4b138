// The viewer window's shape and its full-screen panel, driven as a person does: the ovrin program
// runs on B (1280 × 800 under openbox) against a real ovrin-host whose desktop is split into
// displays of their own colours; keys and clicks come from xdotool, what the window looks like
// from B's screen, where it lies from the window manager, its size hints from xprop.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/two_screens.h"
#include "platform/x11_draw.h"
#include "support/host_program.h"
#include "support/machine_load.h"
#include "support/test_folder.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const QRect kScreen(0, 0, 1280, 800);  // B
// The colours of the wide display and the tall one of startWideAndTall's desk.
constexpr uint32_t kWide = 0x2060C0, kTall = 0xE08020;

std::string text(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) +
           "x" + std::to_string(r.height());
}

// Where the current display tab of the toolbar ends: the only pure white across the toolbar's
// middle, left of the window's middle; 0 while there is none.
int currentTabRight(const QImage& shot, int toolbarMiddle) {
    int right = 0;
    for (int x = 0; x < shot.width() / 2; ++x)
        if ((shot.pixel(x, toolbarMiddle) & 0xFFFFFF) == 0xFFFFFF) right = x;
    return right;
}

// Whether an aspect hint ("111/133") is the shape of `w` × `h` within 1 % (the host rounds the
// sizes of its stream to even numbers).
bool aspectIs(const std::string& hint, double w, double h) {
    int a = 0, b = 0;
    if (std::sscanf(hint.c_str(), "%d/%d", &a, &b) != 2 || b <= 0) return false;
    return std::abs(double(a) / b - w / h) <= 0.01 * w / h;
}

QImage screenShot(const QRect& r = kScreen) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
        .toImage();
}

// A host desktop split into displays, each filled with its own colour, with an ovrin-host on it.
struct Desk {
    std::unique_ptr<Xvfb> x;
    std::unique_ptr<Process> host;
    uint16_t port = 0;
    // A display's id as the host names it (its monitor's name atom).
    std::string idOf(const std::string& monitor) const {
        std::string id = x->output("xlsatoms -name " + monitor + " | cut -f1");
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
        return id;
    }
};

class ViewerWindowShapeE2E : public TwoScreens {
  protected:
    void SetUp() override {
        TwoScreens::SetUp();
        if (IsSkipped()) return;
        clientHome = freshTestFolder("ovrin-window-shape");
    }
    void TearDown() override {
        program.reset();
        desk.host.reset();
        desk.x.reset();
        fs::remove_all(clientHome);
    }

    // Where the picture `name` is kept: in this test's own folder.
    static QString picture(const QString& name) {
        return QString::fromStdString(testPicture(name.toStdString()));
    }

    // A host desktop of `monitors` side by side, monitor i filled with colours[i].
    void startDesk(const std::vector<Xvfb::Monitor>& monitors,
                   const std::vector<uint32_t>& colours) {
        int w = 0, h = 0;
        for (const auto& m : monitors) {
            w = std::max(w, m.x + m.width);
            h = std::max(h, m.y + m.height);
        }
        std::string why;
        desk.x = Xvfb::start({w, h, 24, monitors}, &why);  // DISPLAY is now the desk's
        ASSERT_TRUE(desk.x) << why;
        for (size_t i = 0; i < monitors.size(); ++i)
            fillRoot(monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height,
                     colours[i]);
        const fs::path hostHome = clientHome / "host";
        fs::create_directories(hostHome);
        desk.host = startHostProgram(desk.port, kPassword, programEnv(hostHome, desk.x->display()),
                                     {"--telemetry-log", ""});
        ASSERT_TRUE(desk.host);
    }

    // A host desktop of a wide display with a tall one to its right.
    void startWideAndTall() {
        startDesk({{"WIDE", 1280, 1080, 0, 0, true}, {"TALL", 900, 1080, 1280, 0}}, {kWide, kTall});
    }

    // `ovrin` connecting to the desk (on `display` when given); waits for its viewer window
    // showing `colour`.
    void startViewer(uint32_t colour, const std::string& display = {}, int scale = 1) {
        std::vector<std::string> args = {"127.0.0.1", "--port", std::to_string(desk.port),
                                         "--password", kPassword};
        if (!display.empty()) args.insert(args.end(), {"--display", display});
        program = startOvrin(clientHome, args, {{"QT_SCALE_FACTOR", std::to_string(scale)}});
        ASSERT_TRUE(program);
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (!(viewer = viewerWindowOf(program->pid()))) return false;
                auto picture = colourBox(grabWindow(*viewer), colour);
                return picture && picture->width() > 100;
            },
            40s))
            << output();
    }

    std::string output() const {
        return program ? "stdout:\n" + program->stdoutText() + "\nstderr:\n" + program->stderrText()
                       : std::string();
    }

    void keys(const char* combo) {
        ASSERT_EQ(viewerX->run("xdotool windowactivate --sync " + *viewer +
                               " key --clearmodifiers " + combo),
                  0);
    }

    // The aspect ratio the window manager is asked to keep ("4/3"), empty without one.
    static std::string aspectHint(const std::string& id) {
        const std::string hints = viewerX->output("xprop -id " + id + " WM_NORMAL_HINTS");
        const std::string key = "program specified minimum aspect ratio: ";
        const size_t at = hints.find(key);
        if (at == std::string::npos) return {};
        const size_t end = hints.find('\n', at);
        return hints.substr(at + key.size(), end - at - key.size());
    }

    // A desk of one display, its viewer (at Qt scale `scale`) put full screen by its hotkey.
    void startFullScreen(int scale = 1) {
        constexpr uint32_t kBlue = 0x2060C0;
        ASSERT_NO_FATAL_FAILURE(startDesk({{"ONE", 1280, 960, 0, 0, true}}, {kBlue}));
        ASSERT_NO_FATAL_FAILURE(startViewer(kBlue, {}, scale));
        keys("ctrl+alt+shift+f");
        ASSERT_TRUE(pumpUntil([&] { return fullScreen(); })) << output();
    }

    // Full screen as the window manager has it: a maximised window on its way there may have the
    // screen's frame too.
    bool fullScreen() const {
        auto f = frameOf(*viewerX, *viewer);
        return f && *f == kScreen &&
               viewerX->output("xprop -id " + *viewer + " _NET_WM_STATE")
                       .find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    }

    // Waits until the window's frame, the same in two readings in a row, passes `check`; the frame
    // last read is in `frame`.
    bool rests(const std::function<bool(const QRect&)>& check) {
        std::optional<QRect> last;
        return pumpUntil(
            [&] {
                frame = std::exchange(last, frameOf(*viewerX, *viewer));
                return last && frame == last && check(*frame);
            },
            30s);
    }

    // Nothing moves the window for a while after: the program looks at a resize once it has
    // settled.
    void stays(const QRect& at) {
        const auto from = std::chrono::steady_clock::now();
        std::optional<QRect> moved;
        pumpUntil([&] {
            const auto f = frameOf(*viewerX, *viewer);
            if (f && *f != at && !moved) moved = f;
            return std::chrono::steady_clock::now() - from > 1500ms;
        });
        if (moved) ADD_FAILURE() << "moved from " << text(at) << " to " << text(*moved);
    }

    // The user drags the window by its title bar, from where `frame` has it, until its frame's top
    // left is at x, y: the button stays down until the window manager has the frame there.
    void dragTo(int x, int y) {
        const QRect f = *frame;
        const QPoint grip(f.left() + f.width() / 3, f.top() + 6);
        const QPoint drop = grip + QPoint(x, y) - f.topLeft();
        ASSERT_TRUE(kScreen.contains(drop)) << "the title bar leaves the screen at " << text(f);
        const auto to = [&](QPoint p) {
            return viewerX->run("xdotool mousemove " + std::to_string(p.x()) + " " +
                                std::to_string(p.y()));
        };
        ASSERT_EQ(to(grip), 0);
        ASSERT_EQ(viewerX->run("xdotool mousedown 1"), 0);
        // openbox takes up a drag at its first motion and moves the window from the next on.
        ASSERT_EQ(to(grip + QPoint(4, 4)), 0);
        ASSERT_EQ(to((grip + drop) / 2), 0);
        ASSERT_TRUE(rests([&](const QRect& now) { return now.topLeft() != f.topLeft(); }))
            << "the window manager did not take up the drag";
        ASSERT_EQ(to(drop), 0);
        ASSERT_TRUE(rests([&](const QRect& now) { return now.topLeft() == QPoint(x, y); }))
            << "dragged to " << text(*frame);
        ASSERT_EQ(viewerX->run("xdotool mouseup 1"), 0);
    }

    // Waits until the viewer shows the display coloured `colour` at the aspect w:h, with the
    // toolbar's display tabs, and its frame rests (in `frame`); `picture` is where it shows.
    void openedWithTabs(uint32_t colour, int w, int h, std::optional<QRect>& picture) {
        ASSERT_TRUE(pumpUntil([&] {
            const QImage shot = grabWindow(*viewer);
            picture = colourBox(shot, colour);
            return picture && currentTabRight(shot, picture->top() / 2) > 20 &&
                   aspectIs(aspectHint(*viewer), w, h);
        })) << "no display tabs\n"
            << output();
        ASSERT_TRUE(rests([](const QRect&) { return true; })) << "no frame";
    }

    // Whether the window manager has the viewer maximised.
    bool maximised() {
        return viewerX->output("xprop -id " + *viewer + " _NET_WM_STATE")
                   .find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
    }

    // A double click on the title, where the window manager has the frame now.
    void doubleClickTitle() {
        ASSERT_EQ(
            viewerX->run("xdotool mousemove " + std::to_string(frame->left() + frame->width() / 3) +
                         " " + std::to_string(frame->top() + 6) + " click --repeat 2 1"),
            0);
    }

    // Maximised by a double click on its title: as high as the screen, as near as the picture's
    // shape lets the window manager come.
    void maximise() {
        ASSERT_NO_FATAL_FAILURE(doubleClickTitle());
        ASSERT_TRUE(rests([&](const QRect& f) {
            return f.top() == kScreen.top() && f.height() > kScreen.height() - 10 &&
                   kScreen.contains(f) && maximised();
        })) << "not maximised: "
            << text(*frame);
    }

    // Whether the viewer shows the display coloured `colour` as wide as the window (no bars
    // beside it), with the window manager asked for the shape w:h; the picture is in `picture`.
    bool filledAt(uint32_t colour, int w, int h, std::optional<QRect>& picture) {
        const QImage shot = grabWindow(*viewer);
        picture = colourBox(shot, colour, 24, 1);
        return picture && std::abs(picture->width() - shot.width()) <= 2 &&
               aspectIs(aspectHint(*viewer), w, h);
    }

    // The user clicks the toolbar's tab at `x` (the second tab, which begins 3 right of the
    // current one's end, when none) while the display coloured `from` shows, and waits until the
    // one coloured `to` replaces it.
    void clickTab(std::optional<int> x, uint32_t from, uint32_t to) {
        const QImage shot = grabWindow(*viewer);
        const auto picture = colourBox(shot, from);
        ASSERT_TRUE(picture);
        const int tabs = picture->top() / 2;
        ASSERT_EQ(viewerX->run("xdotool mousemove --window " + *viewer + " " +
                               std::to_string(x ? *x : currentTabRight(shot, tabs) + 15) + " " +
                               std::to_string(tabs) + " click 1"),
                  0);
        ASSERT_TRUE(pumpUntil(
            [&] {
                const QImage now = grabWindow(*viewer);
                return colourBox(now, to) && !colourBox(now, from);
            },
            30s))
            << "the display clicked never showed\n"
            << output();
    }
    void clickSecondTab(uint32_t from, uint32_t to) { clickTab(std::nullopt, from, to); }

    // Where a restored window came back, against where the user had placed it.
    std::string restoredAs(const QRect& placed, const QRect& now,
                           const std::optional<QRect>& picture) {
        std::ostringstream s;
        s << "placed " << text(placed) << ", restored " << text(now)
          << (maximised() ? ", still maximised" : "") << ", picture "
          << (picture ? text(*picture) : "none") << ", aspect hint " << aspectHint(*viewer) << "\n"
          << output();
        return s.str();
    }

    fs::path clientHome;
    Desk desk;
    std::unique_ptr<Process> program;
    std::optional<std::string> viewer;
    std::optional<QRect> frame;  // the viewer window's frame as last read
};

// --- the open full-screen panel ------------------------------------------------------------------

// What the open panel at the top of the screen shows: its extent (the dark plate) and, inside
// it, the groups of ink (icon and title of one pill, a tab, a run of the statistics) from left
// to right, each as its first and last column.
struct PanelShot {
    int left = -1, right = -1;
    std::vector<std::pair<int, int>> groups;
    bool highlight = false;  // a switched-on pill's blue plate shows
    bool open = false;       // the panel, 40 high, not the collapsed tab (12 or 22 high)
};

PanelShot readPanel(const QImage& top) {
    PanelShot p;
    // The plate: grey 0.11 at 0.93 over whatever the picture is, above the pills.
    const auto plate = [](QRgb c) {
        for (int v : {qRed(c), qGreen(c), qBlue(c)})
            if (v < 0x12 || v > 0x48) return false;
        return true;
    };
    for (int x = 0; x < top.width(); ++x)
        if (plate(top.pixel(x, 2))) {
            if (p.left < 0) p.left = x;
            p.right = x;
        }
    if (p.left < 0) return p;
    int below = 0;
    for (int x = p.left; x <= p.right; ++x) below += plate(top.pixel(x, 36));
    p.open = below > 100;
    int gap = 1000;
    for (int x = p.left + 2; x < p.right - 1; ++x) {
        bool ink = false;
        for (int y = 8; y < 33 && !ink; ++y) {
            const QRgb c = top.pixel(x, y);
            ink = std::max({qRed(c), qGreen(c), qBlue(c)}) >= 0x90;
            // The switched-on pill's plate: sRGB (0.15, 0.25, 0.36) over the panel.
            if (nearColour(c & 0xFFFFFF, 0x253D57, 10)) p.highlight = true;
        }
        if (ink) {
            // Pills stand 18 apart at the least (their padding and the spacing between them);
            // the icon, the title and the characters of one pill are closer.
            if (gap >= 12 || p.groups.empty())
                p.groups.push_back({x, x});
            else
                p.groups.back().second = x;
            gap = 0;
        } else {
            ++gap;
        }
    }
    return p;
}

// The last `n` groups: the panel's pills and its collapse button, right of the statistics.
std::vector<std::pair<int, int>> lastGroups(const std::vector<std::pair<int, int>>& groups,
                                            size_t n) {
    if (groups.size() < n) return groups;
    return {groups.end() - static_cast<std::ptrdiff_t>(n), groups.end()};
}
std::vector<std::pair<int, int>> lastGroups(const PanelShot& p, size_t n) {
    return lastGroups(p.groups, n);
}

// Ctrl+Alt+Shift+S with the full-screen panel open: the application pushes a new model (the
// statistics on or off, the 统计 pill's look), and the panel must stay as it was around its
// pills: no narrower panel for a moment, no pill on another pill, none moved; a click aimed at
// one of them meanwhile lands on it.
TEST_F(ViewerWindowShapeE2E, TheOpenPanelKeepsItsPillsInPlaceWhenTheModelIsPushed) {
    ASSERT_NO_FATAL_FAILURE(startFullScreen());
    const QRect strip(0, 0, 1280, 40);
    // The collapsed tab hangs at the top centre; a click opens the panel, and the pointer stays
    // on it.
    ASSERT_TRUE(pumpUntil([&] {
        const QImage shot = screenShot(strip);
        return readPanel(shot).left >= 0;
    })) << "no edge tab";
    ASSERT_EQ(viewerX->run("xdotool mousemove 640 4 click 1"), 0);
    // 画质 按键 游戏 声音 统计 退出全屏 最小化 断开 更多, then 收起.
    constexpr size_t kPills = 10;
    // Open, with the session's first statistics on it: what a push must keep.
    PanelShot before;
    ASSERT_TRUE(pumpUntil([&] {
        const PanelShot p = readPanel(screenShot(strip));
        const bool settled = p.open && p.groups.size() > kPills && p.groups == before.groups;
        before = p;
        return settled;
    })) << "the panel did not open with its statistics";
    ASSERT_GE(before.groups.size(), kPills);
    const auto pills = lastGroups(before, kPills);
    screenShot().save(picture("panel-before-push"));

    // The program starts with the statistics on.
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "statistics on" : "statistics off");
        keys("ctrl+alt+shift+s");
        // Every picture of the panel from the key on, until a whole statistics second has passed
        // since the push showed.
        std::optional<std::chrono::steady_clock::time_point> pushed;
        int samples = 0, wrong = 0;
        QImage firstWrong;
        pumpUntil(
            [&] {
                const QImage shot = screenShot(strip);
                const PanelShot p = readPanel(shot);
                ++samples;
                if (lastGroups(p, kPills) != pills && wrong++ == 0) firstWrong = shot;
                if (!pushed && p.highlight == on) pushed = std::chrono::steady_clock::now();
                return pushed && std::chrono::steady_clock::now() - *pushed > 1500ms;
            },
            30s);
        ASSERT_TRUE(pushed) << "the push never showed";
        if (!firstWrong.isNull())
            firstWrong.save(picture(QString("panel-push-wrong-%1").arg(on ? "on" : "off")));
        EXPECT_EQ(wrong, 0) << wrong << " of " << samples << " pictures had the pills moved";
        screenShot().save(picture(QString("panel-after-push-%1").arg(on ? "on" : "off")));
    }
}

// The tab dragged to the screen's left edge opens a panel that stands at its left margin, with no
// room to grow on its left. Statistics that then widen it (switched on here; the host's own
// stream-size changes and the figures do the same by a few characters) must not push it to the
// right: the pills stay under the pointer in every picture, and the statistics give up room.
TEST_F(ViewerWindowShapeE2E, APanelAtTheLeftEdgeKeepsItsPillsWhenTheStatisticsWiden) {
    ASSERT_NO_FATAL_FAILURE(startFullScreen());
    const QRect strip(0, 0, 1280, 40);
    const auto tab = [&] { return readPanel(screenShot(strip)); };
    // The program starts with the statistics on: off first, so that the tab is its bare 56.
    ASSERT_TRUE(pumpUntil([&] { return tab().left >= 0; })) << "no edge tab";
    keys("ctrl+alt+shift+s");
    ASSERT_TRUE(pumpUntil([&] {
        const PanelShot p = tab();
        return p.left >= 0 && !p.open && p.right - p.left < 60;
    })) << "the statistics did not go off the tab";
    // Dragged by hand to the left edge.
    const PanelShot centred = tab();
    const int from = (centred.left + centred.right) / 2;
    ASSERT_EQ(viewerX->run("xdotool mousemove " + std::to_string(from) +
                           " 4 mousedown 1 sleep 0.1 mousemove " + std::to_string(from - 100) +
                           " 4 sleep 0.1 mousemove 200 4 sleep 0.1 mousemove 0 4 sleep 0.1 "
                           "mouseup 1"),
              0);
    ASSERT_TRUE(pumpUntil([&] {
        const PanelShot p = tab();
        return p.left == 0 && !p.open;
    })) << "the tab was not dragged to the left edge";
    ASSERT_EQ(viewerX->run("xdotool mousemove 20 4 click 1"), 0);
    constexpr size_t kPills = 10;
    PanelShot before;
    ASSERT_TRUE(pumpUntil([&] {
        const PanelShot p = tab();
        const bool settled = p.open && p.groups.size() >= kPills && p.groups == before.groups;
        before = p;
        return settled;
    })) << "the panel did not open";
    EXPECT_EQ(before.left, 8) << "the panel does not stand at its left margin";
    const auto pills = lastGroups(before, kPills);
    screenShot().save(picture("panel-left-before"));

    // The statistics on, the pointer still on the panel: every picture from the key until a
    // whole statistics second after the push showed.
    keys("ctrl+alt+shift+s");
    std::optional<std::chrono::steady_clock::time_point> pushed;
    int samples = 0, wrong = 0;
    QImage firstWrong;
    PanelShot last;
    pumpUntil(
        [&] {
            const QImage shot = screenShot(strip);
            last = readPanel(shot);
            ++samples;
            if ((lastGroups(last, kPills) != pills || last.right != before.right) && wrong++ == 0)
                firstWrong = shot;
            if (!pushed && last.highlight) pushed = std::chrono::steady_clock::now();
            return pushed && std::chrono::steady_clock::now() - *pushed > 1500ms;
        },
        30s);
    ASSERT_TRUE(pushed) << "the push never showed";
    if (!firstWrong.isNull()) firstWrong.save(picture("panel-left-wrong"));
    screenShot().save(picture("panel-left-after"));
    EXPECT_EQ(wrong, 0) << wrong << " of " << samples
                        << " pictures had the pills moved or the panel wider";
    EXPECT_TRUE(last.open);
    EXPECT_EQ(last.left, 8);
}

// The open panel of a host with two displays, at its left margin, at Qt scale 1 and 2: the
// statistics switched off and on again with their hotkey change only what lies between the
// display tabs and the pills. The tabs stay at the panel's left end as the pills stay at its
// right, in every picture, and the plate keeps its place.
class ViewerPanelTabsE2E : public ViewerWindowShapeE2E, public testing::WithParamInterface<int> {};

TEST_P(ViewerPanelTabsE2E, TheStatisticsHotkeyLeavesTheTabsOfAPanelAtTheLeftMarginInPlace) {
    const int scale = GetParam();
    constexpr uint32_t kBlue = 0x2060C0, kOrange = 0xE08020;
    ASSERT_NO_FATAL_FAILURE(
        startDesk({{"ONE", 1280, 960, 0, 0, true}, {"TWO", 1280, 960, 1280, 0}}, {kBlue, kOrange}));
    // The tab left at the left edge in an earlier session (dragged there by hand).
    fs::create_directories(clientHome / "ovrin");
    std::ofstream(clientHome / "ovrin" / "config.json") << R"({"settings": {"edge_pos": 0}})";
    ASSERT_NO_FATAL_FAILURE(startViewer(kBlue, {}, scale));
    keys("ctrl+alt+shift+f");
    ASSERT_TRUE(pumpUntil([&] { return fullScreen(); })) << output();
    const QRect strip(0, 0, 1280, 40 * scale);
    // What the panel shows, in logical pixels.
    const auto read = [&](const QImage& shot) { return readPanel(shot.scaled(1280 / scale, 40)); };
    const auto tab = [&] { return read(screenShot(strip)); };
    // The program starts with the statistics on: the tab shows them, at the left edge.
    ASSERT_TRUE(pumpUntil([&] {
        const PanelShot p = tab();
        return p.left == 0 && !p.open && p.right > 60;
    })) << "no edge tab with statistics at the left edge";
    ASSERT_EQ(viewerX->run("xdotool mousemove " + std::to_string(20 * scale) + " 4 click 1"), 0);
    PanelShot before;
    ASSERT_TRUE(pumpUntil([&] {
        const PanelShot p = tab();
        const bool settled = p.open && p.groups.size() >= 4 && p.groups == before.groups;
        before = p;
        return settled;
    })) << "the panel did not open";
    EXPECT_EQ(before.left, 8) << "the panel does not stand at its left margin";
    screenShot().save(picture("panel-tabs-before"));

    // Off, then on again, the pointer still on the panel: every picture from the key until a
    // whole statistics second after the push showed. The first two groups of ink are the tabs;
    // with the statistics off every later one is a pill.
    std::pair<int, int> tabs[2] = {before.groups[0], before.groups[1]};
    std::vector<std::pair<int, int>> pills;
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "statistics on" : "statistics off");
        keys("ctrl+alt+shift+s");
        std::optional<std::chrono::steady_clock::time_point> pushed;
        int samples = 0, wrong = 0;
        QImage firstWrong;
        PanelShot last;
        ASSERT_TRUE(pumpUntil(
            [&] {
                const QImage shot = screenShot(strip);
                const PanelShot p = read(shot);
                const bool same = p.groups == last.groups;
                last = p;
                ++samples;
                const bool moved = last.groups.size() < 2 || last.groups[0] != tabs[0] ||
                                   last.groups[1] != tabs[1] ||
                                   (!pills.empty() && lastGroups(last, pills.size()) != pills) ||
                                   last.left != before.left || last.right != before.right;
                if (moved && wrong++ == 0) firstWrong = shot;
                if (!pushed && last.highlight == on) pushed = std::chrono::steady_clock::now();
                return pushed && same && std::chrono::steady_clock::now() - *pushed > 1500ms;
            },
            30s))
            << "the push never showed, or the panel never settled after it";
        if (!on) pills = lastGroups(last, last.groups.size() - 2);
        const QString name = QString("panel-tabs-%1").arg(on ? "on" : "off");
        if (!firstWrong.isNull()) firstWrong.save(picture(name + "-wrong"));
        screenShot().save(picture(name));
        EXPECT_EQ(wrong, 0) << wrong << " of " << samples
                            << " pictures had the tabs or the pills moved, or the plate";
        EXPECT_TRUE(last.open);
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, ViewerPanelTabsE2E, testing::Values(1, 2));

// On a screen 640 wide (B at twice the scale) the open panel cannot hold every pill: the last
// ones go into its 更多 menu, and what stays shows whole, the collapse button last, inside the
// screen. A model pushed meanwhile (the statistics switched off and on again; the host pushes one
// at each change of its rate too) leaves every pill where it stood and those it has no room for
// hidden, in every picture, and its 更多 menu opens.
TEST_F(ViewerWindowShapeE2E, OnASmallScreenThePanelKeepsWholePillsAndMovesTheRestIntoMore) {
    ASSERT_NO_FATAL_FAILURE(startFullScreen(2));
    const QRect strip(0, 0, 1280, 80);
    const auto readStrip = [&] { return readPanel(screenShot(strip).scaled(640, 40)); };
    ASSERT_TRUE(pumpUntil([&] { return readStrip().left >= 0; })) << "no edge tab";
    ASSERT_EQ(viewerX->run("xdotool mousemove 640 8 click 1"), 0);
    PanelShot panel;
    ASSERT_TRUE(pumpUntil([&] {
        const PanelShot p = readStrip();
        const bool settled = p.open && p.groups == panel.groups;
        panel = p;
        return settled;
    })) << "the panel did not open";
    screenShot().save(picture("panel-small-screen"));
    // Inside the screen with its margins, and the collapse button whole: its title ends the
    // panel's padding and the pill's own before the panel's edge.
    EXPECT_GE(panel.left, 7);
    EXPECT_LE(panel.right, 640 - 7);
    ASSERT_FALSE(panel.groups.empty());
    // No pill over another: each stands apart, none wider than a pill's icon and four characters.
    for (const auto& [first, last] : panel.groups) EXPECT_LE(last - first, 100) << first;
    EXPECT_GE(panel.right - panel.groups.back().second, 12)
        << "the last pill reaches the panel's edge: cut";

    // The statistics off, then on again, the pointer still on the panel. Every picture from the
    // key on is kept until the push has shown (the 统计 pill lit or not) and a whole statistics
    // second more has passed, then judged against the panel as it settles with the statistics off,
    // when every group of ink in it is a pill: in every picture the same pills end the panel, at
    // the same places.
    std::vector<std::pair<int, int>> pills;
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "statistics on" : "statistics off");
        keys("ctrl+alt+shift+s");
        // Each picture's groups, and the first picture of each arrangement.
        std::vector<std::vector<std::pair<int, int>>> seen;
        std::map<std::vector<std::pair<int, int>>, QImage> firstOf;
        std::optional<std::chrono::steady_clock::time_point> pushed;
        ASSERT_TRUE(pumpUntil(
            [&] {
                const QImage shot = screenShot(strip);
                const PanelShot p = readPanel(shot.scaled(640, 40));
                const bool same = !seen.empty() && seen.back() == p.groups;
                seen.push_back(p.groups);
                firstOf.emplace(p.groups, shot);
                if (!pushed && p.open && p.highlight == on)
                    pushed = std::chrono::steady_clock::now();
                return pushed && same && std::chrono::steady_clock::now() - *pushed > 1500ms;
            },
            30s))
            << "the push never showed, or the panel never settled after it";
        if (!on) pills = seen.back();
        ASSERT_FALSE(pills.empty());
        // The statistics switched on find no room to the panel's left: they give up theirs, and
        // the pills stay.
        size_t wrong = 0;
        for (const auto& groups : seen) {
            if (lastGroups(groups, pills.size()) == pills) continue;
            if (wrong++ == 0)
                firstOf[groups].save(
                    picture(QString("panel-small-push-wrong-%1").arg(on ? "on" : "off")));
        }
        EXPECT_EQ(wrong, 0u) << wrong << " of " << seen.size()
                             << " pictures had the pills moved or more of them";
        screenShot().save(picture(QString("panel-small-after-push-%1").arg(on ? "on" : "off")));
    }

    // 更多, just before 收起, holds what had no room.
    const auto more = pills[pills.size() - 2];
    ASSERT_EQ(viewerX->run("xdotool mousemove " + std::to_string(more.first + more.second) +
                           " 40 click 1"),
              0);
    // The menu: a light box over the blue picture below the panel.
    EXPECT_TRUE(pumpUntil([&] {
        auto menu = colourBox(screenShot(QRect(0, 90, 1280, 400)), 0xF0F0F0, 20, 4);
        return menu && menu->width() > 100 && menu->height() > 100;
    })) << "no 更多 menu";
    screenShot().save(picture("panel-small-screen-more"));
    ASSERT_EQ(viewerX->run("xdotool key Escape"), 0);
}

// --- the window's shape ------------------------------------------------------------------------

// Four displays half as wide as high on a screen lower than they are: the toolbar with their
// four tabs is wider than the picture at its shape would be, so the picture gets bars beside it
// and the window is as high as the screen allows. It opens wholly inside the screen, also once
// the tabs have widened it.
TEST_F(ViewerWindowShapeE2E, TheFirstWindowOpensWhollyInsideTheScreen) {
    const std::vector<uint32_t> colours = {0x2060C0, 0xE08020, 0x30A040, 0xA03090};
    std::vector<Xvfb::Monitor> monitors;
    for (int i = 0; i < 4; ++i)
        monitors.push_back({"D" + std::to_string(i), 480, 1080, 480 * i, 0, i == 0});
    ASSERT_NO_FATAL_FAILURE(startDesk(monitors, colours));
    for (const int scale : {1, 2}) {
        SCOPED_TRACE("QT_SCALE_FACTOR=" + std::to_string(scale));
        fs::remove_all(clientHome / "ovrin");
        ASSERT_NO_FATAL_FAILURE(startViewer(colours[0], {}, scale));
        QImage shot;
        ASSERT_TRUE(pumpUntil(
            [&] {
                shot = grabWindow(*viewer);
                auto picture = colourBox(shot, colours[0]);
                return picture && currentTabRight(shot, picture->top() / 2) > 20;
            },
            30s))
            << "no display tabs\n"
            << output();
        const bool inside = pumpUntil(
            [&] {
                frame = frameOf(*viewerX, *viewer);
                return frame && kScreen.contains(*frame);
            },
            10s);
        screenShot().save(picture(QString("shape-first-window-scale%1").arg(scale)));
        ASSERT_TRUE(frame);
        EXPECT_TRUE(inside) << "frame " << text(*frame) << "\n" << output();
        program.reset();
    }
}

// Full screen, the panel's tab of a display of another shape, then out of full screen: the
// window takes the new picture's shape (no bars beside it) at the height it had, inside the
// screen, and keeps it when an edge is dragged. The window manager is asked for the shape from
// the first size on.
TEST_F(ViewerWindowShapeE2E, LeavingFullScreenAfterASwitchMadeThereGivesTheWindowTheNewShape) {
    ASSERT_NO_FATAL_FAILURE(startWideAndTall());
    ASSERT_NO_FATAL_FAILURE(startViewer(kWide));
    // 1280 × 1080 from the first picture on, also while the display tabs come into the toolbar,
    // before anything resized the window.
    int samples = 0, without = 0;
    EXPECT_TRUE(pumpUntil([&] {
        const std::string hint = aspectHint(*viewer);
        ++samples;
        if (!aspectIs(hint, 1280, 1080)) ++without;
        const QImage shot = grabWindow(*viewer);
        auto picture = colourBox(shot, kWide);
        return picture && currentTabRight(shot, picture->top() / 2) > 20;
    })) << "no display tabs";
    // Qt writes the hints afresh at moments of its own and the shape follows at once; a reading
    // may fall between the two on a loaded machine. The shape must be there once the toolbar
    // has settled, before anything resized the window.
    EXPECT_TRUE(aspectIs(aspectHint(*viewer), 1280, 1080))
        << without << " of " << samples << " readings had not the 32/27 hint";
    // Where the window stands before full screen: the same frame in two readings in a row.
    std::optional<QRect> windowed, last;
    ASSERT_TRUE(pumpUntil([&] {
        windowed = std::exchange(last, frameOf(*viewerX, *viewer));
        return last && windowed == last;
    })) << "no frame";

    keys("ctrl+alt+shift+f");
    ASSERT_TRUE(pumpUntil([&] { return fullScreen(); })) << output();
    const QRect strip(0, 0, 1280, 40);
    ASSERT_TRUE(pumpUntil([&] { return readPanel(screenShot(strip)).left >= 0; })) << "no edge tab";
    ASSERT_EQ(viewerX->run("xdotool mousemove 640 4 click 1"), 0);
    PanelShot panel;
    ASSERT_TRUE(pumpUntil([&] {
        const PanelShot p = readPanel(screenShot(strip));
        const bool settled = p.open && p.groups.size() > 2 && p.groups == panel.groups;
        panel = p;
        return settled;
    })) << "the panel did not open";
    // The display tabs come first: "1" and "2".
    const auto tab = panel.groups[1];
    ASSERT_EQ(viewerX->run("xdotool mousemove " + std::to_string((tab.first + tab.second) / 2) +
                           " 20 click 1"),
              0);
    ASSERT_TRUE(pumpUntil(
        [&] {
            const QImage shot = screenShot();
            auto tall = colourBox(shot, kTall);
            return tall && tall->height() > 700 && !colourBox(shot, kWide);
        },
        30s))
        << "the tall display never showed\n"
        << output();

    keys("ctrl+alt+shift+f");
    // On a busy machine the window manager may take seconds to give the window back its frame,
    // and the window passes through other sizes meanwhile: what counts is where it comes to
    // rest. The frame is read on both sides of the picture, so that the two belong together.
    std::optional<QRect> picture;
    const bool shaped = pumpUntil(
        [&] {
            frame = frameOf(*viewerX, *viewer);
            if (!frame || *frame == kScreen) return false;
            const QImage shot = grabWindow(*viewer);
            picture = colourBox(shot, kTall, 24, 1);
            // The picture as wide as the window: no bars beside it.
            return picture && std::abs(picture->width() - shot.width()) <= 2 &&
                   kScreen.contains(*frame) &&
                   std::abs(frame->height() - windowed->height()) <= 4 &&
                   aspectIs(aspectHint(*viewer), 900, 1080) && frameOf(*viewerX, *viewer) == frame;
        },
        60s);
    screenShot().save(this->picture("shape-after-fullscreen-switch"));
    ASSERT_TRUE(frame && picture) << output();
    ASSERT_TRUE(shaped) << "frame " << text(*frame) << " (before full screen " << text(*windowed)
                        << "), picture " << text(*picture) << ", aspect hint "
                        << aspectHint(*viewer) << "\n"
                        << output();

    // An edge dragged to make it wider: still the picture's shape, still inside the screen.
    const QRect before = *frame;
    ASSERT_EQ(
        viewerX->run("xdotool windowsize " + *viewer + " " + std::to_string(before.width() + 300) +
                     " " + std::to_string(before.height() - 40)),
        0);
    const bool kept = pumpUntil(
        [&] {
            frame = frameOf(*viewerX, *viewer);
            const QImage shot = grabWindow(*viewer);
            picture = colourBox(shot, kTall, 24, 1);
            return frame && *frame != before && picture &&
                   std::abs(picture->width() - shot.width()) <= 2 && kScreen.contains(*frame);
        },
        30s);
    screenShot().save(this->picture("shape-after-fullscreen-switch-dragged"));
    EXPECT_TRUE(kept) << "frame " << text(*frame) << ", picture " << text(*picture);

    // Back to the wide display from the toolbar's first tab, in the window: the window manager is
    // asked for a shape all along, the new one with the new size.
    QImage shot = grabWindow(*viewer);
    ASSERT_EQ(viewerX->run("xdotool mousemove --window " + *viewer + " 40 " +
                           std::to_string(picture->top() / 2) + " click 1"),
              0);
    samples = without = 0;
    const bool wide = pumpUntil(
        [&] {
            const std::string hint = aspectHint(*viewer);
            ++samples;
            if (hint.empty()) ++without;
            shot = grabWindow(*viewer);
            picture = colourBox(shot, kWide, 24, 1);
            return picture && std::abs(picture->width() - shot.width()) <= 2 &&
                   aspectIs(hint, 1280, 1080);
        },
        30s);
    EXPECT_TRUE(wide) << "aspect hint " << aspectHint(*viewer) << "; " << without << " of "
                      << samples << " readings had no aspect ratio";
}

// A window of a display higher than wide, dragged wider by a person (Alt and the right button,
// openbox's resize): the window manager keeps the picture's shape, so it grows higher too, but
// never higher than the screen. It grows downwards from where it stood; while the button is
// still held it stays where the window manager has it, and once the drag is over it lies wholly
// inside the screen.
TEST_F(ViewerWindowShapeE2E, DraggingATallWindowWiderKeepsItInsideTheScreen) {
    ASSERT_NO_FATAL_FAILURE(startWideAndTall());
    ASSERT_NO_FATAL_FAILURE(startViewer(kTall, desk.idOf("TALL")));
    ASSERT_TRUE(pumpUntil([&] {
        return (frame = frameOf(*viewerX, *viewer)) && aspectIs(aspectHint(*viewer), 900, 1080);
    })) << "aspect hint "
        << aspectHint(*viewer);
    const QRect before = *frame;
    // From the right third of the window, halfway down, 400 to the right in steps; the button
    // stays down.
    const QPoint from(before.right() - 20, before.center().y());
    std::string drag = "xdotool mousemove " + std::to_string(from.x()) + " " +
                       std::to_string(from.y()) + " keydown alt mousedown 3";
    for (int step = 1; step <= 8; ++step)
        drag += " sleep 0.05 mousemove " + std::to_string(from.x() + 50 * step) + " " +
                std::to_string(from.y());
    ASSERT_EQ(viewerX->run(drag), 0);
    // Held there: once grown, the window's top left stays where the window manager keeps it
    // through a whole second of the held button, however long the program waits for the resize
    // to settle.
    std::optional<QRect> grown;
    int moved = 0;
    ASSERT_TRUE(pumpUntil([&] {
        frame = frameOf(*viewerX, *viewer);
        return frame && frame->width() > before.width() + 20;
    })) << "the drag did not widen the window";
    const auto heldFrom = std::chrono::steady_clock::now();
    pumpUntil([&] {
        frame = frameOf(*viewerX, *viewer);
        if (frame && frame->topLeft() != before.topLeft()) ++moved;
        return std::chrono::steady_clock::now() - heldFrom > 1s;
    });
    grown = frame;
    ASSERT_EQ(viewerX->run("xdotool mouseup 3 keyup alt"), 0);
    EXPECT_EQ(moved, 0) << "the window moved under the held drag, to " << text(*grown);
    std::optional<QRect> picture;
    // Grown, inside the screen (so at most as high as it), the picture's shape kept.
    const bool held = pumpUntil(
        [&] {
            frame = frameOf(*viewerX, *viewer);
            const QImage shot = grabWindow(*viewer);
            picture = colourBox(shot, kTall, 24, 1);
            return frame && frame->width() > before.width() + 20 && picture &&
                   std::abs(picture->width() - shot.width()) <= 2 && kScreen.contains(*frame);
        },
        15s);
    screenShot().save(this->picture("shape-tall-dragged-wider"));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(held) << "before " << text(before) << ", held " << text(*grown) << ", after "
                      << text(*frame);
}

// A window the user moved partly off the screen stays there through resizes: only what a resize
// itself pushes past the screen's edge comes back. On the tall display, dragged by its title bar
// down until its bottom lies below the screen, the toolbar's tab of the wide display gives it the
// wide shape at the height it had. Its right edge 20 inside the screen, it grows to the right past
// the screen's edge and comes back just that far; near the screen's left edge it grows inside the
// screen and stays where the user put it; either way its top stays, its bottom below the screen.
// Then dragged partly past the left edge and made smaller by the user, it stays where the user put
// it.
struct ParkedCase {
    const char* name;
    bool nearRightEdge;  // else near the left edge
};

class ViewerParkedWindowE2E : public ViewerWindowShapeE2E,
                              public testing::WithParamInterface<ParkedCase> {};

TEST_P(ViewerParkedWindowE2E, AWindowMovedPartlyOffTheScreenStaysWhereTheUserPutIt) {
    const bool nearRightEdge = GetParam().nearRightEdge;
    ASSERT_NO_FATAL_FAILURE(startWideAndTall());
    ASSERT_NO_FATAL_FAILURE(startViewer(kTall, desk.idOf("TALL")));
    std::optional<QRect> picture;
    ASSERT_NO_FATAL_FAILURE(openedWithTabs(kTall, 900, 1080, picture));
    const QRect opened = *frame;

    // Its right edge about 20 inside the screen, or its left edge 10 inside, its bottom about 150
    // below it.
    ASSERT_NO_FATAL_FAILURE(
        dragTo(nearRightEdge ? kScreen.right() - 20 - opened.width() : kScreen.left() + 10,
               kScreen.bottom() + 150 - opened.height()));
    ASSERT_TRUE(rests([&](const QRect& f) { return f != opened; })) << "the window did not move";
    const QRect moved = *frame;
    ASSERT_GT(moved.bottom(), kScreen.bottom() + 100) << text(moved);
    ASSERT_LT(moved.right(), kScreen.right()) << text(moved);
    ASSERT_EQ(viewerX->run("xdotool mousemove --window " + *viewer + " 40 " +
                           std::to_string(picture->top() / 2) + " click 1"),
              0);
    ASSERT_TRUE(pumpUntil(
        [&] {
            const QImage shot = grabWindow(*viewer);
            picture = colourBox(shot, kWide, 24, 1);
            return picture && std::abs(picture->width() - shot.width()) <= 2;
        },
        30s))
        << "the wide display never filled the window\n"
        << output();
    // Its right edge back at the screen's, or its left where the user put it; its top where the
    // user put it.
    EXPECT_TRUE(rests([&](const QRect& f) {
        return f.width() > moved.width() + 100 &&
               (nearRightEdge ? f.right() == kScreen.right() : f.left() == moved.left()) &&
               f.top() == moved.top();
    })) << "moved "
        << text(moved) << ", made wide " << text(*frame);
    stays(*frame);
    screenShot().save(this->picture(QString("shape-moved-off-made-wide-") + GetParam().name));

    // About 200 past the left edge, and made smaller: it stays there.
    const QRect wide = *frame;
    ASSERT_NO_FATAL_FAILURE(dragTo(kScreen.left() - 200, wide.top()));
    ASSERT_TRUE(rests([&](const QRect& f) { return f != wide; })) << "the window did not move";
    const QRect left = *frame;
    ASSERT_LT(left.left(), kScreen.left() - 100) << text(left);
    ASSERT_EQ(
        viewerX->run("xdotool windowsize " + *viewer + " " + std::to_string(left.width() - 200) +
                     " " + std::to_string(left.height() - 150)),
        0);
    EXPECT_TRUE(rests([&](const QRect& f) {
        return f.width() < left.width() && f.topLeft() == left.topLeft();
    })) << "moved "
        << text(left) << ", made smaller " << text(*frame);
    stays(*frame);
    screenShot().save(this->picture(QString("shape-moved-off-made-smaller-") + GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Places, ViewerParkedWindowE2E,
                         testing::Values(ParkedCase{"near_right_edge", true},
                                         ParkedCase{"near_left_edge", false}),
                         [](const testing::TestParamInfo<ParkedCase>& info) {
                             return std::string(info.param.name);
                         });

// A switch of display while the window is maximised leaves nothing of it past the screen's edges.
// On a wide display the user drags the window by its title bar until its frame ends 40 below the
// screen, maximises it with a double click on the title, and clicks the toolbar's tab of a
// narrower display: the window shows that display, still maximised, wholly inside the screen.
TEST_F(ViewerWindowShapeE2E, ADisplaySwitchWhileMaximisedKeepsTheWindowMaximisedInsideTheScreen) {
    constexpr uint32_t kNarrow = kTall;
    ASSERT_NO_FATAL_FAILURE(startDesk(
        {{"WIDE", 1280, 1080, 0, 0, true}, {"NARROW", 960, 1080, 1280, 0}}, {kWide, kNarrow}));
    ASSERT_NO_FATAL_FAILURE(startViewer(kWide));
    std::optional<QRect> picture;
    ASSERT_NO_FATAL_FAILURE(openedWithTabs(kWide, 1280, 1080, picture));
    const QRect opened = *frame;

    ASSERT_NO_FATAL_FAILURE(
        dragTo(opened.left(), kScreen.bottom() + 40 - opened.bottom() + opened.top()));
    ASSERT_TRUE(rests([&](const QRect& f) { return f != opened; })) << "the window did not move";
    const QRect moved = *frame;
    ASSERT_EQ(moved.bottom(), kScreen.bottom() + 40) << text(moved);
    ASSERT_EQ(viewerX->run("xdotool mousemove " + std::to_string(moved.left() + moved.width() / 3) +
                           " " + std::to_string(moved.top() + 6) + " click --repeat 2 1"),
              0);
    // Maximised as far as its largest size allows: as high as the screen.
    ASSERT_TRUE(rests([&](const QRect& f) {
        return f.top() == kScreen.top() && f.height() == kScreen.height() && maximised();
    })) << "not maximised: "
        << text(*frame);
    screenShot().save(this->picture("shape-maximised"));

    ASSERT_NO_FATAL_FAILURE(clickSecondTab(kWide, kNarrow));
    const bool inside = rests([&](const QRect& f) { return kScreen.contains(f) && maximised(); });
    screenShot().save(this->picture("shape-maximised-switched"));
    EXPECT_TRUE(inside) << "moved " << text(moved) << ", switched " << text(*frame)
                        << (maximised() ? "" : ", not maximised");
    stays(*frame);
}

// A maximised window restored goes back where the user had it, also after a switch of display
// made while it was maximised, then at the new display's shape. On the wide display the user drags
// the window by its title bar to a place of their own, maximises it with a double click on the
// title and restores it the same way: it is back at that frame. Maximised again, the toolbar's tab
// of the tall display, and restored: its top left is where the user had it, at the height it had,
// the tall picture fills it without bars, it lies inside the screen and stays there.
TEST_F(ViewerWindowShapeE2E, ARestoreAfterASwitchWhileMaximisedGoesBackWhereTheUserHadTheWindow) {
    ASSERT_NO_FATAL_FAILURE(startWideAndTall());
    ASSERT_NO_FATAL_FAILURE(startViewer(kWide));
    std::optional<QRect> picture;
    ASSERT_NO_FATAL_FAILURE(openedWithTabs(kWide, 1280, 1080, picture));
    const QRect opened = *frame;
    ASSERT_NO_FATAL_FAILURE(dragTo(opened.left() + 150, opened.top() + 20));
    ASSERT_TRUE(rests([&](const QRect& f) { return f != opened; })) << "the window did not move";
    const QRect placed = *frame;
    ASSERT_TRUE(kScreen.contains(placed)) << text(placed);

    // Without a switch.
    ASSERT_NO_FATAL_FAILURE(maximise());
    ASSERT_NO_FATAL_FAILURE(doubleClickTitle());
    EXPECT_TRUE(rests([&](const QRect& f) { return f == placed && !maximised(); }))
        << "placed " << text(placed) << ", restored " << text(*frame);

    // With a switch to the tall display while maximised.
    ASSERT_NO_FATAL_FAILURE(maximise());
    ASSERT_NO_FATAL_FAILURE(clickSecondTab(kWide, kTall));
    ASSERT_TRUE(rests([&](const QRect& f) { return kScreen.contains(f) && maximised(); }))
        << "switched " << text(*frame);
    screenShot().save(this->picture("shape-maximised-switched-before-restore"));

    ASSERT_NO_FATAL_FAILURE(doubleClickTitle());
    picture.reset();
    const bool back = rests([&](const QRect& f) {
        return !maximised() && f.topLeft() == placed.topLeft() &&
               std::abs(f.height() - placed.height()) <= 4 && kScreen.contains(f) &&
               filledAt(kTall, 900, 1080, picture);
    });
    screenShot().save(this->picture("shape-restored-after-switch"));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(back) << restoredAs(placed, *frame, picture);
    stays(*frame);
}

// Full screen and back by its hotkey gives the window back as it was: a window in a window at its
// place and size, a maximised one maximised, whatever the window manager reports on its way (on
// the way in from maximised, openbox reports the window out of the maximised state before it
// reports it full screen). The second press comes once the window rests in full screen, as fast as
// xdotool sends the two presses, or 150 ms after the first; each case is played on a quiet machine
// and then with every core busy (OVRIN_ROUNDS times each, once unless set). Every state the window
// manager gives the window is read as it comes (xprop -spy), so a second press is known to have
// been taken: full screen showed between.
struct BackCase {
    const char* name;
    bool maximised;
    // The seconds between the presses, as xdotool waits them; none: the second press waits until
    // the window rests in full screen.
    const char* gap;
};

class ViewerFullScreenBackE2E : public ViewerWindowShapeE2E,
                                public testing::WithParamInterface<BackCase> {};

TEST_P(ViewerFullScreenBackE2E, LeavingFullScreenGivesTheWindowBackAsItWas) {
    const BackCase& c = GetParam();
    constexpr uint32_t kBlue = 0x2060C0;
    ASSERT_NO_FATAL_FAILURE(startDesk({{"ONE", 1280, 960, 0, 0, true}}, {kBlue}));
    ASSERT_NO_FATAL_FAILURE(startViewer(kBlue));
    ASSERT_TRUE(rests([](const QRect&) { return true; })) << "no frame";
    const std::string press = "ctrl+alt+shift+f";
    const auto round = [&](const std::string& load) {
        SCOPED_TRACE(load);
        // A round that failed may have left the window in full screen.
        if (fullScreen()) {
            keys(press.c_str());
            ASSERT_TRUE(rests([&](const QRect&) { return !fullScreen(); }));
        }
        if (c.maximised && !maximised()) {
            ASSERT_NO_FATAL_FAILURE(maximise());
        }
        const QRect before = *frame;
        // The window manager's states of the window from now on, one line each.
        Process::Options o;
        o.env["DISPLAY"] = viewerX->display();
        auto spy =
            Process::start({"stdbuf", "-oL", "xprop", "-spy", "-id", *viewer, "_NET_WM_STATE"}, o);
        ASSERT_TRUE(spy && spy->waitForOutput("_NET_WM_STATE", 10s));
        if (!c.gap) {
            keys(press.c_str());
            // Full screen after one press, as the window manager has it, and it stays so.
            ASSERT_TRUE(rests([&](const QRect&) { return fullScreen(); }))
                << "not full screen: " << text(*frame) << "\n"
                << spy->stdoutText() << output();
            stays(kScreen);
            EXPECT_TRUE(fullScreen()) << spy->stdoutText();
            keys(press.c_str());
        } else {
            ASSERT_EQ(
                viewerX->run("xdotool windowactivate --sync " + *viewer + " key --clearmodifiers " +
                             press + " sleep " + c.gap + " key --clearmodifiers " + press),
                0);
        }
        // Back as it was: the window manager went through full screen and came back out of it.
        // A maximised window is as high as the screen again: the window manager's frame of a
        // maximised window may lose its side borders, which gives the picture a few pixels more.
        const auto states = [&] {
            const std::string out = spy->stdoutText();
            const size_t fs = out.find("_NET_WM_STATE_FULLSCREEN");
            const size_t lastLine = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
            const std::string last = out.substr(lastLine == std::string::npos ? 0 : lastLine);
            return std::pair(fs != std::string::npos,
                             last.find("_NET_WM_STATE_FULLSCREEN") == std::string::npos);
        };
        const auto isBack = [&](const QRect& f) {
            const auto [wentIn, cameOut] = states();
            return wentIn && cameOut &&
                   (c.maximised
                        ? maximised() && f.topLeft() == before.topLeft() &&
                              std::abs(f.height() - before.height()) <= 10 && kScreen.contains(f)
                        : !maximised() && f == before);
        };
        const bool back = rests(isBack);
        screenShot().save(picture(QString("shape-back-from-full-screen-%1-%2")
                                      .arg(c.name)
                                      .arg(QString::fromStdString(load))));
        EXPECT_TRUE(back) << "before " << text(before) << ", after " << text(*frame)
                          << (maximised() ? ", maximised" : ", not maximised")
                          << "\nthe window manager's states:\n"
                          << spy->stdoutText();
        // And it stays so for a while after (the window manager may still swap the frame of a
        // maximised window for the one without side borders).
        if (back) {
            const auto from = std::chrono::steady_clock::now();
            std::optional<QRect> off;
            pumpUntil([&] {
                const auto f = frameOf(*viewerX, *viewer);
                if (f && !isBack(*f) && !off) off = f;
                return std::chrono::steady_clock::now() - from > 1500ms;
            });
            EXPECT_FALSE(off) << "back at " << text(*frame) << ", then " << text(*off)
                              << (maximised() ? ", maximised" : ", not maximised") << "\n"
                              << spy->stdoutText();
        }
    };
    const char* asked = std::getenv("OVRIN_ROUNDS");
    const int rounds = std::max(asked ? std::atoi(asked) : 1, 1);
    // Rounds that failed, of each half.
    const auto failedParts = [] {
        return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    int failed[2] = {0, 0};
    for (int n = 0; n < rounds; ++n) {
        const int before = failedParts();
        round("quiet " + std::to_string(n));
        failed[0] += failedParts() != before;
    }
    EveryCoreTurn turn(std::chrono::seconds(180));
    if (!turn.held()) GTEST_SKIP() << "another test kept every core busy for three minutes";
    auto hogs = busyLoopOnEveryCore(std::chrono::seconds(60 + 60 * rounds));
    for (int n = 0; n < rounds; ++n) {
        const int before = failedParts();
        round("busy " + std::to_string(n));
        failed[1] += failedParts() != before;
    }
    std::printf("rounds failed: quiet %d of %d, busy %d of %d\n", failed[0], rounds, failed[1],
                rounds);
}

INSTANTIATE_TEST_SUITE_P(Presses, ViewerFullScreenBackE2E,
                         testing::Values(BackCase{"windowed", false, nullptr},
                                         BackCase{"maximised", true, nullptr},
                                         BackCase{"maximised_at_once", true, "0"},
                                         BackCase{"maximised_150ms", true, "0.15"}),
                         [](const testing::TestParamInfo<BackCase>& info) {
                             return std::string(info.param.name);
                         });

// Maximised on the tall display, the toolbar's tab of the wide one, then restored: the window takes
// the wide display's shape at the height it had before it was maximised, as a switch made in a
// window gives it, although the host meanwhile fitted its stream to the narrow maximised picture.
TEST_F(ViewerWindowShapeE2E, ARestoreAfterASwitchToAWiderDisplayWhileMaximisedKeepsTheHeight) {
    ASSERT_NO_FATAL_FAILURE(startWideAndTall());
    ASSERT_NO_FATAL_FAILURE(startViewer(kTall, desk.idOf("TALL")));
    std::optional<QRect> picture;
    ASSERT_NO_FATAL_FAILURE(openedWithTabs(kTall, 900, 1080, picture));
    const QRect placed = *frame;
    ASSERT_NO_FATAL_FAILURE(maximise());

    // The first tab is the wide display's.
    const auto resizes = [&] {
        const std::string out = desk.host->stdoutText();
        size_t n = 0;
        for (size_t at = 0; (at = out.find("stream 1280x1080 -> ", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const size_t before = resizes();
    ASSERT_NO_FATAL_FAILURE(clickTab(40, kTall, kWide));
    // The host has made its stream smaller, to the picture the maximised window shows.
    ASSERT_TRUE(pumpUntil([&] { return resizes() > before; }, 30s)) << desk.host->stdoutText();
    ASSERT_TRUE(rests([&](const QRect& f) { return kScreen.contains(f) && maximised(); }))
        << "switched " << text(*frame);
    screenShot().save(this->picture("shape-maximised-made-wide"));

    ASSERT_NO_FATAL_FAILURE(doubleClickTitle());
    const bool back = rests([&](const QRect& f) {
        return !maximised() && f.top() == placed.top() &&
               std::abs(f.height() - placed.height()) <= 4 && f.width() > placed.width() + 100 &&
               kScreen.contains(f) && filledAt(kWide, 1280, 1080, picture);
    });
    screenShot().save(this->picture("shape-restored-made-wide"));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(back) << restoredAs(placed, *frame, picture);
    stays(*frame);
}

}  // namespace
}  // namespace ovrin::test
