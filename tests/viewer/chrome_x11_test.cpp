// The viewer chrome on a private Xvfb with real pointer input (xdotool through XTest): which
// clicks reach whom, dragging the edge tab, the real collapse delay, and screenshots of both
// surfaces with Chinese labels, pinned by sampled pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QToolBar>
#include <QWheelEvent>

#include "chrome_test_support.h"
#include "support/xvfb.h"
#include "viewer/window/chrome_pill_button.h"
#include "viewer/window/chrome_style.h"
#include "viewer/window/display_tabs.h"
#include "viewer/window/edge_chrome_view.h"
#include "viewer/window/stats_label.h"
#include "viewer/window/toast_view.h"
#include "viewer/window/viewer_toolbar.h"

namespace ovrin::test {
namespace {

using namespace viewer;
using namespace std::chrono_literals;

// Stands in for the viewer view: a solid colour that records every mouse event it gets.
class RecordingView : public QWidget {
  public:
    // Without mouse tracking Qt reports moves only while a button is held, and a plain pointer
    // move leaking through the chrome would go uncounted.
    explicit RecordingView(QColor fill) : fill_(fill) { setMouseTracking(true); }
    int presses = 0, releases = 0, wheels = 0, moves = 0, contextMenus = 0;
    void reset() { presses = releases = wheels = moves = contextMenus = 0; }
    // One right click can add a press, a release and a context menu, so tests for leaks compare
    // this sum with zero instead of checking one kind of event.
    int total() const { return presses + releases + wheels + moves + contextMenus; }

  protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), fill_); }
    void mousePressEvent(QMouseEvent*) override { ++presses; }
    void mouseReleaseEvent(QMouseEvent*) override { ++releases; }
    void mouseMoveEvent(QMouseEvent*) override { ++moves; }
    void wheelEvent(QWheelEvent*) override { ++wheels; }
    void contextMenuEvent(QContextMenuEvent*) override { ++contextMenus; }

  private:
    QColor fill_;
};

// Expected colour of `over` at `alpha` composited on `under`.
QColor blend(const QColor& over, double alpha, const QColor& under) {
    auto mix = [&](int a, int b) {
        // Worked per channel: 10 at alpha 0.16 over 38 gives 1.6 + 31.92 = 33.52, rounded to 34.
        return static_cast<int>(std::lround(a * alpha + b * (1 - alpha)));
    };
    return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()),
                  mix(over.blue(), under.blue()));
}

::testing::AssertionResult near(const QColor& got, const QColor& want, int tol = 3) {
    // Each channel is compared on its own, so a colour passes only if red, green and blue are all
    // within `tol`; the slack absorbs rounding in the painter's own blending.
    if (std::abs(got.red() - want.red()) <= tol && std::abs(got.green() - want.green()) <= tol &&
        std::abs(got.blue() - want.blue()) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << got.name().toStdString() << " want " << want.name().toStdString();
}

// Base of the X11 fixtures. The server and the application live for one test suite, so each
// derived fixture's suite starts its own pair, while the tests within a suite share them and
// differ only in the windows they build.
class ChromeX11 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        xvfb = Xvfb::start(Xvfb::Options{1280, 800, 24, {}}, &why).release();
        // A failed start returns here, before Qt tries to connect to a display; SetUp then reports
        // the null server for the test.
        ASSERT_TRUE(xvfb) << why;
        ensureQtApp("xcb");
    }
    static void TearDownTestSuite() {
        // The application goes first, while the server it is connected to still runs. Deleting it
        // also makes QApplication::instance() null, so the next suite's ensureQtApp builds a new
        // one.
        delete qApp;
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(xvfb); }

    // Returns once xdotool has exited, not once Qt has handled the input: the events still wait in
    // the connection, so callers must pump the event loop before checking any result.
    static void xdo(const std::string& args) { ASSERT_EQ(xvfb->run("xdotool " + args), 0) << args; }
    static void pointerTo(QWidget* w, QPoint local) {
        // The position is read at the time of the call, so a widget that moved or expanded needs a
        // new call before the next click.
        const QPoint g = w->mapToGlobal(local);
        xdo("mousemove " + std::to_string(g.x()) + " " + std::to_string(g.y()));
    }
    static void showActive(QWidget* w, QPoint at) {
        w->move(at);
        w->show();
        w->activateWindow();
        // Pointer tests need the window on screen, and hover additionally needs it active, so both
        // are awaited before any input is sent.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    }

    static inline Xvfb* xvfb = nullptr;
};

