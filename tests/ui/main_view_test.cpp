// The main view and its connect form, driven through object names over the fake hooks.
#include "ui/main_view.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/test_folder.h"
#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/kit.h"
#include "ui/pages.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {
namespace {

using test::FakeHooks;
using test::process_events;
using test::wait_until;

class MainViewTest : public test::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        theme::init();
        theme::Theme::instance().set_mode(false);
    }
    void TearDown() override {
        form.reset();
        view.reset();
        if (state && state->session) {
            state->session->ctl.stop->store(true);
            wait_until([&] { return !state->session; });
        }
        state.reset();
        UiTest::TearDown();
    }
    void make_state() {
        AppStateOptions options;
        options.start_scanner = false;
        options.quit = [] {};
        options.local_links = [] { return std::vector<std::pair<uint32_t, uint8_t>>{}; };
        state = std::make_unique<AppState>(fake.hooks(), std::move(options));
    }
    // The view, with the connect form taken out into its own top-level window.
    void make_view() {
        if (!state) make_state();
        view = std::make_unique<MainView>(*state);
        form.reset(make_connect_form(*view));
        form->setParent(nullptr);
        form->resize(640, 560);
        view->show();
        form->show();
        process_events();
    }
    template <typename T>
    T* find(const char* name) const {
        auto* w = form->findChild<T*>(name);
        if (!w) w = view->findChild<T*>(name);
        EXPECT_TRUE(w) << name;
        return w;
    }
    QString label(const char* name) const { return find<QLabel>(name)->text(); }
    bool shown(const char* name) const { return !find<QWidget>(name)->isHidden(); }
    void type_into(const char* name, const QString& text) {
        find<QLineEdit>(name)->setFocus();
        QTest::keyClicks(find<QLineEdit>(name), text);
    }
    void end_session() {
        ASSERT_TRUE(state->session);
        state->session->ctl.stop->store(true);
        ASSERT_TRUE(wait_until([&] { return !state->session; }));
        process_events();
    }
    std::string config_text() const {
        std::ifstream in(config_file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static core::discovery::Found found(uint32_t addr, std::string name, uint16_t port = 47800) {
        core::discovery::Found f;
        f.addr = addr;
        f.name = std::move(name);
        f.port = port;
        return f;
    }

    FakeHooks fake;
    std::unique_ptr<AppState> state;
    std::unique_ptr<MainView> view;
    std::unique_ptr<QWidget> form;
};

// Enter in either input, with or without Ctrl, connects with the settings as chosen.
TEST_F(MainViewTest, EnterConnectsWithTheChosenSettings) {
    const std::pair<const char*, Qt::KeyboardModifiers> cases[] = {
        {"address", Qt::NoModifier},
        {"password", Qt::ControlModifier},
        {"password", Qt::NoModifier},
        {"address", Qt::ControlModifier},
    };
    make_view();
    QTest::mouseClick(find<QPushButton>("fps-1"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>("quality-4"), Qt::LeftButton);
    process_events();
    ASSERT_TRUE(shown("mbps-row"));
    find<QLineEdit>("mbps")->selectAll();
    type_into("mbps", "+55");
    find<QComboBox>("resolution")->activated(5);  // the user picks "1080p  1920×1080"
    find<QComboBox>("resolution")->setCurrentIndex(5);
    // Sessions end with the settings they began with, as a real one does.
    fake.set_end(test::session_end(std::nullopt, state->config.settings));
    size_t n = 0;
    for (const auto& [input, mods] : cases) {
        find<QLineEdit>("address")->clear();
        find<QLineEdit>("password")->clear();
        type_into("address", "10.0.0.9:47811");
        type_into("password", "135790");
        QTest::keyClick(find<QLineEdit>(input), Qt::Key_Return, mods);
        ASSERT_TRUE(fake.wait_for_sessions(++n)) << input;
        const auto r = fake.requests().back();
        EXPECT_EQ(r.host, "10.0.0.9");
        EXPECT_EQ(r.port, 47811);
        EXPECT_EQ(r.password, "135790");
        EXPECT_EQ(r.settings.fps, 60);
        EXPECT_EQ(r.settings.quality, core::Quality::Custom);
        EXPECT_EQ(r.settings.custom_mbps, 55u);
        EXPECT_EQ(r.settings.resolution, core::Resolution::R1080);
        end_session();
    }
    // Every choice went to config.json at once.
    const auto saved = core::Config::load();
    EXPECT_EQ(saved.settings.fps, 60);
    EXPECT_EQ(saved.settings.custom_mbps, 55u);
    EXPECT_EQ(saved.settings.resolution, core::Resolution::R1080);
}

TEST_F(MainViewTest, RememberPasswordDecidesWhatIsStored) {
    make_view();
    fake.set_end(test::session_end("studio", state->config.settings));
    size_t n = 0;
    for (bool remember : {false, true}) {
        view->fill_target("10.0.0.7", 47800);
        process_events();
        auto* box = find<QCheckBox>("remember");
        EXPECT_EQ(box->isChecked(), state->remember);
        if (box->isChecked() != remember)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
        ASSERT_EQ(state->remember, remember);
        // The click alone writes nothing.
        if (n == 0) {
            EXPECT_FALSE(std::filesystem::exists(config_file()));
        }
        type_into("password", "246810");
        QTest::mouseClick(find<QPushButton>("connect"), Qt::LeftButton);
        ASSERT_TRUE(fake.wait_for_sessions(++n));
        end_session();
        const auto hosts = core::Config::load().hosts;
        ASSERT_EQ(hosts.size(), 1u);
        EXPECT_EQ(hosts[0].password, remember ? "246810" : "");
    }
}

// The resolution and codec selects show the settings in use wherever they were chosen: a session
// asked for with its own settings (the command line's --res and --codec) shows them while it runs
// but saves nothing of them (they are for that run), and what the session changed (the viewer's
// menus) is saved and shows when it ends.
TEST_F(MainViewTest, TheSelectsShowTheSettingsInUse) {
    using core::Codec;
    using core::Resolution;
    const struct {
        Resolution resolution;
        Codec codec;
        const char* resolution_text;
        const char* codec_text;
    } rows[] = {
        {Resolution::R1080, Codec::H264, "1080p  1920×1080", "H.264"},
        {Resolution::Native, Codec::Hevc, "原生分辨率", "HEVC (H.265)"},
        {Resolution::R2160, Codec::Auto, "4K  3840×2160", "自动（4K 用 HEVC，其余 H.264）"},
        {Resolution::R1944, Codec::H264, "1944p  3456×1944", "H.264"},
        {Resolution::R1800, Codec::Hevc, "1800p  3200×1800", "HEVC (H.265)"},
        {Resolution::R720, Codec::Auto, "720p  1280×720", "自动（4K 用 HEVC，其余 H.264）"},
        {Resolution::R1440, Codec::Auto, "2K  2560×1440", "自动（4K 用 HEVC，其余 H.264）"},
    };
    make_view();
    state->on_msg(msg::StartupDone{true});
    auto* resolution = find<QComboBox>("resolution");
    auto* codec = find<QComboBox>("codec");
    const auto shows = [&](Resolution r, Codec c) {
        process_events();
        std::string resolution_text = "?", codec_text = "?";
        for (const auto& row : rows) {
            if (row.resolution == r) resolution_text = row.resolution_text;
            if (row.codec == c) codec_text = row.codec_text;
        }
        EXPECT_EQ(resolution->currentText().toStdString(), resolution_text);
        EXPECT_EQ(codec->currentText().toStdString(), codec_text);
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].resolution_text);
        // The session starts with row i, which differs from what the last one ended with, and
        // ends with row i + 3, as after picks in the viewer's menus.
        const size_t next = (i + 3) % std::size(rows);
        core::Settings ended = state->config.settings;
        ended.resolution = rows[next].resolution;
        ended.codec = rows[next].codec;
        fake.set_end(test::session_end("studio", ended));
        auto request = test::request_to("10.0.0.9", "1", 47800);
        request.settings = state->config.settings;
        request.settings.resolution = rows[i].resolution;
        request.settings.codec = rows[i].codec;
        const core::Settings saved = core::Config::load().settings;
        state->start_session(request, true);
        ASSERT_TRUE(fake.wait_for_sessions(i + 1));
        shows(rows[i].resolution, rows[i].codec);
        EXPECT_EQ(core::Config::load().settings, saved);
        end_session();
        // What the session changed from its start is saved; the rest stays as saved.
        const Resolution r =
            rows[next].resolution != rows[i].resolution ? rows[next].resolution : saved.resolution;
        const Codec c = rows[next].codec != rows[i].codec ? rows[next].codec : saved.codec;
        shows(r, c);
        EXPECT_EQ(core::Config::load().settings.resolution, r);
        EXPECT_EQ(core::Config::load().settings.codec, c);
    }
    // The HEVC item follows the probe's answer.
    state->on_msg(msg::StartupDone{false});
    process_events();
    EXPECT_EQ(codec->itemText(2).toStdString(), "HEVC (H.265)（这台电脑不能解码）");
}

