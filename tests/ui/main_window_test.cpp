// The main window and the application's key bindings under a private Xvfb with openbox: the
// window opens centred, is reused, closes to the tray or quits, and steps aside for a session
// that connects before its map is handled; every bound key typed with xdotool (real key events)
// runs its command from the main window and from a viewer window, and a key the viewer claims
// for the host never runs a command.
#include "ui/main_window.h"

#include <QtGui/qguiapplication_platform.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>
#include <chrono>
#include <functional>

#include "ui/actions.h"
#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/main_view.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {
namespace {

using test::process_events;
using test::wait_until;

// Stands in for a viewer window: claims every key for the host except the Ctrl+Alt+Shift
// hotkeys, as the viewer's key capture does, and records what reached it.
class FakeViewer : public QWidget {
  public:
    FakeViewer() {
        setWindowTitle("viewer");
        resize(400, 300);
    }
    std::vector<int> keys;

  protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::ShortcutOverride) {
            auto* k = static_cast<QKeyEvent*>(e);
            const auto hot = Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier;
            if ((k->modifiers() & hot) != hot) {
                e->accept();
                return true;
            }
        }
        if (e->type() == QEvent::KeyPress) keys.push_back(static_cast<QKeyEvent*>(e)->key());
        return QWidget::event(e);
    }
};

