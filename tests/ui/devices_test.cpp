// The devices page against injected scan results: rows appear, update in place and leave; a
// remembered host moves between the LAN and recent lists; forget reaches the saved file; the
// found list stays capped; both themes paint the frame in their colours.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "support/test_folder.h"
#include "ui/devices_model.h"
#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/kit.h"
#include "ui/main_view.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {
namespace {

using core::discovery::Found;

// Fills in a scan result from only the fields a case cares about. The default `os` of 2 gets an
// empty badge from `found_row`, while 0 gives "Mac" and 1 "Windows".
Found found(std::string name, uint32_t addr, uint16_t port = 47800, std::string local = {},
            std::string remote = {}, std::vector<wire::DisplayInfo> displays = {}, uint8_t os = 2) {
    Found f;
    f.name = std::move(name);
    f.addr = addr;
    f.port = port;
    f.local_link = std::move(local);
    f.host_link = std::move(remote);
    f.displays = std::move(displays);
    f.os = os;
    return f;
}

constexpr uint32_t kHost20 = 0xC0A80114;  // 192.168.1.20

// The subtitle joins the address, the link part and the display part with a separator, and a part
// with nothing to say drops out along with its separator. Case B has no displays, so its subtitle
// ends after the link.
TEST(DeviceRows, FoundSubtitlesAndBadges) {
    // The flag decides which size the subtitle shows: among `side`, `main2`, `side` it is the
    // flagged 2560×1440, although that display comes second. With no flagged display, as in case
    // E, a size is still shown. The count of displays is added when there is more than one.
    const wire::DisplayInfo big{1, 3456, 1944, true, "a"};
    const wire::DisplayInfo side{2, 1920, 1080, false, "b"};
    const wire::DisplayInfo main2{3, 2560, 1440, true, "c"};
    struct Case {
        Found host;
        const char* subtitle;
        const char* badge;
    } cases[] = {
        {found("A", kHost20, 47800, "有线", "", {big}, 0),
         "192.168.1.20  ·  本机有线  ·  3456×1944", "Mac"},
        {found("B", kHost20, 47800, "", "Wi-Fi", {}, 1), "192.168.1.20  ·  对方Wi-Fi", "Windows"},
        {found("C", kHost20, 47800, "有线", "Wi-Fi"), "192.168.1.20  ·  本机有线 → 对方Wi-Fi", ""},
        {found("", kHost20, 47800, "", "", {side, main2, side}),
         "192.168.1.20  ·  2560×1440  ·  3 个显示器", ""},
        {found("E", kHost20, 47800, "", "", {side, side}),
         "192.168.1.20  ·  1920×1080  ·  2 个显示器", ""},
    };
    for (const auto& c : cases) {
        const auto row = found_row(c.host);
        // The unnamed case expects an empty title: `found_row` passes the name through and doesn't
        // put the address in its place.
        EXPECT_EQ(row.title, QString::fromStdString(c.host.name));
        EXPECT_EQ(row.subtitle, QString::fromUtf8(c.subtitle));
        EXPECT_EQ(row.badge, QString::fromUtf8(c.badge));
    }
}

// A recent host without a name takes its address as the title. Its port appears in the subtitle
// only when it differs from 47800, so `a` shows ":47801" and `b` the bare address.
TEST(DeviceRows, RecentTitlesSubtitlesAndTheOnlineFilter) {
    auto a = test::saved_host("192.168.1.20", 47801);
    auto b = test::saved_host("192.168.1.20", 47800, "书房");
    b.os = 1;
    EXPECT_EQ(recent_row(a),
              (DeviceRow{"192.168.1.20", "192.168.1.20:47801  ·  离线或未响应", ""}));
    EXPECT_EQ(recent_row(b), (DeviceRow{"书房", "192.168.1.20  ·  离线或未响应", "Windows"}));
    // Online on 47800 only: the 47801 entry stays in the recent list.
    const auto recent = recent_hosts({a, b}, {found("x", kHost20, 47800)});
    // Hosts are matched on address and port, not on name: `b` leaves the list though the scan
    // calls it "x", and `a` stays though it has the same address.
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].port, 47801);
}