// Connecting, connected, ended, failed: what the footer shows, and cancel stops the session.
TEST_F(MainViewTest, FooterFollowsTheSession) {
    make_view();
    EXPECT_TRUE(shown("estimate"));
    EXPECT_EQ(label("estimate"), "预计 2560×1440 @ 120 fps  ·  H.264  ·  约 66 Mbit/s");
    EXPECT_TRUE(shown("connect"));
    EXPECT_FALSE(shown("disconnect"));
    EXPECT_FALSE(shown("status"));

    // Empty inputs: the status line says so, in the danger colour.
    QTest::mouseClick(find<QPushButton>("connect"), Qt::LeftButton);
    process_events();
    EXPECT_EQ(label("status"), "请输入被控端的 IP 地址，或在上方选择设备");
    EXPECT_EQ(find<QLabel>("status")->property("kit_color").toString(), "danger.background");

    type_into("address", "192.168.1.20");
    type_into("password", "1");
    QTest::mouseClick(find<QPushButton>("connect"), Qt::LeftButton);
    ASSERT_TRUE(fake.wait_for_sessions(1));
    process_events();
    auto* item = find<kit::StatusItem>("session-state");
    EXPECT_FALSE(shown("estimate"));
    EXPECT_TRUE(shown("session-state"));
    EXPECT_EQ(item->text(), "正在连接 192.168.1.20…");
    EXPECT_EQ(item->dot_color(), theme::Theme::instance().color("ring"));
    EXPECT_EQ(find<QPushButton>("disconnect")->text(), "取消");
    EXPECT_FALSE(shown("connect"));
    for (const char* name : {"address", "password", "remember", "resolution", "codec", "mbps"})
        EXPECT_FALSE(find<QWidget>(name)->isEnabled()) << name;
    EXPECT_FALSE(find<kit::SegmentedGroup>("fps")->interactive());
    // A disabled group takes no clicks.
    QTest::mouseClick(find<QPushButton>("fps-0"), Qt::LeftButton);
    EXPECT_EQ(state->config.settings.fps, 120);

    state->session->ctl.connected->store(true);
    state->notify();
    process_events();
    EXPECT_EQ(item->text(), "会话进行中");
    EXPECT_EQ(item->dot_color(), theme::Theme::instance().color("success.background"));
    EXPECT_EQ(find<QPushButton>("disconnect")->text(), "断开");
    EXPECT_EQ(label("session-status"),
              "远程窗口已打开。Ctrl+Alt+Shift+Q 断开，Ctrl+Alt+Shift+O 打开菜单。");
    state->session->ctl.status->set("HEVC 2560×1440 @ 120 fps");
    state->notify();
    process_events();
    EXPECT_EQ(label("session-status"), "HEVC 2560×1440 @ 120 fps");

    // Cancel stops the session; the form comes back when its end arrives.
    QTest::mouseClick(find<QPushButton>("disconnect"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !state->session; }));
    process_events();
    EXPECT_TRUE(shown("connect"));
    EXPECT_TRUE(shown("estimate"));
    EXPECT_FALSE(shown("session-status"));
    EXPECT_EQ(label("status"), "会话已结束");
    EXPECT_EQ(find<QLabel>("status")->property("kit_color").toString(), "muted.foreground");
    EXPECT_TRUE(find<QLineEdit>("address")->isEnabled());
    EXPECT_TRUE(find<kit::SegmentedGroup>("fps")->interactive());
}