// What `program` prints, run without this thread handling any Qt event meanwhile.
QString output_of(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Shows `fn` every event `target` receives, while it lives.
class EventWatch : public QObject {
  public:
    EventWatch(QObject* target, std::function<void(QEvent*)> fn) : fn_(std::move(fn)) {
        target->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        fn_(e);
        return false;
    }

  private:
    std::function<void(QEvent*)> fn_;
};

// Whether openbox shows window `id` as iconic.
bool iconic(const QString& id) {
    return output_of("xprop", {"-id", id, "WM_STATE"}).contains("Iconic");
}

// Waits until openbox has handled every message sent to it before this call: it handles a change
// of the number of desktops in turn, after them. Also waits for openbox to be up.
bool window_manager_caught_up() {
    auto desktops = [] { return output_of("xprop", {"-root", "_NET_NUMBER_OF_DESKTOPS"}); };
    return wait_until([&] {
        const QString want = desktops().contains("= 2") ? "3" : "2";
        return QProcess::execute("xdotool", {"set_num_desktops", want}) == 0 &&
               wait_until([&] { return desktops().trimmed().endsWith("= " + want); },
                          std::chrono::seconds(2));
    });
}

class MainWindowTest : public test::UiTest {
  protected:
    static void SetUpTestSuite() {
        wm = new QProcess;
        wm->start("openbox", {"--sm-disable"});
        ASSERT_TRUE(wm->waitForStarted());
    }
    static void TearDownTestSuite() {
        wm->terminate();
        wm->waitForFinished(5000);
        delete wm;
    }
    void SetUp() override {
        UiTest::SetUp();
        AppStateOptions options;
        options.start_scanner = false;
        options.quit = [this] { ++quits; };
        options.quit_grace_ms = 0;
        state = std::make_unique<AppState>(fake.hooks(), std::move(options));
        set_app_state_global(state.get());
        set_main_window_env({[this] { return tray; }});
        if (!installed_actions()) install_actions(*state);
    }
    void TearDown() override {
        QList<QPointer<QWidget>> windows;
        for (auto* w : QApplication::topLevelWidgets())
            if (qobject_cast<MainWindow*>(w)) windows << w;
        for (auto& w : windows) delete w.data();
        set_app_state_global(nullptr);
        delete installed_actions();
        state.reset();
        UiTest::TearDown();
    }
    // Types a chord into `target` with xdotool once it is the active window (openbox may take
    // the focus away for a moment after a chord with several modifiers).
    static bool key(const char* keys, QWidget* target) {
        if (!activate(target)) return false;
        return QProcess::execute("xdotool", {"key", keys}) == 0;
    }
    // Asks the window manager as a pager would (openbox may refuse a window's own request).
    // Active means both: Qt says so, and the X server's input focus, where xdotool's keys go,
    // is on the window (Qt can learn of the activation before the focus has moved).
    static bool activate(QWidget* target) {
        auto focused = [target] {
            if (QApplication::activeWindow() != target) return false;
            QProcess p;
            p.start("xdotool", {"getwindowfocus"});
            if (!p.waitForFinished(5000)) return false;
            return p.readAllStandardOutput().trimmed().toULongLong() == target->winId();
        };
        return wait_until([&] {
            if (focused()) return true;
            QProcess::execute("xdotool", {"windowactivate", QString::number(target->winId())});
            return wait_until(focused, std::chrono::milliseconds(500));
        });
    }
    MainWindow* open_active() {
        auto* w = open_main_window(*state);
        EXPECT_TRUE(activate(w));
        return w;
    }
    std::vector<std::string> commands() { return fake.viewer_commands(); }

    static inline QProcess* wm = nullptr;
    test::FakeHooks fake;
    std::unique_ptr<AppState> state;
    int quits = 0;
    bool tray = true;
};

TEST_F(MainWindowTest, OpensCentredWithTitleAndIsReusedWhenActivatedAgain) {
    auto* w = open_active();
    EXPECT_EQ(w->windowTitle(), "ovrin 远程桌面");
    EXPECT_EQ(w->minimumSize(), QSize(820, 560));
    EXPECT_EQ(w->size(), QSize(980, 700));
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    EXPECT_LE((w->frameGeometry().center() - centre).manhattanLength(), 40);
    EXPECT_EQ(activation_policy(), ActivationPolicy::Regular);

    w->showMinimized();
    ASSERT_TRUE(wait_until([&] { return w->isMinimized(); }));
    EXPECT_EQ(open_main_window(*state), w) << "a second activation reuses the window";
    EXPECT_TRUE(wait_until([&] { return !w->isMinimized() && QApplication::activeWindow() == w; }));
    int mains = 0;
    for (auto* t : QApplication::topLevelWidgets())
        mains += qobject_cast<MainWindow*>(t) != nullptr;
    EXPECT_EQ(mains, 1);
}

// The wheel scrolls the devices page of a window made as small as it goes; every page then
// opened from the sidebar with real clicks shows from its top, header whole, also the devices
// page itself when it is opened again.
TEST_F(MainWindowTest, EachPageOpensAtItsTopAfterTheWheelScrolledAnother) {
    auto* w = open_active();
    w->resize(w->minimumSize());
    auto scroll_of = [w](const char* page) -> QScrollArea* {
        for (QWidget* p = w->findChild<QWidget*>(page); p; p = p->parentWidget())
            if (auto* s = qobject_cast<QScrollArea*>(p)) return s;
        return nullptr;
    };
    auto click_at = [](QWidget* target, QPoint local, const char* button) {
        const QPoint g = target->mapToGlobal(local);
        return QProcess::execute("xdotool", {"mousemove", QString::number(g.x()),
                                             QString::number(g.y()), "click", button}) == 0;
    };
    auto* devices = scroll_of("page-devices");
    ASSERT_TRUE(devices);
    auto* bar = devices->verticalScrollBar();
    ASSERT_TRUE(wait_until([&] { return w->size() == w->minimumSize() && bar->maximum() > 0; }))
        << "the devices page must scroll in the smallest window";
    ASSERT_TRUE(wait_until([&] {
        return bar->value() == bar->maximum() ||
               !click_at(devices->viewport(), devices->viewport()->rect().center(), "5");
    }));
    ASSERT_GT(bar->value(), 0);

    for (const char* page : {"page-settings", "page-host", "page-about", "page-devices"}) {
        const QString nav = QString("nav-%1").arg(page + 5);
        auto* button = w->findChild<QWidget*>(nav);
        ASSERT_TRUE(button) << page;
        ASSERT_TRUE(click_at(button, button->rect().center(), "1"));
        auto* shown = w->findChild<QWidget*>(page);
        ASSERT_TRUE(wait_until([&] { return shown->isVisible(); })) << page;
        auto* scroll = scroll_of(page);
        EXPECT_EQ(scroll->verticalScrollBar()->value(), 0) << page;
        const int top = shown->mapTo(scroll->viewport(), QPoint(0, 0)).y();
        EXPECT_GE(top, 0) << page;
        EXPECT_LE(top, 24) << page;
        // On the screen: the header's first line of text is there under the top of the page.
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(w->winId()).toImage();
        const QPoint origin = shown->mapTo(w, QPoint(0, 0));
        const QRgb paper = shot.pixel(origin.x() + shown->width() - 4, origin.y() + 2);
        int ink = 0;
        for (int y = origin.y(); y < origin.y() + 24; ++y)
            for (int x = origin.x(); x < origin.x() + 40; ++x) ink += shot.pixel(x, y) != paper;
        EXPECT_GT(ink, 20) << page;
        // Scrolled before the next page is opened.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    }
}

// The close button and the "close window" command (Ctrl+W, 窗口 › 关闭窗口): with a tray only
// the close button with closing to the tray off quits; without one every way quits.
// A window opened again while the state still holds the status of a failed session opens at the
// top of its page; a status that changes while the page is shown is scrolled into view.
TEST_F(MainWindowTest, AReopenedWindowOpensAtItsTopAndOnlyANewStatusScrolls) {
    theme::init();  // the picture kept below shows the theme's colours
    for (int i = 0; i < 4; ++i)
        state->config.hosts.push_back(test::saved_host("10.0.0." + std::to_string(i + 1), 47800,
                                                       "host " + std::to_string(i + 1), "pw"));
    auto* w = open_active();
    auto bar_of = [](MainWindow* window) {
        for (QWidget* p = window->findChild<QWidget*>("page-devices"); p; p = p->parentWidget())
            if (auto* s = qobject_cast<QScrollArea*>(p)) return s->verticalScrollBar();
        return static_cast<QScrollBar*>(nullptr);
    };
    auto* bar = bar_of(w);
    ASSERT_TRUE(bar);
    ASSERT_TRUE(wait_until([&] { return bar->maximum() > 0; })) << "the page must scroll";
    state->update([](AppState& s) { s.status = StatusMessage{"密码错误", StatusMessage::Error}; });
    ASSERT_TRUE(wait_until([&] { return bar->value() > 0; })) << "a new status scrolls into view";

    QPointer<MainWindow> closed = w;
    w->close();
    ASSERT_TRUE(wait_until([&] { return closed.isNull(); }));
    w = open_active();
    bar = bar_of(w);
    int syncs = 0;
    QObject::connect(&w->view(), &MainView::synced, [&] { ++syncs; });
    state->notify();
    ASSERT_TRUE(wait_until([&] { return syncs > 0 && bar->maximum() > 0; }));
    process_events();
    EXPECT_EQ(bar->value(), 0) << "the old status pulled the page down";
    test::keep_screen(w->grab().toImage(), "reopened-main-window");

    state->update([](AppState& s) { s.status = StatusMessage{"无法连接", StatusMessage::Error}; });
    EXPECT_TRUE(wait_until([&] { return bar->value() > 0; }));
}

TEST_F(MainWindowTest, ClosingGoesToTheTrayOrQuits) {
    struct Case {
        bool close_to_tray, tray, by_command;
        int quits;
    } cases[] = {{true, true, false, 0},   {true, false, false, 1}, {false, true, false, 1},
                 {false, false, false, 1}, {true, true, true, 0},   {false, true, true, 0},
                 {true, false, true, 1},   {false, false, true, 1}};
    delete installed_actions();  // each case has a state of its own
    set_app_state_global(nullptr);
    for (const auto& c : cases) {
        int case_quits = 0;
        AppStateOptions options;
        options.start_scanner = false;
        options.quit = [&] { ++case_quits; };
        options.quit_grace_ms = 0;
        AppState own(fake.hooks(), std::move(options));
        tray = c.tray;
        own.config.ui.close_to_tray = c.close_to_tray;
        QPointer<MainWindow> w = open_main_window(own);
        if (c.by_command)
            w->remove();
        else
            w->close();
        ASSERT_TRUE(wait_until([&] { return w.isNull(); })) << "the window is gone";
        // A quit is deferred to the event loop: one more turn shows one that should not come.
        process_events();
        EXPECT_EQ(case_quits, c.quits) << c.close_to_tray << " " << c.tray << " " << c.by_command;
    }
    // Closed to the tray, the Dock presence follows and opening again builds a new window.
    install_actions(*state);
    QPointer<MainWindow> w = open_main_window(*state);
    w->close();
    ASSERT_TRUE(wait_until([&] { return w.isNull(); }));
    state->notify();
    EXPECT_EQ(activation_policy(), ActivationPolicy::Accessory);
    EXPECT_TRUE(open_main_window(*state));
}

TEST_F(MainWindowTest, BoundKeysFromTheMainWindow) {
    state->config.ui.close_to_tray = false;
    auto* w = open_active();
    struct Case {
        const char* keys;
        const char* command;
    } viewer_keys[] = {{"ctrl+alt+shift+f", "fullscreen"}, {"ctrl+alt+shift+g", "game"},
                       {"ctrl+alt+shift+o", "menu_full"},  {"ctrl+alt+shift+t", "toolbar"},
                       {"ctrl+alt+shift+s", "stats"},      {"ctrl+alt+shift+m", "minimize"}};
    for (const auto& c : viewer_keys) {
        const size_t before = commands().size();
        ASSERT_TRUE(key(c.keys, w));
        ASSERT_TRUE(wait_until([&] { return commands().size() > before; })) << c.keys;
        EXPECT_EQ(commands().back(), c.command);
        EXPECT_EQ(commands().size(), before + 1) << c.keys;
    }

    state->session.emplace();
    ASSERT_TRUE(key("ctrl+alt+shift+q", w));
    EXPECT_TRUE(wait_until([&] { return state->session->ctl.stop->load(); }));
    state->session.reset();

    ASSERT_TRUE(key("ctrl+m", w));
    ASSERT_TRUE(wait_until([&] { return w->isMinimized(); }));
    w = open_active();
    w = open_active();
    set_activation_policy(ActivationPolicy::Accessory);
    ASSERT_TRUE(key("ctrl+0", w));
    ASSERT_TRUE(wait_until([&] { return activation_policy() == ActivationPolicy::Regular; }));
    ASSERT_TRUE(key("ctrl+h", w));
    ASSERT_TRUE(wait_until([&] { return w->isMinimized(); }));
    w = open_active();
    ASSERT_TRUE(key("ctrl+alt+h", w));  // other applications: nothing to do on X11

    QPointer<MainWindow> guard = w;
    ASSERT_TRUE(key("ctrl+w", w));
    ASSERT_TRUE(wait_until([&] { return guard.isNull(); }));
    EXPECT_EQ(quits, 0) << "with a tray, closing by the key never quits, even with close-to-tray "
                           "off";

    w = open_active();
    ASSERT_TRUE(key("ctrl+q", w));
    EXPECT_TRUE(wait_until([&] { return quits == 1; }));
}

TEST_F(MainWindowTest, BoundKeysFromAViewerWindowAndKeysItKeepsForTheHost) {
    open_active();
    FakeViewer viewer;
    viewer.show();
    ASSERT_TRUE(activate(&viewer));

    ASSERT_TRUE(key("ctrl+alt+shift+f", &viewer));
    ASSERT_TRUE(wait_until([&] { return !commands().empty(); }));
    EXPECT_EQ(commands().back(), "fullscreen");

    ASSERT_TRUE(key("ctrl+q", &viewer));
    ASSERT_TRUE(wait_until([&] {
        return std::find(viewer.keys.begin(), viewer.keys.end(), Qt::Key_Q) != viewer.keys.end();
    }));
    ASSERT_TRUE(key("ctrl+w", &viewer));
    ASSERT_TRUE(wait_until([&] {
        return std::find(viewer.keys.begin(), viewer.keys.end(), Qt::Key_W) != viewer.keys.end();
    }));
    test::process_events();
    EXPECT_EQ(quits, 0) << "Ctrl+Q typed into the viewer belongs to the host";
    EXPECT_TRUE(find_main_window());

    // With no main window active, the window commands go to the viewer.
    installed_actions()->trigger(ActionId::CloseWindow);
    installed_actions()->trigger(ActionId::Minimize);
    const auto got = commands();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], "close");
    EXPECT_EQ(got.back(), "minimize");

    // Main window closed: the bindings still reach the application from the viewer.
    find_main_window()->remove();
    ASSERT_TRUE(wait_until([&] { return !find_main_window(); }));
    ASSERT_TRUE(activate(&viewer));
    ASSERT_TRUE(key("ctrl+alt+shift+s", &viewer));
    ASSERT_TRUE(wait_until([&] { return commands().back() == "stats"; }));
}