// Runs the real state and main view on fake hooks, with scan results handed in through `scan()`.
// The view is never shown unless a test does so itself.
class DevicesPageTest : public test::UiTest {
  protected:
    // The base set-up has to come first: it points HOME and the XDG variables at a temporary
    // directory, which must be in place before the state is built and can read or write a
    // configuration.
    void SetUp() override {
        UiTest::SetUp();
        AppStateOptions options;
        // Without the scanner, hosts on the test machine's real network can't get into the lists.
        options.start_scanner = false;
        options.quit = [] {};
        state = std::make_unique<AppState>(fake.hooks(), std::move(options));
        view = std::make_unique<MainView>(*state);
        view->resize(980, 700);
    }
    // The view was built on a reference to the state, so it goes first. The base restores the
    // environment last, when neither is left to use the temporary home.
    void TearDown() override {
        view.reset();
        state.reset();
        UiTest::TearDown();
    }
    // Replaces the whole found list, as one finished scan would, then drains the event loop so
    // that the checks after it see the updated rows.
    void scan(std::vector<Found> hosts) {
        state->on_msg(msg::Found{std::move(hosts)});
        test::process_events();
    }
    // Searches the whole widget tree by object name and returns null when there is no such row, so
    // the tests also use it to check that a row is absent.
    QWidget* row(const QString& id) { return view->findChild<QWidget*>(id); }
    // Needs a row that exists and has a "title" label, as neither pointer is checked. Tests assert
    // the row first.
    QString title(QWidget* row) { return row->findChild<QLabel*>("title")->text(); }

    // Members are destroyed in reverse order, so even without `TearDown` the view would go before
    // the state and the state before the fake.
    test::FakeHooks fake;
    std::unique_ptr<AppState> state;
    std::unique_ptr<MainView> view;
};

TEST_F(DevicesPageTest, HostsAppearUpdateInPlaceAndLeave) {
    auto* empty = view->findChild<QLabel*>("lan-empty");
    ASSERT_TRUE(empty);
    // `isHidden` tells whether the widget itself was hidden. `isVisible` would be false throughout
    // here, since the window is never shown.
    EXPECT_FALSE(empty->isHidden());
    EXPECT_FALSE(row("found-0"));

    scan({found("一号", kHost20), found("二号", kHost20 + 1)});
    auto* first = row("found-0");
    ASSERT_TRUE(first && row("found-1"));
    EXPECT_TRUE(empty->isHidden());
    EXPECT_EQ(title(first), "一号");

    // The address and port stay the same and only the name changes, so this counts as an update of
    // the first host and not as one leaving and another arriving.
    scan({found("改名", kHost20), found("二号", kHost20 + 1)});
    EXPECT_EQ(row("found-0"), first) << "a changed host reuses its row";
    EXPECT_EQ(title(first), "改名");

    scan({found("改名", kHost20)});
    // `findChild` finds a dropped row for as long as it is still a child of the view, so the event
    // loop gets one more pass before the row must be gone.
    test::process_events();
    EXPECT_FALSE(row("found-1"));
    scan({});
    EXPECT_FALSE(row("found-0"));
    EXPECT_FALSE(empty->isHidden());
}

TEST_F(DevicesPageTest, RememberedHostIsOnlineOrRecentAndForgetReachesTheFile) {
    state->update([](AppState& s) {
        s.config.remember(test::saved_host("192.168.1.20", 47800, "书房"));
        // Puts the host in the file first. Otherwise the check for an empty file at the end would
        // hold even if forgetting did nothing.
        s.config.save();
    });
    auto* recent = view->findChild<QWidget*>("recent-card");
    ASSERT_TRUE(recent);
    ASSERT_TRUE(row("recent-0"));
    // Visibility is read from the card's parent, the widget that is hidden and shown as the recent
    // list empties and fills.
    EXPECT_FALSE(recent->parentWidget()->isHidden());
    EXPECT_EQ(title(row("recent-0")), "书房");

    scan({found("书房", kHost20)});  // online: listed on the LAN only
    EXPECT_TRUE(recent->parentWidget()->isHidden());
    EXPECT_TRUE(row("found-0"));
    scan({});  // missed by a later scan: back among the recent hosts
    EXPECT_FALSE(recent->parentWidget()->isHidden());

    auto* forget = view->findChild<QToolButton*>("forget-0");
    ASSERT_TRUE(forget);
    forget->click();
    test::process_events();
    // Reads the file afresh instead of looking at `state->config`, so a removal made only in
    // memory would fail here.
    EXPECT_TRUE(core::Config::load().hosts.empty());
    EXPECT_TRUE(recent->parentWidget()->isHidden());
}

TEST_F(DevicesPageTest, FoundListIsCappedAndRenderedOnce) {
    std::vector<Found> many;
    for (uint32_t i = 0; i < 5000; ++i)
        many.push_back(found("h" + std::to_string(i), 0x0A000000 + i));
    scan(many);
    ASSERT_EQ(state->found.size(), AppState::kMaxFound);
    EXPECT_EQ(state->found.front().name, "h0") << "the first delivered entries stay";
    // Row numbers start at 0, so with the list full the last row is `kMaxFound - 1` and the next
    // number must not exist.
    EXPECT_TRUE(row(QString("found-%1").arg(AppState::kMaxFound - 1)));
    EXPECT_FALSE(row(QString("found-%1").arg(AppState::kMaxFound)));
}

