// The viewer session driver against the fake engines: what each command id changes, saves,
// pushes, reconnects and says, and how reconnects coalesce and roll back.
//
// The fake is never reset while a session runs (that would forget the session's callback);
// tests look at the calls made after a mark instead.
#include "app/viewer_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/documents.h"
#include "core/config.h"
#include "core/session_ui.h"
#include "support/fake_qv/fake_qv.h"
#include "support/small_disk.h"

using namespace ovrin;
using nlohmann::json;
using ovrin::test::FakeQv;
using namespace std::chrono_literals;

// The command table below leaves out the members a row does not need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Office streams its display 2 (3840×2160) of two; `os` is its host OS byte.
std::string connectedEvent(int os = 2, const char* event = "connected", uint32_t w = 3840,
                           uint32_t h = 2160, uint32_t fps = 120, bool hevc = true) {
    json e = {{"event", event},
              {"host_name", "Office"},
              {"host_os", os},
              {"display_id", 2},
              {"displays",
               {{{"id", 1}, {"width", 2560}, {"height", 1440}},
                {{"id", 2}, {"width", 3840}, {"height", 2160}}}},
              {"width", w},
              {"height", h},
              {"fps", fps},
              {"kbps", 149299},
              {"hevc", hevc}};
    return e.dump();
}
std::string cmd(uint32_t id) {
    return R"({"event":"cmd","id":)" + std::to_string(id) + "}";
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

constexpr const char* kApplying = "正在应用新设置…";
constexpr const char* kRestored = "新设置无法生效，已恢复原设置";
constexpr const char* kGameOn = "游戏模式：鼠标已锁定，Ctrl+Alt+Shift+G 退出";

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ovrin-driver-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        // No session runs yet: the only safe moment to forget everything.
        FakeQv::get().reset();
    }
    void TearDown() override {
        finish();
        std::filesystem::remove_all(dir_);
    }

    // Ends the running session (if any) with "closed" and waits for its end, bounded.
    std::optional<core::SessionEnd> finish(const std::string& closed = R"({"event":"closed"})") {
        if (!end_.valid()) return std::nullopt;
        FakeQv::get().emitViewer(handle_, closed);
        if (end_.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            std::abort();  // a thread blocked in the driver cannot be joined
        }
        return end_.get();
    }

    void start(core::SessionRequest req = base()) {
        finish();
        ctl_ = core::SessionCtl{};
        const size_t opens = FakeQv::get().calls("qv_viewer_open").size();
        end_ = std::async(std::launch::async,
                          [req, ctl = ctl_] { return app::run_viewer_session(req, ctl); });
        ASSERT_TRUE(waitFor([&] { return FakeQv::get().calls("qv_viewer_open").size() > opens; }));
        auto open = FakeQv::get().calls("qv_viewer_open").back();
        handle_ = std::stoull(open.args.at(3));
        opened_ = json::parse(open.args.at(0));
    }
    void connect(core::SessionRequest req = base(), int os = 2) {
        start(req);
        ASSERT_TRUE(FakeQv::get().emitViewer(handle_, connectedEvent(os)));
        ASSERT_TRUE(waitFor([this] { return ctl_.connected->load(); }));
        settle();
    }

    // Everything sent so far has been handled in full: the driver handles events in order, so
    // once the refresh sent after them went out, they are done. Every refresh the test asked for
    // is counted, its own commands 1702 included, so none of those ends the wait early.
    void emit(const std::string& event) {
        if (event == cmd(1702)) ++refreshesAsked_;
        ASSERT_TRUE(FakeQv::get().emitViewer(handle_, event));
    }
    void settle() {
        emit(cmd(1702));
        ASSERT_TRUE(waitFor([&] { return refreshes() >= refreshesAsked_; }));
        ++markers_;
    }
    void emitAndSettle(const std::string& event) {
        emit(event);
        settle();
    }
    size_t refreshes() const {
        size_t n = 0;
        for (auto& c : FakeQv::get().calls("qv_viewer_command")) n += c.args.at(1) == "refresh";
        return n;
    }

    // Calls after the mark.
    void mark() {
        mark_ = FakeQv::get().calls().size();
        markers_ = 0;
        std::filesystem::remove(configFile());
    }
    std::vector<FakeQv::Call> since(std::string_view fn) const {
        auto all = FakeQv::get().calls();
        std::vector<FakeQv::Call> out;
        for (size_t i = mark_; i < all.size(); ++i)
            if (all[i].fn == fn) out.push_back(all[i]);
        return out;
    }
    std::vector<std::string> argsSince(std::string_view fn, size_t i) const {
        std::vector<std::string> out;
        for (auto& c : since(fn)) out.push_back(c.args.at(i));
        return out;
    }
    // Viewer commands after the mark, the settling refreshes left out.
    std::vector<std::string> commands() const {
        auto out = argsSince("qv_viewer_command", 1);
        for (size_t n = 0; n < markers_; ++n) {
            auto it = std::find(out.rbegin(), out.rend(), "refresh");
            if (it != out.rend()) out.erase(std::next(it).base());
        }
        return out;
    }
    std::vector<json> reconnects() const {
        std::vector<json> out;
        for (auto& t : argsSince("qv_viewer_reconnect", 1)) out.push_back(json::parse(t));
        return out;
    }
    std::filesystem::path configFile() const { return dir_ / "ovrin" / "config.json"; }
    bool saved() const { return std::filesystem::exists(configFile()); }

    static core::SessionRequest base() {
        core::SessionRequest r;
        r.host = "10.0.0.9";
        r.port = 47800;
        r.password = "pw";
        r.native = std::pair{3840u, 2160u};
        r.display_id = 2;
        r.hevc_supported = true;
        return r;
    }

    std::filesystem::path dir_;
    core::SessionCtl ctl_;
    std::future<core::SessionEnd> end_;
    uint64_t handle_ = 0;
    json opened_;
    size_t mark_ = 0;
    size_t markers_ = 0;
    size_t refreshesAsked_ = 0;
};

