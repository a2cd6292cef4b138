// The whole viewer path of the application against a real ovrin-host, in a private network
// namespace on loopback: the session driver opens the real viewer window through qv_viewer_open
// (the window on its own Xvfb under openbox, the host streaming a second one), a resolution
// picked in the window's menu reconnects and the window shows the new size with its toast, and
// a change the host does not answer in time is rolled back with the old stream restored; the
// main window's connect form starts a session the same way, and its status line and frame-rate
// choice follow a change made in the viewer.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <future>

#include "app/viewer_driver.h"
#include "bridge/qv.h"
#include "core/config.h"
#include "support/host_program.h"
#include "support/process.h"
#include "support/qt/pump.h"
#include "support/xvfb.h"
#include "ui/kit.h"
#include "ui/main_view.h"
#include "ui/pages.h"
#include "ui/state.h"
#include "ui/theme.h"
#include "viewer/window/toast_view.h"
#include "viewer/window/viewer_view.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

QWidget* viewerWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->findChild<viewer::ViewerView*>()) return w;
    return nullptr;
}

QAction* findAction(QMenu* menu, uint32_t id) {
    for (QAction* a : menu->actions()) {
        if (a->menu())
            if (QAction* found = findAction(a->menu(), id)) return found;
        if (a->data().isValid() && a->data().toUInt() == id) return a;
    }
    return nullptr;
}

// Picks command `id` in the window's main menu, as a user would.
bool choose(uint32_t id) {
    bool chosen = false;
    QTimer picker;
    QObject::connect(&picker, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        picker.stop();
        if (QAction* a = findAction(menu, id)) {
            chosen = true;
            a->trigger();
        }
        menu->close();
    });
    picker.start(20);
    // Not one of the session's own commands: it goes straight to the connected viewer.
    app::viewer_command("menu_full");
    pumpUntil([&] { return !picker.isActive(); }, 20s);
    return chosen;
}

QString toastText() {
    QWidget* w = viewerWindow();
    auto* toast = w ? w->findChild<viewer::ToastView*>() : nullptr;
    return toast ? toast->message() : QString();
}

// Connections whose SYNs the refusing firewall rule dropped so far, told apart by source port.
int refusedConnections() {
    const std::string out = shellOutput("nft list set inet refuse tries");
    const auto open = out.find("elements = {");
    if (open == std::string::npos) return 0;
    const auto close = out.find('}', open);
    const std::string list = out.substr(open, close - open);
    return static_cast<int>(std::count(list.begin(), list.end(), ',')) + 1;
}

class ViewerDriverE2E : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skip = "needs root for a private network namespace";
            return;
        }
        // Before any thread exists, so the whole process (and what it starts) lives there.
        if (unshare(CLONE_NEWNET) != 0 || shell("ip link set lo up") != 0) {
            skip = "no private network namespace";
            return;
        }
        std::string why;
        hostX = Xvfb::start({2560, 1440, 24, {}}, &why).release();
        if (!hostX) {
            skip = "Xvfb: " + why;
            return;
        }
        hostX->output("xsetroot -solid '#2080f0'");
        // Large enough that the window shows a 1080p stream unscaled, so the host keeps that size.
        auto screen = startManagedScreen({2560, 1600, 24, {}}, &skip);
        if (!screen) return;
        viewerX = screen->xvfb.release();  // DISPLAY is now this one
        wm = screen->wm.release();
        home = new fs::path(fs::temp_directory_path() /
                            ("ovrin-viewer-driver-" + std::to_string(getpid())));
        fs::create_directories(*home);
        setenv("XDG_CONFIG_HOME", home->c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "viewer_driver_e2e_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        qv_init();
        host = startHostProgram(port, "271828", programEnv(*home / "host", hostX->display()),
                                {"--telemetry-log", ""})
                   .release();
        if (!host) skip = "ovrin-host did not start";
    }
    static void TearDownTestSuite() {
        delete host;
        delete app;
        delete wm;
        delete viewerX;
        delete hostX;
        if (home) fs::remove_all(*home);
        delete home;
    }
    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
    }

    static inline Xvfb* hostX = nullptr;
    static inline Xvfb* viewerX = nullptr;
    static inline Process* wm = nullptr;
    static inline QApplication* app = nullptr;
    static inline Process* host = nullptr;
    static inline fs::path* home = nullptr;
    static inline uint16_t port = 0;
    static inline std::string skip;
};

