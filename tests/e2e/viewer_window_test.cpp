// The viewer window against a real ovrin-host: the host streams one private X display showing a
// test card, the window runs on a second one under openbox (full-screen geometry needs a window
// manager). Pixels of the window match the card; full screen fills the screen; minimising drops
// the host to its hidden rate; a resize reaches the host as a viewport and, on a still screen,
// brings the new size's picture at once; every close path ends the host's session and reports
// "closed" exactly once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QFontInfo>
#include <QScreen>
#include <QWindow>
#include <set>

#include "e2e/two_screens.h"
#include "support/test_folder.h"
#include "viewer/test_card.h"
#include "viewer/window/chrome_pill_button.h"
#include "viewer/window/edge_chrome_view.h"
#include "viewer/window/stats_label.h"
#include "viewer/window/viewer_controller.h"
#include "viewer/window/viewer_geometry.h"
#include "viewer/window/viewer_toolbar.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;

class ViewerWindowE2E : public TwoScreens {
  protected:
    // Every window closed and its "closed" delivered before the next test.
    void TearDown() override {
        for (auto& w : windows) w->close();
        pumpUntil([&] { return closed.size() >= windows.size(); }, 5s);
        windows.clear();
    }

    // A window on a fresh session with the host, shown, its first picture painted. With
    // `viewportFirst` the session asks for that viewport before the window starts it, so the host
    // resizes its stream before the window's first picture.
    std::shared_ptr<viewer::ViewerController> open(std::optional<QSize> viewportFirst = {}) {
        viewer::ViewerParams p;
        p.host = "127.0.0.1";
        p.port = port;
        p.password = kPassword;
        p.audio = false;
        p.clipboard = false;
        std::shared_ptr<viewer::ViewerSession> session;
        try {
            session = viewer::ViewerSession::connect(p);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return nullptr;
        }
        if (viewportFirst) session->sendViewport(viewportFirst->width(), viewportFirst->height());
        auto c = viewer::ViewerController::create(session, {});
        c->onClosed = [this](std::optional<std::string> r) { closed.push_back(r); };
        windows.push_back(c);
        const size_t hostFrom = host->stdoutText().size();
        c->show();
        if (!pumpUntil([&] { return c->view()->paintedFrames() >= 1; })) {
            // Where the first picture stopped: never received, never made into an image, or
            // never painted (the window not yet on the screen).
            const viewer::ViewerStats s = c->session()->stats();
            const QWindow* w = c->window()->windowHandle();
            ADD_FAILURE() << "no picture painted: " << s.frames << " frames received, " << s.dropped
                          << " dropped, " << s.keyframeRequests << " key frames asked for; "
                          << c->view()->sink()->stats().converted << " images made; view "
                          << c->view()->width() << "x" << c->view()->height()
                          << (c->view()->currentImage().isNull() ? ", no image taken"
                                                                 : ", an image taken")
                          << "; window " << (w && w->isVisible() ? "visible" : "not visible")
                          << (w && w->isExposed() ? ", exposed" : ", not exposed") << "\nhost:\n"
                          << host->stdoutText().substr(hostFrom);
            return nullptr;
        }
        return c;
    }

    static void expectCard(viewer::ViewerView* view, const char* what) {
        // Pictures are painted as they come: wait for one made at the current size.
        ASSERT_TRUE(pumpUntil([&] {
            return !view->currentImage().isNull() &&
                   view->currentImage().size() ==
                       viewer::deviceVideoRect(QRectF(view->rect()), view->streamSize(), 1.0)
                           .size();
        })) << what;
        const QImage shot = view->grab().toImage();
        const QRect r = view->videoRect().toRect();
        for (int q = 0; q < 4; ++q) {
            const int x = r.x() + r.width() / 4 + (q % 2) * r.width() / 2;
            const int y = r.y() + r.height() / 4 + (q / 2) * r.height() / 2;
            const uint32_t got = shot.pixel(x, y) & 0xFFFFFF;
            EXPECT_TRUE(nearColour(got, kTestCardRgb[q], 16))
                << what << " quadrant " << q << " at " << x << "," << y << ": " << std::hex << got;
        }
    }

