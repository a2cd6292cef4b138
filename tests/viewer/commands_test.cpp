// The viewer window's commands, pop-up menus, statistics text and reconnect with rollback, on a
// private Xvfb against the scripted fake host. Menus are driven with keys through
// QApplication::activePopupWidget; reconnects go through the real handshake on loopback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/video_decoder.h"
#include "support/fake_host.h"
#include "support/test_folder.h"
#include "viewer/test_card.h"
#include "viewer/window/chrome_pill_button.h"
#include "viewer/window/edge_chrome_view.h"
#include "viewer/window/stats_label.h"
#include "viewer/window/toast_view.h"
#include "viewer/window/viewer_controller.h"
#include "viewer/window/viewer_geometry.h"
#include "viewer/window/viewer_toolbar.h"
#include "viewer/window_fixture.h"
#include "wire/control.h"

namespace ovrin::viewer {
namespace {

using namespace std::chrono_literals;
using test::countReceived;
using wire::ControlMessageType;

const auto* const kEnv = testing::AddGlobalTestEnvironment(new test::QtWindowEnvironment(
    test::QtWindowEnvironment::Platform::xcbOnXvfb, "viewer_commands_tests"));

// Menus and reconnects on a loaded X server get longer than the shared default.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    return test::pumpUntil(pred, timeout);
}

class ViewerCommands : public testing::Test {
  protected:
    void SetUp() override {
        if (const auto& why = test::QtWindowEnvironment::skipReason(); !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override {
        if (controller) {
            controller->onReconnected = nullptr;
            controller->onReconnectFailed = nullptr;
            controller->close();
            pumpUntil([&] { return !closed.empty(); }, 5s);
        }
    }

    ViewerParams params() const {
        ViewerParams p = test::fakeHostParams(*host);
        p.width = 320;
        p.height = 240;
        p.fps = 30;
        return p;
    }

    // A shown window on a session with a fresh fake host.
    void open(test::FakeHost::Options ho = {}, ViewerController::Parts parts = {}) {
        ho.name = "fake-host";
        ho.width = 320;
        ho.height = 240;
        host = test::FakeHost::start(ho);
        ASSERT_TRUE(host);
        auto session = ViewerSession::connect(params());
        controller = ViewerController::create(session, {}, std::move(parts));
        controller->onClosed = [this](std::optional<std::string> r) { closed.push_back(r); };
        controller->onReconnected = [this](const ViewerInfo& info) { reconnected.push_back(info); };
        controller->onReconnectFailed = [this](const std::string& e, bool restored) {
            failed.emplace_back(e, restored);
        };
        controller->show();
        ASSERT_TRUE(host->waitForMediaClient(5s));
    }

    // A fresh round: nothing recorded, and a host that grants what it is asked for but refuses
    // the Hellos numbered in `refused`.
    test::FakeHost::Options refusing(std::vector<int> refused) {
        closed.clear();
        failed.clear();
        reconnected.clear();
        test::FakeHost::Options ho;
        ho.grantRequest = true;
        ho.statusFor = [refused = std::move(refused)](int i, const wire::Hello&) -> uint8_t {
            return std::find(refused.begin(), refused.end(), i) != refused.end() ? 2 : 0;
        };
        return ho;
    }

    // The real reconnect handshake, setting `ended` once it returned or threw.
    static ViewerController::Parts connectMarkingEnd(std::shared_ptr<std::atomic<bool>> ended) {
        ViewerController::Parts parts;
        parts.connect = [ended](const ViewerParams& p, const ConnectOptions& o) {
            struct Mark {
                std::shared_ptr<std::atomic<bool>> ended;
                ~Mark() { *ended = true; }
            } mark{ended};
            return ViewerSession::connect(p, o);
        };
        return parts;
    }

    std::unique_ptr<test::FakeHost> host;
    std::shared_ptr<ViewerController> controller;
    std::vector<std::optional<std::string>> closed;
    std::vector<ViewerInfo> reconnected;
    std::vector<std::pair<std::string, bool>> failed;
};

// --- commands ----------------------------------------------------------------------------------

TEST_F(ViewerCommands, WithoutAHandlerTheWindowCarriesOutItsOwnIdsAndWithOneItChangesNothing) {
    open();
    const bool stats = controller->showStats, toolbar = controller->showToolbar;
    controller->performCommand(1507);
    controller->performCommand(1508);
    EXPECT_EQ(controller->showStats, !stats);
    EXPECT_EQ(controller->showToolbar, !toolbar);
    controller->performCommand(4242);  // unknown: ignored
    // Refresh twice in a row: both requests leave at once.
    controller->performCommand(1702);
    controller->performCommand(1702);
    ASSERT_TRUE(pumpUntil([&] { return host->keyframeRequests() >= 2; }));

    std::vector<uint32_t> handled;
    controller->onCommand = [&](uint32_t id) { handled.push_back(id); };
    for (uint32_t id : {1500u, 1507u, 1508u, 1701u}) controller->performCommand(id);
    EXPECT_EQ(handled, (std::vector<uint32_t>{1500, 1507, 1508, 1701}));
    EXPECT_EQ(controller->showStats, !stats);
    EXPECT_EQ(controller->showToolbar, !toolbar);
    EXPECT_FALSE(controller->closed());
    EXPECT_FALSE(controller->isFullscreen());
}

TEST_F(ViewerCommands, TheUIModelReplacesTheOldOneAndTextThatIsNoObjectIsIgnored) {
    open();
    controller->applyUIModel(
        R"({"show_stats": true, "show_toolbar": false, "edge_pos": 0.25,
            "toolbar": [{"tool": "stats", "label": "统计", "active": true, "id": 1507}],
            "menus": {"full": [{"label": "A", "id": 2001, "enabled": true}]}})");
    EXPECT_TRUE(controller->showStats);
    EXPECT_FALSE(controller->showToolbar);
    EXPECT_EQ(controller->edgePos, 0.25);
    EXPECT_EQ(controller->uiModel().menus.count("full"), 1u);
    EXPECT_NE(controller->toolbarController()->button("stats"), nullptr);
    for (const char* bad : {"[1, 2]", "not json", "\"text\""}) {
        controller->applyUIModel(bad);
        EXPECT_EQ(controller->uiModel().menus.count("full"), 1u) << bad;
        EXPECT_TRUE(controller->showStats) << bad;
    }
}

TEST_F(ViewerCommands, TheClipboardSwitchStartsAndStopsTheSync) {
    open();
    EXPECT_FALSE(controller->hasClipboardSync());  // not negotiated
    controller->setClipboardSync(true);
    EXPECT_TRUE(controller->hasClipboardSync());
    controller->setClipboardSync(false);
    EXPECT_FALSE(controller->hasClipboardSync());
    controller->close();
    controller->setClipboardSync(true);  // closed: nothing
    EXPECT_FALSE(controller->hasClipboardSync());
}

// --- menus -------------------------------------------------------------------------------------

constexpr const char* kMenus = R"({"menus": {
    "full": [
        {"label": "标题", "id": null},
        {"separator": true},
        {"label": "统计信息", "id": 2001, "enabled": true, "checked": true},
        {"label": "分辨率", "items": [{"label": "1280×720", "id": 2101, "enabled": true}]},
        {"label": "刷新画面", "id": 2002, "enabled": true}
    ],
    "quality": [{"label": "高", "id": 2201, "enabled": true}]
}})";