// A session started from the command line fails while one host is on the LAN and the address
// is empty: the automatic fill that follows must not wipe why it failed. Nor may reopening the
// window. A click on a host (a fill the user asked for) does clear it.
TEST_F(MainViewTest, AutomaticFillKeepsTheStatus) {
    make_state();
    core::SessionEnd failed;
    failed.error = "密码错误";
    failed.settings = state->config.settings;
    fake.set_end(failed);
    make_view();
    state->start_session(test::request_to("192.168.1.30", "bad", 47800), true);
    ASSERT_TRUE(fake.wait_for_sessions(1));
    state->found = {found(0xC0A8011E, "studio")};
    end_session();
    ASSERT_TRUE(wait_until([&] { return !find<QLineEdit>("address")->text().isEmpty(); }));
    EXPECT_EQ(find<QLineEdit>("address")->text(), "192.168.1.30");
    ASSERT_TRUE(state->status);
    EXPECT_EQ(state->status->text, "密码错误");
    EXPECT_EQ(label("status"), "密码错误");
    EXPECT_TRUE(shown("status"));

    // A new window, filled from the most recent saved host.
    state->config.hosts = {test::saved_host("192.168.1.30", 47801, "studio", "pw")};
    form.reset();
    view.reset();
    make_view();
    EXPECT_EQ(find<QLineEdit>("address")->text(), "192.168.1.30:47801");
    EXPECT_EQ(find<QLineEdit>("password")->text(), "pw");
    EXPECT_EQ(label("status"), "密码错误");

    view->fill_target("192.168.1.30", 47800);
    process_events();
    EXPECT_FALSE(state->status);
    EXPECT_FALSE(shown("status"));
}

