// Real input end to end: the viewer window on one private X display (under openbox) takes keys,
// clicks and wheel turns made there by xdotool (real X keycodes); an ovrin-host on a second
// display injects them, where a recording client holding the focus logs what arrives. Keys come
// in the same order with the same keycodes, hotkeys stay local, application shortcuts do not
// fire, clicks land at the mapped point, game mode sends relative moves and gives everything
// back when the window loses activation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <algorithm>

#include "core/session_ui.h"
#include "e2e/two_screens.h"
#include "viewer/window/viewer_controller.h"
#include "viewer/window/viewer_geometry.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;

// Key events as the viewer's display delivered them to the window (the first delivery of each,
// to its QWindow): what the host should see again.
class KeyTap : public QObject {
  public:
    struct Key {
        bool press;
        unsigned code;
        bool repeat;
    };
    std::vector<Key> keys;

  protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if ((e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) &&
            o->isWindowType()) {
            auto* k = static_cast<QKeyEvent*>(e);
            keys.push_back({e->type() == QEvent::KeyPress, k->nativeScanCode(), k->isAutoRepeat()});
        }
        return false;
    }
};

class ViewerInputE2E : public TwoScreens {
  protected:
    // The host's session has ended before the next test connects.
    void TearDown() override {
        if (c) {
            c->close();
            EXPECT_TRUE(pumpUntil([&] { return sessionsEnded() >= endedBefore + 1; }))
                << host->stdoutText();
        }
        c.reset();
    }
    static size_t sessionsEnded() { return hostCount("session ended ("); }

    // A window on a fresh session, shown, active, with its first picture painted; with the
    // settings a user starts with when `defaults` (the swap asked for, and the UI model the
    // application pushes for this host).
    bool open(bool defaults = false) {
        viewer::ViewerParams p;
        p.host = "127.0.0.1";
        p.port = port;
        p.password = kPassword;
        p.audio = false;
        p.clipboard = false;
        endedBefore = sessionsEnded();
        viewer::ViewerController::Options options;
        options.swapCmdCtrl = defaults;
        try {
            c = viewer::ViewerController::create(viewer::ViewerSession::connect(p), options);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return false;
        }
        if (defaults) {
            const viewer::ViewerInfo& info = c->session()->info();
            core::SessionInfo h;
            h.name = info.hostName;
            h.host_os = info.hostOS;
            const core::Settings settings;
            c->applyUIModel(core::session_ui::ui_json({.host = &h, .settings = settings}).dump());
        }
        c->show();
        if (!pumpUntil(
                [&] { return c->view()->paintedFrames() >= 1 && c->window()->isActiveWindow(); })) {
            ADD_FAILURE() << "window not up";
            return false;
        }
        recorder->clear();
        return true;
    }