    std::vector<std::shared_ptr<viewer::ViewerController>> windows;
    std::vector<std::optional<std::string>> closed;
};

TEST_F(ViewerWindowE2E, WindowShowsTheHostsTestCardSizedAndCentred) {
    auto c = open();
    ASSERT_TRUE(c);
    viewer::ViewerView* view = c->view();
    // 85 % of the visible height less the title bar.
    EXPECT_EQ(view->size(),
              viewer::initialContentSize(
                  QSizeF(1280, 960),
                  QSizeF(QGuiApplication::primaryScreen()->availableGeometry().size())));
    // Centred as the frame was known before the window manager decorated it: off by at most
    // half its title bar.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint centre = c->window()->frameGeometry().center();
    EXPECT_LE(std::abs(centre.x() - screen.center().x()), 2);
    EXPECT_LE(std::abs(centre.y() - screen.center().y()), 20);
    expectCard(view, "window");
    QImage shot = c->window()->grab().toImage();
    shot.save(testPicture("viewer-window").c_str());
    c->close();
}

// A stream resized as the window opens: the viewport is asked for before the window starts the
// session, so the host restarts its encoder around its first frames, mostly before the first
// (as on a busy machine, whose first picture comes after the window's own first viewport). The
// picture still comes, made at the window's size, and shows the card.
TEST_F(ViewerWindowE2E, AStreamResizedBeforeTheFirstPictureIsPainted) {
    const size_t resized = hostCount("stream 1280x960 -> 872x654");
    auto c = open(QSize(874, 654));
    ASSERT_TRUE(c);
    EXPECT_TRUE(hostSays("stream 1280x960 -> 872x654", resized + 1)) << host->stdoutText();
    expectCard(c->view(), "after an early resize");
    c->close();
}

// A session the host started without sound says so in the statistics, so nobody waits for sound
// that will never come.
TEST_F(ViewerWindowE2E, TheStatisticsSayWhenTheSessionHasNoSound) {
    auto c = open();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->session()->info().audio);
    c->showStats = true;
    c->updateStats();
    const QString shown = c->toolbarController()->statsField()->text();
    EXPECT_TRUE(shown.endsWith(QString::fromUtf8(" · 声音 关"))) << shown.toStdString();
    ASSERT_TRUE(pumpUntil([&] { return c->toolbarController()->statsField()->isVisible(); }));
    const char* shots = std::getenv("OVRIN_SHOTS");
    if (shots) c->window()->grab().toImage().save(QString::fromUtf8(shots) + "/no-sound-stats.png");
    c->close();
}

TEST_F(ViewerWindowE2E, FullScreenFillsTheScreenWithoutToolbarAndComesBack) {
    auto c = open();
    ASSERT_TRUE(c);
    std::vector<std::pair<bool, bool>> states;
    c->onWindowState = [&](bool fs, bool game) { states.push_back({fs, game}); };
    const QSize windowed = c->window()->size();
    c->performCommand(1500);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_TRUE(pumpUntil([&] {
        return c->isFullscreen() && c->window()->geometry() == screen &&
               c->view()->size() == screen.size();
    })) << c->window()->geometry().width()
        << "x" << c->window()->geometry().height();
    EXPECT_FALSE(c->toolbar()->isVisible());
    // The edge toolbar hangs from the top edge of the picture.
    ASSERT_TRUE(pumpUntil([&] { return c->edgeChrome()->isVisible(); }));
    EXPECT_EQ(c->edgeChrome()->parentWidget(), c->view());
    EXPECT_EQ(c->edgeChrome()->geometry().top(), 0);
    EXPECT_GT(c->edgeChrome()->width(), 0);
    expectCard(c->view(), "full screen");
    c->window()->grab().save(testPicture("viewer-window-fullscreen").c_str());
    // The host hears the full-screen viewport.
    EXPECT_TRUE(pumpUntil([&] { return c->lastViewport() == screen.size(); }));

    c->toggleFullScreen();
    ASSERT_TRUE(pumpUntil([&] { return !c->isFullscreen() && c->window()->size() == windowed; }));
    EXPECT_TRUE(c->toolbar()->isVisible());
    EXPECT_FALSE(c->edgeChrome()->isVisible());
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], std::make_pair(true, false));
    EXPECT_EQ(states[1], std::make_pair(false, false));
    c->close();
}

