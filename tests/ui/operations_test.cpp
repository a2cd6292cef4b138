// The operations of the application state over the fake back-end and viewer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "core/log.h"
#include "support/small_disk.h"
#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/state.h"

namespace ovrin::ui {
namespace {

using test::FakeHooks;
using test::wait_until;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Target = std::optional<std::pair<std::string, uint16_t>>;

TEST(ParseTarget, Table) {
    const std::pair<const char*, Target> cases[] = {
        {"192.168.1.20:5000", std::pair{"192.168.1.20", 5000}},
        {"  192.168.1.20 \t", std::pair{"192.168.1.20", 47800}},
        {"host:+80", std::pair{"host", 80}},
        {"host:065535", std::pair{"host", 65535}},
        {"host:99999", std::pair{"host:99999", 47800}},
        {"host:-1", std::pair{"host:-1", 47800}},
        {"host:", std::pair{"host:", 47800}},
        {"host:x", std::pair{"host:x", 47800}},
        {"host:+", std::pair{"host:+", 47800}},
        {"fe80::1", std::pair{"fe80::1", 47800}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        // A port without a host: the host stays empty (connecting refuses it).
        {":5000", std::pair{"", 5000}},
        {" :80 ", std::pair{"", 80}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_target(text), want) << '"' << text << '"';
}

class OperationsTest : public test::UiTest {
  protected:
    std::unique_ptr<AppState> make(AppStateOptions options = {}) {
        options.start_scanner = false;
        if (!options.quit) options.quit = [this] { ++quits; };
        if (!options.local_links) options.local_links = [this] { return links; };
        auto state = std::make_unique<AppState>(fake.hooks(), std::move(options));
        state->observe([this] { ++notes; });
        return state;
    }
    // Ends the recorded session and waits for its end to be applied.
    void end_session(AppState& state) {
        ASSERT_TRUE(state.session);
        state.session->ctl.stop->store(true);
        ASSERT_TRUE(wait_until([&] { return !state.session; }));
    }

    FakeHooks fake;
    int quits = 0;
    int notes = 0;
    std::vector<std::pair<uint32_t, uint8_t>> links{{0xC0A80105, 1}, {0x0A000002, 2}};
};

TEST_F(OperationsTest, ConnectRefusesMissingInputsWithTheirTexts) {
    auto state = make();
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", "pw", "请输入被控端的 IP 地址，或在上方选择设备"},
        {":5000", "pw", "请输入被控端的 IP 地址，或在上方选择设备"},
        {"10.0.0.2", "", "请输入密码（被控端的「本机」页或菜单栏 / 托盘图标里可以看到）"},
    };
    for (const auto& [address, password, text] : cases) {
        state->connect(address, password);
        EXPECT_EQ(state->status, (StatusMessage{text, StatusMessage::Error})) << address;
        EXPECT_FALSE(state->session);
    }
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(OperationsTest, ConnectBuildsTheRequestFromSettingsAndTheFoundHost) {
    auto state = make();
    core::discovery::Found f;
    f.addr = 0xC0A80114;  // 192.168.1.20
    f.port = 5000;
    f.displays.resize(2);
    f.displays[0].id = 1;
    f.displays[0].pixelWidth = 1920;
    f.displays[0].pixelHeight = 1080;
    f.displays[1].id = 2;
    f.displays[1].pixelWidth = 3840;
    f.displays[1].pixelHeight = 2160;
    f.displays[1].isMain = true;
    state->found = {f};
    state->config.settings.fps = 90;
    fake.set_end(test::session_end(std::nullopt, state->config.settings));  // ends as it began
    struct Case {
        const char* address;
        uint32_t display;
        uint8_t hevc;
        std::optional<std::pair<uint32_t, uint32_t>> native;
        bool hevc_supported;
    };
    const Case cases[] = {
        {"192.168.1.20:5000", 1, 2, std::pair{1920u, 1080u}, true},  // chosen display
        {"192.168.1.20:5000", 7, 1, std::pair{3840u, 2160u}, true},  // falls back to the main one
        {"192.168.1.20", 1, 0, std::nullopt, false},                 // other port: not found
        {"studio.local:5000", 1, 1, std::nullopt, true},             // typed by hand
    };
    size_t n = 0;
    for (const auto& c : cases) {
        state->selected_display = c.display;
        state->hevc = c.hevc;
        state->connect(c.address, " secret ");
        ASSERT_TRUE(fake.wait_for_sessions(++n));
        const auto r = fake.requests().back();
        EXPECT_EQ(r.native, c.native) << c.address;
        EXPECT_EQ(r.display_id, c.display);
        EXPECT_EQ(r.hevc_supported, c.hevc_supported);
        EXPECT_EQ(r.password, " secret ");  // exactly as typed
        EXPECT_EQ(r.settings.fps, 90);
        EXPECT_FALSE(r.bitrate);
        EXPECT_FALSE(r.size);
        // A second connect while one runs is ignored.
        state->connect("10.9.9.9", "x");
        end_session(*state);
    }
    EXPECT_EQ(fake.requests().size(), n);
}

// Connect twice to the same host: the password is stored only when "记住密码" is on.
TEST_F(OperationsTest, ConnectWithAndWithoutRememberedPasswords) {
    auto state = make();
    fake.set_end(test::session_end("studio", state->config.settings));
    for (bool remember : {true, false}) {
        state->remember = remember;
        state->connect("10.0.0.7", "246810");
        ASSERT_TRUE(state->session);
        EXPECT_TRUE(state->scan->stop);
        EXPECT_FALSE(state->status);
        ASSERT_TRUE(fake.wait_for_sessions(remember ? 1 : 2));
        end_session(*state);
        auto hosts = core::Config::load().hosts;
        ASSERT_EQ(hosts.size(), 1u);
        EXPECT_EQ(hosts[0].password, remember ? "246810" : "") << remember;
    }
}

TEST_F(OperationsTest, ASessionThreadThatCannotStartSetsTheStatusOnly) {
    AppStateOptions options;
    options.spawn = [](const std::string&, std::function<void()>) -> Result<void> {
        return fail("Resource temporarily unavailable");
    };
    auto state = make(std::move(options));
    state->connect("10.0.0.7", "1");
    EXPECT_EQ(state->status, (StatusMessage{"无法启动会话线程：Resource temporarily unavailable",
                                            StatusMessage::Error}));
    EXPECT_FALSE(state->session);
    EXPECT_FALSE(state->scan->stop);
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(OperationsTest, ForgetRemovesTheHostRetargetsAndSaves) {
    {
        core::Config cfg;
        cfg.hosts = {test::saved_host("a", 1), test::saved_host("b", 2), test::saved_host("a", 3)};
        cfg.save();
    }
    auto state = make();
    state->forget("a", 1);
    EXPECT_EQ(core::Config::load().hosts.size(), 2u);
    EXPECT_EQ(state->scan->copy_targets(),
              (std::vector<std::pair<std::string, uint16_t>>{{"b", 2}, {"a", 3}}));
    std::filesystem::remove(config_file());
    state->forget("zzz", 9);  // not saved: still saves
    EXPECT_TRUE(std::filesystem::exists(config_file()));
}

TEST_F(OperationsTest, HostingOnOffAndNewPassword) {
    auto state = make();
    state->set_host_enabled(true);
    const std::string password = state->config.host.password;
    EXPECT_EQ(password.size(), 6u);
    EXPECT_TRUE(state->hosting);
    auto saved = core::Config::load();
    EXPECT_TRUE(saved.host.enabled);
    EXPECT_EQ(saved.host.password, password);  // created and saved
    // The peer sink posts on the channel.
    fake.host->sink()(std::string("viewer @ 10.0.0.3"));
    ASSERT_TRUE(wait_until([&] { return state->peer.has_value(); }));

    // Same state again: nothing at all.
    std::filesystem::remove(config_file());
    int before = notes;
    state->set_host_enabled(true);
    EXPECT_EQ(notes, before);
    EXPECT_FALSE(std::filesystem::exists(config_file()));

    state->host_new_password();
    EXPECT_NE(state->config.host.password, password);
    EXPECT_EQ(core::Config::load().host.password, state->config.host.password);

    state->set_host_enabled(false);
    EXPECT_FALSE(state->hosting);
    EXPECT_FALSE(state->peer);
    EXPECT_FALSE(core::Config::load().host.enabled);
    EXPECT_THAT(fake.host->calls(),
                ElementsAre("start 47800 " + password,
                            "set_password " + state->config.host.password, "stop"));
}

// The stored value is what the user chose last: the application on another display that holds
// the ports stores `enabled` true, and a failed start here must not turn it off.
TEST_F(OperationsTest, AFailedStartShowsItsTextAndLeavesTheStoredValue) {
    core::Config cfg;
    cfg.host.enabled = true;
    cfg.host.password = "135790";
    cfg.save();
    fake.host->fail_start("无法开启被控端：端口 47800 已被占用");
    auto state = make();
    state->set_host_enabled(true);
    EXPECT_FALSE(state->hosting);
    // The system's detail behind the failure goes to the log, not to the line the user reads.
    EXPECT_EQ(state->host_error, "无法开启被控端：端口 47800 已被占用");
    EXPECT_EQ(core::Config::load(), cfg);
    fake.host->fail_start(std::nullopt);
    state->set_host_enabled(true);
    EXPECT_TRUE(state->hosting);
    EXPECT_FALSE(state->host_error);
}

TEST_F(OperationsTest, WithoutABackEndHostingStaysOffAndTheStoredValueStays) {
    PlatformHooks hooks = fake.hooks();
    hooks.host = nullptr;
    core::Config cfg;
    cfg.host.enabled = true;
    cfg.save();
    AppStateOptions options;
    options.start_scanner = false;
    options.quit = [] {};
    AppState state(hooks, std::move(options));
    state.startup(std::nullopt);
    EXPECT_FALSE(state.hosting);
    state.set_host_enabled(true);
    EXPECT_FALSE(state.hosting);
    EXPECT_TRUE(core::Config::load().host.enabled);
}

TEST_F(OperationsTest, HostInfoText) {
    fake.computer_name = "Mac-Name";
    auto state = make();
    state->config.host.password = "135790";
    const std::tuple<uint16_t, bool, std::string> cases[] = {
        {47801, true, "ovrin Mac-Name  地址 192.168.1.5:47801  密码 135790"},
        {47800, true, "ovrin Mac-Name  地址 192.168.1.5  密码 135790"},
        {47801, false, "ovrin Mac-Name  地址 （无网络）  密码 135790"},
    };
    for (const auto& [port, network, text] : cases) {
        state->config.host.port = port;
        links = network ? decltype(links){{0xC0A80105, 1}, {0x0A000002, 2}} : decltype(links){};
        EXPECT_EQ(state->host_info_text(), text);
    }
    links = {{0xC0A80105, 1}, {0x0A000002, 2}, {0x0A000003, 0}};
    EXPECT_EQ(state->local_addresses(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"192.168.1.5", "有线"}, {"10.0.0.2", "Wi-Fi"}, {"10.0.0.3", ""}}));
}

TEST_F(OperationsTest, StartupProbesHevcRestoresHostingAndOpensTheRequest) {
    core::Config cfg;
    cfg.host.enabled = true;
    cfg.host.password = "112233";
    cfg.save();
    fake.set_hevc(false);
    auto state = make();
    state->startup(test::request_to("10.0.0.4", "p", 47800));
    EXPECT_TRUE(state->hosting);
    EXPECT_EQ(fake.host->calls(), std::vector<std::string>{"start 47800 112233"});
    ASSERT_TRUE(state->session);
    EXPECT_TRUE(state->session->remember);
    ASSERT_TRUE(wait_until([&] { return state->hevc == 0; }));
    EXPECT_EQ(fake.hevc_calls(), 1);
    end_session(*state);
}

TEST_F(OperationsTest, QuitWithoutASessionStopsHostingSavesAndQuits) {
    auto state = make();
    state->set_host_enabled(true);
    state->save([](core::Config& c) { c.ui.close_to_tray = false; });
    state->quit();
    EXPECT_FALSE(core::Config::load().ui.close_to_tray);
    EXPECT_TRUE(core::Config::load().host.enabled);  // hosting comes back at the next start
    EXPECT_EQ(fake.host->calls().back(), "stop");
    EXPECT_EQ(quits, 0);  // deferred to the event loop
    ASSERT_TRUE(wait_until([&] { return quits == 1; }));
}

// The viewer session driver saves the user's in-viewer choices to config.json while the state
// still holds the settings from before the session. Quitting then must not write the stale
// copy over them, and the host of a first connection must still be remembered.
TEST_F(OperationsTest, QuitDuringASessionKeepsTheDriversSettingsAndRemembersTheHost) {
    std::atomic<bool> driver_saved{false};
    std::atomic<bool> connect_returned{false};
    fake.set_viewer([&](core::SessionRequest, core::SessionCtl ctl) {
        // A real driver saves only after its network handshake, long after connect's own save;
        // wait for that save so the order is the real one on a loaded machine too.
        for (int i = 0; i < 20000 && !connect_returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        core::Config driver = core::Config::load();  // the driver's own copy
        driver.settings.fps = 30;
        driver.settings.audio = false;
        driver.save();
        driver_saved = true;
        ctl.connected->store(true);
        ctl.notify->call();
        return FakeHooks::wait_for_stop(ctl, test::session_end("studio", driver.settings, 4));
    });
    auto state = make();
    state->set_host_enabled(true);
    state->connect("10.0.0.7", "998877");
    connect_returned = true;
    ASSERT_TRUE(wait_until([&] { return driver_saved.load() && state->session_epoch == 1; }));
    // A window-side change during the session.
    state->save([](core::Config& c) { c.ui.hide_during_session = false; });

    state->quit();
    {  // right after the quit's save, before the session's end arrives
        auto saved = core::Config::load();
        EXPECT_EQ(saved.settings.fps, 30);
        EXPECT_FALSE(saved.settings.audio);
        EXPECT_FALSE(saved.ui.hide_during_session);
        EXPECT_TRUE(saved.host.enabled);
    }
    EXPECT_EQ(quits, 0);
    ASSERT_TRUE(wait_until([&] { return quits == 1; }));
    auto saved = core::Config::load();
    EXPECT_EQ(saved.settings.fps, 30);
    ASSERT_EQ(saved.hosts.size(), 1u);
    EXPECT_EQ(saved.hosts[0].name, "studio");
    EXPECT_EQ(saved.hosts[0].password, "998877");
    // The grace timer does not quit a second time.
    test::process_events();
    EXPECT_EQ(quits, 1);
}

// The application on another display saves while this one runs: this one shows the change
// (its state follows the file, observers hear of it, the scanner of a new host), and its own
// later saves keep it. A session's end saves only what the session changed, so a setting the
// other changed during the session stays as it saved it, next to the host now remembered.
TEST_F(OperationsTest, FollowsAnotherApplicationsSavesAndKeepsThem) {
    fake.set_viewer([](core::SessionRequest request, core::SessionCtl ctl) {
        core::Settings ended = request.settings;
        ended.fps = 30;  // changed in the viewer
        return FakeHooks::wait_for_stop(ctl, test::session_end("studio", ended));
    });
    auto state = make();
    const int notes_before = notes;
    core::Config::save_edit(
        [](core::Config& c) {
            c.settings.quality = core::Quality::High;
            c.remember(test::saved_host("10.0.0.9", 47800, "attic", "111111"));
        },
        {});
    ASSERT_TRUE(wait_until([&] { return state->config.settings.quality == core::Quality::High; }));
    EXPECT_GT(notes, notes_before);
    ASSERT_EQ(state->config.hosts.size(), 1u);
    EXPECT_EQ(state->config.hosts[0].password, "111111");
    EXPECT_EQ(state->scan->copy_targets(),
              (std::vector<std::pair<std::string, uint16_t>>{{"10.0.0.9", 47800}}));

    state->save([](core::Config& c) { c.ui.close_to_tray = false; });
    state->connect("10.0.0.7", "998877");
    ASSERT_TRUE(state->session);
    core::Config::save_edit([](core::Config& c) { c.settings.audio = false; }, {});
    end_session(*state);

    const core::Config saved = core::Config::load();
    EXPECT_EQ(saved.settings.fps, 30) << "the session's change";
    EXPECT_FALSE(saved.settings.audio) << "the other's change during the session";
    EXPECT_EQ(saved.settings.quality, core::Quality::High);
    EXPECT_FALSE(saved.ui.close_to_tray);
    ASSERT_EQ(saved.hosts.size(), 2u);
    EXPECT_EQ(saved.hosts[0].password, "998877");
    EXPECT_EQ(saved.hosts[1].password, "111111");
    EXPECT_EQ(state->config, saved);
}

// The lines the configuration logged since the last call (they still reach standard error).
std::vector<std::string> take_config_log() {
    static std::mutex mu;
    static std::vector<std::string> lines;
    static std::once_flag installed;
    std::call_once(installed, [] {
        core::set_log_sink([](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        });
    });
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
}

// The disk is full when the person picks 帧率 30. The program goes on with 30, and neither a
// hand edit of another setting, which it follows, nor the person's next change, which cannot be
// saved either, takes it back; the failure is logged once. The first save that can be written,
// once there is room, writes all of them.
TEST_F(OperationsTest, AChangeThatCouldNotBeSavedStaysAndGoesWithTheNextSave) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as a full disk";
    const auto folder = config_file().parent_path().parent_path();
    std::filesystem::create_directories(folder);
    std::string why;
    const auto disk = ovrin::test::SmallDisk::mount(folder, 64 * 1024, &why);
    ASSERT_TRUE(disk) << why;
    core::Config::save_edit([](core::Config& c) { c.settings.fps = 120; }, {});
    auto state = make();
    ASSERT_TRUE(disk->fill());
    take_config_log();

    state->save([](core::Config& c) { c.settings.fps = 30; });
    EXPECT_EQ(state->config.settings.fps, 30);
    EXPECT_EQ(core::Config::load().settings.fps, 120) << "no room";
    core::Config edited = core::Config::load();
    edited.settings.quality = core::Quality::High;
    // Written in place, as an editor saves: the page the file had is all it needs.
    std::ofstream(config_file(), std::ios::trunc) << edited.text();
    ASSERT_TRUE(wait_until([&] { return state->config.settings.quality == core::Quality::High; }));
    EXPECT_EQ(state->config.settings.fps, 30) << "the hand edit took back the unsaved change";
    state->save([](core::Config& c) { c.settings.audio = false; });
    EXPECT_EQ(state->config.settings.fps, 30) << "the next change took back the unsaved one";
    EXPECT_FALSE(state->config.settings.audio);
    EXPECT_EQ(core::Config::load(), edited);
    const auto log = take_config_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], ::testing::HasSubstr("could not be saved"));

    disk->free();
    state->save([](core::Config& c) { c.settings.clipboard = false; });
    core::Config expected = edited;
    expected.settings.fps = 30;
    expected.settings.audio = false;
    expected.settings.clipboard = false;
    EXPECT_EQ(core::Config::load(), expected);
    EXPECT_EQ(state->config, expected);
}

TEST_F(OperationsTest, QuitDuringASessionThatNeverEndsQuitsAfterTheGraceTime) {
    fake.set_viewer([](core::SessionRequest, core::SessionCtl) {
        std::this_thread::sleep_for(std::chrono::seconds(20));  // a stuck viewer
        return core::SessionEnd{};
    });
    AppStateOptions options;
    options.quit_grace_ms = 200;
    auto state = make(std::move(options));
    state->connect("10.0.0.7", "1");
    state->quit();
    EXPECT_TRUE(state->session->ctl.stop->load());
    ASSERT_TRUE(wait_until([&] { return quits == 1; }));
}

}  // namespace
}  // namespace ovrin::ui