TEST_F(DriverTest, FirstConnectSetsStatusAndPushes) {
    start();
    // The driver sets it just after the open returns, so it may not be there yet.
    EXPECT_TRUE(waitFor([this] { return ctl_.status->get() == "正在连接 10.0.0.9…"; }))
        << ctl_.status->get();
    FakeQv::get().emitViewer(handle_, connectedEvent());
    ASSERT_TRUE(waitFor([this] { return ctl_.connected->load(); }));
    EXPECT_EQ(ctl_.status->get(), "Office 3840×2160 @ 120 fps · 149 Mbit/s · HEVC");
    EXPECT_EQ(FakeQv::get().calls("qv_viewer_set_ui").size(), 1u);
    EXPECT_FALSE(saved()) << "connecting changes no setting, so nothing is written";
    auto end = finish(R"({"event":"closed","error":null,"fullscreen":true})");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->host_name, "Office");
    EXPECT_EQ(end->display_id, 2u);
    EXPECT_EQ(end->displays.size(), 2u);
    // The window's state at its close is not a choice: full screen stays as the session began.
    EXPECT_FALSE(end->settings.fullscreen);
    EXPECT_FALSE(end->error);
}

// A choice in the viewer's menu saves that choice alone: the frame rate this run's command line
// asked for stays this run's, and what the application on another display saved meanwhile
// stays too. Choosing the value the file already holds still saves it (the latest word).
TEST_F(DriverTest, AMenuChoiceSavesOnlyItself) {
    core::Config::save_edit([](core::Config& c) { c.settings.fps = 120; }, {});
    core::SessionRequest req = base();
    req.settings.fps = 60;  // from the command line
    connect(req);
    core::Config::save_edit([](core::Config& c) { c.settings.quality = core::Quality::High; }, {});
    emitAndSettle(cmd(1401));  // H.264
    core::Config saved = core::Config::load();
    EXPECT_EQ(saved.settings.codec, core::Codec::H264);
    EXPECT_EQ(saved.settings.fps, 120);
    EXPECT_EQ(saved.settings.quality, core::Quality::High);

    core::Config::save_edit([](core::Config& c) { c.settings.codec = core::Codec::Hevc; }, {});
    emitAndSettle(cmd(1401));  // H.264 again, as the viewer shows
    EXPECT_EQ(core::Config::load().settings.codec, core::Codec::H264);
}