// A scan's list holds a full LAN and then the saved hosts its direct probes found, sorted among
// the others by name (the scanner appends them past the LAN's bound): the cap never cuts a saved
// host, which is listed online and not offline among the recent hosts.
TEST_F(DevicesPageTest, TheCapNeverCutsASavedHostThatAnswered) {
    state->update([](AppState& s) {
        s.config.remember(test::saved_host("192.168.1.20", 47800, "书房"));
        s.config.remember(test::saved_host("192.168.1.21", 47801, "客厅"));
        s.config.remember(test::saved_host("192.168.1.22", 47800, "卧室"));  // silent
    });
    std::vector<Found> list;
    // These entries alone fill the cap, and none has the address of a saved host.
    for (uint32_t i = 0; i < AppState::kMaxFound; ++i)
        list.push_back(found("flood-" + std::to_string(i), 0x0A000000 + i));
    list.push_back(found("书房", kHost20));
    // One saved host sits early in the list and the other beyond the cap, so both positions are
    // covered. The insertion moves "书房" to index `kMaxFound + 1` and the unsaved "extra" comes
    // right after it.
    list.insert(list.begin() + 10, found("客厅", kHost20 + 1, 47801));
    list.push_back(found("extra", 0x0B000000));
    scan(list);
    // All `kMaxFound` flood entries plus the two saved hosts remain, so a saved host doesn't use
    // up a place under the cap, not even the one near the front.
    ASSERT_EQ(state->found.size(), AppState::kMaxFound + 2);
    EXPECT_TRUE(state->found_for("192.168.1.20", 47800));
    EXPECT_TRUE(state->found_for("192.168.1.21", 47801));
    EXPECT_FALSE(std::any_of(state->found.begin(), state->found.end(), [](const Found& f) {
        return f.name == "extra";
    })) << "past the cap, others are cut";
    // Works out the recent list from the capped found list. Had the cap cut a saved host that
    // answered, it would show up here as offline beside "卧室".
    const auto recent = recent_hosts(state->config.hosts, state->found);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].name, "卧室");
    EXPECT_TRUE(row(QString("found-%1").arg(AppState::kMaxFound + 1)));
    ASSERT_TRUE(row("recent-0"));
    EXPECT_FALSE(row("recent-1"));
}

TEST_F(DevicesPageTest, RefreshButtonFollowsScanningAndSession) {
    auto* refresh = view->findChild<QPushButton*>("refresh");
    ASSERT_TRUE(refresh);
    // Sets the flag explicitly so that the test doesn't depend on its initial value.
    state->update([](AppState& s) { s.scanning = false; });
    EXPECT_EQ(refresh->text(), "刷新");
    EXPECT_TRUE(refresh->isEnabled());
    refresh->click();
    // The click is observed through the `kick` flag, so no scan has to run.
    EXPECT_TRUE(state->scan->kick.load());
    state->update([](AppState& s) { s.scanning = true; });
    EXPECT_EQ(refresh->text(), "正在搜索");
    EXPECT_FALSE(refresh->isEnabled());
}

TEST_F(DevicesPageTest, StatusBarItems) {
    // Reads an item's last label, which is the one holding its text. A hidden item gives a null
    // string, and Qt treats that as equal to the "" expected below.
    auto text = [&](const char* id) {
        auto* item = view->findChild<QWidget*>(id);
        return item->isHidden() ? QString() : item->findChildren<QLabel*>().back()->text();
    };
    EXPECT_EQ(text("status-hosting"), "未开启被控");
    EXPECT_EQ(text("status-session"), "");
    state->update([](AppState& s) { s.peer = "Alice-PC · 192.168.1.9"; });
    EXPECT_EQ(text("status-hosting"), "被控中 · Alice-PC");
    state->update([](AppState& s) {
        s.peer.reset();
        s.hosting = true;
        s.session.emplace();
        s.session->host = "10.0.0.5";
        s.session->port = 47801;
    });
    EXPECT_EQ(text("status-hosting"), "允许被控 · 等待连接");
    EXPECT_EQ(text("status-session"), "正在连接 10.0.0.5:47801…");
    // The session's text follows this flag, and setting it inside `update` lets the view refresh
    // for a value it couldn't otherwise notice changing.
    state->update([](AppState& s) { s.session->ctl.connected->store(true); });
    EXPECT_EQ(text("status-session"), "正在控制 10.0.0.5:47801");
    state->update([](AppState& s) { s.session.reset(); });
}

