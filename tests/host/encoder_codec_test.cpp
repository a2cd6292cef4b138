// VideoEncoder on the real codecs (libx264, libx265), checked with a fresh libavcodec decoder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "encoder_collector.h"
#include "host/media/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// libx265 3.5 keeps one allocation of every x265_encoder_open after x265_encoder_close; the
// leak is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace ovrin::host {
namespace {

constexpr int kW = 320, kH = 240;

using Out = EncodedOut;
// Real codecs on a loaded machine can take a while for their first frame.
struct Collector : EncoderCollector {
    Collector() : EncoderCollector(std::chrono::seconds(20)) {}
};

// Busy content that changes every frame: noise (hard to compress) over a moving ramp.
platform::FramePtr testFrame(int w, int h, int n) {
    auto f = platform::I420Frame::make(w, h);
    uint32_t seed = 0x9e3779b9u * static_cast<uint32_t>(n + 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            f->y()[y * f->strideY + x] =
                static_cast<uint8_t>(16 + ((x + y + 4 * n) % 160) + (seed >> 28));
        }
    for (int i = 0; i < (w / 2) * (h / 2); ++i) {
        f->u()[i] = static_cast<uint8_t>(96 + (i + n) % 64);
        f->v()[i] = static_cast<uint8_t>(160 - (i + 2 * n) % 64);
    }
    return f;
}

// Feeds frames one by one, each after the previous one came out, so none is superseded.
void encodeFrames(VideoEncoder& enc, Collector& out, int from, int count, int w = kW, int h = kH) {
    for (int i = from; i < from + count; ++i) {
        size_t before;
        {
            std::lock_guard g(out.mu);
            before = out.frames.size();
        }
        enc.submit(testFrame(w, h, i), 0, 0);
        ASSERT_TRUE(out.waitFor(before + 1)) << "frame " << i;
    }
}

// NAL unit types in order; fails the test when a unit is not behind 00 00 00 01.
std::vector<int> nalTypes(const Bytes& au, bool hevc) {
    std::vector<int> types;
    EXPECT_GE(au.size(), 5u);
    if (au.size() < 5) return types;
    EXPECT_TRUE(au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1)
        << "access unit does not open with a start code";
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            EXPECT_TRUE(i > 0 && au[i - 1] == 0) << "3-byte start code at " << i;
            const uint8_t h = au[i + 3];
            types.push_back(hevc ? (h >> 1) & 0x3f : h & 0x1f);
        }
    }
    return types;
}

// Decodes the access units with a new decoder; returns the pictures it produced.
int decodeFresh(const std::vector<Out>& aus, bool hevc) {
    const AVCodec* dec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!dec) return -1;
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->err_recognition = AV_EF_EXPLODE;
    if (avcodec_open2(ctx, dec, nullptr) < 0) return -1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* pic = av_frame_alloc();
    int pictures = 0;
    bool bad = false;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, pic) == 0) {
            if (pic->width != kW || pic->height != kH || pic->decode_error_flags) bad = true;
            ++pictures;
            av_frame_unref(pic);
        }
    };
    for (const auto& au : aus) {
        pkt->data = const_cast<uint8_t*>(au.data.data());
        pkt->size = static_cast<int>(au.data.size());
        if (avcodec_send_packet(ctx, pkt) < 0) bad = true;
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&pic);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return bad ? -2 : pictures;
}

class RealCodec : public ::testing::TestWithParam<bool> {};

TEST_P(RealCodec, ForcedKeyIsAnIdrThatAFreshDecoderStartsFrom) {
    const bool hevc = GetParam();
    Collector out;
    auto enc = VideoEncoder::create(kW, kH, 30, 2000, hevc, 1, out.fn());
    encodeFrames(*enc, out, 0, 5);
    enc->raiseForceKeyGen();
    encodeFrames(*enc, out, 5, 4);
    enc->stop();
    ASSERT_EQ(out.frames.size(), 9u);
    for (size_t i = 0; i < out.frames.size(); ++i) {
        EXPECT_EQ(out.frames[i].key, i == 0 || i == 5) << "frame " << i;
        EXPECT_EQ(out.frames[i].id, i + 1);
        const auto types = nalTypes(out.frames[i].data, hevc);
        ASSERT_FALSE(types.empty());
        if (i != 0 && i != 5) continue;
        // Parameter sets first, then IDR slices (H.264 7, 8 … 5; HEVC 32, 33, 34 … 19/20).
        const std::vector<int> params =
            hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
        EXPECT_TRUE(std::equal(params.begin(), params.end(), types.begin())) << "frame " << i;
        const int last = types.back();
        EXPECT_TRUE(hevc ? (last == 19 || last == 20) : last == 5)
            << "frame " << i << " ends with NAL " << last;
    }
    const std::vector<Out> fromKey(out.frames.begin() + 5, out.frames.end());
    EXPECT_EQ(decodeFresh(fromKey, hevc), 4);
}

TEST_P(RealCodec, LowerBitrateLowersTheOutputRateAndIdsContinue) {
    const bool hevc = GetParam();
    Collector out;
    auto enc = VideoEncoder::create(kW, kH, 30, 3000, hevc, 1, out.fn());
    encodeFrames(*enc, out, 0, 20);
    enc->setRate(std::nullopt, 300);
    encodeFrames(*enc, out, 20, 20);
    enc->stop();
    ASSERT_EQ(out.frames.size(), 40u);
    auto bytes = [&](size_t from, size_t to) {
        size_t n = 0;
        for (size_t i = from; i < to; ++i) n += out.frames[i].data.size();
        return n;
    };
    // Steady parts only: after the first key frame, and after the change has settled.
    const size_t high = bytes(5, 20), low = bytes(25, 40);
    EXPECT_LT(low * 3, high) << "high " << high << " low " << low;
    for (size_t i = 0; i < out.frames.size(); ++i) EXPECT_EQ(out.frames[i].id, i + 1);
    // x264 changes live; x265 is reopened, which starts with a key frame.
    EXPECT_EQ(out.frames[20].key, hevc);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealCodec, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HEVC" : "H264"; });

TEST(RealCodec, FrameIdsContinueInTheEncoderThatReplacesAStoppedOne) {
    Collector out;
    auto first = VideoEncoder::create(kW, kH, 30, 2000, false, 1, out.fn());
    encodeFrames(*first, out, 0, 3);
    first->stop();
    const uint32_t from = first->nextFrameId();
    EXPECT_EQ(from, 4u);
    auto second = VideoEncoder::create(160, 120, 30, 1000, false, from, out.fn());
    encodeFrames(*second, out, 3, 2, 160, 120);
    second->stop();
    ASSERT_EQ(out.frames.size(), 5u);
    EXPECT_EQ(out.frames[3].id, 4u);
    EXPECT_TRUE(out.frames[3].key);
    EXPECT_EQ(out.frames[4].id, 5u);
}

}  // namespace
}  // namespace ovrin::host