    static std::vector<XInputEvent> hostEvents(XInputEvent::Kind kind) {
        std::vector<XInputEvent> out;
        for (const auto& e : recorder->events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    // Global position of a point of the video given as a fraction of it.
    QPoint videoPoint(double fx, double fy) const {
        const QRectF r = c->view()->videoRect();
        return c->view()->mapToGlobal(
            QPointF(r.x() + fx * r.width(), r.y() + fy * r.height()).toPoint());
    }
    // Where the host puts a global position of the viewer's display.
    QPointF hostPoint(QPoint global) const {
        const viewer::RemotePoint n = viewer::normalizedPosition(
            c->view()->mapFromGlobal(QPointF(global)), c->view()->videoRect());
        return QPointF(n.x / 65535.0 * (kHostW - 1), n.y / 65535.0 * (kHostH - 1));
    }
    // One host pixel per viewer pixel of the video, plus one for rounding.
    double tolerance() const { return kHostW / c->view()->videoRect().width() + 1; }

    void xdo(const std::string& args) { ASSERT_EQ(viewerX->run("xdotool " + args), 0) << args; }

    // Where the host's last pointer motion left its pointer.
    static std::optional<QPoint> lastMotion() {
        auto m = hostEvents(XInputEvent::motion);
        if (m.empty()) return std::nullopt;
        return QPoint(m.back().x, m.back().y);
    }
    // A known start on the host: the viewer's pointer moved to a point of the picture (given as
    // fractions of it), and the host's pointer followed.
    bool pointHostAt(double fx, double fy) {
        const QPoint at = videoPoint(fx, fy);
        if (viewerX->run("xdotool mousemove " + std::to_string(at.x()) + " " +
                         std::to_string(at.y())) != 0)
            return false;
        const QPointF want = hostPoint(at);
        return pumpUntil([&] {
            auto p = lastMotion();
            return p && std::abs(p->x() - want.x()) <= tolerance() &&
                   std::abs(p->y() - want.y()) <= tolerance();
        });
    }

    std::shared_ptr<viewer::ViewerController> c;
    size_t endedBefore = 0;
};

TEST_F(ViewerInputE2E, TypedKeysArriveOnTheHostAsTheSameKeysInOrder) {
    ASSERT_TRUE(open());
    // An application shortcut on the window: Ctrl+Q must reach the host instead.
    auto* quit = new QAction(c->window());
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    c->window()->addAction(quit);
    int quits = 0;
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    KeyTap tap;
    app->installEventFilter(&tap);  // after the window's: sees each key first

    const std::vector<std::string> chords = {"a",        "z",         "1",
                                             "0",        "shift+b",   "ctrl+c",
                                             "alt+x",    "super+r",   "ctrl+alt+Delete",
                                             "F1",       "F5",        "F12",
                                             "Left",     "Right",     "Up",
                                             "Down",     "Home",      "Prior",
                                             "KP_Home",  "KP_Add",    "KP_Multiply",
                                             "KP_Enter", "Return",    "Tab",
                                             "Escape",   "BackSpace", "ctrl+q",
                                             "shift+Tab"};
    std::string line = "key --delay 15";
    size_t events = 0;
    for (const auto& k : chords) {
        line += " " + k;
        events += 2 * (1 + std::count(k.begin(), k.end(), '+'));
    }
    xdo(line);
    ASSERT_TRUE(pumpUntil([&] { return tap.keys.size() >= events; })) << tap.keys.size();
    ASSERT_TRUE(pumpUntil([&] { return hostKeys().size() >= events; }))
        << hostKeys().size() << " of " << events << "\n"
        << [&] {
               std::string t = "viewer:";
               for (auto& k : tap.keys)
                   t += std::string(" ") + (k.press ? "+" : "-") + std::to_string(k.code) +
                        (k.repeat ? "r" : "");
               t += "\nhost:";
               for (auto& k : hostKeys())
                   t += std::string(" ") + (k.first ? "+" : "-") + std::to_string(k.second);
               return t;
           }();
    // Every key once more to catch doubles: nothing else may have arrived.
    std::vector<std::pair<bool, unsigned>> want;
    for (const auto& k : tap.keys) want.push_back({k.press, k.code});
    EXPECT_EQ(hostKeys(), want);
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(c->closed());
    EXPECT_TRUE(recorder->keysDown().empty());
    app->removeEventFilter(&tap);
}

TEST_F(ViewerInputE2E, WithDefaultSettingsCtrlCReachesTheLinuxHostAsCtrlC) {
    ASSERT_TRUE(open(true));
    EXPECT_FALSE(c->swapCmdCtrl());
    xdo("key ctrl+c");
    ASSERT_TRUE(pumpUntil([&] { return hostKeys().size() >= 4; }));
    auto keys = hostKeys();
    ASSERT_EQ(keys.size(), 4u);
    // Control_L, then c, each pressed and released (in whatever order xdotool lets go).
    EXPECT_EQ(keys[0], std::make_pair(true, 37u));
    EXPECT_EQ(keys[1], std::make_pair(true, 54u));
    std::sort(keys.begin() + 2, keys.end());
    EXPECT_EQ(keys[2], std::make_pair(false, 37u));
    EXPECT_EQ(keys[3], std::make_pair(false, 54u));
}

TEST_F(ViewerInputE2E, EveryPressOfTheMenuHotkeyOpensTheMenu) {
    ASSERT_TRUE(open(true));
    // The menu runs its own loop: while it is up, Escape is typed to close it.
    int opened = 0;
    QMenu* seen = nullptr;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        QMenu* m = c->activeMenu();
        if (!m || m == seen || !m->isVisible()) return;
        seen = m;
        ++opened;
        EXPECT_EQ(viewerX->run("xdotool key Escape"), 0);
    });
    closer.start(20);
    for (int i = 1; i <= 4; ++i) {
        xdo("key ctrl+alt+shift+o");
        ASSERT_TRUE(pumpUntil([&] { return opened == i && !c->menuOpen(); }))
            << "press " << i << " opened " << opened << " menus";
        seen = nullptr;
    }
    closer.stop();
    xdo("key a");  // a marker: everything before it has arrived when it has
    ASSERT_TRUE(pumpUntil([&] {
        auto k = hostKeys();
        return !k.empty() && k.back() == std::make_pair(false, 38u);
    }));
    for (const auto& [press, code] : hostKeys()) {
        EXPECT_NE(code, 9u) << "an Escape reached the host";
        EXPECT_NE(code, 32u) << "the O of the hotkey reached the host";
        (void)press;
    }
    EXPECT_TRUE(recorder->keysDown().empty());
}

