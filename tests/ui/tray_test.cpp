// The tray icon's drawing and tooltip, the single-instance socket, and the path without a
// system tray (the offscreen platform has none).
#include "ui/tray.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLocalServer>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/single_instance.h"
#include "ui/state.h"

namespace ovrin::ui {
namespace {

using namespace std::chrono_literals;
using test::FakeHooks;
using test::wait_until;

int alpha(const QImage& image, int x, int y) {
    return qAlpha(image.pixel(x, y));
}

TEST(TrayIcon, AlphaMaskAtSampledPixels) {
    struct Case {
        bool filled;
        int x, y, alpha;
    } const cases[] = {
        {false, 18, 15, 0},    // inside the ring
        {false, 3, 10, 255},   // on the ring's left edge
        {true, 18, 15, 255},   // the filled screen
        {false, 2, 10, 191},   // the outer edge at 2.16 covers 12 of 16 samples
        {false, 18, 27, 255},  // the neck
        {false, 18, 30, 255},  // the base
        {false, 0, 0, 0},     {true, 35, 35, 0}, {false, 4, 15, 255},  // the ring ends at 5.04
        {false, 5, 15, 0},
    };
    const QImage outline = draw_tray_icon(false), filled = draw_tray_icon(true);
    ASSERT_EQ(outline.size(), QSize(36, 36));
    ASSERT_EQ(outline.format(), QImage::Format_RGBA8888);
    for (const auto& c : cases)
        EXPECT_EQ(alpha(c.filled ? filled : outline, c.x, c.y), c.alpha)
            << (c.filled ? "filled" : "outline") << " (" << c.x << ", " << c.y << ")";
    // Only alpha is drawn.
    for (const QImage* image : {&outline, &filled})
        for (int y = 0; y < 36; ++y)
            for (int x = 0; x < 36; ++x)
                ASSERT_EQ(image->pixel(x, y) & 0xffffffu, 0u) << x << "," << y;
}

TEST(TrayIcon, CoverageCountsSamplesInsideTheRoundedCorner) {
    EXPECT_EQ(rounded_rect_coverage(0, 0, 0, 0, 10, 10, 0), 1.0f);
    EXPECT_EQ(rounded_rect_coverage(0, 0, 0.5f, 0, 10, 10, 0), 0.5f);
    // The corner pixel of a radius-4 rectangle lies outside the arc.
    EXPECT_EQ(rounded_rect_coverage(0, 0, 0, 0, 10, 10, 4), 0.0f);
    EXPECT_EQ(rounded_rect_coverage(4, 0, 0, 0, 10, 10, 4), 1.0f);
}

TEST(TrayIcon, TintKeepsAlpha) {
    QImage tinted = tint_tray_icon(draw_tray_icon(false), QColor(255, 255, 255));
    EXPECT_EQ(tinted.pixel(3, 10), qRgba(255, 255, 255, 255));
    EXPECT_EQ(qAlpha(tinted.pixel(2, 10)), 191);
    EXPECT_EQ(qAlpha(tinted.pixel(18, 15)), 0);
}

class TrayStateTest : public test::UiTest {
  protected:
    std::unique_ptr<AppState> make() {
        AppStateOptions options;
        options.start_scanner = false;
        options.quit = [] {};
        return std::make_unique<AppState>(fake.hooks(), std::move(options));
    }
    FakeHooks fake;
};

TEST_F(TrayStateTest, TooltipFirstMatchWins) {
    auto state = make();
    struct Case {
        bool session, peer, hosting;
        const char* tooltip;
    } const cases[] = {
        {false, false, false, "ovrin"},
        {false, false, true, "ovrin · 允许被控"},
        {false, true, true, "ovrin · 被控中 Bob 192.168.1.7"},
        {true, true, true, "ovrin · 正在控制 10.0.0.9"},
        {true, false, false, "ovrin · 正在控制 10.0.0.9"},
    };
    for (const auto& c : cases) {
        state->session.reset();
        if (c.session)
            state->session = ActiveSession{"10.0.0.9", "pw", {}, 47800, true, {}, {}, false};
        state->peer = c.peer ? std::optional<std::string>("Bob 192.168.1.7") : std::nullopt;
        state->hosting = c.hosting;
        EXPECT_EQ(tray_tooltip(*state), c.tooltip);
    }
    state->session.reset();
}

TEST_F(TrayStateTest, WithoutATrayReportsAndRunsOn) {
    auto state = make();
    ::testing::internal::CaptureStderr();
    auto tray = install_tray(*state);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tray, nullptr);
    EXPECT_FALSE(tray_installed());
    EXPECT_EQ(err, "tray icon: no system tray is available\n");
    // The state goes on working without it.
    state->on_msg(msg::Tray{uint8_t(TrayCommand::ToggleHosting)});
    EXPECT_TRUE(state->hosting);
}

class SingleInstanceTest : public test::UiTest {
  protected:
    QString path() const { return QString::fromStdString((home() / "instance").string()); }
    std::string lock_path() const { return (home() / "instance.lock").string(); }
    static std::chrono::steady_clock::time_point in(std::chrono::milliseconds ms) {
        return std::chrono::steady_clock::now() + ms;
    }
    // The later launch blocks until the instance answers; the instance needs this thread's
    // event loop, so the launch's side runs on a thread of its own.
    static HandOver answered(std::function<HandOver()> ask) {
        auto handed = std::async(std::launch::async, std::move(ask));
        EXPECT_TRUE(wait_until(
            [&] { return handed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return handed.get();
    }
};

// One lock per user and display: taken once, refused to anyone else while its holder lives,
// free again the moment the holder lets go (a crash closes the descriptor just as this does),
// and a file left behind blocks nobody.
TEST_F(SingleInstanceTest, TheLockIsTakenOnceAndComesFreeWithItsHolder) {
    { std::ofstream(lock_path()) << "left over"; }
    std::optional<InstanceLock> first = InstanceLock::take(lock_path());
    EXPECT_EQ(first->state(), InstanceLock::Ours) << first->error();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(InstanceLock::take(lock_path()).state(), InstanceLock::Held);
    first.reset();
    InstanceLock second = InstanceLock::take(lock_path());
    EXPECT_EQ(second.state(), InstanceLock::Ours);
    // Moved, it is still held.
    InstanceLock moved = std::move(second);
    EXPECT_EQ(InstanceLock::take(lock_path()).state(), InstanceLock::Held);
    EXPECT_EQ(moved.state(), InstanceLock::Ours);

    const InstanceLock nowhere = InstanceLock::take((home() / "missing" / "x.lock").string());
    EXPECT_EQ(nowhere.state(), InstanceLock::Unavailable);
    EXPECT_NE(nowhere.error().find("missing/x.lock: "), std::string::npos) << nowhere.error();
}

TEST_F(SingleInstanceTest, OneInstancePerDisplayWhateverItsScreen) {
    const std::pair<std::string, std::string> cases[] = {
        {":0", ":0"},
        {":0.0", ":0"},
        {":0.1", ":0"},
        {":12", ":12"},
        {"localhost:10.0", "localhost:10"},
        {"host.lan:1", "host.lan:1"},
        // The local server's spellings are one display.
        {"unix:0", ":0"},
        {"unix:0.0", ":0"},
        {"unix/:0", ":0"},
        {"unix/unix:3.1", ":3"},
        {":03", ":3"},
        {"unix:00", ":0"},
        // Over TCP (even to this machine) or to another host it is not the local socket.
        {"tcp/localhost:0", "tcp_localhost:0"},
        {"localhost:0", "localhost:0"},
        {"unix:x", "unix:x"},
        {"../../x", ".._.._x"},
        {"", "none"},
    };
    for (const auto& [display, key] : cases)
        EXPECT_EQ(instance_display_key(display), key) << display;
    EXPECT_NE(instance_paths(":0").socket, instance_paths(":1").socket);
    EXPECT_NE(instance_paths(":0").lock, instance_paths(":1").lock);
    EXPECT_EQ(instance_paths(":0").lock, instance_paths(":0.0").lock);
    EXPECT_EQ(instance_paths(":0").socket, instance_paths("unix:0.0").socket);
}

// Also in a state folder deeper than a socket's address holds.
TEST_F(SingleInstanceTest, ASecondLaunchHearsThatTheFirstOpenedItsWindow) {
    const std::filesystem::path deep = home() / std::string(120, 'd');
    std::filesystem::create_directories(deep);
    for (const QString& at : {path(), QString::fromStdString((deep / "instance").string())}) {
        SCOPED_TRACE(at.toStdString());
        // Nobody listens yet.
        EXPECT_EQ(ask_to_open_window(at, in(2000ms)).outcome, HandOver::NoListener);
        int opened = 0;
        auto server = InstanceServer::listen(at, [&] { ++opened; });
        ASSERT_TRUE(server);
        for (int n = 1; n <= 2; ++n) {
            EXPECT_EQ(answered([&] { return ask_to_open_window(at, in(10000ms)); }).outcome,
                      HandOver::Taken);
            EXPECT_EQ(opened, n);
        }
        server.reset();
        EXPECT_EQ(ask_to_open_window(at, in(2000ms)).outcome, HandOver::NoListener);
        EXPECT_FALSE(std::filesystem::exists(at.toStdString()));
    }
}

// An instance that takes the connection and never answers (stopped, or hung) keeps a later
// launch no longer than its deadline, and that launch can tell it from one that is not there.
TEST_F(SingleInstanceTest, AnInstanceThatNeverAnswersIsToldApartAfterTheDeadline) {
    // A socket nobody serves: the kernel accepts into its backlog, nothing reads.
    const QString silent = QString::fromStdString((home() / "silent").string());
    QLocalServer deaf;
    ASSERT_TRUE(deaf.listen(silent));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask_to_open_window(silent, in(300ms)).outcome, HandOver::NoAnswer);
    core::SessionRequest request;
    request.host = "127.0.0.1";
    EXPECT_EQ(hand_over_session(silent, request, in(300ms)).outcome, HandOver::NoAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsReplaced) {
    { std::ofstream(path().toStdString()) << "left over"; }
    EXPECT_EQ(ask_to_open_window(path(), in(2000ms)).outcome, HandOver::NoListener);
    int opened = 0;
    auto server = InstanceServer::listen(path(), [&] { ++opened; });
    ASSERT_TRUE(server);
    EXPECT_EQ(answered([&] { return ask_to_open_window(path(), in(10000ms)); }).outcome,
              HandOver::Taken);
    EXPECT_EQ(opened, 1);
}

TEST(SessionHandOver, TheRequestCrossesWholeAndMalformedLinesAreRefused) {
    core::SessionRequest full;
    full.host = "192.168.1.20";
    full.password = "密码 \"x\"\n";
    full.port = 47810;
    full.display_id = 3;
    full.hevc_supported = true;
    full.bitrate = 25000;
    full.native = std::pair<uint32_t, uint32_t>{3840, 2160};
    full.size = std::pair<uint16_t, uint16_t>{1280, 720};
    full.settings.fps = 60;
    full.settings.codec = core::Codec::H264;
    full.settings.audio = false;
    core::SessionRequest plain;
    plain.host = "host.local";
    plain.port = 47800;
    for (const auto& r : {full, plain}) {
        const std::string line = encode_session_request(r);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        auto back = decode_session_request(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->host, r.host);
        EXPECT_EQ(back->password, r.password);
        EXPECT_EQ(back->port, r.port);
        EXPECT_EQ(back->display_id, r.display_id);
        EXPECT_EQ(back->hevc_supported, r.hevc_supported);
        EXPECT_EQ(back->bitrate, r.bitrate);
        EXPECT_EQ(back->native, r.native);
        EXPECT_EQ(back->size, r.size);
        EXPECT_EQ(back->settings, r.settings);
    }
    const std::string good = encode_session_request(plain);
    for (std::string bad :
         {std::string("open"), std::string("session "), std::string("session []"),
          good.substr(0, good.size() - 1),
          std::string(R"(session {"host":"h","password":"","port":70000,)"
                      R"("display_id":0,"hevc_supported":false,"settings":"{}"})"),
          std::string(R"(session {"host":"","password":"","port":1,)"
                      R"("display_id":0,"hevc_supported":false,"settings":"{}"})")})
        EXPECT_FALSE(decode_session_request(bad)) << bad;
}

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsSessionToTheRunningOneOrHearsWhyNot) {
    core::SessionRequest request;
    request.host = "127.0.0.1";
    request.password = "271828";
    request.port = 47900;
    // Nobody listens.
    EXPECT_EQ(hand_over_session(path(), request, in(2000ms)).outcome, HandOver::NoListener);
    std::vector<core::SessionRequest> taken;
    std::optional<std::string> refusal;
    int opened = 0;
    auto server = InstanceServer::listen(
        path(), [&] { ++opened; },
        [&](core::SessionRequest r) {
            taken.push_back(std::move(r));
            return refusal;
        });
    ASSERT_TRUE(server);
    auto hand_over = [&] {
        return answered([&] { return hand_over_session(path(), request, in(10000ms)); });
    };
    const HandOver first = hand_over();
    EXPECT_EQ(first.outcome, HandOver::Taken);
    EXPECT_EQ(first.reason, "");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].host, "127.0.0.1");
    EXPECT_EQ(taken[0].password, "271828");
    EXPECT_EQ(taken[0].port, 47900);

    // Refused: the answer carries the reason whole, on one line.
    refusal = "已有会话进行中（正在控制 10.0.0.9）\n：请先断开";
    const HandOver second = hand_over();
    EXPECT_EQ(second.outcome, HandOver::Refused);
    EXPECT_EQ(second.reason, "已有会话进行中（正在控制 10.0.0.9） ：请先断开");
    // A reason longer than an answer may be is cut between characters.
    refusal = std::string(5000, 'x') + "会话";
    refusal->insert(4089, "会");
    const HandOver third = hand_over();
    EXPECT_EQ(third.outcome, HandOver::Refused);
    EXPECT_EQ(third.reason, std::string(4089, 'x'));
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace ovrin::ui