// Checked on its own so that a missing font shows up as a clear failure, not only as wrong glyphs
// in the saved screenshots.
TEST_F(ChromeX11, ChineseFontIsInstalled) {
    EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
        << "install fonts-wqy-microhei";
}

// The window toolbar in a main window, clicked with the real pointer.
class ToolbarX11 : public ChromeX11 {
  protected:
    void SetUp() override {
        ChromeX11::SetUp();
        win = std::make_unique<QMainWindow>();
        view = new RecordingView(QColor(30, 90, 160));
        // The main window takes ownership of its central widget, so `view` stays a plain pointer
        // that is valid only as long as `win`.
        win->setCentralWidget(view);
        tb = new ViewerToolbarController(win.get());
        win->addToolBar(tb->toolbar());
        tb->update(sampleModel(2));
        tb->setStats("60 fps · 18.2 Mbps · 4 ms", true, false);
        tb->onCommand = [this](uint32_t id) { commands.push_back(id); };
        tb->onMenu = [this](const std::string& k, QWidget* a) { menus.emplace_back(k, a); };
        win->resize(1000, 500);
        showActive(win.get(), QPoint(40, 40));
    }
    void clickAt(QWidget* w) {
        pointerTo(w, w->rect().center());
        xdo("click 1");
    }

    std::unique_ptr<QMainWindow> win;
    RecordingView* view = nullptr;
    ViewerToolbarController* tb = nullptr;
    std::vector<uint32_t> commands;
    std::vector<std::pair<std::string, QWidget*>> menus;
};

TEST_F(ToolbarX11, EachKindOfPillGivesItsCommandOrMenu) {
    clickAt(tb->button("game"));
    // The click arrives through the X server some time later, hence the wait. Each step waits for
    // its own result before the next click, which keeps the recorded order certain.
    ASSERT_TRUE(pumpUntil([&] { return commands.size() == 1; }));
    EXPECT_EQ(commands[0], 1501u);
    clickAt(tb->button("more"));
    ASSERT_TRUE(pumpUntil([&] { return menus.size() == 1; }));
    EXPECT_EQ(menus[0].first, "full");
    EXPECT_EQ(menus[0].second, tb->button("more"));
    clickAt(tb->button("quality"));
    ASSERT_TRUE(pumpUntil([&] { return menus.size() == 2; }));
    EXPECT_EQ(menus[1].first, "quality");
    // The second display tab switches; the current one sends nothing.
    auto tabs = tb->displayTabs()->buttons();
    // If the current tab did send its id, 1600 would arrive first and take the place of the 1601
    // expected at index 1.
    clickAt(tabs[0]);
    clickAt(tabs[1]);
    ASSERT_TRUE(pumpUntil([&] { return commands.size() == 2; }));
    EXPECT_EQ(commands[1], 1601u);
    EXPECT_EQ(view->presses, 0);
}