TEST_F(MainViewTest, AutomaticFillOnlyForOneHost) {
    make_state();
    struct Case {
        std::vector<core::discovery::Found> found;
        const char* address;
    };
    const Case cases[] = {
        // One host over wired and Wi-Fi.
        {{found(0xC0A80114, "studio"), found(0x0A000014, "studio")}, "192.168.1.20"},
        {{found(0xC0A80114, "studio"), found(0xC0A80115, "other")}, ""},
        {{found(0xC0A80114, "studio", 47800), found(0xC0A80115, "studio", 47801)}, ""},
    };
    for (const auto& c : cases) {
        state->found = c.found;
        make_view();
        state->notify();
        process_events();
        EXPECT_EQ(find<QLineEdit>("address")->text(), c.address);
        EXPECT_EQ(find<QLineEdit>("password")->text(), "");
        form.reset();
        view.reset();
    }
}

TEST_F(MainViewTest, DisplaySelectFollowsTheTarget) {
    make_state();
    auto f = found(0xC0A80114, "studio");
    f.displays.resize(2);
    f.displays[0] = {1, 2560, 1440, true, "DELL U2720Q"};
    f.displays[1] = {5, 1920, 1080, false, "<b>x</b><img src=/etc/passwd>"};
    state->found = {f};
    state->selected_display = 7;
    make_view();
    int notes = 0;
    state->observe([&] { ++notes; });
    view->refresh_display_items();
    auto* select = find<QComboBox>("display");
    ASSERT_EQ(select->count(), 2);
    EXPECT_EQ(select->itemText(0), "DELL U2720Q  2560×1440（主显示器）");
    EXPECT_EQ(select->itemText(1), "<b>x</b><img src=/etc/passwd>  1920×1080");
    EXPECT_EQ(select->currentIndex(), 0);
    EXPECT_EQ(state->selected_display, 1u);
    EXPECT_EQ(notes, 0);
    EXPECT_TRUE(shown("display-row"));

    select->activated(1);
    EXPECT_EQ(state->selected_display, 5u);
    process_events();
    // The estimate follows the chosen display.
    EXPECT_EQ(label("estimate"), "预计 1920×1080 @ 120 fps  ·  H.264  ·  约 37 Mbit/s");

    // Another host with the same display ids: the select shows its own names and sizes.
    auto other = found(0xC0A80115, "lab");
    other.displays = {{1, 3840, 2160, true, "HDMI-1"}, {5, 1280, 800, false, "DP-2"}};
    state->found = {f, other};
    find<QLineEdit>("address")->setText("192.168.1.21");
    process_events();
    ASSERT_EQ(select->count(), 2);
    EXPECT_EQ(select->itemText(0), "HDMI-1  3840×2160（主显示器）");
    EXPECT_EQ(select->itemText(1), "DP-2  1280×800");
    EXPECT_EQ(select->currentIndex(), 1);  // display 5 stays chosen
    EXPECT_EQ(label("estimate"), "预计 1280×800 @ 120 fps  ·  H.264  ·  约 18 Mbit/s");

    // A host that is not found: no display row, the choice kept.
    find<QLineEdit>("address")->setText("10.1.1.1");
    process_events();
    EXPECT_EQ(select->count(), 0);
    EXPECT_FALSE(shown("display-row"));
    EXPECT_EQ(state->selected_display, 5u);
}