TEST_F(ViewerInputE2E, CapsLockAndAHeldKeyWithTheViewersRepeatsOnly) {
    ASSERT_TRUE(open());
    const bool before = recorder->capsLocked();
    xdo("key Caps_Lock");
    ASSERT_TRUE(pumpUntil([&] { return recorder->capsLocked() != before; }));
    xdo("key c");
    ASSERT_TRUE(pumpUntil([&] { return hostKeys().size() >= 2; }));
    const auto presses = hostEvents(XInputEvent::keyPress);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].code, 54u);
    EXPECT_EQ((presses[0].state & 2) != 0, !before);  // LockMask follows
    xdo("key Caps_Lock");
    ASSERT_TRUE(pumpUntil([&] { return recorder->capsLocked() == before; }));

    // Held: the viewer's display repeats it; the host gets exactly those repeats, adds none of
    // its own, and ends with the key up.
    recorder->clear();
    KeyTap tap;
    app->installEventFilter(&tap);
    auto repeatsLogged = [] {
        const std::string out = host->stdoutText();
        size_t n = 0;
        for (size_t p = 0; (p = out.find("key diag: sc=0x1E ", p)) != std::string::npos; ++p) ++n;
        return n;
    };
    const size_t repeatsBefore = repeatsLogged();
    xdo("keydown a");
    // The window asks for repeats as presses alone, so Qt marks none of them.
    ASSERT_TRUE(pumpUntil([&] {
        return std::count_if(tap.keys.begin(), tap.keys.end(),
                             [](const KeyTap::Key& k) { return k.press; }) >= 4;
    }));
    xdo("keyup a");
    ASSERT_TRUE(pumpUntil(
        [&] { return !tap.keys.empty() && !tap.keys.back().repeat && !tap.keys.back().press; }));
    app->removeEventFilter(&tap);
    // No release between the repeats, so none can reach the host as a key going up mid-hold.
    EXPECT_EQ(std::count_if(tap.keys.begin(), tap.keys.end(),
                            [](const KeyTap::Key& k) { return !k.press; }),
              1);
    const auto viewerPresses = std::count_if(tap.keys.begin(), tap.keys.end(),
                                             [](const KeyTap::Key& k) { return k.press; });
    xdo("key Escape");  // a marker: everything before it has arrived when it has
    ASSERT_TRUE(pumpUntil([&] {
        auto k = hostKeys();
        return !k.empty() && k.back() == std::make_pair(false, 9u);
    }));
    // Each repeat reached the host's injector marked as one (it notes the first 40).
    EXPECT_EQ(repeatsLogged() - repeatsBefore, static_cast<size_t>(viewerPresses - 1))
        << host->stdoutText();
    // On the host display each repeat types once more, shown as X shows a held key's repeats (a
    // release and a press), and nothing else arrives: no press of the display's own.
    auto keys = hostKeys();
    ASSERT_GE(keys.size(), 2u);
    keys.resize(keys.size() - 2);  // the marker
    std::vector<std::pair<bool, unsigned>> want{{true, 38u}};
    for (long i = 1; i < viewerPresses; ++i) {
        want.push_back({false, 38u});
        want.push_back({true, 38u});
    }
    want.push_back({false, 38u});
    EXPECT_EQ(keys, want);
    EXPECT_TRUE(recorder->keysDown().empty());
}