TEST_F(MainWindowTest, MenusFollowTheSession) {
    auto* w = open_active();
    auto* bar = w->menuBar();
    ASSERT_EQ(bar->actions().size(), 3);
    const auto& menus = installed_actions()->menus();
    auto texts = [](QMenu* m) {
        QStringList out;
        for (auto* a : m->actions())
            out << (a->isSeparator() ? "-" : a->text().section('\t', 0, 0));
        return out;
    };
    EXPECT_EQ(texts(menus[0]).join("|"), "打开主窗口|-|隐藏 ovrin|-|退出 ovrin");
    // Before a session, and towards a host whose main modifier is already Ctrl, the swap is
    // not offered.
    const QString remote =
        "全屏|游戏模式（锁定鼠标）|显示统计|全屏时显示贴边工具条|-|打开会话菜单|刷新画面|-|最小化|"
        "断开连接";
    EXPECT_EQ(texts(menus[1]).join("|"), remote);
    EXPECT_EQ(texts(menus[2]).join("|"), "最小化|关闭窗口");
    auto remote_enabled = [&] { return menus[1]->actions().front()->isEnabled(); };
    state->notify();
    EXPECT_FALSE(remote_enabled());
    state->update([](AppState& s) { s.session.emplace(); });
    EXPECT_TRUE(remote_enabled());
    auto connect_to = [&](int host_os) {
        state->update([&](AppState& s) {
            s.session->ctl.host_os->store(host_os);
            s.session->ctl.connected->store(true);
        });
    };
    for (int host_os : {1, 2}) {
        connect_to(host_os);
        EXPECT_EQ(texts(menus[1]).join("|"), remote) << host_os;
    }
    // Towards a Mac it is offered; it has no key and goes to the viewer.
    connect_to(0);
    ASSERT_EQ(texts(menus[1]).join("|"),
              "全屏|游戏模式（锁定鼠标）|交换 ⌘ 与 Control|显示统计|全屏时显示贴边工具条|-|"
              "打开会话菜单|刷新画面|-|最小化|断开连接");
    menus[1]->actions()[2]->trigger();
    EXPECT_EQ(commands().back(), "swap");
    state->update([](AppState& s) { s.session.reset(); });
    EXPECT_FALSE(remote_enabled());
}

