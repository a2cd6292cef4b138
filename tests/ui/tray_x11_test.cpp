// The tray on a real X server: a private Xvfb with Debian's XEmbed tray `trayer` docking the
// icon. Every menu item posts its command, and the state's changes come back to the items, the
// tooltip and the icon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include "support/process.h"
#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/state.h"
#include "ui/theme.h"
#include "ui/tray.h"

namespace ovrin::ui {
namespace {

using test::FakeHooks;
using test::wait_until;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class TrayX11Test : public test::UiTest {
  protected:
    static void SetUpTestSuite() { trayer = start_trayer(false); }
    // trayer: light as it comes, or black (`dark`).
    static std::unique_ptr<ovrin::test::Process> start_trayer(bool dark) {
        std::vector<std::string> argv = {"trayer", "--edge",      "top",   "--align",
                                         "right",  "--widthtype", "pixel", "--width",
                                         "200",    "--height",    "40"};
        if (dark)
            argv.insert(argv.end(),
                        {"--transparent", "true", "--tint", "0x000000", "--alpha", "0"});
        return ovrin::test::Process::start(argv);
    }
    static void TearDownTestSuite() { trayer.reset(); }

    void SetUp() override {
        test::UiTest::SetUp();
        ASSERT_TRUE(trayer) << "cannot start trayer";
        ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
            << "trayer did not claim the tray";
    }

    std::unique_ptr<AppState> make(PlatformHooks hooks) {
        AppStateOptions options;
        options.start_scanner = false;
        options.quit = [this] { ++quits; };
        options.set_clipboard = [this](const std::string& t) { clipboard = t; };
        options.local_links = [] {
            return std::vector<std::pair<uint32_t, uint8_t>>{{0xC0A80105, 1}};
        };
        auto state = std::make_unique<AppState>(std::move(hooks), std::move(options));
        state->open_main_window = [this] { ++opens; };
        return state;
    }

    static inline std::unique_ptr<ovrin::test::Process> trayer;
    FakeHooks fake;
    int quits = 0;
    int opens = 0;
    std::string clipboard;
};

TEST_F(TrayX11Test, MenuAsCreated) {
    auto state = make(fake.hooks());
    auto tray = install_tray(*state);
    ASSERT_TRUE(tray);
    EXPECT_TRUE(tray_installed());
    EXPECT_TRUE(tray->icon()->isVisible());
    EXPECT_EQ(tray->icon()->toolTip(), "ovrin");
    std::vector<std::string> texts;
    for (auto* a : tray->menu()->actions())
        texts.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_THAT(texts, ElementsAre("打开 ovrin", "-", "允许被控", "复制本机地址和密码",
                                   "断开当前会话", "-", "退出 ovrin"));
    EXPECT_TRUE(tray->item(1)->isCheckable());
    EXPECT_FALSE(tray->item(1)->isChecked());
    const bool enabled[] = {true, true, true, false, true};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tray->item(i)->isEnabled(), enabled[i]) << i;

    // Without a host back-end allow-control and copy stay off for the whole run.
    auto hooks = fake.hooks();
    hooks.host.reset();
    tray.reset();
    auto bare = make(hooks);
    auto tray2 = install_tray(*bare);
    ASSERT_TRUE(tray2);
    bare->notify();
    EXPECT_FALSE(tray2->item(1)->isEnabled());
    EXPECT_FALSE(tray2->item(2)->isEnabled());
    tray2->item(1)->trigger();
    bare->drain_messages();
    EXPECT_FALSE(bare->hosting);
    EXPECT_FALSE(bare->config.host.enabled);
}

TEST_F(TrayX11Test, EachItemPostsItsCommand) {
    auto state = make(fake.hooks());
    auto tray = install_tray(*state);
    ASSERT_TRUE(tray);

    // 1: allow control.
    tray->item(1)->trigger();
    state->drain_messages();
    EXPECT_TRUE(state->hosting);
    EXPECT_TRUE(tray->item(1)->isChecked());
    EXPECT_EQ(tray->icon()->toolTip(), "ovrin · 允许被控");
    EXPECT_FALSE(tray->item(3)->isEnabled());
    EXPECT_FALSE(tray->filled());

    // A peer connects: filled icon, its name in the tooltip, disconnect enabled.
    fake.host->sink()(std::string("Bob 192.168.1.7"));
    ASSERT_TRUE(wait_until([&] { return state->peer.has_value(); }));
    EXPECT_TRUE(tray->filled());
    EXPECT_EQ(tray->icon()->toolTip(), "ovrin · 被控中 Bob 192.168.1.7");
    EXPECT_TRUE(tray->item(3)->isEnabled());

    // 3: disconnect the peer.
    tray->item(3)->trigger();
    state->drain_messages();
    EXPECT_EQ(fake.host->calls().back(), "disconnect");
    fake.host->sink()(std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !state->peer.has_value(); }));
    EXPECT_FALSE(tray->filled());
    EXPECT_FALSE(tray->item(3)->isEnabled());

    // 2: copy address and password.
    tray->item(2)->trigger();
    state->drain_messages();
    EXPECT_EQ(clipboard, "ovrin Test-PC  地址 192.168.1.5  密码 " + state->config.host.password);

    // 0: open the main window, once the update is over; a double click on the icon too.
    tray->item(0)->trigger();
    state->drain_messages();
    EXPECT_TRUE(wait_until([&] { return opens == 1; }));
    emit tray->icon()->activated(QSystemTrayIcon::DoubleClick);
    state->drain_messages();
    EXPECT_TRUE(wait_until([&] { return opens == 2; }));
    emit tray->icon()->activated(QSystemTrayIcon::MiddleClick);
    state->drain_messages();

    // 4: quit stops hosting and saves.
    tray->item(4)->trigger();
    state->drain_messages();
    EXPECT_TRUE(wait_until([&] { return quits == 1; }));
    EXPECT_EQ(fake.host->calls().back(), "stop");
    EXPECT_EQ(opens, 2);
}

