/*
 * Checks the arithmetic that turns settings and a host's native size into StreamParams, and the
 * sharing between copies of a SessionCtl. Settings::to_params works out size, bitrate and codec;
 * SessionRequest::params gives the same until an explicit size, an explicit bitrate or game mode
 * overrides a part. Both are tested by tables whose row name is printed when a check fails. The
 * SessionCtl tests act through one copy and look at the other, all on one thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/session.h"

namespace ovrin::core {
namespace {

using Native = std::optional<std::pair<uint32_t, uint32_t>>;
using Size = std::optional<std::pair<uint16_t, uint16_t>>;

// A known size, written as a call so each table row stays on a line or two.
Native native(uint32_t width, uint32_t height) {
    return std::pair{width, height};
}
Size size(uint16_t width, uint16_t height) {
    return std::pair{width, height};
}

Settings make(Resolution r, uint16_t fps, Quality q, Codec codec = Codec::Auto,
              uint32_t custom_mbps = 80) {
    // custom_mbps counts only with Quality::Custom, so the other rows leave it at its default.
    // Fields not set here keep the defaults of Settings.
    Settings s;
    s.resolution = r;
    s.fps = fps;
    s.quality = q;
    s.codec = codec;
    s.custom_mbps = custom_mbps;
    return s;
}

// The rate is pixels × fps × bits per pixel / 1000 with the fraction dropped, at 0.08 for High,
// 0.15 for Ultra and 0.3 for Original: 3840 × 2160 × 120 × 0.15 / 1000 = 149299.2 gives 149299. It
// is then kept within 3000 and 400000, which caps 4K Original at 240 fps, 597196 by the formula.
TEST(StreamParams, WorkedExamples) {
    struct Case {
        const char* name;
        Settings settings;
        Native native;
        // Matters under Codec::Auto alone, which picks HEVC for a 4K picture if it can be decoded.
        // An explicit HEVC or H.264 stands regardless.
        bool hevc_supported;
        uint16_t width, height;
        uint32_t kbps;
        bool hevc;
    };
    using R = Resolution;
    using Q = Quality;
    // Width and height stay those of the chosen resolution; the native size changes only the
    // pixels counted. 3024 × 1964 fitted into 2560 × 1440 counts as 2217 × 1440, so 57464. 1920 ×
    // 1080 is not enlarged to 4K, so 18662 and no HEVC. Native with an unknown size gives 0 × 0
    // but counts as 2560 × 1440, so 17694.
    const std::vector<Case> cases = {
        {"defaults, no native size", Settings{}, std::nullopt, true, 2560, 1440, 66355, false},
        {"box fitted to a taller native", make(R::R1440, 120, Q::Ultra), native(3024, 1964), false,
         2560, 1440, 57464, false},
        {"4K with HEVC decoding", make(R::R2160, 120, Q::Ultra), native(3840, 2160), true, 3840,
         2160, 149299, true},
        {"4K without HEVC decoding", make(R::R2160, 120, Q::Ultra), native(3840, 2160), false, 3840,
         2160, 149299, false},
        {"below the upper limit", make(R::R2160, 144, Q::Original), native(3840, 2160), false, 3840,
         2160, 358318, false},
        {"raised to the lower limit", make(R::R720, 30, Q::Smooth), native(1280, 720), false, 1280,
         720, 3000, false},
        {"never enlarged", make(R::R2160, 60, Q::Ultra), native(1920, 1080), true, 3840, 2160,
         18662, false},
        {"native, size unknown", make(R::Native, 60, Q::High), std::nullopt, false, 0, 0, 17694,
         false},
        {"native 4K picks HEVC", make(R::Native, 60, Q::High), native(3840, 2160), true, 0, 0,
         39813, true},
        {"custom below 2", make(R::R1440, 120, Q::Custom, Codec::Auto, 1), std::nullopt, false,
         2560, 1440, 2000, false},
        {"custom above 400", make(R::R1440, 120, Q::Custom, Codec::Auto, 500), std::nullopt, false,
         2560, 1440, 400000, false},
        {"custom 80", make(R::R1440, 120, Q::Custom, Codec::Auto, 80), std::nullopt, false, 2560,
         1440, 80000, false},
        {"above 400000 is capped", make(R::R2160, 240, Q::Original), native(3840, 2160), false,
         3840, 2160, 400000, false},
        {"H264 chosen on 4K", make(R::R2160, 60, Q::Ultra, Codec::H264), native(3840, 2160), true,
         3840, 2160, 74649, false},
        {"HEVC chosen without decoding", make(R::R720, 60, Q::Ultra, Codec::Hevc),
         native(1280, 720), false, 1280, 720, 8294, true},
        {"zero native width: height decides", make(R::R1080, 60, Q::Ultra), native(0, 2160), false,
         1920, 1080, 3000, false},
    };
    for (const Case& c : cases) {
        // The password and display id are not compared here; the next test does that.
        const StreamParams p = c.settings.to_params("pw", 7, c.native, c.hevc_supported);
        EXPECT_EQ(p.width, c.width) << c.name;
        EXPECT_EQ(p.height, c.height) << c.name;
        EXPECT_EQ(p.kbps, c.kbps) << c.name;
        EXPECT_EQ(p.hevc, c.hevc) << c.name;
    }
}

TEST(StreamParams, CarriesTheRestOfTheSettings) {
    Settings s = make(Resolution::R1080, 90, Quality::High);
    s.cursor_in_video = true;
    // The expected record below says nothing of these three, so turning them off must leave its
    // defaults in place.
    s.audio = false;
    s.clipboard = false;
    s.swap_ctrl_cmd = false;
    const StreamParams p = s.to_params("secret", 42, std::nullopt, false);
    StreamParams want;
    want.password = "secret";
    // The product is 14929.92; the fraction is dropped, not rounded.
    want.kbps = 14929;  // 1920 x 1080 x 90 x 0.08 / 1000
    want.display_id = 42;
    want.width = 1920;
    want.height = 1080;
    want.fps = 90;
    want.cursor_in_video = true;
    // Compares whole records, so a field that to_params sets unexpectedly fails as well.
    EXPECT_EQ(p, want);
    EXPECT_FALSE(p.viewport.has_value());
}

TEST(SessionRequestParams, ExplicitSizeBitrateAndGameMode) {
    struct Case {
        const char* name;
        Codec codec;
        Size size;
        std::optional<uint32_t> bitrate;
        bool hevc_supported;
        bool cursor_setting;
        // The cursor is drawn into the video if either the setting or game mode asks for it; the
        // last two rows turn on one each.
        bool game_mode;
        uint16_t width, height;
        uint32_t kbps;
        bool hevc, cursor;
    };
    // With no size or bitrate given, R2160 on a 3840 x 2160 host at 60 fps Ultra: 74649 kbps.
    const std::vector<Case> cases = {
        {"nothing explicit", Codec::Auto, std::nullopt, std::nullopt, true, false, false, 3840,
         2160, 74649, true, false},
        {"1080p size keeps H.264 with support", Codec::Auto, size(1920, 1080), std::nullopt, true,
         false, false, 1920, 1080, 74649, false, false},
        {"4K size picks HEVC with support", Codec::Auto, size(3840, 2160), std::nullopt, true,
         false, false, 3840, 2160, 74649, true, false},
        {"4K size without support", Codec::Auto, size(3840, 2160), std::nullopt, false, false,
         false, 3840, 2160, 74649, false, false},
        {"explicit HEVC kept for a small size", Codec::Hevc, size(1280, 720), std::nullopt, false,
         false, false, 1280, 720, 74649, true, false},
        {"explicit H264 kept for a large size", Codec::H264, size(3840, 2160), std::nullopt, true,
         false, false, 3840, 2160, 74649, false, false},
        {"bitrate replaces, no limits", Codec::Auto, std::nullopt, 900000, true, false, false, 3840,
         2160, 900000, true, false},
        {"tiny bitrate kept", Codec::Auto, std::nullopt, 1, true, false, false, 3840, 2160, 1, true,
         false},
        {"game mode draws the cursor", Codec::Auto, std::nullopt, std::nullopt, true, false, true,
         3840, 2160, 74649, true, true},
        {"setting on without game mode", Codec::Auto, std::nullopt, std::nullopt, true, true, false,
         3840, 2160, 74649, true, true},
    };
    for (const Case& c : cases) {
        SessionRequest r;
        r.host = "10.0.0.2";
        r.password = "pw";
        r.settings = make(Resolution::R2160, 60, Quality::Ultra, c.codec);
        r.settings.cursor_in_video = c.cursor_setting;
        r.native = native(3840, 2160);
        r.display_id = 3;
        // An explicit size decides the codec under Auto but leaves the bitrate alone: 1920 × 1080
        // still gets the 74649 kbps worked out for 4K.
        r.size = c.size;
        // An explicit bitrate is taken as it is, past the limits that to_params keeps: both 1 and
        // 900000 come through unchanged.
        r.bitrate = c.bitrate;
        r.hevc_supported = c.hevc_supported;
        const StreamParams p = r.params(c.game_mode);
        EXPECT_EQ(p.width, c.width) << c.name;
        EXPECT_EQ(p.height, c.height) << c.name;
        EXPECT_EQ(p.kbps, c.kbps) << c.name;
        EXPECT_EQ(p.hevc, c.hevc) << c.name;
        EXPECT_EQ(p.cursor_in_video, c.cursor) << c.name;
        EXPECT_EQ(p.password, "pw") << c.name;
        EXPECT_EQ(p.display_id, 3u) << c.name;
    }
}

TEST(SessionCtl, CopiesShareEveryPart) {
    SessionCtl ui;
    // The copy holds pointers to the same parts, so what one side stores the other sees, in both
    // directions.
    SessionCtl driver = ui;
    int fired = 0;
    driver.notify->call();  // unset: nothing happens
    ui.notify->set([&] { ++fired; });
    driver.connected->store(true);
    driver.status->set("正在连接 10.0.0.2…");
    driver.notify->call();
    ui.stop->store(true);

    EXPECT_TRUE(ui.connected->load());
    EXPECT_EQ(ui.status->get(), "正在连接 10.0.0.2…");
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(driver.stop->load());
    // Checked after stop was set above, so a part shared by all records would show up as true
    // here.
    EXPECT_FALSE(SessionCtl{}.stop->load()) << "a new record shares nothing";
}

TEST(SessionCtl, CallbackMayReplaceItselfWhileRunning) {
    SessionCtl ctl;
    int fired = 0;
    // The slot's lock is not held during the call, so this neither deadlocks nor frees the
    // running callback.
    ctl.notify->set([&] {
        ++fired;
        // Clears the slot from inside the call it is running, so the second call below finds no
        // callback and the count stays at 1.
        ctl.notify->set(nullptr);
    });
    ctl.notify->call();
    ctl.notify->call();
    EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace ovrin::core