// A scan that finds one remembered host fills an empty form, unless the user holds a field: it
// never replaces what was typed or the field the user put the focus in, and nothing at all
// when that is the address. What the user goes on typing is exactly what connects.
TEST_F(MainViewTest, AFillFromTheLanLeavesTheFieldsTheUserHolds) {
    struct Case {
        const char* name;
        std::function<void()> user;
        const char* address;
        const char* password;
    };
    const Case cases[] = {
        {"the window's own focus only", [] {}, "192.168.1.20", "135790"},
        {"typing a password",
         [this] {
             QTest::mouseClick(find<QLineEdit>("password"), Qt::LeftButton);
             QTest::keyClicks(find<QLineEdit>("password"), "1357");
         },
         "192.168.1.20", "1357"},
        {"Tab into the password",
         [this] {
             QTest::mouseClick(find<QLineEdit>("address"), Qt::LeftButton);
             QTest::keyClick(find<QLineEdit>("address"), Qt::Key_Tab);
             // Clicking the address held it only while it had the focus.
             ASSERT_TRUE(find<QLineEdit>("password")->hasFocus());
         },
         "192.168.1.20", ""},
        {"a click into the address",
         [this] { QTest::mouseClick(find<QLineEdit>("address"), Qt::LeftButton); }, "", ""},
        {"an address typed and erased, then left",
         [this] {
             auto* address = find<QLineEdit>("address");
             QTest::mouseClick(address, Qt::LeftButton);
             QTest::keyClicks(address, "1");
             QTest::keyClick(address, Qt::Key_Backspace);
             QTest::keyClick(address, Qt::Key_Tab);
         },
         "", ""},
    };
    make_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->config.hosts.clear();
        state->found.clear();
        make_view();
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() != nullptr; }));
        // Remembered after the window opened, so the form starts empty.
        state->config.hosts = {test::saved_host("192.168.1.20", 47800, "studio", "135790")};
        c.user();
        state->found = {found(0xC0A80114, "studio")};
        state->notify();
        process_events();
        EXPECT_EQ(find<QLineEdit>("address")->text(), c.address);
        EXPECT_EQ(find<QLineEdit>("password")->text(), c.password);
        form.reset();
        view.reset();
    }

    // The typist goes on and connects with exactly the password typed.
    state->config.hosts.clear();
    state->found.clear();
    make_view();
    QApplication::setActiveWindow(form.get());
    state->config.hosts = {test::saved_host("192.168.1.20", 47800, "studio", "975310")};
    auto* password = find<QLineEdit>("password");
    QTest::mouseClick(password, Qt::LeftButton);
    QTest::keyClicks(password, "1357");
    state->found = {found(0xC0A80114, "studio")};
    state->notify();
    process_events();
    QTest::keyClicks(password, "90");
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(fake.wait_for_sessions(1));
    EXPECT_EQ(fake.requests().back().host, "192.168.1.20");
    EXPECT_EQ(fake.requests().back().password, "135790");
}