// Runs `whileOpen` once a pop-up (other than `parent`) shows, from inside the menu's own loop.
void whenMenuOpens(std::function<void(QWidget* popup)> whileOpen, QWidget* parent = nullptr) {
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, whileOpen, parent] {
        QWidget* popup = QApplication::activePopupWidget();
        if (!popup || popup == parent || !popup->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        whileOpen(popup);
    });
    poll->start();
}

void key(QWidget* w, Qt::Key k) {
    QTest::keyClick(w, k);
}

TEST_F(ViewerCommands, AMenuDrivenWithKeysRunsTheChosenItemsIdAndHoldsInputWhileOpen) {
    open();
    controller->applyUIModel(kMenus);
    std::vector<uint32_t> handled;
    controller->onCommand = [&](uint32_t id) { handled.push_back(id); };
    const size_t releasesBefore = countReceived(*host, ControlMessageType::ReleaseAll);

    bool sawOpen = false, secondMenuOpened = true;
    whenMenuOpens([&](QWidget* popup) {
        sawOpen = controller->menuOpen() && controller->activeMenu() == popup;
        // A second menu while one is open: nothing.
        controller->showMenu("quality", controller->view(), QPoint(0, 0));
        secondMenuOpened = QApplication::activePopupWidget() != popup;
        // A key typed at the window now is the menu's, never the host's.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 38, 0, "a");
        QCoreApplication::sendEvent(controller->view(), &press);
        // The title row is disabled and skipped: Down lands on 统计信息, then the submenu,
        // then 刷新画面.
        key(popup, Qt::Key_Down);
        key(popup, Qt::Key_Down);
        key(popup, Qt::Key_Down);
        key(popup, Qt::Key_Return);
    });
    controller->openMainMenu();
    EXPECT_TRUE(sawOpen);
    EXPECT_FALSE(secondMenuOpened);
    EXPECT_FALSE(controller->menuOpen());
    EXPECT_EQ(controller->activeMenu(), nullptr);
    EXPECT_EQ(handled, (std::vector<uint32_t>{2002}));

    // Into the submenu with Right: its item's id runs.
    whenMenuOpens([&](QWidget* popup) {
        key(popup, Qt::Key_Down);
        key(popup, Qt::Key_Down);
        key(popup, Qt::Key_Right);
        whenMenuOpens([](QWidget* sub) { key(sub, Qt::Key_Return); }, popup);
    });
    controller->openMainMenu();
    EXPECT_EQ(handled, (std::vector<uint32_t>{2002, 2101}));

    // Escape chooses nothing.
    whenMenuOpens([](QWidget* popup) { key(popup, Qt::Key_Escape); });
    controller->showMenu("quality", controller->view(), QPoint(10, 10));
    EXPECT_EQ(handled.size(), 2u);

    // Each opening released everything held on the host; no key reached it meanwhile.
    ASSERT_TRUE(pumpUntil([&] {
        return countReceived(*host, ControlMessageType::ReleaseAll) >= releasesBefore + 3;
    }));
    EXPECT_EQ(countReceived(*host, ControlMessageType::KeyEvent), 0u);

    // The toolbar's "quality" pill opens its menu 4 points below itself, aligned with its left.
    controller->applyUIModel(std::string(kMenus).insert(1, R"("toolbar": [{"tool": "quality",
        "label": "画质"}], )"));
    ChromePillButton* pill = controller->toolbarController()->button("quality");
    ASSERT_NE(pill, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return pill->isVisible(); }));
    QPoint menuAt, want;
    whenMenuOpens([&](QWidget* popup) {
        menuAt = popup->geometry().topLeft();
        want = pill->mapToGlobal(QPoint(0, pill->height() + 4));
        key(popup, Qt::Key_Down);
        key(popup, Qt::Key_Return);
    });
    pill->click();
    ASSERT_TRUE(pumpUntil([&] { return handled.size() == 3; }));
    EXPECT_EQ(handled.back(), 2201u);
    EXPECT_EQ(menuAt, want);

    // Menus the model lacks, or a closed window, open nothing.
    controller->showMenu("keys", controller->view(), QPoint(0, 0));
    EXPECT_FALSE(controller->menuOpen());
}