TEST_F(DevicesPageTest, ScreenshotsInBothThemesUseTheThemeColours) {
    scan({found("书房", kHost20, 47800, "有线", "", {{1, 2560, 1440, true, "a"}}, 0),
          found("客厅", kHost20 + 1, 47800, "", "Wi-Fi")});
    state->update([](AppState& s) { s.config.remember(test::saved_host("10.0.0.7", 47801)); });
    theme::init();
    for (const bool dark : {false, true}) {
        theme::Theme::instance().set_mode(dark);
        view->show();
        test::process_events();
        const QImage shot = view->grab().toImage();
        shot.save(
            ovrin::test::testPicture(std::string("devices-") + (dark ? "dark" : "light")).c_str());
        auto& t = theme::Theme::instance();
        // Takes a point in a widget's own coordinates and reads it from the window's picture.
        // Logical coordinates are used as image pixels, which holds at a device pixel ratio of 1.
        auto at = [&](const char* id, int x, int y) {
            auto* w = view->findChild<QWidget*>(id);
            return shot.pixelColor(w->mapTo(view.get(), QPoint(x, y))).rgb();
        };
        auto* sidebar = view->findChild<QWidget*>("sidebar");
        // Each of these points has to hit plain background. If a layout change moves text or an
        // icon onto one, the check fails though the theme is right.
        EXPECT_EQ(at("sidebar", 20, sidebar->height() - 10), t.color("sidebar.background").rgb());
        EXPECT_EQ(at("status-bar", 300, 13), t.color("status_bar.background").rgb());
        EXPECT_EQ(at("nav-devices", 2, 15), t.color("sidebar.accent.background").rgb());
        EXPECT_EQ(at("found-1", 5, 5), t.color("list.background").rgb());

        // Badges, the found host's OS and the one the host page builds alike: a 1 px `border`
        // around `muted.background`, 11 px text in `muted.foreground`.
        QLabel* os = nullptr;
        // Several badges can share the object name, so the one wanted is picked by its text. It
        // comes from the first host, whose `os` is 0.
        for (auto* l : view->findChildren<QLabel*>("badge"))
            if (l->isVisible() && l->text() == "Mac") os = l;
        ASSERT_TRUE(os);
        // Built without a parent, so the test owns it and shows it as a window of its own.
        std::unique_ptr<QLabel> built(kit::badge("有线", "muted.background", "muted.foreground"));
        built->show();
        test::process_events();
        const std::pair<QLabel*, QImage> badges[] = {
            {os, shot.copy(QRect(os->mapTo(view.get(), QPoint(0, 0)), os->size()))},
            {built.get(), built->grab().toImage()},
        };
        for (const auto& [badge, image] : badges) {
            SCOPED_TRACE(badge->text().toStdString() + (dark ? " dark" : " light"));
            const int w = image.width(), h = image.height();
            // Samples the middle of each side, away from the corners.
            for (const QPoint edge :
                 {QPoint(w / 2, 0), QPoint(w / 2, h - 1), QPoint(0, h / 2), QPoint(w - 1, h / 2)})
                EXPECT_EQ(image.pixelColor(edge).rgb(), t.color("border").rgb()) << edge.x();
            // The pixel right inside the left edge must already be background, which also proves
            // that the border is just 1 px wide.
            EXPECT_EQ(image.pixelColor(1, h / 2).rgb(), t.color("muted.background").rgb());
            // The text's strongest ink is its colour.
            const QColor bg = t.color("muted.background"), fg = t.color("muted.foreground");
            // Antialiasing blends text with its background, so no single pixel is known to have
            // the pure colour. The search starts from the background and keeps the pixel that
            // differs most from it, summed over the three channels.
            QColor ink = bg;
            auto distance = [&](QColor c) {
                return std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) +
                       std::abs(c.blue() - bg.blue());
            };
            // The 2 px margin keeps the border out of the search, where it could otherwise pass
            // for the strongest ink.
            for (int y = 2; y < h - 2; ++y)
                for (int x = 2; x < w - 2; ++x)
                    if (distance(image.pixelColor(x, y)) > distance(ink))
                        ink = image.pixelColor(x, y);
            // Thin strokes at 11 px may never reach full strength, hence the tolerance of 24 per
            // channel.
            EXPECT_NEAR(ink.red(), fg.red(), 24);
            EXPECT_NEAR(ink.green(), fg.green(), 24);
            EXPECT_NEAR(ink.blue(), fg.blue(), 24);
            // `QFontInfo` reports the size of the font actually in use, where `QFont` would only
            // repeat the request.
            EXPECT_EQ(QFontInfo(badge->font()).pixelSize(), 11);
            if (badge == os)
                image.save(
                    ovrin::test::testPicture(std::string("badge-") + (dark ? "dark" : "light"))
                        .c_str());
        }
        view->hide();
    }
}

}  // namespace
}  // namespace ovrin::ui