TEST_F(ViewerWindowE2E, MinimisingDropsTheHostToItsHiddenRateAndRestoringBringsItBack) {
    auto c = open();
    ASSERT_TRUE(c);
    // What the window manager made of the window: "Iconic" or "Normal".
    auto wmState = [&] {
        return viewerX->output("xprop -id " + std::to_string(c->window()->winId()) + " WM_STATE");
    };
    auto iconic = [&] { return wmState().find("Iconic") != std::string::npos; };
    const size_t minimized = hostCount("client window minimized: ");
    const size_t restored = hostCount("client window restored: ");
    std::vector<std::pair<bool, bool>> states;
    c->onWindowState = [&](bool fs, bool game) { states.push_back({fs, game}); };

    c->performCommand(1700);
    ASSERT_TRUE(hostSays("client window minimized: ", minimized + 1)) << host->stdoutText();
    EXPECT_FALSE(c->visible());
    // Restored only once the window manager has finished minimising.
    ASSERT_TRUE(pumpUntil(iconic)) << wmState();
    c->window()->showNormal();
    ASSERT_TRUE(hostSays("client window restored: ", restored + 1)) << host->stdoutText();
    ASSERT_TRUE(pumpUntil([&] { return !iconic() && c->visible(); })) << wmState();

    // From full screen: full screen is left first (reported as such), then the window is
    // minimised.
    c->performCommand(1500);
    ASSERT_TRUE(pumpUntil([&] {
        return c->isFullscreen() && c->window()->geometry() == c->window()->screen()->geometry();
    }));
    c->performCommand(1700);
    ASSERT_TRUE(hostSays("client window minimized: ", minimized + 2)) << host->stdoutText();
    ASSERT_TRUE(pumpUntil(iconic)) << wmState();
    EXPECT_FALSE(c->isFullscreen());
    EXPECT_FALSE(c->visible());
    // Entered, then left, once each: the minimise is asked only once the window manager has
    // reported the window out of full screen, so it never puts it back in full screen.
    EXPECT_EQ(states, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
    c->close();
}

TEST_F(ViewerWindowE2E, AResizeReachesTheHostAsItsViewport) {
    auto c = open();
    ASSERT_TRUE(c);
    c->window()->resize(c->window()->width() - 240, c->window()->height() - 180);
    ASSERT_TRUE(pumpUntil([&] { return c->lastViewport() == c->view()->size(); }));
    const QSize v = c->view()->size();
    // The host shrinks its stream to the window it was told about.
    const std::string said =
        "window " + std::to_string(v.width()) + "x" + std::to_string(v.height());
    EXPECT_TRUE(hostSays(said)) << host->stdoutText();
    expectCard(c->view(), "resized");
    c->close();
}

// On a screen where nothing moves, a smaller window still brings the stream of the new size at
// once: the host owes it a key frame of the new size even with no change to send. The resize
// comes only once the stream has fallen quiet, so every frame after it is owed to the resize.
TEST_F(ViewerWindowE2E, OnAStillScreenAResizeBringsTheNewSizesPictureAtOnce) {
    auto c = open();
    ASSERT_TRUE(c);
    viewer::ViewerView* view = c->view();
    auto frames = [&] { return c->session()->stats().frames; };
    uint64_t seen = frames();
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (frames() != seen) {
                seen = frames();
                since = now;
            }
            return now - since >= 1500ms;
        },
        30s))
        << "the still screen kept sending frames";
    const QSizeF before = view->streamSize();
    c->window()->resize(660, 520);
    ASSERT_TRUE(pumpUntil([&] { return view->streamSize() != before; }, 10s))
        << "the host did not change the stream size";
    EXPECT_LT(view->streamSize().width(), before.width());
    EXPECT_TRUE(pumpUntil([&] { return frames() > seen; }, 10s))
        << "no frame of the new size while the screen stayed still";
    expectCard(view, "after the resize");
}

