// The settings the software codecs are opened with (rate limits, threads) and the picture
// quality they give: a still screen of text must end up sharp.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/video_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace ovrin::platform {
namespace {

TEST(VideoRateLimits, HalfSecondWindowOf135PercentOfTheAverage) {
    struct Case {
        int openFps, fps, kbps;
        int64_t avg, max, buffer;
    } cases[] = {
        // 20 Mbit/s: 20e6 × 135 / 1600 = 1,687,500 bytes per half second.
        {60, 60, 20000, 20'000'000, 27'000'000, 13'500'000},
        // Opened at 60, now 30 fps: x264 still paces by 60, so the figures double.
        {60, 30, 20000, 40'000'000, 54'000'000, 27'000'000},
        {30, 30, 3000, 3'000'000, 4'050'000, 2'025'000},
        // Nonsense inputs still give a usable, positive limit.
        {0, 0, 0, 1000, 1344, 672},
    };
    for (const auto& c : cases) {
        auto r = videoRateLimits(c.openFps, c.fps, c.kbps);
        EXPECT_EQ(r.averageBps, c.avg) << c.kbps;
        EXPECT_EQ(r.maxRateBps, c.max) << c.kbps;
        EXPECT_EQ(r.bufferBits, c.buffer) << c.kbps;
        // Far more than one frame's budget: a key frame may spend up to half a second of bits.
        if (c.openFps > 0) {
            EXPECT_GT(r.bufferBits, 10 * r.averageBps / c.openFps) << c.kbps;
        }
    }
}

TEST(EncoderThreads, FollowTheFrameSizeWithinTheCores) {
    struct Case {
        int w, h, cores, threads;
    } cases[] = {
        {1280, 720, 8, 2},   {1920, 1080, 8, 4}, {2560, 1440, 8, 7}, {3840, 2160, 8, 8},
        {3840, 2160, 32, 8}, {1920, 1080, 2, 2}, {320, 240, 8, 2},   {1920, 1080, 1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encoderThreadsFor(c.w, c.h, c.cores), c.threads)
            << c.w << "x" << c.h << " on " << c.cores;
}

// A desktop of text: dark glyph-like strokes in 8×16 cells on a light page, with a coloured
// title bar. Hard for an encoder that is short of bits, easy to read when it is not.
FramePtr textScreen(int w, int h) {
    auto f = I420Frame::make(w, h);
    uint32_t seed = 12345;
    auto rnd = [&] { return (seed = seed * 1664525u + 1013904223u) >> 16; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f->y()[y * f->strideY + x] = y < 40 ? 80 : 230;
    for (int cy = 48; cy + 16 <= h; cy += 18) {
        for (int cx = 8; cx + 8 <= w - 8; cx += 8) {
            if (rnd() % 9 == 0) continue;  // spaces between words
            // Two or three strokes per glyph, one pixel wide, like a small sans-serif font.
            uint8_t* cell = f->y() + (cy + 2) * f->strideY + cx + 1;
            for (int stroke = 2 + rnd() % 2; stroke > 0; --stroke) {
                int kind = rnd() % 3, at = rnd() % 6, from = rnd() % 6;
                for (int i = from; i < 12; ++i) {
                    if (kind == 0) cell[i * f->strideY + at] = 30;                  // vertical
                    if (kind == 1 && i < 6) cell[(2 * at) * f->strideY + i] = 30;   // horizontal
                    if (kind == 2 && i / 2 < 6) cell[i * f->strideY + i / 2] = 30;  // slanted
                }
            }
        }
    }
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            f->u()[y * f->strideUV + x] = y < 20 ? 160 : 128;
            f->v()[y * f->strideUV + x] = y < 20 ? 100 : 128;
        }
    return f;
}

double lumaPsnr(const I420Frame& a, const AVFrame& b) {
    double se = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            double d = double(a.y()[y * a.strideY + x]) - double(b.data[0][y * b.linesize[0] + x]);
            se += d * d;
        }
    double mse = se / (double(a.width) * a.height);
    return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Decoder {
    explicit Decoder(bool hevc) {
        const AVCodec* dec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        ctx = avcodec_alloc_context3(dec);
        avcodec_open2(ctx, dec, nullptr);
        pkt = av_packet_alloc();
        pic = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&pic);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    // The luma PSNR of the picture the packets decode to against `source`; -1 when none came.
    double decode(const std::vector<CodecPacket>& packets, const I420Frame& source) {
        double psnr = -1;
        for (const auto& p : packets) {
            pkt->data = const_cast<uint8_t*>(p.data.data());
            pkt->size = static_cast<int>(p.data.size());
            if (avcodec_send_packet(ctx, pkt) < 0) return -1;
            while (avcodec_receive_frame(ctx, pic) == 0) {
                psnr = lumaPsnr(source, *pic);
                av_frame_unref(pic);
            }
        }
        return psnr;
    }
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* pic = nullptr;
};

// 1920×1080 at 60 fps and the viewer's default rate for that size (0.15 bit per pixel and
// frame). The opening key frame of a page of text gets the bits to be near readable (a one-frame
// buffer left it at about 13 dB), and half a second of frames of the unchanged screen, which the
// capture sends while the screen is still, make it sharp.
TEST(CodecQuality, StillTextScreenBecomesSharp) {
    struct Case {
        bool hevc;
        double keyDb, refinedDb;
    } cases[] = {{false, 30.0, 40.0}, {true, 24.0, 34.0}};
    for (const auto& c : cases) {
        auto codec = VideoCodec::open({1920, 1080, 60, 18662, c.hevc});
        ASSERT_TRUE(codec) << codec.error().text();
        if ((*codec)->hardware()) GTEST_SKIP() << "hardware codec: its rate control is its own";
        Decoder dec(c.hevc);
        auto page = textScreen(1920, 1080);
        auto key = (*codec)->encode(page, 0, true);
        ASSERT_TRUE(key) << key.error().text();
        double first = dec.decode(*key, *page);
        double last = first;
        for (int i = 1; i <= 30; ++i) {
            auto more = (*codec)->encode(page, i, false);
            ASSERT_TRUE(more) << more.error().text();
            last = dec.decode(*more, *page);
        }
        EXPECT_GE(first, c.keyDb) << (*codec)->name() << " key frame";
        EXPECT_GE(last, c.refinedDb) << (*codec)->name() << " after 30 frames of a still screen";
    }
}

}  // namespace
}  // namespace ovrin::platform
