// The tray icon's drawing and tooltip, the single-instance socket, and the path without a
// system tray (the offscreen platform has none).
#include "ui/tray.h"

#include <gtest/gtest.h>

#include <QFile>
#include <fstream>
#include <future>

#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/single_instance.h"
#include "ui/state.h"

namespace ovrin::ui {
namespace {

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
        if (c.session) state->session = ActiveSession{"10.0.0.9", "pw", {}, 47800, true};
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
};

TEST_F(SingleInstanceTest, SecondLaunchAsksTheFirstToOpenItsWindow) {
    EXPECT_FALSE(ask_running_instance(path(), true));  // nobody listens yet
    int opened = 0;
    auto server = InstanceServer::listen(path(), [&] { ++opened; });
    ASSERT_TRUE(server);
    EXPECT_TRUE(ask_running_instance(path(), true));
    EXPECT_TRUE(wait_until([&] { return opened == 1; }));
    // A background start only looks: nothing opens.
    EXPECT_TRUE(ask_running_instance(path(), false));
    EXPECT_TRUE(ask_running_instance(path(), true));
    EXPECT_TRUE(wait_until([&] { return opened == 2; }));
    server.reset();
    EXPECT_FALSE(ask_running_instance(path(), true));
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsReplaced) {
    { std::ofstream(path().toStdString()) << "left over"; }
    EXPECT_FALSE(ask_running_instance(path(), true));
    int opened = 0;
    auto server = InstanceServer::listen(path(), [&] { ++opened; });
    ASSERT_TRUE(server);
    EXPECT_TRUE(ask_running_instance(path(), true));
    EXPECT_TRUE(wait_until([&] { return opened == 1; }));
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
    // Nobody listens: the later launch must run on its own.
    EXPECT_EQ(hand_over_session(path(), request).outcome, HandOver::NoAnswer);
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
    // The later launch blocks until the instance answers; the instance needs this thread's
    // event loop, so the launch's side runs on a thread of its own.
    auto hand_over = [&] {
        auto handed =
            std::async(std::launch::async, [&] { return hand_over_session(path(), request); });
        EXPECT_TRUE(wait_until(
            [&] { return handed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return handed.get();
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