TEST_F(TrayX11Test, SessionNamesTheHostAndDisconnectStopsIt) {
    auto state = make(fake.hooks());
    auto tray = install_tray(*state);
    ASSERT_TRUE(tray);
    state->update(
        [](AppState& s) { s.start_session(test::request_to("10.0.0.9", "pw", 47800), true); });
    ASSERT_TRUE(fake.wait_for_sessions(1));
    EXPECT_EQ(tray->icon()->toolTip(), "ovrin · 正在控制 10.0.0.9");
    EXPECT_TRUE(tray->item(3)->isEnabled());
    tray->item(3)->trigger();
    state->drain_messages();
    EXPECT_TRUE(wait_until([&] { return !state->session.has_value(); }));
    EXPECT_EQ(tray->icon()->toolTip(), "ovrin");
}

// The panel restarts black long after the icon first docked (its first looks are over): the icon
// docks anew, the panel is looked at again and the glyph turns light on it. A change of the
// desktop's scheme looks at the panel again too.
TEST_F(TrayX11Test, GlyphFollowsAPanelThatRestartsInOtherColours) {
    auto state = make(fake.hooks());
    auto tray = install_tray(*state, {.panel_looks = 30, .look_interval_ms = 100});
    ASSERT_TRUE(tray);
    ASSERT_TRUE(wait_until([&] { return tray->panel() && !tray->watching_panel(); }));
    EXPECT_EQ(tray_tint_for(*tray->panel()), QColor(Qt::black));

    trayer.reset();
    trayer = start_trayer(true);
    ASSERT_TRUE(trayer);
    QImage shot;
    QColor panel, ink;
    const bool light_on_dark = wait_until([&] {
        const QRect at = tray->icon()->geometry();
        if (at.isEmpty() || !tray->panel() || tray_tint_for(*tray->panel()) != QColor(Qt::white))
            return false;
        shot = QGuiApplication::primaryScreen()
                   ->grabWindow(0, at.x(), at.y(), at.width(), at.height())
                   .toImage();
        panel = shot.pixelColor(0, 0);  // above the glyph
        ink = test::ink_of(shot, shot.rect(), panel);
        return panel.lightness() < 60 && ink.lightness() > 200;
    });
    EXPECT_TRUE(light_on_dark) << "glyph " << ink.name().toStdString() << " on panel "
                               << panel.name().toStdString();
    test::keep_screen(shot.scaled(shot.size() * 4), "tray-icon-dark-panel-after-redock");

    ASSERT_TRUE(wait_until([&] { return !tray->watching_panel(); }));
    theme::init();
    theme::Theme::instance().set_mode(!theme::Theme::instance().is_dark());
    EXPECT_TRUE(tray->watching_panel());

    // The panel as the other tests know it.
    tray.reset();
    trayer.reset();
    trayer = start_trayer(false);
    ASSERT_TRUE(trayer);
}

// Colour distance, summed over the channels.
int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

// trayer's panel is light. The glyph must stand out from it whatever the application's own
// scheme is, and the menu's disabled row must look disabled in both schemes.
TEST_F(TrayX11Test, GlyphStandsOutFromThePanelAndDisabledRowsLookDisabled) {
    theme::init();
    for (bool dark : {true, false}) {
        const std::string scheme = dark ? "dark" : "light";
        SCOPED_TRACE(scheme);
        theme::Theme::instance().set_mode(dark);
        auto state = make(fake.hooks());
        auto tray = install_tray(*state);
        ASSERT_TRUE(tray);
        state->notify();

        QImage shot;
        QColor panel, ink;
        double contrast = 0;
        const bool stands_out = test::wait_until([&] {
            const QRect at = tray->icon()->geometry();
            if (at.isEmpty() || !tray->panel()) return false;
            shot = QGuiApplication::primaryScreen()
                       ->grabWindow(0, at.x(), at.y(), at.width(), at.height())
                       .toImage();
            panel = shot.pixelColor(0, 0);  // above the glyph
            ink = test::ink_of(shot, shot.rect(), panel);
            contrast = contrast_ratio(ink, panel);
            return contrast >= 4.5;
        });
        EXPECT_TRUE(stands_out) << "glyph " << ink.name().toStdString() << " on panel "
                                << panel.name().toStdString() << ": " << contrast << ":1";
        test::keep_screen(shot.scaled(shot.size() * 4), "tray-icon-" + scheme);

        // The menu as it pops up: "断开当前会话" is disabled with neither session nor peer.
        QMenu* menu = tray->menu();
        menu->popup(QPoint(900, 60));
        ASSERT_TRUE(test::wait_until([&] { return menu->isVisible(); }));
        const QImage picture = menu->grab().toImage();
        test::keep_screen(picture, "tray-menu-" + scheme);
        const QColor plate = theme::Theme::instance().color("popover.background");
        const QColor live = test::ink_of(picture, menu->actionGeometry(tray->item(0)), plate);
        const QColor off = test::ink_of(picture, menu->actionGeometry(tray->item(3)), plate);
        EXPECT_LT(distance(live, theme::Theme::instance().color("popover.foreground")), 60)
            << live.name().toStdString();
        EXPECT_LT(distance(off, theme::Theme::instance().color("muted.foreground")), 60)
            << off.name().toStdString();
        EXPECT_GT(distance(live, off), 40);
        menu->hide();
    }
}

}  // namespace
}  // namespace ovrin::ui