// Tab walks the form as it reads: the checkbox right after the password it belongs to.
TEST_F(MainViewTest, TabFollowsTheRows) {
    make_view();
    QApplication::setActiveWindow(form.get());
    find<QLineEdit>("address")->setFocus(Qt::MouseFocusReason);
    std::vector<QString> order{"address"};
    for (int i = 0; i < 7; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order.push_back(QApplication::focusWidget()->objectName());
    }
    // The display row and the bitrate row are hidden here: no display list, no custom quality.
    EXPECT_EQ(order, (std::vector<QString>{"address", "password", "remember", "resolution", "fps",
                                           "quality", "codec", "connect"}));
}

// Text from other machines is never read as markup.
TEST_F(MainViewTest, RemoteTextShowsLiterally) {
    const QString evil = "<b>x</b><img src=/etc/passwd>";
    make_view();
    find<QLineEdit>("address")->setText(evil);
    type_into("password", "1");
    QTest::keyClick(find<QLineEdit>("password"), Qt::Key_Return);
    ASSERT_TRUE(fake.wait_for_sessions(1));
    state->session->ctl.status->set(evil.toStdString());
    state->notify();
    process_events();
    auto* item = find<kit::StatusItem>("session-state");
    EXPECT_EQ(item->text(), "正在连接 " + evil + "…");
    for (QLabel* l : {item->label(), find<QLabel>("session-status")}) {
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
        EXPECT_TRUE(l->text().contains(evil));
    }
    // Drawn as text, the label is as wide as the literal characters.
    EXPECT_GE(item->label()->sizeHint().width(),
              item->label()->fontMetrics().horizontalAdvance(evil));
}

TEST_F(MainViewTest, WindowMinimisesAroundAConnectedSession) {
    for (bool hide : {true, false}) {
        make_state();
        state->config.ui.hide_during_session = hide;
        make_view();
        state->start_session(test::request_to("10.0.0.5", "1", 47800), true);
        state->notify();
        ASSERT_TRUE(fake.wait_for_sessions(hide ? 1 : 2));
        process_events();
        // A session that has not connected leaves the window alone.
        EXPECT_FALSE(view->isMinimized());
        state->session->ctl.connected->store(true);
        ++state->session_epoch;  // as the connected message does
        state->notify();
        if (hide) {
            ASSERT_TRUE(wait_until([&] { return view->isMinimized(); }));
            EXPECT_TRUE(view->minimized);
        } else {
            process_events();
            EXPECT_FALSE(view->isMinimized());
        }
        end_session();
        ASSERT_TRUE(wait_until([&] { return !view->isMinimized(); }));
        EXPECT_FALSE(view->minimized);
        form.reset();
        view.reset();
        state.reset();
    }
}

// Many notifications in one turn reach the pages once; focus and typed text survive them.
TEST_F(MainViewTest, SyncIsCoalescedAndKeepsFocus) {
    make_view();
    int syncs = 0;
    QObject::connect(view.get(), &MainView::synced, [&] { ++syncs; });
    type_into("password", "12");
    QApplication::setActiveWindow(form.get());
    for (int i = 0; i < 10; ++i) state->notify();
    process_events();
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(find<QLineEdit>("password")->text(), "12");
    EXPECT_TRUE(find<QLineEdit>("password")->hasFocus());
}