TEST_F(ToolbarX11, LightAndDarkLooksFollowThePalette) {
    // Pointer parked on the view so that nothing on the toolbar is hovered.
    pointerTo(view, QPoint(500, 300));
    pumpFor(100ms);
    auto* game = tb->button("game");
    auto* keys = tb->button("keys");
    const QImage light = grabAndSave(tb->toolbar(), "toolbar-light");
    auto at = [&](const QImage& img, QWidget* w, QPoint p) {
        return img.pixelColor(w->mapTo(tb->toolbar(), p));
    };
    // The toolbar's own background beside a plain pill, and the active pill's tinted plate.
    const QColor bg = at(light, keys, QPoint(1, keys->height() / 2));
    // The expected plate is computed from the background sampled above, so the check holds
    // whatever window colour the default palette has. Sampling 3 pixels from the left edge, at
    // half height, stays off the label.
    EXPECT_TRUE(near(at(light, game, QPoint(3, game->height() / 2)),
                     blend(chrome::accentColor(tb->toolbar()->palette()), 0.16, bg)));
    // The current display tab is a white plate on the light look.
    auto* current = tb->displayTabs()->buttons()[0];
    EXPECT_TRUE(near(at(light, current, QPoint(4, current->height() / 2)), Qt::white));
    EXPECT_FALSE(tb->statsField()->isHidden());

    // A dark system palette: the toolbar's tabs take their dark look.
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(38, 38, 40));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Button, QColor(50, 50, 52));
    dark.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    dark.setColor(QPalette::Highlight, QColor(10, 132, 255));
    // Child widgets inherit the window's palette; the pump after it lets the change events reach
    // the tabs and pills before their looks are read.
    win->setPalette(dark);
    pumpFor(100ms);
    EXPECT_TRUE(current->darkLook());
    EXPECT_EQ(keys->tint(), QColor(235, 235, 235));
    const QImage darkImg = grabAndSave(tb->toolbar(), "toolbar-dark");
    const QColor darkBg = at(darkImg, keys, QPoint(1, keys->height() / 2));
    // The plates below are computed from this sample and would also match on a light background,
    // so its darkness needs a check of its own.
    EXPECT_LT(darkBg.lightness(), 80);
    // On a background of 38, 38, 40, white at 0.13 gives 66, 66, 68.
    EXPECT_TRUE(near(at(darkImg, current, QPoint(4, current->height() / 2)),
                     blend(Qt::white, 0.13, darkBg)));
    EXPECT_TRUE(near(at(darkImg, game, QPoint(3, game->height() / 2)),
                     blend(QColor(10, 132, 255), 0.16, darkBg)));
}

TEST_F(ToolbarX11, HoverOnlyInTheActiveWindow) {
    auto* keys = tb->button("keys");
    pointerTo(keys, keys->rect().center());
    // Shows first that hover works while the window is active; otherwise the negative check at the
    // end would prove nothing.
    ASSERT_TRUE(pumpUntil([&] { return keys->hovered(); }));
    pointerTo(view, QPoint(500, 300));
    ASSERT_TRUE(pumpUntil([&] { return !keys->hovered(); }));

    QWidget other;
    other.resize(200, 100);
    // The main window spans x from 40 to 1040, so a window placed at 1050 does not cover the pill
    // that the pointer goes to next.
    showActive(&other, QPoint(1050, 600));
    ASSERT_FALSE(win->isActiveWindow());
    pointerTo(keys, keys->rect().center());
    // Gives the pointer time to arrive: checked at once, hovered() could be false merely because
    // no event had been delivered yet.
    pumpUntil([&] { return keys->underMouse(); }, 5s);
    pumpFor(100ms);
    EXPECT_FALSE(keys->hovered());
    EXPECT_EQ(keys->background(), QColor(Qt::transparent));
}