// A save that finds config.json broken writes the application's own copy with the choice, as
// the application's own saves do, not the defaults with it.
TEST_F(DriverTest, AChoiceSavedOverABrokenFileKeepsTheApplicationsCopy) {
    connect();
    core::Config own;
    own.hosts.push_back({.addr = "10.0.0.9", .port = 47800, .name = "Office", .password = "pw"});
    own.ui.appearance = core::Appearance::Dark;
    own.settings.quality = core::Quality::High;
    ctl_.config->set(own);
    std::filesystem::create_directories(configFile().parent_path());
    std::ofstream(configFile()) << "{\"settings\": {\"fps\": 60,";
    emitAndSettle(cmd(1202));  // 90 fps
    own.settings.fps = 90;
    EXPECT_EQ(core::Config::load(), own);
    EXPECT_TRUE(std::filesystem::exists(configFile().string() + ".broken"));
}

// The disk is full when a choice in the viewer is saved: the choice goes with the next save that
// can be written, not only the choice made then.
TEST_F(DriverTest, AChoiceThatCouldNotBeSavedGoesWithTheNextSave) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as a full disk";
    std::string why;
    const auto disk = ovrin::test::SmallDisk::mount(dir_, 64 * 1024, &why);
    ASSERT_TRUE(disk) << why;
    core::Config::save_edit([](core::Config& c) { c.settings.fps = 120; }, {});
    connect();
    ASSERT_TRUE(disk->fill());
    emitAndSettle(cmd(1202));  // 90 fps
    EXPECT_EQ(core::Config::load().settings.fps, 120) << "no room";
    disk->free();
    emitAndSettle(cmd(1401));  // H.264
    const core::Config saved = core::Config::load();
    EXPECT_EQ(saved.settings.fps, 90);
    EXPECT_EQ(saved.settings.codec, core::Codec::H264);
    finish();
}

// The window reports full screen on its own too: a start option taking effect (full screen,
// windowed, full screen within a few milliseconds under some window managers) or a minimise
// leaving it. Only a change the user asked for is saved, as the window reports it.
TEST_F(DriverTest, OnlyAFullScreenChangeTheUserAskedForIsSaved) {
    core::SessionRequest req = base();
    req.settings.fullscreen = true;  // from the command line
    connect(req);
    mark();
    for (const char* fs : {"true", "false", "true", "false"})
        emitAndSettle(std::string(R"({"event":"window_state","game":false,"fullscreen":)") + fs +
                      "}");
    EXPECT_FALSE(saved());
    // Asked twice before either report came: both reports are the user's.
    emitAndSettle(cmd(1500));
    emitAndSettle(cmd(1500));
    EXPECT_EQ(commands(), (std::vector<std::string>{"fullscreen", "fullscreen"}));
    emitAndSettle(R"({"event":"window_state","game":false,"fullscreen":true})");
    EXPECT_TRUE(core::Config::load().settings.fullscreen);
    emitAndSettle(R"({"event":"window_state","game":false,"fullscreen":false})");
    EXPECT_FALSE(core::Config::load().settings.fullscreen);
    // Then the window's own again: not saved, and the session ends with the user's last choice.
    emitAndSettle(R"({"event":"window_state","game":false,"fullscreen":true})");
    EXPECT_FALSE(core::Config::load().settings.fullscreen);
    auto end = finish(R"({"event":"closed","error":null,"fullscreen":true})");
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->settings.fullscreen);
}

TEST_F(DriverTest, FailedOpenEndsWithItsError) {
    start();
    auto end = finish(R"({"event":"closed","error":"连接超时"})");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error, "连接超时");
    EXPECT_FALSE(end->host_name);
    EXPECT_FALSE(end->host_os);
    EXPECT_TRUE(end->displays.empty());
    EXPECT_FALSE(ctl_.connected->load());
    EXPECT_TRUE(FakeQv::get().calls("qv_viewer_set_ui").empty());
}

