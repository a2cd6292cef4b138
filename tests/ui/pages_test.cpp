// The host, settings and about pages of the main window, against the fake host back-end and a
// real config.json in the test's own HOME: what each control does to the state, the back-end
// and the saved file, and what the pages show.
#include <QAbstractButton>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QWidget>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "support/test_folder.h"
#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/main_view.h"
#include "ui/settings_rows.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {
namespace {

using test::FakeHooks;
using test::wait_until;

// The fake back-end with permission bits a test sets (bit 0 capture, bit 1 input).
class BitsHost : public test::FakeHostBackend {
  public:
    std::vector<Permission> permissions() override {
        return {{"屏幕录制", "对方看不到这台电脑的画面", (bits & 1u) != 0},
                {"辅助功能", "对方的键盘和鼠标操作无效", (bits & 2u) != 0}};
    }
    uint32_t bits = 3;
};

class PagesTest : public test::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        theme::init();
        theme::Theme::instance().set_mode(false);
        fake.host = host;
    }
    void TearDown() override {
        view.reset();
        state.reset();
        UiTest::TearDown();
    }
    // Saves `config` as the file the application then loads, and opens the main view.
    void open(const core::Config& config = {}) {
        view.reset();  // it watches the state it was made for
        config.save();
        AppStateOptions options;
        options.start_scanner = false;
        options.quit = [] {};
        options.local_links = [this] { return links; };
        state = std::make_unique<AppState>(fake.hooks(), std::move(options));
        view = std::make_unique<MainView>(*state);
        view->resize(720, 900);
    }
    template <class W = QWidget>
    W* find(const QString& name) const {
        auto* w = view->findChild<W*>(name);
        EXPECT_TRUE(w) << "no element " << name.toStdString();
        return w;
    }
    QString label(const QString& name) const {
        auto* l = find<QLabel>(name);
        return l ? l->text() : QString();
    }
    void click(const QString& name) {
        auto* b = find<QAbstractButton>(name);
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->isEnabled()) << name.toStdString();
        b->click();
        test::process_events();
    }
    // Puts a page in front, as its sidebar entry does: the frame follows the state's page.
    void front(const char* page) {
        const QStringList order{"page-devices", "page-host", "page-settings", "page-about"};
        ASSERT_TRUE(order.contains(page)) << page;
        state->page = Page(order.indexOf(page));
        state->notify();
        test::process_events();
    }
    static nlohmann::json saved() {
        std::ifstream in(*core::data_dir() / "config.json");
        return nlohmann::json::parse(in);
    }

    std::shared_ptr<BitsHost> host = std::make_shared<BitsHost>();
    FakeHooks fake;
    std::vector<std::pair<uint32_t, uint8_t>> links{{0xC0A80114, 1}, {0x0A000002, 0}};
    std::unique_ptr<AppState> state;
    std::unique_ptr<MainView> view;
};

core::Config with_password(std::string password, uint16_t port = 47800) {
    core::Config c;
    c.host.password = std::move(password);
    c.host.port = port;
    return c;
}

TEST_F(PagesTest, SwitchStartsWithTheSavedPasswordShowsAFailedStartAsOffAndStops) {
    open(with_password("246810"));
    auto* sw = find<QAbstractButton>("host-enabled");
    ASSERT_TRUE(sw);
    EXPECT_FALSE(sw->isChecked());
    EXPECT_EQ(label("status-text"), "未开启：其他设备无法控制这台电脑");

    click("host-enabled");
    EXPECT_EQ(host->calls(), std::vector<std::string>{"start 47800 246810"});
    EXPECT_TRUE(sw->isChecked());
    EXPECT_EQ(label("status-text"), "正在等待连接");
    EXPECT_TRUE(saved()["host"]["enabled"].get<bool>());

    // A peer reported by the back-end shows with the disconnect button, which only asks.
    host->sink()("10.0.0.9 · 1920×1080 @ 60 fps · H.264");
    ASSERT_TRUE(wait_until([&] { return state->peer.has_value(); }));
    EXPECT_EQ(label("status-text"), "正在被控制：10.0.0.9 · 1920×1080 @ 60 fps · H.264");
    click("host-disconnect");
    EXPECT_EQ(host->calls().back(), "disconnect");
    EXPECT_EQ(label("status-text"), "正在被控制：10.0.0.9 · 1920×1080 @ 60 fps · H.264");

    click("host-enabled");
    EXPECT_EQ(host->calls().back(), "stop");
    EXPECT_FALSE(sw->isChecked());
    EXPECT_FALSE(saved()["host"]["enabled"].get<bool>());

    host->fail_start("无法开启被控端：端口 47800 已被占用");
    click("host-enabled");
    EXPECT_FALSE(sw->isChecked());
    auto* error = find<QLabel>("host-error");
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text().toStdString(), state->host_error.value_or("<none>"));
    EXPECT_TRUE(error->text().startsWith("无法开启被控端：端口 47800 已被占用"));
    EXPECT_EQ(label("status-text"), "未开启：其他设备无法控制这台电脑");
    EXPECT_FALSE(saved()["host"]["enabled"].get<bool>());
}