// The edge chrome over a stand-in viewer view, in a 1000×600 window.
class EdgeX11 : public ChromeX11 {
  protected:
    void SetUp() override {
        ChromeX11::SetUp();
        view = std::make_unique<RecordingView>(kViewColour);
        view->resize(1000, 600);
        edge = new EdgeChromeView(view.get());
        edge->onCommand = [this](uint32_t id) { commands.push_back(id); };
        edge->onMenu = [this](const std::string& k, QWidget*) { menus.push_back(k); };
        edge->onEdgePosChanged = [this](double p) { positions.push_back(p); };
        auto model = sampleModel(2);
        // With statistics on, the collapsed tab carries the label that the screenshot test samples
        // and has the height of 22 that the tests expect.
        model.showStats = true;
        edge->update(model, "60 fps · 18.2 Mbps · 4 ms");
        edge->show();
        showActive(view.get(), QPoint(100, 100));
        edge->layoutAtEdge();
        // Parks the pointer well below the chrome so that no test starts hovering it. The move
        // itself is counted by the view, so the counters are reset only after it has been pumped
        // through.
        pointerTo(view.get(), QPoint(500, 400));
        pumpFor(100ms);
        view->reset();
    }
    // Expects the collapsed tab: on an open panel the same click would land on whatever lies at
    // its centre. The chrome's geometry changes on expanding, so positions inside the panel must
    // be taken after this returns.
    void openPanel() {
        pointerTo(edge, edge->rect().center());
        xdo("click 1");
        ASSERT_TRUE(pumpUntil([&] { return edge->expanded(); }));
        // Let the pills' queued show run.
        ASSERT_TRUE(pumpUntil([&] { return edge->collapseButton()->isVisible(); }));
    }
    // Null when no panel button has that tool name. Callers use the result unchecked, so pass only
    // names from sampleModel's panel list, such as "game"; "keys" is only in its toolbar list.
    ChromePillButton* pill(const std::string& tool) {
        for (auto* p : edge->panelButtons())
            if (p->toolName() == tool) return p;
        return nullptr;
    }

    static inline const QColor kViewColour{200, 60, 60};
    std::unique_ptr<RecordingView> view;
    EdgeChromeView* edge = nullptr;
    std::vector<uint32_t> commands;
    std::vector<std::string> menus;
    std::vector<double> positions;
};

TEST_F(EdgeX11, ClicksWheelAndMovesOverTheChromeReachNoOneBehind) {
    // Control: the view does receive what lands beside the chrome.
    pointerTo(view.get(), QPoint(200, 5));
    // X numbers the buttons 1 left, 2 middle, 3 right, 4 and 5 wheel up and down, 6 wheel
    // sideways.
    xdo("click 3 click 5");
    ASSERT_TRUE(pumpUntil([&] { return view->presses >= 1 && view->wheels >= 1; }));
    view->reset();

    // On the collapsed tab: right click, middle click, wheel, moves.
    pointerTo(edge, QPoint(10, 5));
    xdo("click 3 click 2 click 4 click 5 click 6");
    pointerTo(edge, QPoint(30, 5));
    // Nothing happening cannot be waited for, so a fixed time passes in which a leaked event would
    // have been counted.
    pumpFor(300ms);
    EXPECT_EQ(view->total(), 0);
    EXPECT_FALSE(edge->expanded());

    // On the open panel: its background, the wheel over a pill, a right click on a pill.
    openPanel();
    // Three pixels inside the right edge is panel background, so the left click here hits no pill.
    pointerTo(edge, QPoint(edge->width() - 3, 20));
    xdo("click 1 click 3 click 4 click 5");
    pointerTo(pill("game"), QPoint(5, 5));
    // No left click is sent to the pill, so `commands` must still be empty at the end.
    xdo("click 4 click 5 click 3");
    pumpFor(300ms);
    EXPECT_EQ(view->total(), 0);
    EXPECT_TRUE(edge->expanded());
    EXPECT_TRUE(commands.empty());
}