TEST_F(DriverTest, StopWhileConnectingClosesOnceWithinTheDeadline) {
    start();
    const auto asked = std::chrono::steady_clock::now();
    ctl_.stop->store(true);
    // The loop looks at the flag every 100 ms; the deadline leaves room for a loaded machine.
    ASSERT_TRUE(waitFor([] { return !FakeQv::get().calls("qv_viewer_close").empty(); }, 5s));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, 2s);
    // Asked once, however long "closed" takes.
    settle();
    settle();
    EXPECT_EQ(FakeQv::get().calls("qv_viewer_close").size(), 1u);
    auto end = finish(R"({"event":"closed","error":null})");
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->error);
    EXPECT_EQ(FakeQv::get().calls("qv_viewer_close").size(), 1u);
}

// One row per command id: what it changes in the stream parameters, whether it saves, pushes
// the model or reconnects, which viewer command and toast it sends.
struct Row {
    const char* name;
    uint32_t id;
    bool saved = false;
    bool pushed = false;
    bool reconnect = false;
    std::vector<std::string> commands;
    std::vector<std::string> toasts;
    // Checks the reconnect's parameters against those of the open.
    std::function<void(const json& before, const json& after)> params;
    std::function<void(core::SessionRequest&)> setup;
    int os = 2;
    bool game = false;  // game mode on (reported by the window) before the command
    std::optional<std::string> combo;
};

std::string comboOf(int os, size_t row) {
    core::SessionInfo info;
    info.host_os = static_cast<uint8_t>(os);
    return app::key_combo_json(core::session_ui::combo_table(&info)[row].codes);
}

auto changed(const char* key, json value) {
    return [key, value](const json& before, const json& after) {
        EXPECT_NE(before[key], value) << key;
        EXPECT_EQ(after[key], value) << key;
    };
}