TEST_F(PagesTest, PasswordIsMaskedShownCopiedExactlyAndRenewed) {
    open(with_password("1234567"));
    // Six bullets whatever the length.
    EXPECT_EQ(label("host-password"), "••••••");
    click("pw-show");
    EXPECT_EQ(label("host-password"), "1234567");
    EXPECT_EQ(find("pw-show")->toolTip(), "隐藏");
    click("pw-show");
    EXPECT_EQ(label("host-password"), "••••••");

    click("pw-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "ovrin Test-PC  地址 192.168.1.20  密码 1234567");

    click("pw-new");
    const std::string fresh = state->config.host.password;
    ASSERT_EQ(fresh.size(), 6u);
    EXPECT_TRUE(
        std::all_of(fresh.begin(), fresh.end(), [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_NE(fresh, "1234567");
    // Shown at once, saved, and handed to the back-end.
    EXPECT_EQ(label("host-password").toStdString(), fresh);
    EXPECT_EQ(saved()["host"]["password"].get<std::string>(), fresh);
    EXPECT_EQ(host->calls().back(), "set_password " + fresh);
}

// Before hosting first starts there is no password: the row says so in the password's place,
// its label stands level with the row's controls, and the buttons keep their place once the
// password exists. The page speaks of what Linux has, not of macOS.
TEST_F(PagesTest, PasswordRowBeforeHostingStartsAndLinuxWording) {
    open(with_password(""));
    front("page-host");
    view->show();
    test::process_events();
    auto* none = find<QLabel>("host-password-none");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isVisible());
    EXPECT_EQ(none->text(), "开启被控后生成");
    EXPECT_FALSE(find("host-password")->isVisible());
    QLabel* name = nullptr;
    for (auto* l : find("page-host")->findChildren<QLabel*>())
        if (l->text() == "密码") name = l;
    ASSERT_TRUE(name);
    auto middle = [&](QWidget* w) { return w->mapTo(view.get(), w->rect().center()).y(); };
    EXPECT_NEAR(middle(name), middle(find("pw-show")), 2);
    EXPECT_NEAR(middle(none), middle(find("pw-show")), 2);
    const int show_x = find("pw-show")->mapTo(view.get(), QPoint(0, 0)).x();

    click("host-enabled");
    ASSERT_FALSE(state->config.host.password.empty());
    EXPECT_FALSE(none->isVisible());
    EXPECT_EQ(label("host-password"), "••••••");
    EXPECT_TRUE(find("host-password")->isVisible());
    EXPECT_EQ(find("pw-show")->mapTo(view.get(), QPoint(0, 0)).x(), show_x);
    EXPECT_NEAR(middle(name), middle(find("pw-show")), 2);

    for (auto* l : find("page-host")->findChildren<QLabel*>())
        for (const char* mac : {"终端", "macOS", "Mac ", "系统设置 ›", "屏幕录制权限"})
            EXPECT_FALSE(l->text().contains(QString::fromUtf8(mac))) << l->text().toStdString();
    EXPECT_TRUE(label("host-permission-note").contains("XTEST"))
        << label("host-permission-note").toStdString();
}

// The host engine keeps the port of its first start: a port set later (by a hand edit of
// config.json) is not what the page, the addresses or the copied text show, even after the
// switch went off and on; the ports row says when it applies, or, for a port the engine refuses
// (0, and those that leave no room for N+1 and N+2), that it cannot be used.
TEST_F(PagesTest, APortSetAfterTheFirstStartShowsAsWaitingForTheNextRunOrAsUnusable) {
    open(with_password("246810", 47810));
    click("host-enabled");
    const struct {
        uint16_t edited;
        std::string row;
    } cases[] = {
        {55500, "TCP 47810 / UDP 47811（发现 47812）；重新打开 ovrin 后改用 55500"},
        {65533, "TCP 47810 / UDP 47811（发现 47812）；重新打开 ovrin 后改用 65533"},
        {0, "TCP 47810 / UDP 47811（发现 47812）；改成的端口 0 不能用（可用 1–65533）"},
        {65534, "TCP 47810 / UDP 47811（发现 47812）；改成的端口 65534 不能用（可用 1–65533）"},
        {65535, "TCP 47810 / UDP 47811（发现 47812）；改成的端口 65535 不能用（可用 1–65533）"},
        {47810, "TCP 47810 / UDP 47811（发现 47812）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edited);
        core::Config edited = with_password("246810", c.edited);
        edited.host.enabled = true;
        edited.save();
        click("host-enabled");
        click("host-enabled");
        EXPECT_EQ(host->calls().back(), "start " + std::to_string(c.edited) + " 246810");
        EXPECT_TRUE(state->hosting);
        EXPECT_EQ(label("host-ports").toStdString(), c.row);
        auto addresses = find("host-addresses")->findChildren<QLabel*>("address");
        ASSERT_EQ(addresses.size(), 2);
        EXPECT_EQ(addresses[0]->text().toStdString(), "192.168.1.20:47810");
        EXPECT_EQ(state->host_info_text(), "ovrin Test-PC  地址 192.168.1.20:47810  密码 246810");
    }
}

// Before the first start the row shows what that start takes; a port it would refuse is named
// as unusable there, in the words of the refusal, rather than as ports to be listened on.
TEST_F(PagesTest, BeforeTheFirstStartAPortTheHostCannotUseIsNamedSo) {
    const struct {
        uint16_t port;
        std::string row;
    } cases[] = {
        {1, "TCP 1 / UDP 2（发现 3）"},
        {65533, "TCP 65533 / UDP 65534（发现 65535）"},
        {0, "端口 0 不能用（可用 1–65533）"},
        {65534, "端口 65534 不能用（可用 1–65533）"},
        {65535, "端口 65535 不能用（可用 1–65533）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        open(with_password("246810", c.port));
        EXPECT_EQ(label("host-ports").toStdString(), c.row);
    }
}

// The engine runs without discovery when its port was taken at the first start: the row says
// discovery is off rather than name a port nothing answers on, with hosting on and after.
TEST_F(PagesTest, ATakenDiscoveryPortShowsAsDiscoveryOff) {
    host->discovery_taken();
    open(with_password("246810", 47810));
    click("host-enabled");
    ASSERT_TRUE(state->hosting);
    EXPECT_EQ(label("host-ports").toStdString(),
              "TCP 47810 / UDP 47811（发现已关闭：UDP 47812 无法使用）");
    click("host-enabled");
    ASSERT_FALSE(state->hosting);
    EXPECT_EQ(label("host-ports").toStdString(),
              "TCP 47810 / UDP 47811（发现已关闭：UDP 47812 无法使用）");
}

TEST_F(PagesTest, AddressesCarryThePortOnlyOffTheDefaultAndLabelsBecomeBadges) {
    open(with_password("", 47810));
    EXPECT_EQ(label("host-password"), "");
    EXPECT_EQ(label("host-ports"), "TCP 47810 / UDP 47811（发现 47812）");
    auto addresses = find("host-addresses")->findChildren<QLabel*>("address");
    ASSERT_EQ(addresses.size(), 2);
    EXPECT_EQ(addresses[0]->text(), "192.168.1.20:47810");
    EXPECT_EQ(addresses[1]->text(), "10.0.0.2:47810");
    auto badges = find("host-addresses")->findChildren<QLabel*>("badge");
    ASSERT_EQ(badges.size(), 1);  // the empty label has none
    EXPECT_EQ(badges[0]->text(), "有线");
    EXPECT_EQ(label("host-name"), "Test-PC");

    // A network change shows at the next notification.
    links.clear();
    state->notify();
    addresses = find("host-addresses")->findChildren<QLabel*>("address");
    ASSERT_EQ(addresses.size(), 1);
    EXPECT_EQ(addresses[0]->text(), "（没有可用的网络）");
}

TEST_F(PagesTest, EachPermissionRowFollowsItsBit) {
    open();
    struct Case {
        uint32_t bits;
        bool capture, input;
    };
    const Case cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        host->bits = c.bits;
        state->notify();
        const bool granted[] = {c.capture, c.input};
        const char* effects[] = {"未允许：对方看不到这台电脑的画面",
                                 "未允许：对方的键盘和鼠标操作无效"};
        for (int i = 0; i < 2; ++i) {
            auto* row = find(QStringLiteral("perm-%1").arg(i));
            ASSERT_TRUE(row);
            auto* open = row->findChild<QAbstractButton*>(QStringLiteral("perm-open-%1").arg(i));
            auto* ok = row->findChild<QLabel*>("perm-granted");
            auto* effect = row->findChild<QLabel*>("row-description");
            if (granted[i]) {
                EXPECT_FALSE(open);
                ASSERT_TRUE(ok);
                EXPECT_EQ(ok->text(), "✓ 已允许");
                EXPECT_FALSE(effect);
            } else {
                ASSERT_TRUE(open);
                EXPECT_EQ(open->text(), "打开系统设置");
                EXPECT_FALSE(ok);
                ASSERT_TRUE(effect);
                EXPECT_EQ(effect->text(), effects[i]);
                open->click();
                EXPECT_EQ(host->calls().back(), "open_permission " + std::to_string(i));
            }
        }
    }
}

TEST_F(PagesTest, WithoutAHostBackEndOnlyTheNoticeShows) {
    fake.host.reset();
    open();
    auto* page = find("page-host");
    ASSERT_TRUE(page);
    auto* notice = page->findChild<QLabel*>("host-unavailable");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), "这台电脑上的「允许被控」将在下一版加入（目前请使用 ovrin-host）。");
    EXPECT_FALSE(page->findChild<QAbstractButton*>());
}

TEST_F(PagesTest, EverySettingsSwitchSavesAtOnceAndIsLockedDuringASession) {
    open();
    for (const auto& row : optionRows) {
        SCOPED_TRACE(row.id);
        const bool before = row.get(state->config);
        auto* sw = find<QAbstractButton>(row.id);
        ASSERT_TRUE(sw);
        EXPECT_EQ(sw->isChecked(), before);
        click(row.id);
        EXPECT_EQ(row.get(state->config), !before);
        EXPECT_EQ(sw->isChecked(), !before);
        // The file says the same right after the click.
        auto loaded = core::Config::load();
        EXPECT_EQ(row.get(loaded), !before);
        // Nothing else moved.
        core::Config expect = loaded;
        row.set(expect, before);
        EXPECT_EQ(expect, core::Config{});
        click(row.id);
        EXPECT_EQ(row.get(core::Config::load()), before);
    }
    state->connect("192.168.1.30", "111111");
    ASSERT_TRUE(state->session);
    for (const auto& row : optionRows)
        EXPECT_FALSE(find<QAbstractButton>(row.id)->isEnabled()) << row.id;
    EXPECT_TRUE(find<QAbstractButton>("appearance-choice-2")->isEnabled());
    state->session->ctl.stop->store(true);
    ASSERT_TRUE(wait_until([&] { return !state->session; }));
    for (const auto& row : optionRows)
        EXPECT_TRUE(find<QAbstractButton>(row.id)->isEnabled()) << row.id;
}

TEST_F(PagesTest, AppearanceChoiceSwitchesThePaletteAtOnce) {
    open();
    front("page-settings");
    view->show();
    auto background = [&] {
        // The content column's own background, beside the sidebar and above the status bar.
        auto* content = find("content");
        QImage shot = content->grab().toImage();
        return shot.pixelColor(shot.width() - 3, shot.height() - 3);
    };
    EXPECT_EQ(background(), theme::Theme::instance().light().color("background"));
    click("appearance-choice-2");
    EXPECT_EQ(state->config.ui.appearance, core::Appearance::Dark);
    EXPECT_EQ(saved()["ui"]["appearance"], "Dark");
    EXPECT_TRUE(theme::Theme::instance().is_dark());
    EXPECT_EQ(background(), theme::Theme::instance().dark().color("background"));
    view->grab().save(ovrin::test::testPicture("settings-dark").c_str());
    click("appearance-choice-1");
    EXPECT_EQ(saved()["ui"]["appearance"], "Light");
    EXPECT_EQ(background(), theme::Theme::instance().light().color("background"));
}

TEST_F(PagesTest, AboutPageShowsTheRealDataFolderAndCopiesIt) {
    open();
    front("page-about");
    view->grab().save(ovrin::test::testPicture("about").c_str());
    const auto dir = home() / ".config" / "ovrin";
    EXPECT_EQ(label("data-dir").toStdString(), dir.string());
    click("copy-dir");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), dir.string());
    // The logs are not beside the configuration: the state folder is shown and copied too.
    const auto logs = home() / ".local" / "state" / "ovrin";
    EXPECT_EQ(label("log-dir").toStdString(), logs.string());
    click("copy-log-dir");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), logs.string());
    EXPECT_EQ(label("about-protocol"), "协议 v2  ·  Linux");
    const char letters[] = {'F', 'G', 'O', 'T', 'S', 'M', 'Q'};
    for (char l : letters) {
        auto* row = find(QStringLiteral("shortcut-%1").arg(QChar(l)));
        ASSERT_TRUE(row);
        auto* cap = row->findChild<QLabel*>("keycap");
        ASSERT_TRUE(cap);
        EXPECT_EQ(cap->text(), QStringLiteral("Ctrl+Alt+Shift+%1").arg(QChar(l)));
    }
}

}  // namespace
}  // namespace ovrin::ui
