/*
 * Runs the Downscaler on I420 frames made in memory and checks size, colour, averaging, refused
 * input, buffer reuse and the timing log. scale returns a shared frame, or null when it refuses
 * the input. Outputs come from a pool kept between calls, so a frame the caller still holds must
 * stay untouched by later calls. The constructor flag turns on the timing lines.
 */
#include "host/media/downscaler.h"

#include <gtest/gtest.h>

#include "platform/scaler.h"

namespace ovrin::host {
namespace {

struct Rgb {
    uint8_t r, g, b;
};
struct Yuv {
    int y, u, v;
};

// A 2 × 2 card of colour blocks, built from X11-style 32-bit pixels.
platform::FramePtr card(int w, int h, const Rgb (&quad)[4]) {
    std::vector<uint8_t> argb(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Quadrants are numbered row by row: in a 1920 × 1080 card, pixel (1500, 200) is right
            // and top, so it takes quad[1].
            const Rgb c = quad[(y >= h / 2) * 2 + (x >= w / 2)];
            uint8_t* p = &argb[(static_cast<size_t>(y) * w + x) * 4];
            // Bytes in memory run blue, green, red, alpha, which is a little-endian 0xAARRGGBB
            // word.
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0xff;
        }
    auto f = platform::I420Frame::make(w, h);
    EXPECT_TRUE(platform::argbToI420(argb.data(), w * 4, w, h, *f));
    return f;
}

// Each chroma sample covers 2 × 2 pixels, so pixel (5, 3) reads luma at (5, 3) but chroma at (2,
// 1).
Yuv at(const platform::I420Frame& f, int x, int y) {
    return {f.y()[y * f.strideY + x], f.u()[(y / 2) * f.strideUV + x / 2],
            f.v()[(y / 2) * f.strideUV + x / 2]};
}

TEST(Downscaler, TestCardKeepsSizeAndBt601Colours) {
    const Rgb quad[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    // BT.601 limited range of red, green, blue, white.
    const Yuv want[4] = {{82, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
    Downscaler scaler(false);
    struct Size {
        int w, h;
    } sizes[] = {{640, 360}, {1280, 720}, {962, 542}, {2560, 1440}};
    auto src = card(1920, 1080, quad);
    for (auto s : sizes) {
        auto out = scaler.scale(src, s.w, s.h);
        ASSERT_TRUE(out) << s.w;
        EXPECT_EQ(out->width, s.w);
        EXPECT_EQ(out->height, s.h);
        for (int q = 0; q < 4; ++q) {
            // Samples the middle of each quadrant, away from the edges where the filter mixes
            // neighbouring colours. At 640 × 360, quadrant 3 is read at (480, 270).
            const int x = (q % 2) * s.w / 2 + s.w / 4, y = (q / 2) * s.h / 2 + s.h / 4;
            const Yuv got = at(*out, x, y);
            EXPECT_NEAR(got.y, want[q].y, 2) << s.w << " quadrant " << q;
            EXPECT_NEAR(got.u, want[q].u, 2) << s.w << " quadrant " << q;
            EXPECT_NEAR(got.v, want[q].v, 2) << s.w << " quadrant " << q;
        }
    }
}

TEST(Downscaler, BoxFilterAveragesTheFootprint) {
    // Alternating black/white columns average to mid grey when halved.
    auto src = platform::I420Frame::make(64, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) src->y()[y * src->strideY + x] = (x % 2) ? 235 : 16;
    Downscaler scaler(false);
    auto out = scaler.scale(src, 32, 16);
    ASSERT_TRUE(out);
    // Each output pixel covers one column of 16 and one of 235, whose mean is 125.5; the tolerance
    // of 1 allows either rounding. Picking a single column would give 16 or 235.
    for (int x = 0; x < 32; ++x) EXPECT_NEAR(out->y()[5 * out->strideY + x], 126, 1);
}

TEST(Downscaler, InvalidSizesGiveNoFrame) {
    Downscaler scaler(false);
    auto src = platform::I420Frame::make(64, 32);
    // Besides zero and negative sizes, odd ones are refused, since I420 chroma is half the size on
    // each axis.
    for (auto [w, h] : {std::pair{0, 16}, {16, 0}, {15, 16}, {16, 15}, {-2, 8}})
        EXPECT_FALSE(scaler.scale(src, w, h));
    EXPECT_FALSE(scaler.scale(nullptr, 16, 16));
}

TEST(Downscaler, OutputStillHeldByTheEncoderIsNotOverwritten) {
    Downscaler scaler(false);
    auto a = platform::I420Frame::make(64, 32);
    std::fill(a->data.begin(), a->data.end(), 50);
    auto b = platform::I420Frame::make(64, 32);
    std::fill(b->data.begin(), b->data.end(), 200);
    auto first = scaler.scale(a, 32, 16);
    auto second = scaler.scale(b, 32, 16);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    // The first frame is flat 50 and the second flat 200, so a reused buffer would show 200 here.
    EXPECT_EQ(first->y()[0], 50);
    // Alternating sizes rebuild the pool.
    auto small = scaler.scale(a, 16, 8);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 16);
}

TEST(Downscaler, DebugLogsOneTimingLinePerHundredScales) {
    Downscaler scaler(true);
    auto src = platform::I420Frame::make(64, 32);
    ::testing::internal::CaptureStdout();
    // 250 scales complete two hundreds, and the last 50 print nothing.
    for (int i = 0; i < 250; ++i) scaler.scale(src, 32, 16);
    for (int i = 0; i < 20; ++i) scaler.scale(src, 15, 16);  // failed scales do not count
    const std::string out = ::testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t p = out.find("scaler: avg "); p != std::string::npos;
         p = out.find("scaler: avg ", p + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << out;
}

}  // namespace
}  // namespace ovrin::host