TEST_F(DriverTest, EveryCommandIdDoesWhatItsRowSays) {
    const std::string apply = kApplying;
    const std::vector<Row> rows = {
        {"display 1", 1000, false, true, true, {}, {apply}, changed("display_id", 1)},
        {"display already shown", 1001},
        {"no such display", 1002},
        {"native resolution",
         1100,
         true,
         true,
         true,
         {},
         {apply},
         [](const json& b, const json& a) {
             EXPECT_EQ(b["width"], 2560);
             EXPECT_EQ(a["width"], 0);
             EXPECT_EQ(a["height"], 0);
         }},
        {"current resolution again", 1104, true, true},
        {"1080p",
         1105,
         true,
         true,
         true,
         {},
         {apply},
         [](const json& b, const json& a) {
             EXPECT_EQ(b["height"], 1440);
             EXPECT_EQ(a["width"], 1920);
             EXPECT_EQ(a["height"], 1080);
         }},
        {"resolution out of range", 1107},
        {"30 fps", 1200, true, true, true, {}, {apply}, changed("fps", 30)},
        {"144 fps", 1204, true, true, true, {}, {apply}, changed("fps", 144)},
        {"fps out of range", 1205},
        {"smooth quality",
         1300,
         true,
         true,
         true,
         {},
         {apply},
         [](const json& b, const json& a) { EXPECT_LT(a["kbps"], b["kbps"]); }},
        {"quality out of range", 1305},
        {"auto codec again", 1400, true, true},
        {"hevc", 1402, true, true, true, {}, {apply}, changed("hevc", true)},
        {"codec out of range", 1403},
        {"full screen", 1500, false, false, false, {"fullscreen"}},
        {"game mode, cursor drawn by the viewer",
         1501,
         false,
         true,
         true,
         {"game_on"},
         {},
         changed("cursor_in_video", true)},
        {"game mode, cursor in the video",
         1501,
         false,
         true,
         false,
         {"game_on"},
         {kGameOn},
         nullptr,
         [](core::SessionRequest& r) { r.settings.cursor_in_video = true; }},
        {"game mode off",
         1501,
         false,
         true,
         false,
         {"game_off"},
         {"已退出游戏模式"},
         nullptr,
         [](core::SessionRequest& r) { r.settings.cursor_in_video = true; },
         2,
         true},
        {"audio", 1502, true, true, true, {}, {apply}, changed("audio", false)},
        {"clipboard",
         1503,
         true,
         true,
         true,
         {"clipboard_off"},
         {apply},
         changed("clipboard", false)},
        {"clipboard back on",
         1503,
         true,
         true,
         true,
         {"clipboard_on"},
         {apply},
         changed("clipboard", true),
         [](core::SessionRequest& r) { r.settings.clipboard = false; }},
        {"cursor in video", 1504, true, true, true, {}, {apply}, changed("cursor_in_video", true)},
        {"cursor in video during game mode",
         1504,
         true,
         true,
         false,
         {},
         {},
         nullptr,
         nullptr,
         2,
         true},
        {"swap off", 1505, true, true, false, {"swap_off"}},
        {"swap on, Linux host: never on there",
         1505,
         true,
         true,
         false,
         {"swap_off"},
         {},
         nullptr,
         [](core::SessionRequest& r) { r.settings.swap_ctrl_cmd = false; }},
        {"swap on, Windows host: never on there",
         1505,
         true,
         true,
         false,
         {"swap_off"},
         {},
         nullptr,
         [](core::SessionRequest& r) { r.settings.swap_ctrl_cmd = false; },
         1},
        {"swap on, Mac host",
         1505,
         true,
         true,
         false,
         {"swap_on"},
         {},
         nullptr,
         [](core::SessionRequest& r) { r.settings.swap_ctrl_cmd = false; },
         0},
        {"vsync", 1506, true, true},
        {"statistics", 1507, true, true, false, {"stats_off"}},
        {"edge toolbar", 1508, true, true},
        {"unknown 15xx", 1509},
        {"first combination",
         1600,
         false,
         false,
         false,
         {},
         {},
         nullptr,
         nullptr,
         2,
         false,
         comboOf(2, 0)},
        {"last Mac combination",
         1608,
         false,
         false,
         false,
         {},
         {},
         nullptr,
         nullptr,
         2,
         false,
         comboOf(2, 8)},
        {"past the Mac table", 1609},
        {"last Windows combination",
         1609,
         false,
         false,
         false,
         {},
         {},
         nullptr,
         nullptr,
         1,
         false,
         comboOf(1, 9)},
        {"minimise", 1700, false, false, false, {"minimize"}},
        {"refresh", 1702, false, false, false, {"refresh"}},
        {"unknown 17xx", 1703},
        {"unknown", 999},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        core::SessionRequest req = base();
        if (row.setup) row.setup(req);
        connect(req, row.os);
        if (row.game) emitAndSettle(R"({"event":"window_state","game":true})");
        mark();
        emitAndSettle(cmd(row.id));
        EXPECT_EQ(saved(), row.saved);
        EXPECT_EQ(!since("qv_viewer_set_ui").empty(), row.pushed);
        EXPECT_LE(since("qv_viewer_set_ui").size(), 1u);
        auto rc = reconnects();
        ASSERT_EQ(rc.size(), row.reconnect ? 1u : 0u);
        if (row.reconnect && row.params) row.params(opened_, rc[0]);
        EXPECT_EQ(commands(), row.commands);
        EXPECT_EQ(argsSince("qv_viewer_toast", 1), row.toasts);
        auto combos = argsSince("qv_viewer_send_combo", 1);
        EXPECT_EQ(combos.size(), row.combo ? 1u : 0u);
        if (row.combo && !combos.empty()) {
            EXPECT_EQ(combos[0], *row.combo);
        }
        EXPECT_TRUE(since("qv_viewer_close").empty());
        finish();
    }
}

TEST_F(DriverTest, DisconnectClosesTheViewerAndTheSessionEndsAtClosed) {
    connect();
    mark();
    emitAndSettle(cmd(1701));
    EXPECT_EQ(argsSince("qv_viewer_close", 0), (std::vector<std::string>{std::to_string(handle_)}));
    EXPECT_FALSE(saved());
    auto end = finish(R"({"event":"closed","error":null})");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->host_name, "Office");
}