// A session can connect before the program has handled the window manager mapping its main
// window. Qt answers that map by activating the window, which would bring it straight back from a
// minimise made before it: the window must step aside all the same.
TEST_F(MainWindowTest, StepsAsideForASessionThatConnectsBeforeItsMapIsHandled) {
    state->config.ui.hide_during_session = true;
    state->start_session(test::request_to("10.0.0.5", "1", 47800), true);
    ASSERT_TRUE(fake.wait_for_sessions(1));
    ASSERT_TRUE(window_manager_caught_up());  // openbox is up and managing
    auto* w = open_main_window(*state);
    const QString id = QString::number(w->winId());
    // Sends the map request now, without handling any event.
    xcb_flush(qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection());
    bool exposed = false;
    EventWatch watch(w->windowHandle(), [&](QEvent* e) {
        if (e->type() == QEvent::Expose && w->windowHandle()->isExposed()) exposed = true;
    });
    // Openbox maps the window while this thread handles no event, so Qt has not seen the map.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    QString info;
    while (!(info = output_of("xwininfo", {"-id", id})).contains("IsViewable"))
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never mapped:\n"
                                                              << info.toStdString();
    ASSERT_FALSE(exposed);

    state->session->ctl.connected->store(true);
    ++state->session_epoch;  // as the connected message does
    w->view().on_state_changed();
    // Qt handles the map (and sends what it owed for it), then everything it sent has reached
    // openbox and openbox has acted on all of it.
    ASSERT_TRUE(wait_until([&] { return exposed; }));
    process_events();
    QGuiApplication::sync();
    ASSERT_TRUE(window_manager_caught_up());
    EXPECT_TRUE(iconic(id));
    process_events();
    EXPECT_TRUE(w->isMinimized());

    state->session->ctl.stop->store(true);
    ASSERT_TRUE(wait_until([&] { return !state->session; }));
    EXPECT_TRUE(wait_until([&] { return !w->isMinimized() && !iconic(id); }));
}