TEST_F(ViewerInputE2E, HotkeysStayLocalAndSendOnlyTheirChordsRelease) {
    ASSERT_TRUE(open());
    xdo("key ctrl+alt+shift+f");
    ASSERT_TRUE(pumpUntil([&] { return c->isFullscreen(); }));
    xdo("key ctrl+alt+shift+f");
    ASSERT_TRUE(pumpUntil([&] { return !c->isFullscreen(); }));
    xdo("key Escape");  // a marker: everything before it has arrived when it has
    ASSERT_TRUE(pumpUntil([&] {
        auto k = hostKeys();
        return !k.empty() && k.back() == std::make_pair(false, 9u);
    }));
    for (const auto& [press, code] : hostKeys()) {
        EXPECT_NE(code, 41u) << "the F of the hotkey reached the host";
        (void)press;
    }
    EXPECT_TRUE(recorder->keysDown().empty());
}

TEST_F(ViewerInputE2E, ClosingWithAKeyHeldLeavesNothingDownOnTheHost) {
    ASSERT_TRUE(open());
    xdo("keydown ctrl");
    ASSERT_TRUE(pumpUntil([&] { return !recorder->keysDown().empty(); }));
    c->close();
    ASSERT_TRUE(pumpUntil([&] { return recorder->keysDown().empty(); }));
    xdo("keyup ctrl");
}

TEST_F(ViewerInputE2E, ClicksDragsAndWheelLandOnTheHostAtTheMappedPlace) {
    ASSERT_TRUE(open());
    const QPoint p1 = videoPoint(0.25, 0.3), p2 = videoPoint(0.7, 0.8);
    auto near = [&](const XInputEvent& e, QPoint at) {
        const QPointF want = hostPoint(at);
        return std::abs(e.x - want.x()) <= tolerance() && std::abs(e.y - want.y()) <= tolerance();
    };
    xdo("mousemove " + std::to_string(p1.x()) + " " + std::to_string(p1.y()) + " click 1");
    ASSERT_TRUE(pumpUntil([&] { return hostEvents(XInputEvent::buttonRelease).size() >= 1; }));
    auto presses = hostEvents(XInputEvent::buttonPress);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].code, 1u);
    EXPECT_TRUE(near(presses[0], p1)) << presses[0].x << "," << presses[0].y;

    recorder->clear();
    xdo("mousedown 1 mousemove " + std::to_string(p2.x()) + " " + std::to_string(p2.y()) +
        " mouseup 1");
    ASSERT_TRUE(pumpUntil([&] { return hostEvents(XInputEvent::buttonRelease).size() >= 1; }));
    presses = hostEvents(XInputEvent::buttonPress);
    const auto releases = hostEvents(XInputEvent::buttonRelease);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_TRUE(near(presses[0], p1)) << presses[0].x << "," << presses[0].y;
    EXPECT_TRUE(near(releases[0], p2)) << releases[0].x << "," << releases[0].y;
    bool draggedWithButton = false;
    for (const auto& m : hostEvents(XInputEvent::motion))
        draggedWithButton |= (m.state & (1u << 8)) != 0;  // Button1Mask
    EXPECT_TRUE(draggedWithButton);

    // Up, down, left, right: one notch each.
    const std::pair<unsigned, unsigned> wheel[] = {{4, 4}, {5, 5}, {6, 6}, {7, 7}};
    for (auto [clicked, want] : wheel) {
        recorder->clear();
        xdo("click " + std::to_string(clicked));
        ASSERT_TRUE(pumpUntil([&] { return !hostEvents(XInputEvent::buttonRelease).empty(); }))
            << clicked;
        const auto b = hostEvents(XInputEvent::buttonPress);
        ASSERT_EQ(b.size(), 1u) << clicked;
        EXPECT_EQ(b[0].code, want) << clicked;
    }
}