// Qt has no aspect ratio for a window: the window manager is asked through WM_NORMAL_HINTS,
// with the toolbar row left out, and keeps the picture's shape when the window is resized.
TEST_F(ViewerWindowE2E, TheWindowKeepsTheStreamsAspectRatioWhenResized) {
    auto c = open();
    ASSERT_TRUE(c);
    const std::string id = std::to_string(c->window()->winId());
    std::string hints;
    ASSERT_TRUE(pumpUntil([&] {
        hints = viewerX->output("xprop -id " + id + " WM_NORMAL_HINTS");
        return hints.find("maximum aspect ratio") != std::string::npos;
    })) << hints;
    // The host's 1280×960.
    EXPECT_NE(hints.find("program specified minimum aspect ratio: 4/3"), std::string::npos)
        << hints;
    EXPECT_NE(hints.find("program specified maximum aspect ratio: 4/3"), std::string::npos)
        << hints;
    const int toolbar = c->window()->height() - c->view()->height();
    EXPECT_NE(hints.find("program specified base size: 0 by " + std::to_string(toolbar)),
              std::string::npos)
        << hints;
    // Asked for a square, the window manager gives a window whose picture is still 4:3.
    const QSize before = c->view()->size();
    ASSERT_EQ(viewerX->run("xdotool windowsize " + id + " 700 700"), 0);
    ASSERT_TRUE(pumpUntil([&] { return c->view()->size() != before; }));
    pumpUntil([&] {
        const QSize v = c->view()->size();
        return std::abs(v.width() * 3 - v.height() * 4) <= 8;
    });
    const QSize v = c->view()->size();
    EXPECT_LE(std::abs(v.width() * 3 - v.height() * 4), 8) << v.width() << "x" << v.height();
    c->close();
}

TEST_F(ViewerWindowE2E, EachClosePathEndsTheHostSessionAndReportsClosedOnce) {
    struct Case {
        const char* name;
        std::function<void(viewer::ViewerController&)> close;
        std::optional<std::string> reason;
        const char* hostReason;
    };
    const Case cases[] = {
        {"close button", [](viewer::ViewerController& c) { c.window()->close(); }, std::nullopt,
         "session ended (connection closed)"},
        {"command 1701", [](viewer::ViewerController& c) { c.performCommand(1701); }, std::nullopt,
         "session ended (connection closed)"},
        {"replaced by another viewer",
         [](viewer::ViewerController&) {
             viewer::ViewerParams p;
             p.host = "127.0.0.1";
             p.port = port;
             p.password = kPassword;
             p.audio = p.clipboard = false;
             auto other = viewer::ViewerSession::connect(p);
             other->close();
         },
         std::string("另一个控制端连上了这台电脑，本连接已被取代"),
         "session ended (replaced by new connection)"},
    };
    for (const auto& k : cases) {
        for (auto& w : windows) w->close();
        pumpUntil([&] { return closed.size() >= windows.size(); }, 5s);
        windows.clear();
        closed.clear();
        const size_t ended = hostCount(k.hostReason);
        auto c = open();
        ASSERT_TRUE(c) << k.name;
        k.close(*c);
        ASSERT_TRUE(pumpUntil([&] { return !closed.empty(); })) << k.name;
        EXPECT_TRUE(hostSays(k.hostReason, ended + 1)) << k.name << "\n" << host->stdoutText();
        c->close();
        c->window()->close();
        pumpUntil([] { return false; }, 300ms);
        ASSERT_EQ(closed.size(), 1u) << k.name;
        EXPECT_EQ(closed[0], k.reason) << k.name;
        EXPECT_FALSE(c->window()->isVisible()) << k.name;
    }
}