// A window the user had minimised already stays as it is, and is not minimised again when the
// user brings it back during the session.
TEST_F(MainWindowTest, AWindowMinimisedBeforeTheSessionStaysWhereTheUserPutsIt) {
    state->config.ui.hide_during_session = true;
    ASSERT_TRUE(window_manager_caught_up());
    auto* w = open_active();
    const QString id = QString::number(w->winId());
    w->showMinimized();
    ASSERT_TRUE(wait_until([&] { return iconic(id) && !w->windowHandle()->isExposed(); }));
    state->start_session(test::request_to("10.0.0.5", "1", 47800), true);
    ASSERT_TRUE(fake.wait_for_sessions(1));
    state->session->ctl.connected->store(true);
    ++state->session_epoch;  // as the connected message does
    w->view().on_state_changed();
    EXPECT_TRUE(w->isMinimized());

    open_main_window(*state);
    ASSERT_TRUE(wait_until([&] { return !iconic(id) && w->windowHandle()->isExposed(); }));
    process_events();
    QGuiApplication::sync();
    ASSERT_TRUE(window_manager_caught_up());
    process_events();
    EXPECT_FALSE(w->isMinimized());
    EXPECT_FALSE(iconic(id));

    state->session->ctl.stop->store(true);
    ASSERT_TRUE(wait_until([&] { return !state->session; }));
}

}  // namespace
}  // namespace ovrin::ui