TEST_F(EdgeX11, DraggingTheTabMovesItAndReportsOnceAtTheEnd) {
    const int startX = edge->x();
    const QPoint g = edge->mapToGlobal(QPoint(20, 5));
    xdo("mousemove " + std::to_string(g.x()) + " " + std::to_string(g.y()) + " mousedown 1");
    // The drag goes in steps: 3 pixels stays below the drag threshold, and the later ones pass it.
    for (int dx : {3, 10, 60, 150}) {
        xdo("mousemove " + std::to_string(g.x() + dx) + " " + std::to_string(g.y()));
        if (dx == 3) {
            pumpFor(100ms);
            EXPECT_EQ(edge->x(), startX);  // within the threshold nothing moves
        }
    }
    // The tab ends the full 150 pixels from its start, so the distance spent reaching the
    // threshold is not lost.
    ASSERT_TRUE(pumpUntil([&] { return edge->x() == startX + 150; }));
    EXPECT_TRUE(positions.empty());
    xdo("mouseup 1");
    ASSERT_TRUE(pumpUntil([&] { return positions.size() == 1; }));
    // The wait above ends at the first report; this one leaves time for a surplus second report to
    // show.
    pumpFor(100ms);
    EXPECT_EQ(positions.size(), 1u);
    // The reported position is the tab's centre as a fraction of the view's width of 1000. A tab
    // 200 wide dragged from x 400 to 550 would report (550 + 100) / 1000 = 0.65.
    EXPECT_DOUBLE_EQ(positions[0], (startX + 150 + edge->width() / 2.0) / 1000.0);
    EXPECT_FALSE(edge->expanded());
    EXPECT_EQ(view->presses + view->releases, 0);

    // Past the right end the tab stops at the edge.
    const QPoint g2 = edge->mapToGlobal(QPoint(20, 5));
    xdo("mousemove " + std::to_string(g2.x()) + " " + std::to_string(g2.y()) + " mousedown 1");
    xdo("mousemove " + std::to_string(g2.x() + 900) + " " + std::to_string(g2.y()));
    ASSERT_TRUE(pumpUntil([&] { return edge->x() == 1000 - edge->width(); }));
    xdo("mouseup 1");
    ASSERT_TRUE(pumpUntil([&] { return positions.size() == 2; }));
    // The centre stops half a width short of the end, so a tab 200 wide reports 0.9 here, not 1.
    EXPECT_DOUBLE_EQ(positions[1], (1000 - edge->width() / 2.0) / 1000.0);
}

TEST_F(EdgeX11, PanelCollapsesSevenTenthsOfASecondAfterThePointerLeaves) {
    openPanel();
    pointerTo(pill("game"), QPoint(5, 5));
    ASSERT_TRUE(pumpUntil([&] { return edge->underMouse(); }));
    // Resting on a pill must not count as leaving the panel.
    pumpFor(200ms);
    EXPECT_TRUE(edge->expanded());
    // Taken before the pointer moves, so the measured span includes the whole delay and can only
    // come out longer.
    const auto left = std::chrono::steady_clock::now();
    pointerTo(view.get(), QPoint(500, 400));
    ASSERT_TRUE(pumpUntil([&] { return !edge->expanded(); }, 10s));
    // Allows 5 ms under the nominal 700 ms. Only the lower bound is tight; the wait above accepts
    // up to 10 s so that a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - left, 695ms);
    EXPECT_EQ(edge->height(), 22);  // back to the tab, with statistics
}

TEST_F(EdgeX11, PanelPillsSendCommandsAndMenus) {
    openPanel();
    // The menu pill comes first because it leaves the panel open, whereas the command from the
    // statistics pill collapses it.
    pointerTo(pill("more"), QPoint(5, 5));
    xdo("click 1");
    ASSERT_TRUE(pumpUntil([&] { return menus.size() == 1; }));
    EXPECT_EQ(menus[0], "full");
    EXPECT_TRUE(edge->expanded());
    pointerTo(pill("stats"), QPoint(5, 5));
    xdo("click 1");
    ASSERT_TRUE(pumpUntil([&] { return commands.size() == 1; }));
    EXPECT_EQ(commands[0], 1507u);
    EXPECT_FALSE(edge->expanded());
    EXPECT_EQ(view->presses, 0);
}

