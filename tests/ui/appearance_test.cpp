// Light or dark from the user's choice and the desktop's preference.
#include "ui/appearance.h"

#include <gtest/gtest.h>

#include <QDBusConnection>

#include "support/qt/stand_in_portal.h"
#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/main_view.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {
namespace {

using core::Appearance;

class FakeScheme : public ColorSchemeSource {
  public:
    explicit FakeScheme(bool dark) : dark(dark) {}
    bool prefers_dark() override {
        ++asked;
        return dark;
    }
    void watch(std::function<void()> fn) override { on_change = std::move(fn); }
    bool dark;
    int asked = 0;
    std::function<void()> on_change;
};

TEST(Appearance, FollowsTheChoiceAndForSystemTheDesktop) {
    struct Case {
        Appearance choice;
        std::optional<bool> desktop_dark;  // none: no desktop preference source
        bool dark;
    };
    const Case cases[] = {
        {Appearance::System, true, true},          {Appearance::System, false, false},
        {Appearance::System, std::nullopt, false}, {Appearance::Light, true, false},
        {Appearance::Dark, false, true},
    };
    for (const auto& c : cases) {
        // Stays empty when the case has no preference, so `resolve_dark` gets a null source; with
        // System that must give light, as in the third case.
        std::optional<FakeScheme> src;
        if (c.desktop_dark) src.emplace(*c.desktop_dark);
        EXPECT_EQ(resolve_dark(c.choice, src ? &*src : nullptr), c.dark)
            << int(c.choice) << " " << c.desktop_dark.value_or(false);
    }
}

class AppearanceTest : public test::UiTest {};

TEST_F(AppearanceTest, ApplyingSwitchesTheThemeAndADesktopChangeCanBeFollowed) {
    theme::init();
    FakeScheme desktop(true);
    apply_appearance(Appearance::System, &desktop);
    EXPECT_TRUE(theme::Theme::instance().is_dark());
    EXPECT_EQ(test::app().palette().color(QPalette::Window), QColor(0x28, 0x2c, 0x33));
    desktop.watch([&] { apply_appearance(Appearance::System, &desktop); });
    // The new value alone tells nobody: the theme turns light only once the callback below
    // resolves the choice again.
    desktop.dark = false;
    desktop.on_change();
    EXPECT_FALSE(theme::Theme::instance().is_dark());
}

TEST_F(AppearanceTest, FollowingTheSystemTakesTheDesktopsSchemeAtOnceAndKeepsFollowingIt) {
    theme::init();
    test::FakeHooks fake;
    AppStateOptions options;
    options.start_scanner = false;
    AppState state(fake.hooks(), std::move(options));
    state.config.ui.appearance = Appearance::Light;
    FakeScheme desktop(true);
    follow_system_appearance(state, &desktop);
    EXPECT_FALSE(theme::Theme::instance().is_dark()) << "a fixed choice wins";
    // Calling an empty std::function throws, so this also proves that `follow_system_appearance`
    // registered a callback although the choice was Light.
    desktop.on_change();
    EXPECT_FALSE(theme::Theme::instance().is_dark());
    {
        // Choosing "follow the system" in a main window takes the desktop's dark at once.
        MainView view(state);
        // The view is never handed `desktop` and no change is signalled here, so the dark theme
        // must come from the source registered above.
        view.set_appearance(Appearance::System);
        EXPECT_TRUE(theme::Theme::instance().is_dark());
    }
    // With no window open the application still follows the desktop.
    desktop.dark = false;
    // The view is already destroyed, so the callback must work from the state alone.
    desktop.on_change();
    EXPECT_FALSE(theme::Theme::instance().is_dark());
    desktop.dark = true;
    desktop.on_change();
    EXPECT_TRUE(theme::Theme::instance().is_dark());
    // `desktop` is a local declared after `state` and is destroyed first; the application must not
    // keep pointing at it.
    set_system_color_scheme(nullptr);
}

TEST_F(AppearanceTest, WithoutAPortalTheSystemIsLight) {
    // The harness points the session bus at nothing.
    auto portal = portal_color_scheme();
    EXPECT_FALSE(portal->prefers_dark());
    portal->watch([] {});
    EXPECT_FALSE(resolve_dark(Appearance::System, portal.get()));
}

}  // namespace
}  // namespace ovrin::ui

namespace ovrin::ui {
namespace {

TEST_F(AppearanceTest, ThePortalsColorSchemeIsReadAndFollowedOverDBus) {
    std::string why;
    auto portal = ovrin::test::StandInPortal::start(home() / "bus", 0, &why);
    ASSERT_TRUE(portal) << why;
    const std::string address = portal->address();

    auto reader = portal_color_scheme(address);
    EXPECT_FALSE(reader->prefers_dark());  // 0: no preference
    portal->set_scheme(1, false);
    // The reader was created while the value was 0, so it must not hold on to its first answer.
    EXPECT_TRUE(reader->prefers_dark());
    EXPECT_TRUE(resolve_dark(Appearance::System, reader.get()));
    EXPECT_FALSE(resolve_dark(Appearance::Light, reader.get()));

    int changes = 0;
    reader->watch([&] { ++changes; });
    ASSERT_TRUE(portal->set_scheme(2));  // prefers light
    // The signal arrives asynchronously over the bus, so the count is awaited rather than checked
    // at once.
    ASSERT_TRUE(test::wait_until([&] { return changes == 1; }));
    EXPECT_FALSE(reader->prefers_dark());

    reader.reset();
    // Qt keeps connections by name for the whole process, and connecting again under a name in use
    // returns the old connection.
    QDBusConnection::disconnectFromBus("ovrin-portal");
}

}  // namespace
}  // namespace ovrin::ui