// --- statistics --------------------------------------------------------------------------------

TEST(StatsText, RoundTripAndRateKeepOneDecimalOnlyWhenSmallAndSkippedFramesShowApart) {
    struct Case {
        double fps, skipped, rttMs, mbps;
        const char* want;
    };
    const Case cases[] = {
        {59.6, 0, 0.42, 9.96, "1920×1080 HEVC · 60 fps · RTT 0.4 ms · 10.0 Mbit/s"},
        {59.6, 0, 0, 10.4, "1920×1080 HEVC · 60 fps · RTT 0 ms · 10 Mbit/s"},
        {59.6, 0.4, 1.6, 42, "1920×1080 HEVC · 60 fps · RTT 2 ms · 42 Mbit/s"},
        {59.6, 0, 0.8, 0, "1920×1080 HEVC · 60 fps · RTT 0.8 ms · 0.0 Mbit/s"},
        // A picture standing still while the stream goes on.
        {0, 59.8, 0.8, 18, "1920×1080 HEVC · 0 fps · 跳帧 60/s · RTT 0.8 ms · 18 Mbit/s"},
        {22, 38, 1.2, 18, "1920×1080 HEVC · 22 fps · 跳帧 38/s · RTT 1 ms · 18 Mbit/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statsText(1920, 1080, true, c.fps, c.skipped, c.rttMs, c.mbps), c.want);
    EXPECT_EQ(statsText(320, 240, false, 0, 0, 0, 0),
              "320×240 H.264 · 0 fps · RTT 0 ms · 0.0 Mbit/s");
}

// A decoder that holds every picture back until released: the window's picture stands still
// while the stream goes on.
struct HeldDecoders {
    std::mutex mu;
    std::condition_variable cv;
    bool held = true;
    void release() {
        std::lock_guard l(mu);
        held = false;
        cv.notify_all();
    }
    void hold() {
        std::lock_guard l(mu);
        held = true;
    }
    struct Held : platform::VideoDecoder {
        HeldDecoders& owner;
        std::unique_ptr<platform::VideoDecoder> real;
        Held(HeldDecoders& o, std::unique_ptr<platform::VideoDecoder> r)
            : owner(o), real(std::move(r)) {}
        Result<platform::PicturePtr> decode(ByteSpan sample) override {
            std::unique_lock l(owner.mu);
            owner.cv.wait(l, [&] { return !owner.held; });
            return real->decode(sample);
        }
        void flush() override { real->flush(); }
    };
    platform::VideoDecoderFactory factory() {
        return [this](const platform::VideoDecoderConfig& c)
                   -> Result<std::unique_ptr<platform::VideoDecoder>> {
            auto real = platform::VideoDecoder::open(c);
            if (!real) return std::unexpected(real.error());
            return std::unique_ptr<platform::VideoDecoder>(new Held(*this, std::move(*real)));
        };
    }
};

TEST_F(ViewerCommands, TheStatisticsCountPicturesShownAndFramesSkippedApart) {
    const auto frames = test::encodeTestCard(false, 320, 240, 40);
    ASSERT_EQ(frames.size(), 40u);
    auto decoders = std::make_shared<HeldDecoders>();
    struct Release {
        std::shared_ptr<HeldDecoders> d;
        ~Release() { d->release(); }
    } release{decoders};
    ViewerController::Parts parts;
    parts.decoder = decoders->factory();
    open({}, std::move(parts));
    controller->updateStats();

    // The decoder shows its first pictures and keeps up: its warm-up is over.
    decoders->release();
    for (uint32_t id = 1; id <= 5; ++id) {
        const uint64_t painted = controller->view()->paintedFrames();
        host->sendFrame(id, frames[id - 1].key, frames[id - 1].data);
        ASSERT_TRUE(pumpUntil([&] { return controller->view()->paintedFrames() > painted; }));
    }
    // Then it is held up while the stream goes on, a frame every 30 ms: the frames wait until
    // the oldest has waited too long to catch up, and the renderer skips to a key frame.
    decoders->hold();
    std::string text;
    uint32_t next = 6;
    QElapsedTimer pace;
    pace.start();
    ASSERT_TRUE(pumpUntil([&] {
        if (next <= 30 && pace.elapsed() >= 30) {
            host->sendFrame(next, frames[next - 1].key, frames[next - 1].data);
            ++next;
            pace.restart();
        }
        controller->updateStats();
        text = controller->lastStatsText();
        return text.find("跳帧") != std::string::npos;
    })) << text;
    EXPECT_EQ(text.rfind("320×240 H.264 · 0 fps · 跳帧 ", 0), 0u) << text;

    // The decoder catches up and a key frame comes: pictures are shown again, and counted. Each
    // frame goes once the last was painted (a burst would be painted as its newest picture
    // only). The test's own clock spans at least the interval the window measured, so the
    // pictures it saw painted give a rate the text cannot fall below.
    decoders->release();
    QElapsedTimer elapsed;
    elapsed.start();
    controller->updateStats();
    const uint64_t before = controller->view()->paintedFrames();
    for (uint32_t id = 31; id <= 35; ++id) {
        const uint64_t painted = controller->view()->paintedFrames();
        host->sendFrame(id, id == 31, frames[id - 31].data);
        ASSERT_TRUE(pumpUntil([&] { return controller->view()->paintedFrames() > painted; }));
    }
    controller->updateStats();
    const double painted = static_cast<double>(controller->view()->paintedFrames() - before);
    const double atLeast = std::floor(
        painted * 1e9 / static_cast<double>(std::max<qint64>(elapsed.nsecsElapsed(), 1)));
    text = controller->lastStatsText();
    const std::string head = "320×240 H.264 · ";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_GE(std::atof(text.c_str() + head.size()), atLeast) << text;
}

TEST_F(ViewerCommands, TheStatisticsShowInTheToolbarTheEdgeToolbarOrTheOverlay) {
    open();
    controller->updateStats();
    const std::string text = controller->lastStatsText();
    ASSERT_EQ(text.rfind("320×240 H.264 · ", 0), 0u) << text;
    const QString q = QString::fromStdString(text);
    struct Case {
        bool fullscreen, showToolbar, gameMode, showStats;
        const char* toolbarField;  // what the window toolbar shows
        bool edge;                 // the edge toolbar shows the text
        bool overlay;              // the view's overlay shows " text "
    };
    const Case cases[] = {
        {false, true, false, true, "T", false, false},
        {false, true, false, false, "", false, false},
        {true, true, false, true, "T", true, false},
        {true, false, false, true, "T", false, true},
        {false, true, true, true, "游戏模式 · T", false, true},
        {false, true, true, false, "游戏模式", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.fullscreen << c.showToolbar << c.gameMode << c.showStats);
        if (controller->isFullscreen() != c.fullscreen) {
            controller->toggleFullScreen();
            ASSERT_TRUE(pumpUntil([&] { return controller->isFullscreen() == c.fullscreen; }));
        }
        controller->setGameMode(c.gameMode);
        controller->showStats = c.showStats;
        controller->showToolbar = c.showToolbar;
        controller->updateChromeVisibility();
        controller->updateStatsDisplay();
        QString want = QString::fromUtf8(c.toolbarField);
        want.replace("T", q);
        EXPECT_EQ(controller->toolbarController()->statsField()->text(), want);
        EXPECT_EQ(controller->edgeChrome()->isVisibleTo(controller->view()) &&
                      controller->edgeChrome()->statsText() == q,
                  c.edge);
        StatsLabel* overlay = controller->view()->statsOverlay();
        EXPECT_EQ(!overlay->isHidden(), c.overlay);
        if (c.overlay) {
            EXPECT_EQ(overlay->text(), q);
        }
    }
    controller->setGameMode(false);
}

// --- reconnect ---------------------------------------------------------------------------------

TEST_F(ViewerCommands, AReconnectAdoptsTheNewSessionAndReportsOnce) {
    test::FakeHost::Options ho;
    ho.grantRequest = true;
    open(ho);
    ViewerParams p = params();
    p.fps = 50;
    p.width = 640;
    p.height = 480;
    controller->reconnect(p);
    ASSERT_TRUE(pumpUntil([&] { return !reconnected.empty(); }));
    ASSERT_TRUE(host->waitForMediaClient(5s));
    ASSERT_TRUE(pumpUntil([&] { return countReceived(*host, ControlMessageType::Viewport) >= 1; }));
    pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(reconnected.size(), 1u);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(reconnected[0].fps, 50);
    EXPECT_EQ(controller->session()->info().width, 640);
    EXPECT_EQ(controller->view()->streamSize(), QSizeF(640, 480));
    EXPECT_EQ(controller->lastGoodParams().fps, 50);
    EXPECT_FALSE(controller->lastGoodParams().viewport);  // as the caller gave them
    EXPECT_EQ(controller->window()->windowTitle(), "fake-host");
    const auto hellos = host->hellos();
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_EQ(hellos[1].fps, 50);
    // The new stream is asked for at the window's size.
    ASSERT_TRUE(hellos[1].viewport);
    EXPECT_EQ(hellos[1].viewport->first, controller->view()->width());
}

TEST_F(ViewerCommands, ARefusedReconnectRollsBackAndRefusingBothClosesTheWindow) {
    struct Case {
        const char* name;
        std::vector<int> refused;  // Hello indices the host refuses
    };
    const Case cases[] = {{"rollback works", {1}}, {"rollback refused", {1, 2}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        test::FakeHost::Options ho = refusing(k.refused);
        open(ho);
        ViewerParams p = params();
        p.fps = 50;
        controller->reconnect(p);
        ASSERT_TRUE(pumpUntil([&] { return !failed.empty(); }));
        const bool restored = k.refused.size() == 1;
        EXPECT_EQ(failed[0].second, restored);
        EXPECT_FALSE(failed[0].first.empty());
        EXPECT_TRUE(reconnected.empty());
        EXPECT_EQ(controller->lastGoodParams().fps, 30);
        const auto hellos = host->hellos();
        ASSERT_EQ(hellos.size(), 3u);
        EXPECT_EQ(hellos[2].fps, 30);  // the rollback asks for the last good parameters
        if (restored) {
            ASSERT_TRUE(host->waitForMediaClient(5s));
            pumpUntil([] { return false; }, 200ms);
            EXPECT_FALSE(controller->closed());
            EXPECT_TRUE(closed.empty());
            EXPECT_EQ(controller->session()->info().fps, 30);
            controller->close();
        } else {
            ASSERT_TRUE(pumpUntil([&] { return !closed.empty(); }));
            ASSERT_TRUE(closed[0]);
            EXPECT_EQ(*closed[0], "新设置无法生效且恢复连接失败：" + failed[0].first);
        }
        EXPECT_EQ(failed.size(), 1u);
        pumpUntil([&] { return !closed.empty(); }, 5s);
        controller.reset();
    }
}

TEST_F(ViewerCommands, OfOverlappingReconnectsOnlyTheNewestActsOnTheWindow) {
    test::FakeHost::Options ho;
    ho.grantRequest = true;
    open(ho);
    for (int fps : {40, 45, 50}) {
        ViewerParams p = params();
        p.fps = fps;
        controller->reconnect(p);
    }
    ASSERT_TRUE(pumpUntil([&] { return !reconnected.empty(); }));
    // A stale attempt that got as far as its handshake is closed again at once; one superseded
    // before it started may never send a Hello. Either way it must not act on the window.
    pumpUntil([&] { return host->hellos().size() >= 4; }, 5s);
    pumpUntil([] { return false; }, 500ms);
    EXPECT_EQ(reconnected.size(), 1u);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(reconnected[0].fps, 50);
    EXPECT_EQ(controller->session()->info().fps, 50);
    EXPECT_EQ(controller->lastGoodParams().fps, 50);
}

// A slow host holds the picture still for up to the whole handshake, twice when the rollback
// runs too: the window says it is reconnecting until the outcome is known, whatever the toast's
// own timing, and only then lets the message go.
TEST_F(ViewerCommands, TheToastSaysReconnectingUntilTheOutcomeIsKnown) {
    struct Case {
        const char* name;
        QString before;            // what the owner showed just before asking (none: nothing)
        std::vector<int> refused;  // Hello indices the host refuses
        QString shown;
    };
    const Case cases[] = {
        {"new settings work", "正在应用新设置…", {}, "正在应用新设置…"},
        {"rolled back", "正在应用新设置…", {1}, "正在应用新设置…"},
        {"nothing shown before", "", {}, "正在重新连接…"},
        {"a message of its own before", "已复制", {}, "正在重新连接…"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        test::FakeHost::Options ho = refusing(k.refused);
        // Each handshake of the reconnect waits for the test to let it go.
        struct Gate {
            std::mutex mu;
            std::condition_variable cv;
            int entered = 0, released = 0;
        };
        auto gate = std::make_shared<Gate>();
        ViewerController::Parts parts;
        parts.connect = [gate](const ViewerParams& p, const ConnectOptions& o) {
            std::unique_lock l(gate->mu);
            const int mine = ++gate->entered;
            gate->cv.wait(l, [&] { return gate->released >= mine; });
            l.unlock();
            return ViewerSession::connect(p, o);
        };
        auto entered = [gate](int n) {
            std::lock_guard l(gate->mu);
            return gate->entered >= n;
        };
        auto release = [gate] {
            std::lock_guard l(gate->mu);
            ++gate->released;
            gate->cv.notify_all();
        };
        open(ho, parts);
        ToastView* toast = controller->toast();
        if (!k.before.isEmpty()) toast->show(k.before, 0, true);
        ViewerParams p = params();
        p.fps = 50;
        controller->reconnect(p);
        auto expectHeld = [&](const char* when) {
            EXPECT_TRUE(toast->isVisible()) << when;
            EXPECT_EQ(toast->message(), k.shown) << when;
            EXPECT_TRUE(toast->held()) << when;
            EXPECT_FALSE(toast->hideTimerActive()) << when;  // nothing will take it down
        };
        ASSERT_TRUE(pumpUntil([&] { return entered(1); }));
        expectHeld("attempt under way");
        if (k.refused.empty() && k.before.isEmpty()) {
            pumpUntil([&] { return toast->opacity() > 0.99; }, 5s);
            controller->window()->grab().save(test::testPicture("viewer-reconnecting").c_str());
        }
        // The owner repeating its message (8 s on its own) does not start the clock either.
        toast->show(k.shown, 0, true);
        expectHeld("message repeated");
        release();
        if (!k.refused.empty()) {
            ASSERT_TRUE(pumpUntil([&] { return entered(2); }));
            expectHeld("rolling back");
            release();
            ASSERT_TRUE(pumpUntil([&] { return !failed.empty(); }));
            EXPECT_TRUE(failed[0].second);
        } else {
            ASSERT_TRUE(pumpUntil([&] { return !reconnected.empty(); }));
        }
        EXPECT_FALSE(toast->held());
        // The process it told of is over: the message goes.
        ASSERT_TRUE(pumpUntil([&] { return !toast->isVisible(); }));
        controller->close();
        ASSERT_TRUE(pumpUntil([&] { return !closed.empty(); }));
        controller.reset();
    }
}

// A host that takes the reconnect's Hello and never answers: closing the window ends that
// handshake at once instead of leaving it to wait out the 15 s reply.
TEST_F(ViewerCommands, ClosingDuringAReconnectEndsItsHandshakeAtOnce) {
    struct Held {
        std::atomic<bool> seen{false}, hold{true};
    };
    auto held = std::make_shared<Held>();
    test::FakeHost::Options ho;
    ho.statusFor = [held](int i, const wire::Hello&) -> uint8_t {
        if (i == 0) return 0;
        held->seen = true;
        while (held->hold) std::this_thread::sleep_for(2ms);
        return 0;
    };
    auto ended = std::make_shared<std::atomic<bool>>(false);
    open(ho, connectMarkingEnd(ended));  // with the product's timeouts
    // However the test ends, the host lets go of the Hello it holds.
    struct Release {
        std::shared_ptr<Held> held;
        ~Release() { held->hold = false; }
    } release{held};
    ViewerParams p = params();
    p.fps = 50;
    controller->reconnect(p);
    ASSERT_TRUE(pumpUntil([&] { return held->seen.load(); }));
    controller->close();
    // Well inside the 15 s the reply would otherwise be waited for.
    EXPECT_TRUE(pumpUntil([&] { return ended->load(); }, 3s));
    EXPECT_TRUE(reconnected.empty());
    EXPECT_TRUE(failed.empty());
}

TEST_F(ViewerCommands, ClosingDuringAReconnectReportsNothingMore) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    open({}, connectMarkingEnd(ended));
    ViewerParams p = params();
    p.fps = 50;
    controller->reconnect(p);
    controller->close();
    ASSERT_TRUE(pumpUntil([&] { return !closed.empty(); }));
    // Cancelled before or during its handshake; its outcome still comes back to this thread.
    ASSERT_TRUE(pumpUntil([&] { return ended->load(); }));
    pumpUntil([] { return false; }, 500ms);
    EXPECT_TRUE(reconnected.empty());
    EXPECT_TRUE(failed.empty());
    controller.reset();
}

}  // namespace
}  // namespace ovrin::viewer