TEST_F(EdgeX11, ScreenshotsPinTheDarkSurfaces) {
    // Collapsed tab with statistics.
    const QImage tabImg = grabAndSave(view.get(), "edge-tab");
    const QRect tab = edge->geometry();
    EXPECT_EQ(tab.top(), 0);
    EXPECT_EQ(tab.height(), 22);
    // The tab is translucent, so the view shows through: its red of 200 adds 200 × 0.12 = 24 to
    // the result. The sample just left of the tab must be the view's colour unchanged.
    EXPECT_TRUE(
        near(tabImg.pixelColor(tab.left() + 3, 3), blend(chrome::grey(0.12), 0.88, kViewColour)));
    EXPECT_TRUE(near(tabImg.pixelColor(tab.left() - 3, 3), kViewColour));
    // Some light text ink in the statistics label.
    const QRect label = edge->tabStatsLabel()->geometry().translated(tab.topLeft());
    // Counts bright pixels instead of comparing glyphs, which depend on the font; the dark tab
    // behind them stays far below a lightness of 180.
    int ink = 0;
    for (int x = label.left(); x <= label.right(); ++x)
        for (int y = label.top(); y <= label.bottom(); ++y)
            if (tabImg.pixelColor(x, y).lightness() > 180) ++ink;
    EXPECT_GT(ink, 20);

    // Open panel, the pointer on the disconnect pill: its red hover plate.
    openPanel();
    auto* disconnect = pill("disconnect");
    pointerTo(disconnect, QPoint(disconnect->width() - 3, disconnect->height() / 2));
    ASSERT_TRUE(pumpUntil([&] { return disconnect->hovered(); }));
    pumpFor(100ms);
    const QImage panelImg = grabAndSave(view.get(), "edge-panel");
    const QRect panel = edge->geometry();
    EXPECT_EQ(panel.top(), 0);
    EXPECT_EQ(panel.height(), 40);
    // The layers stack: the panel is blended over the view here, and the plates checked below are
    // blended over this result, not over the view's own colour.
    const QColor panelBg = blend(chrome::grey(0.11), 0.93, kViewColour);
    EXPECT_TRUE(near(panelImg.pixelColor(panel.left() + 4, 4), panelBg));
    const QPoint d = disconnect->mapTo(view.get(), QPoint(2, disconnect->height() / 2));
    // Both the colour and the sample depend on the hover awaited above; the sample is taken at the
    // pill's left end, clear of its label.
    EXPECT_TRUE(near(panelImg.pixelColor(d), blend(chrome::srgb(0.77, 0.17, 0.11), 0.95, panelBg)));
    // The current display tab's plate on the dark panel.
    auto* cur = edge->panelDisplayTabs()->buttons()[0];
    const QPoint c = cur->mapTo(view.get(), QPoint(3, cur->height() / 2));
    EXPECT_TRUE(near(panelImg.pixelColor(c), blend(Qt::white, 0.16, panelBg)));
    // The highlighted statistics pill: its dark blue plate.
    auto* stats = pill("stats");
    const QPoint s = stats->mapTo(view.get(), QPoint(2, stats->height() / 2));
    EXPECT_TRUE(near(panelImg.pixelColor(s), blend(chrome::srgb(0.15, 0.25, 0.36), 0.95, panelBg)));
}

TEST_F(EdgeX11, ToastLetsClicksThrough) {
    auto* toast = new ToastView(view.get());
    toast->show("已复制到剪贴板", 0, true);
    // During the fade-in the toast is more transparent than the colour expected below, so the
    // picture waits for full opacity.
    ASSERT_TRUE(pumpUntil([&] { return toast->opacity() >= 1.0; }));
    const QImage img = grabAndSave(view.get(), "toast");
    const QRect r = toast->geometry();
    EXPECT_EQ(r.top(), 56);
    EXPECT_TRUE(near(img.pixelColor(r.left() + 4, r.center().y()),
                     blend(chrome::grey(0.08), 0.86, kViewColour)));
    pointerTo(view.get(), r.center());
    xdo("click 1");
    // SetUp left the counter at zero, so exactly one press means that the click on the toast's
    // centre reached the view behind it.
    ASSERT_TRUE(pumpUntil([&] { return view->presses == 1; }));
}

}  // namespace
}  // namespace ovrin::test