// The 更多 menu's first line follows the stream the host sends now: a step down in size or a
// new rate pushes a model saying so; an event changing nothing pushes nothing.
TEST_F(DriverTest, AStreamChangeRewritesTheFirstLineOfTheFullMenu) {
    connect();
    auto firstLine = [&] {
        auto ui = argsSince("qv_viewer_set_ui", 1);
        if (ui.empty()) return std::string("(no push)");
        return json::parse(ui.back())["menus"]["full"][0]["label"].get<std::string>();
    };
    mark();
    emitAndSettle(R"({"event":"stream","width":1920,"height":1080,"fps":120,"kbps":149299})");
    EXPECT_EQ(firstLine(), "Office   1920×1080 @120  HEVC  149 Mbit/s");
    mark();
    emitAndSettle(R"({"event":"stream","width":1920,"height":1080,"fps":60,"kbps":40500})");
    EXPECT_EQ(firstLine(), "Office   1920×1080 @60  HEVC  40 Mbit/s");
    mark();
    emitAndSettle(R"({"event":"stream","width":1920,"height":1080,"fps":60,"kbps":40500})");
    EXPECT_TRUE(since("qv_viewer_set_ui").empty());
    EXPECT_FALSE(saved());
    finish();
}

TEST_F(DriverTest, AChangeWhileReconnectingWaitsAndTheLatestIsApplied) {
    connect();
    mark();
    emitAndSettle(cmd(1105));  // 1080p: reconnect starts
    emitAndSettle(cmd(1200));  // 30 fps while it runs: pending
    emitAndSettle(cmd(1201));  // 60 fps: still the one pending change
    ASSERT_EQ(reconnects().size(), 1u);
    EXPECT_EQ(reconnects()[0]["fps"], 120);
    emitAndSettle(connectedEvent(2, "reconnected", 1920, 1080, 120, false));
    // The pending change starts at once, with the latest settings; no switch toast for the first.
    ASSERT_EQ(reconnects().size(), 2u);
    EXPECT_EQ(reconnects()[1]["fps"], 60);
    EXPECT_EQ(reconnects()[1]["height"], 1080);
    EXPECT_EQ(argsSince("qv_viewer_toast", 1), (std::vector<std::string>{kApplying, kApplying}));
    emitAndSettle(connectedEvent(2, "reconnected", 1920, 1080, 60, false));
    EXPECT_EQ(reconnects().size(), 2u);
    EXPECT_EQ(
        argsSince("qv_viewer_toast", 1),
        (std::vector<std::string>{kApplying, kApplying, "已切换：1920×1080 @ 60 fps · H.264"}));
    EXPECT_EQ(ctl_.status->get(), "Office 1920×1080 @ 60 fps · 149 Mbit/s · H.264");
    auto config = core::Config::load();
    EXPECT_EQ(config.settings.fps, 60);
    EXPECT_EQ(config.settings.resolution, core::Resolution::R1080);
}

// The main window's status line and settings follow the stream in use: a reconnect for a new
// frame rate or another display, and a stream the host changes by itself, each set the new line
// (and the settings the viewer connected with) and then tell the window; a reconnect to the same
// stream (game mode) and a stream event changing nothing leave both alone.
TEST_F(DriverTest, TheStatusLineFollowsTheStreamInUseAndTheWindowIsTold) {
    std::mutex mu;
    std::vector<std::string> told;  // the status line at each notification
    start();
    ctl_.notify->set([&, status = ctl_.status] {
        std::lock_guard lk(mu);
        told.push_back(status->get());
    });
    const auto toldSoFar = [&] {
        std::lock_guard lk(mu);
        return told;
    };
    ASSERT_TRUE(FakeQv::get().emitViewer(handle_, connectedEvent()));
    settle();
    std::vector<std::string> want = {"Office 3840×2160 @ 120 fps · 149 Mbit/s · HEVC"};
    EXPECT_EQ(toldSoFar(), want);

    emitAndSettle(cmd(1200));  // 30 fps
    EXPECT_EQ(ctl_.settings->get()->fps, 120) << "published once the viewer has connected";
    emitAndSettle(connectedEvent(2, "reconnected", 3840, 2160, 30));
    want.push_back("Office 3840×2160 @ 30 fps · 149 Mbit/s · HEVC");
    EXPECT_EQ(toldSoFar(), want);
    EXPECT_EQ(ctl_.settings->get()->fps, 30);

    emitAndSettle(cmd(1201));  // 60 fps
    emitAndSettle(connectedEvent(2, "reconnected", 3840, 2160, 60));
    want.push_back("Office 3840×2160 @ 60 fps · 149 Mbit/s · HEVC");
    EXPECT_EQ(toldSoFar(), want);

    emitAndSettle(cmd(1000));  // the first display, 2560×1440
    json onFirst = json::parse(connectedEvent(2, "reconnected", 2560, 1440, 60, false));
    onFirst["display_id"] = 1;
    emitAndSettle(onFirst.dump());
    want.push_back("Office 2560×1440 @ 60 fps · 149 Mbit/s · H.264");
    EXPECT_EQ(toldSoFar(), want);

    emitAndSettle(cmd(1501));  // game mode: a reconnect to the same stream
    ASSERT_EQ(FakeQv::get().calls("qv_viewer_reconnect").size(), 4u);
    json same = onFirst;
    emitAndSettle(same.dump());
    EXPECT_EQ(toldSoFar(), want);

    for (int i = 0; i < 2; ++i)  // the second changes nothing
        emitAndSettle(R"({"event":"stream","width":1920,"height":1080,"fps":60,"kbps":40500})");
    want.push_back("Office 1920×1080 @ 60 fps · 40 Mbit/s · H.264");
    EXPECT_EQ(toldSoFar(), want);
    EXPECT_EQ(ctl_.status->get(), want.back());
    finish();
}