// The statistics as a person turns them on (Ctrl+Alt+Shift+S) and meets them: in the toolbar,
// a narrow window, the full-screen edge tab and its open panel, and the game-mode overlay. They
// are set in one proportional face, show whole parts or nothing, and the open panel's pills stay
// where they are while the figures change every second.
TEST_F(ViewerWindowE2E, StatisticsShowWholeInOneFaceOnEverySurface) {
    auto c = open();
    ASSERT_TRUE(c);
    const std::string id = std::to_string(c->window()->winId());
    const auto keys = [&](const char* combo) {
        ASSERT_EQ(
            viewerX->run("xdotool windowactivate --sync " + id + " key --clearmodifiers " + combo),
            0);
    };
    // The whole text, or its first parts, or nothing; and never wider than the label.
    const auto whole = [&](viewer::StatsLabel* label, const char* where) {
        const QString text = label->text(), shown = label->shownText();
        EXPECT_LE(label->widthOf(shown), label->width()) << where;
        EXPECT_TRUE(shown.isEmpty() || shown == text || text.startsWith(shown + " \u00B7 "))
            << where << ": " << shown.toStdString() << " of " << text.toStdString();
        EXPECT_FALSE(QFontInfo(label->font()).fixedPitch()) << where;
        EXPECT_EQ(QFontInfo(label->font()).family(), QFontInfo(QApplication::font()).family())
            << where;
    };

    // The tools the application gives the window, in the toolbar and in the full-screen panel.
    c->applyUIModel(R"({"show_stats": false, "toolbar": [
        {"tool": "game", "label": "游戏", "id": 1501}, {"tool": "stats", "label": "统计", "id": 1507},
        {"tool": "fullscreen", "label": "全屏", "id": 1500}, {"tool": "more", "label": "更多"}],
      "panel": [
        {"tool": "game", "label": "游戏", "id": 1501}, {"tool": "stats", "label": "统计", "id": 1507},
        {"tool": "minimize", "label": "最小化", "id": 1700}, {"tool": "more", "label": "更多"}]})");
    keys("ctrl+alt+shift+s");
    viewer::StatsLabel* field = c->toolbarController()->statsField();
    ASSERT_TRUE(
        pumpUntil([&] { return c->showStats && field->isVisible() && !field->text().isEmpty(); }));
    ASSERT_TRUE(pumpUntil([&] { return field->shownText() == field->text(); }));
    whole(field, "toolbar");
    c->window()->grab().save(testPicture("stats-toolbar").c_str());

    // Narrow: the statistics no longer fit whole and keep their first parts, or go.
    ASSERT_EQ(viewerX->run("xdotool windowsize " + id + " 420 330"), 0);
    ASSERT_TRUE(pumpUntil(
        [&] { return c->window()->width() < 500 && field->width() < field->fittingWidth(); }));
    whole(field, "narrow toolbar");
    c->window()->grab().save(testPicture("stats-toolbar-narrow").c_str());

    keys("ctrl+alt+shift+f");
    viewer::EdgeChromeView* edge = c->edgeChrome();
    const QSize screen = QGuiApplication::primaryScreen()->size();
    ASSERT_TRUE(pumpUntil(
        [&] { return c->isFullscreen() && edge->isVisible() && c->view()->size() == screen; }));
    ASSERT_TRUE(pumpUntil([&] { return !edge->tabStatsLabel()->shownText().isEmpty(); }));
    whole(edge->tabStatsLabel(), "edge tab");
    c->window()->grab().save(testPicture("stats-edge-tab").c_str());

    // A click on the tab opens the panel; its pills stay put through several new figures.
    const QPoint tab = edge->mapToGlobal(QPoint(edge->width() / 2, edge->height() / 2));
    ASSERT_EQ(viewerX->run("xdotool mousemove " + std::to_string(tab.x()) + " " +
                           std::to_string(tab.y())),
              0);
    ASSERT_TRUE(pumpUntil([&] { return QCursor::pos() == tab; }));
    ASSERT_EQ(viewerX->run("xdotool click 1"), 0);
    // The tab's width follows its figures, so a click can land as it narrows: a person clicks
    // again.
    for (int click = 0; click < 3 && !pumpUntil([&] { return edge->expanded(); }, 5s); ++click) {
        const QPoint at = edge->mapToGlobal(QPoint(edge->width() / 2, edge->height() / 2));
        ASSERT_EQ(viewerX->run("xdotool mousemove " + std::to_string(at.x()) + " " +
                               std::to_string(at.y()) + " click 1"),
                  0);
    }
    ASSERT_TRUE(pumpUntil([&] { return edge->expanded() && edge->panelButtons().size() == 4; }));
    const auto places = [&] {
        std::vector<int> x;
        for (QWidget* w : edge->panelButtons()) x.push_back(w->mapToGlobal(QPoint()).x());
        x.push_back(edge->collapseButton()->mapToGlobal(QPoint()).x());
        return x;
    };
    ASSERT_TRUE(pumpUntil(
        [&] { return edge->panelStatsLabel()->shownText() == edge->panelStatsLabel()->text(); }));
    const std::vector<int> before = places();
    std::set<std::string> texts{c->lastStatsText()};
    pumpUntil(
        [&] {
            texts.insert(c->lastStatsText());
            EXPECT_EQ(places(), before) << c->lastStatsText();
            return texts.size() >= 3;
        },
        8s);
    whole(edge->panelStatsLabel(), "edge panel");
    c->window()->grab().save(testPicture("stats-edge-panel").c_str());

    // Game mode: the overlay in the picture's corner.
    keys("ctrl+alt+shift+g");
    viewer::StatsLabel* overlay = c->view()->statsOverlay();
    ASSERT_TRUE(pumpUntil([&] { return c->gameMode() && !overlay->shownText().isEmpty(); }));
    whole(overlay, "overlay");
    c->window()->grab().save(testPicture("stats-overlay").c_str());
    keys("ctrl+alt+shift+g");
    c->close();
}