TEST_F(ViewerInputE2E, GameModeMovesByDeltasAndLosingActivationGivesEverythingBack) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(pointHostAt(0.5, 0.5));
    const QPoint origin = *lastMotion();

    xdo("key ctrl+alt+shift+g");
    ASSERT_TRUE(pumpUntil([&] { return c->gameMode() && c->mouseLocked(); }));
    EXPECT_EQ(QWidget::mouseGrabber(), c->view());
    // The lock's warp to the centre, and its motion, have come back before the moves start.
    const QPoint centre =
        c->view()->mapToGlobal(QPoint(c->view()->width() / 2, c->view()->height() / 2));
    ASSERT_TRUE(pumpUntil([&] { return QCursor::pos() == centre; }));
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();

    const QPoint moves[] = {{30, 20}, {-12, 15}, {25, -40}, {-3, 0}};
    QPoint sum(0, 0);
    for (QPoint d : moves) {
        sum += d;
        xdo("mousemove_relative -- " + std::to_string(d.x()) + " " + std::to_string(d.y()));
        ASSERT_TRUE(pumpUntil([&] { return lastMotion() == origin + sum; }))
            << "after " << d.x() << "," << d.y() << " host at " << lastMotion()->x() << ","
            << lastMotion()->y() << ", want " << (origin + sum).x() << "," << (origin + sum).y();
    }
    // The hidden pointer stays over the window.
    EXPECT_TRUE(c->view()->rect().contains(c->view()->mapFromGlobal(QCursor::pos())));

    // A key held on the viewer, then another window takes the activation.
    recorder->clear();
    xdo("keydown shift");
    ASSERT_TRUE(pumpUntil([&] { return !recorder->keysDown().empty(); }));
    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return !c->window()->isActiveWindow(); }));
    EXPECT_FALSE(c->mouseLocked());
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return recorder->keysDown().empty(); }));
    xdo("keyup shift");
    const auto k = hostKeys();
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0], std::make_pair(true, 50u));
    EXPECT_EQ(k[1], std::make_pair(false, 50u));

    // Back on the viewer, game mode takes the pointer again.
    c->window()->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return c->window()->isActiveWindow() && c->mouseLocked(); }));
    xdo("key ctrl+alt+shift+g");
    ASSERT_TRUE(pumpUntil([&] { return !c->gameMode() && !c->mouseLocked(); }));
}

TEST_F(ViewerInputE2E, GameModeMotionAddsUpAtRealMouseRates) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(pointHostAt(0.3, 0.5));
    xdo("key ctrl+alt+shift+g");
    ASSERT_TRUE(pumpUntil([&] { return c->gameMode() && c->mouseLocked(); }));

    // 50 moves of +4 px as a mouse polled at 125 Hz and at 1 kHz makes them, while the window
    // runs as usual; then one move down, whose arrival on the host means all before it arrived.
    for (const char* spacing : {"0.008", "0.001"}) {
        const QPoint before = *lastMotion();
        std::vector<std::string> argv = {"xdotool"};
        for (int i = 0; i < 50; ++i)
            argv.insert(argv.end(), {"mousemove_relative", "--", "4", "0", "sleep", spacing});
        Process::Options o;
        o.env["DISPLAY"] = viewerX->display();
        auto moves = Process::start(argv, o);
        ASSERT_TRUE(moves);
        ASSERT_TRUE(pumpUntil([&] { return !moves->running(); }));
        xdo("mousemove_relative -- 0 20");
        ASSERT_TRUE(pumpUntil([&] { return lastMotion()->y() >= before.y() + 10; }))
            << spacing << ": the move down never arrived";
        EXPECT_NEAR(lastMotion()->x() - before.x(), 200, 4) << "at " << spacing << " s spacing";
    }
    xdo("key ctrl+alt+shift+g");
    ASSERT_TRUE(pumpUntil([&] { return !c->gameMode() && !c->mouseLocked(); }));
}

}  // namespace
}  // namespace ovrin::test