TEST_F(DriverTest, GameModeReconnectToastsItsOwnText) {
    connect();
    mark();
    emitAndSettle(cmd(1501));
    ASSERT_EQ(reconnects().size(), 1u);
    emitAndSettle(connectedEvent(2, "reconnected"));
    EXPECT_EQ(argsSince("qv_viewer_toast", 1), (std::vector<std::string>{kGameOn}));
}

TEST_F(DriverTest, AFailedReconnectRollsBackSettingsAndGameMode) {
    connect();
    mark();
    emitAndSettle(cmd(1501));  // game mode on: reconnect with the cursor in the video
    emitAndSettle(cmd(1105));  // and a resolution while it runs: pending, then dropped
    ASSERT_EQ(reconnects().size(), 1u);
    EXPECT_EQ(reconnects()[0]["cursor_in_video"], true);
    emitAndSettle(R"({"event":"reconnect_failed","error":"x","restored":true})");
    EXPECT_EQ(commands(), (std::vector<std::string>{"game_on", "game_off"}));
    EXPECT_EQ(argsSince("qv_viewer_toast", 1).back(), kRestored);
    EXPECT_EQ(reconnects().size(), 1u);
    // The settings file holds the restored settings again.
    EXPECT_EQ(core::Config::load().settings.resolution, core::Resolution::R1440);
    // The next change starts from the restored request: game mode off, old resolution kept.
    emitAndSettle(cmd(1200));
    ASSERT_EQ(reconnects().size(), 2u);
    EXPECT_EQ(reconnects()[1]["cursor_in_video"], false);
    EXPECT_EQ(reconnects()[1]["height"], 1440);
    EXPECT_EQ(reconnects()[1]["fps"], 30);

    mark();
    emitAndSettle(R"({"event":"reconnect_failed","error":"被控端拒绝","restored":false})");
    EXPECT_EQ(argsSince("qv_viewer_toast", 1), (std::vector<std::string>{"切换失败：被控端拒绝"}));
    EXPECT_TRUE(commands().empty());  // game mode was already off
}

TEST_F(DriverTest, ViewerCommandsByNameGoThroughTheSession) {
    // Without a session nothing happens.
    app::viewer_command("close");
    app::viewer_command("menu_full");
    EXPECT_TRUE(FakeQv::get().calls("qv_viewer_close").empty());
    EXPECT_TRUE(FakeQv::get().calls("qv_viewer_command").empty());
    connect();
    mark();
    app::viewer_command("close");
    ASSERT_TRUE(waitFor([] { return !FakeQv::get().calls("qv_viewer_close").empty(); }));
    app::viewer_command("menu_full");  // not a session command: straight to the viewer
    EXPECT_EQ(commands(), (std::vector<std::string>{"menu_full"}));
    EXPECT_EQ(since("qv_viewer_command").back().args.at(0), std::to_string(handle_));
}

}  // namespace