TEST_F(MainViewTest, BitrateInputStoresOnlyValidNumbers) {
    make_view();
    find<QPushButton>("quality-4")->click();
    process_events();
    const std::pair<const char*, uint32_t> cases[] = {
        {"1", 2}, {"401", 400}, {"+80", 80}, {"-5", 80}, {"8O", 80}, {"", 80}, {"4294967296", 80},
    };
    auto* input = find<QLineEdit>("mbps");
    for (const auto& [text, want] : cases) {
        input->clear();
        type_into("mbps", "80");
        // One edit replacing the whole text, as a paste does.
        input->selectAll();
        input->insert(text);
        EXPECT_EQ(state->config.settings.custom_mbps, want) << text;
        EXPECT_EQ(input->text(), text);  // never rewritten
    }
    // Enter in the bitrate input connects nothing.
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_TRUE(fake.requests().empty());
}

// The form in both themes, with its Chinese labels rendered.
// The desktop switches its scheme during a connected session: the session's dot is painted in
// the new scheme's colour, never the grey of a key that could not be found.
TEST_F(MainViewTest, TheSessionDotTakesEachSchemesColourDuringASession) {
    make_view();
    type_into("address", "192.168.1.20");
    type_into("password", "1");
    QTest::keyClick(find<QLineEdit>("password"), Qt::Key_Return);
    ASSERT_TRUE(fake.wait_for_sessions(1));
    state->session->ctl.connected->store(true);
    state->notify();
    process_events();
    auto* dot = find<kit::StatusItem>("session-state")->findChild<QWidget*>("dot");
    ASSERT_TRUE(dot);
    for (bool dark : {true, false, true}) {
        theme::Theme::instance().set_mode(dark);
        process_events();
        EXPECT_EQ(dot->grab().toImage().pixelColor(3, 3).rgb(),
                  theme::Theme::instance().color("success.background").rgb())
            << (dark ? "dark" : "light");
    }
}

TEST_F(MainViewTest, ScreenshotsInBothThemes) {
    make_view();
    for (bool dark : {false, true}) {
        theme::Theme::instance().set_mode(dark);
        process_events();
        const QImage shot = form->grab().toImage();
        shot.save(ovrin::test::testPicture(std::string("connect-form-") + (dark ? "dark" : "light"))
                      .c_str());
        const auto& t = theme::Theme::instance();
        // Inside the card, clear of any control.
        EXPECT_EQ(shot.pixelColor(form->width() - 12, 12).rgb(), t.color("list.background").rgb())
            << dark;
        auto* button = find<QPushButton>("connect");
        const QPoint b = button->mapTo(form.get(), QPoint(4, button->height() / 2));
        EXPECT_EQ(shot.pixelColor(b).rgb(), t.color("button.primary.background").rgb()) << dark;
        // "地址" is drawn: some pixel of its label differs from the card.
        auto* title = form->findChild<QLabel*>("address-label");
        ASSERT_TRUE(title);
        const QRect r(title->mapTo(form.get(), QPoint(0, 0)), title->size());
        int ink = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x < r.left() + 40; ++x)
                if (shot.pixelColor(x, y).rgb() != t.color("list.background").rgb()) ++ink;
        EXPECT_GT(ink, 20) << dark;
        // The selected frame-rate segment stands out from the group's background.
        auto* seg = find<QPushButton>("fps-3");
        const QPoint s = seg->mapTo(form.get(), QPoint(3, 3));
        EXPECT_EQ(shot.pixelColor(s).rgb(),
                  t.color(dark ? "secondary.active.background" : "popover.background").rgb())
            << dark;
    }
}

}  // namespace
}  // namespace ovrin::ui
