// The connect form's pure parts: the estimate and the custom bitrate parser.
#include "ui/connect_form.h"

#include <gtest/gtest.h>

namespace ovrin::ui {
namespace {

using core::Codec;
using core::Quality;
using core::Resolution;

// Pins down what the connect form tells the user before connecting: stream size, bitrate, codec,
// warnings and summary line, all computed by `estimate` from the settings, the display's size and
// the HEVC probe. Each table row is an independent call with its full expected result. The custom
// bitrate parser is tested apart from it: it accepts numbers outside the usable range, such as 0
// and 401, while `estimate` does the limiting.
core::Settings settings(Resolution r, uint16_t fps, Quality q, Codec c, uint32_t mbps = 80) {
    core::Settings s;
    s.resolution = r;
    s.fps = fps;
    s.quality = q;
    s.codec = c;
    // Counts only with Quality::Custom: the Smooth rows keep the default 80 and still expect 3000
    // kbit/s.
    s.custom_mbps = mbps;
    return s;
}

TEST(Estimate, Table) {
    const auto h264_4k =
        "提示：4K 建议用 HEVC，前提是被控端有 VAAPI 硬件编码；软件编码 4K 一帧 x264 约 25 ms，x265 "
        "约 170 ms。";
    const auto no_hevc = "这台电脑不能解码 HEVC（显卡不支持 HEVC 硬件解码）：请改用 H.264。";
    const auto high = "码率很高：需要千兆有线网络。Wi-Fi 下建议「超清」或更低。";
    using Native = std::optional<std::pair<uint32_t, uint32_t>>;
    const auto native = [](uint32_t w, uint32_t h) { return Native{{w, h}}; };
    struct Case {
        core::Settings settings;
        Native native;
        // 0: cannot decode HEVC, 1: can, 2: not known yet.
        uint8_t hevc;
        uint32_t w, h, kbps;
        bool is_hevc;
        const char* hint;  // the one hint expected, or none
        // Null where the row leaves the summary text unchecked.
        const char* line;
    };
    // Preset bitrates are width x height x fps x a factor per quality, cut to whole kbit/s: Ultra
    // at 2560 x 1440 x 120 x 0.15 gives 66355, and High at 3342 x 2160 x 60 x 0.08 = 34649.9 gives
    // 34649. The codec does not change the figure, as the 4K rows show with 39813 for both. Custom
    // values are held between 2000 and 400000 kbit/s, so 1 and 500 Mbit/s land on those ends.
    const Case cases[] = {
        {settings(Resolution::R1440, 120, Quality::Ultra, Codec::Auto), std::nullopt, 1, 2560, 1440,
         66355, false, nullptr, "预计 2560×1440 @ 120 fps  ·  H.264  ·  约 66 Mbit/s"},
        {settings(Resolution::R1440, 144, Quality::Original, Codec::Auto), std::nullopt, 1, 2560,
         1440, 159252, false, high, "预计 2560×1440 @ 144 fps  ·  H.264  ·  约 159 Mbit/s"},
        // Never larger than the display, aspect kept: 0.9669 of 3456 x 2234.
        {settings(Resolution::R2160, 60, Quality::High, Codec::Auto), native(3456, 2234), 1, 3342,
         2160, 34649, true, nullptr, "预计 3342×2160 @ 60 fps  ·  HEVC  ·  约 35 Mbit/s"},
        {settings(Resolution::R2160, 60, Quality::High, Codec::H264), native(3840, 2160), 1, 3840,
         2160, 39813, false, h264_4k, nullptr},
        {settings(Resolution::R2160, 60, Quality::High, Codec::Hevc), native(3840, 2160), 0, 3840,
         2160, 39813, true, no_hevc, nullptr},
        // The probe not answered yet counts as capable.
        {settings(Resolution::Native, 60, Quality::High, Codec::Auto), native(3840, 2160), 2, 3840,
         2160, 39813, true, nullptr, nullptr},
        // Auto on a machine that cannot decode HEVC stays H.264 and warns about 4K.
        {settings(Resolution::Native, 60, Quality::High, Codec::Auto), native(3840, 2160), 0, 3840,
         2160, 39813, false, h264_4k, nullptr},
        {settings(Resolution::R1440, 60, Quality::Custom, Codec::Auto, 1), std::nullopt, 1, 2560,
         1440, 2000, false, nullptr, "预计 2560×1440 @ 60 fps  ·  H.264  ·  约 2 Mbit/s"},
        {settings(Resolution::R1440, 60, Quality::Custom, Codec::Auto, 500), std::nullopt, 1, 2560,
         1440, 400000, false, high, nullptr},
        // Lower limit: 1280 x 720 x 30 x 0.04 = 1105 kbit/s.
        {settings(Resolution::R720, 30, Quality::Smooth, Codec::Auto), std::nullopt, 1, 1280, 720,
         3000, false, nullptr, "预计 1280×720 @ 30 fps  ·  H.264  ·  约 3 Mbit/s"},
        // A preset larger than the display: the display's size.
        {settings(Resolution::R2160, 30, Quality::Smooth, Codec::Auto), native(1920, 1080), 1, 1920,
         1080, 3000, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto e = estimate(c.settings, c.native, c.hevc);
        SCOPED_TRACE(e.line);
        EXPECT_EQ(e.width, c.w);
        EXPECT_EQ(e.height, c.h);
        EXPECT_EQ(e.kbps, c.kbps);
        EXPECT_EQ(e.hevc, c.is_hevc);
        // Compares the whole list, so an extra hint fails as well as a missing one. The null test
        // comes first because a std::string cannot be built from a null pointer.
        EXPECT_EQ(e.hints, c.hint ? std::vector<std::string>{c.hint} : std::vector<std::string>{});
        if (c.line) {
            EXPECT_EQ(e.line, c.line);
        }
    }
}

TEST(ParseMbps, Table) {
    // An empty optional means rejected, which differs from a valid 0. A leading plus and
    // surrounding spaces are accepted; a minus, a letter (the O in "8O") or no digits are not.
    // 4294967295 is the largest uint32_t, and one more must be refused rather than wrap to 0.
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"0", 0},
        {"401", 401},
        {"+80", 80},
        {" 12 ", 12},
        {"-5", {}},
        {"8O", {}},
        {"", {}},
        {"+", {}},
        {"4294967295", 4294967295u},
        {"4294967296", {}},
        {"99999999999999999999", {}},
    };
    // The quotes make the empty and space-padded inputs readable in a failure message.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_mbps(text), want) << '"' << text << '"';
}

}  // namespace
}  // namespace ovrin::ui