TEST_F(ViewerDriverE2E, AResolutionReconnectsAndARefusedChangeRollsBack) {
    core::SessionRequest req;
    req.host = "127.0.0.1";
    req.port = port;
    req.password = "271828";
    req.native = std::pair{2560u, 1440u};
    req.settings.resolution = core::Resolution::R1440;
    req.settings.fps = 60;
    req.settings.audio = false;
    req.settings.clipboard = false;
    req.settings.show_stats = false;
    core::SessionCtl ctl;
    auto end =
        std::async(std::launch::async, [req, ctl] { return app::run_viewer_session(req, ctl); });
    // Whatever happens below, the session is stopped and its end awaited.
    struct Stop {
        core::SessionCtl ctl;
        std::future<core::SessionEnd>& end;
        ~Stop() {
            ctl.stop->store(true);
            pumpUntil([&] { return end.wait_for(0s) == std::future_status::ready; }, 30s);
        }
    } stop{ctl, end};

    ASSERT_TRUE(pumpUntil([&] { return ctl.connected->load(); }));
    EXPECT_NE(ctl.status->get().find(" 2560×1440 @ 60 fps · "), std::string::npos)
        << ctl.status->get();
    viewer::ViewerView* view = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        QWidget* w = viewerWindow();
        view = w ? w->findChild<viewer::ViewerView*>() : nullptr;
        return view && view->paintedFrames() > 0;
    }));

    // 1080p from the window's menu: the window reconnects and shows the new stream.
    ASSERT_TRUE(choose(1105));
    ASSERT_TRUE(pumpUntil([&] { return toastText().startsWith("已切换："); }))
        << toastText().toStdString();
    EXPECT_EQ(toastText(), QString("已切换：1920×1080 @ 60 fps · H.264"));
    EXPECT_TRUE(pumpUntil([&] { return view->streamSize() == QSizeF(1920, 1080); }))
        << view->streamSize().width() << "x" << view->streamSize().height();
    const uint64_t painted = view->paintedFrames();
    ASSERT_TRUE(pumpUntil([&] { return view->paintedFrames() > painted; }));
    EXPECT_EQ(core::Config::load().settings.resolution, core::Resolution::R1080);

    // 30 fps while new connections to the host go unanswered: the attempt times out; once the
    // rollback's connection is dropped too, the host is reachable again and the rollback's next
    // SYN restores the old stream.
    ASSERT_EQ(shell("nft add table inet refuse && nft add set inet refuse tries "
                    "'{ type inet_service; flags dynamic; }' && nft add chain inet refuse in "
                    "'{ type filter hook input priority 0; }' && nft add rule inet refuse in "
                    "tcp dport " +
                    std::to_string(port) +
                    " 'tcp flags & (syn | ack) == syn' add @tries '{ tcp sport }' drop"),
              0);
    ASSERT_TRUE(choose(1200));
    const bool tried = pumpUntil([&] { return refusedConnections() >= 2; }, 60s);
    ASSERT_EQ(shell("nft delete table inet refuse"), 0);
    ASSERT_TRUE(tried) << refusedConnections();
    ASSERT_TRUE(pumpUntil([&] { return toastText() == "新设置无法生效，已恢复原设置"; }, 30s))
        << toastText().toStdString();
    EXPECT_TRUE(pumpUntil([&] { return view->streamSize() == QSizeF(1920, 1080); }));
    EXPECT_EQ(core::Config::load().settings.fps, 60);
    const uint64_t after = view->paintedFrames();
    ASSERT_TRUE(pumpUntil([&] { return view->paintedFrames() > after; }));
}

// The main window's way in: its connect form connects through the real driver to the real host;
// a frame rate picked in the viewer's menu reconnects, and the form's status line then names the
// stream in use, not the first one.
TEST_F(ViewerDriverE2E, TheMainWindowsStatusLineFollowsAFrameRatePickedInTheViewer) {
    ui::theme::init();
    ui::PlatformHooks hooks;
    hooks.open_viewer = app::run_viewer_session;
    hooks.viewer_command = app::viewer_command;
    hooks.hevc_supported = [] { return false; };
    ui::AppStateOptions options;
    options.start_scanner = false;
    options.quit = [] {};
    options.local_links = [] { return std::vector<std::pair<uint32_t, uint8_t>>{}; };
    ui::AppState state(hooks, options);
    state.config.settings.resolution = core::Resolution::R1080;
    state.config.settings.fps = 60;
    state.config.settings.audio = false;
    state.config.settings.clipboard = false;
    state.config.settings.show_stats = false;
    state.config.ui.hide_during_session = false;
    ui::MainView view(state);
    std::unique_ptr<QWidget> form(ui::make_connect_form(view));
    form->setParent(nullptr);
    form->resize(640, 560);
    view.show();
    form->show();
    // Whatever happens below, the session is stopped and its end awaited.
    struct Stop {
        ui::AppState& state;
        ~Stop() {
            if (state.session) state.session->ctl.stop->store(true);
            pumpUntil([&] { return !state.session; }, 30s);
        }
    } stop{state};

    view.address_input->setText(QString("127.0.0.1:%1").arg(port));
    view.password_input->setText("271828");
    form->findChild<QPushButton*>("connect")->click();
    auto* line = form->findChild<QLabel*>("session-status");
    ASSERT_TRUE(line);
    ASSERT_TRUE(pumpUntil([&] { return line->text().contains(" 1920×1080 @ 60 fps · "); }))
        << line->text().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return viewerWindow() != nullptr; }));

    ASSERT_TRUE(choose(1200));  // 30 fps
    ASSERT_TRUE(pumpUntil([&] { return toastText().startsWith("已切换："); }))
        << toastText().toStdString();
    EXPECT_TRUE(pumpUntil([&] { return line->text().contains(" 1920×1080 @ 30 fps · "); }))
        << line->text().toStdString();
    // The form's frame-rate choice says the same.
    auto* fps = form->findChild<ui::kit::SegmentedGroup*>("fps");
    ASSERT_TRUE(fps);
    EXPECT_TRUE(pumpUntil([&] { return fps->selected() == 0; })) << fps->selected();

    form->findChild<QPushButton*>("disconnect")->click();
    EXPECT_TRUE(pumpUntil([&] { return !state.session; }, 30s));
}

}  // namespace
}  // namespace ovrin::test