TEST_F(ViewerWindowE2E, CommandsReconnectToANewResolutionFrameRateAndCodec) {
    auto c = open();
    ASSERT_TRUE(c);
    std::vector<viewer::ViewerInfo> reconnected;
    int failures = 0;
    c->onReconnected = [&](const viewer::ViewerInfo& info) { reconnected.push_back(info); };
    c->onReconnectFailed = [&](const std::string&, bool) { ++failures; };
    // As the application answers its own command ids: complete new parameters for each.
    viewer::ViewerParams base = c->lastGoodParams();
    c->onCommand = [&](uint32_t id) {
        viewer::ViewerParams p = base;
        if (id == 3001) {
            p.width = 640;
            p.height = 480;
            p.fps = 30;
            p.hevc = true;
        } else if (id == 3002) {
            p.fps = 50;
        }
        c->reconnect(p);
    };
    const size_t sessions = hostCount("session started for ");
    struct Step {
        uint32_t id;
        bool hevc;
        int64_t fps;
    };
    for (const Step& step : {Step{3001, true, 30}, Step{3002, false, 50}}) {
        SCOPED_TRACE(step.id);
        const size_t before = reconnected.size();
        const uint64_t painted = c->view()->paintedFrames();
        c->performCommand(step.id);
        ASSERT_TRUE(pumpUntil([&] { return reconnected.size() > before; }));
        EXPECT_EQ(reconnected.back().hevc, step.hevc);
        EXPECT_EQ(reconnected.back().fps, step.fps);
        EXPECT_EQ(c->lastGoodParams().fps, step.fps);
        EXPECT_EQ(c->view()->streamSize(),
                  QSizeF(reconnected.back().width, reconnected.back().height));
        // The host's log shows the new handshake with the new codec.
        ASSERT_TRUE(hostSays("session started for ", sessions + before + 1));
        const std::string out = host->stdoutText();
        const size_t at = out.rfind("session started for ");
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find(step.hevc ? ") HEVC " : ") H.264 "), std::string::npos) << line;
        EXPECT_NE(line.find("(cap " + std::to_string(step.fps) + ")"), std::string::npos) << line;
        ASSERT_TRUE(pumpUntil([&] { return c->view()->paintedFrames() > painted; }));
        expectCard(c->view(), step.hevc ? "after HEVC reconnect" : "after H.264 reconnect");
    }
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(c->closed());
    c->close();
}

}  // namespace
}  // namespace ovrin::test
