// The libavcodec codec seam and the libyuv scaler seam.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/hevc_probe.h"
#include "platform/picture_scaler.h"
#include "platform/scaler.h"
#include "platform/video_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// libx265 3.5 keeps one allocation of every x265_encoder_open after x265_encoder_close; the
// leak is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace ovrin::platform {
namespace {

FramePtr grey(int w, int h, uint8_t y) {
    auto f = I420Frame::make(w, h);
    std::fill(f->data.begin(), f->data.end(), 128);
    std::fill(f->data.begin(), f->data.begin() + w * h, y);
    return f;
}

TEST(VideoCodecSeam, OnlyX264ChangesRateLive) {
    struct Case {
        bool hevc;
        const char* name;
        bool live;
    } cases[] = {{false, "libx264", true}, {true, "libx265", false}};
    for (auto c : cases) {
        auto codec = VideoCodec::open({64, 64, 30, 500, c.hevc});
        ASSERT_TRUE(codec) << codec.error().text();
        EXPECT_EQ((*codec)->name(), c.name);
        EXPECT_FALSE((*codec)->hardware());
        EXPECT_EQ((*codec)->setRate(60, 800), c.live) << c.name;
    }
}

TEST(VideoCodecSeam, InvalidSizeIsRefused) {
    for (auto [w, h] : {std::pair{0, 64}, {64, 0}, {63, 64}, {64, 63}}) {
        EXPECT_FALSE(VideoCodec::open({w, h, 30, 500, false})) << w << "x" << h;
    }
}

// Each frame comes straight back with its pts (no delay, no reordering), and the stream's VUI
// says BT.601 limited range, which is what libyuv's conversion produces.
TEST(VideoCodecSeam, OneInOneOutAndTaggedBt601Limited) {
    for (bool hevc : {false, true}) {
        auto codec = VideoCodec::open({64, 64, 30, 500, hevc});
        ASSERT_TRUE(codec) << codec.error().text();
        const AVCodec* dec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        AVCodecContext* ctx = avcodec_alloc_context3(dec);
        ASSERT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* pic = av_frame_alloc();
        int decoded = 0;
        for (int i = 0; i < 3; ++i) {
            auto packets =
                (*codec)->encode(grey(64, 64, static_cast<uint8_t>(60 + 40 * i)), 10 + i, i == 0);
            ASSERT_TRUE(packets) << packets.error().text();
            ASSERT_EQ(packets->size(), 1u) << "hevc " << hevc << " frame " << i;
            EXPECT_EQ((*packets)[0].pts, 10 + i);
            EXPECT_EQ((*packets)[0].key, i == 0);
            pkt->data = (*packets)[0].data.data();
            pkt->size = static_cast<int>((*packets)[0].data.size());
            ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
            while (avcodec_receive_frame(ctx, pic) == 0) {
                ++decoded;
                EXPECT_EQ(pic->colorspace, AVCOL_SPC_SMPTE170M);
                EXPECT_EQ(pic->color_range, AVCOL_RANGE_MPEG);
                EXPECT_EQ(pic->color_primaries, AVCOL_PRI_SMPTE170M);
                av_frame_unref(pic);
            }
        }
        EXPECT_TRUE((*codec)->flush().empty());
        EXPECT_GE(decoded, 2) << "hevc " << hevc;
        av_frame_free(&pic);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
}

TEST(ScalerSeam, RefusesFramesThatDoNotFit) {
    auto dst = I420Frame::make(32, 16);
    std::vector<uint8_t> argb(32 * 16 * 4, 0);
    EXPECT_TRUE(argbToI420(argb.data(), 32 * 4, 32, 16, *dst));
    EXPECT_FALSE(argbToI420(argb.data(), 32 * 4, 64, 16, *dst)) << "size differs from the frame";
    EXPECT_FALSE(argbToI420(argb.data(), 16, 32, 16, *dst)) << "stride shorter than a row";
    EXPECT_FALSE(argbToI420(nullptr, 32 * 4, 32, 16, *dst));
    I420Frame truncated = *dst;
    truncated.data.resize(100);
    EXPECT_FALSE(scaleI420(*dst, truncated)) << "planes larger than the storage";
    EXPECT_FALSE(scaleI420(truncated, *dst));
}

// The probe's answer is measured: without any VAAPI render node it must say no (this is the
// answer "auto" relies on to pick H.264), and it never changes within a process.
// What a destination must own behind its last row: converting at sizes libswscale handles in
// blocks (unscaled, odd widths) and while scaling never writes past that room.
TEST(PictureScalerSeam, WritesNothingPastTheRoomBehindTheLastRow) {
    struct Case {
        int srcW, srcH, w, h;
    };
    for (Case c :
         {Case{24, 16, 24, 16}, Case{30, 382, 30, 382}, Case{680, 382, 680, 382},
          Case{1366, 768, 1366, 768}, Case{1920, 1080, 701, 395}, Case{64, 36, 250, 141}}) {
        const int cw = (c.srcW + 1) / 2, ch = (c.srcH + 1) / 2;
        std::vector<uint8_t> y(size_t(c.srcW) * c.srcH, 180), u(size_t(cw) * ch, 128),
            v(size_t(cw) * ch, 128);
        DecodedPicture p;
        p.width = c.srcW;
        p.height = c.srcH;
        p.y = y.data();
        p.u = u.data();
        p.v = v.data();
        p.strideY = c.srcW;
        p.strideUV = cw;
        const size_t stride = size_t(c.w) * 4, image = stride * c.h;
        std::vector<uint8_t> dst(image + pictureScalerTailBytes + 256, 0xA5);
        auto scaler = PictureScaler::create();
        ASSERT_TRUE(scaler->convert(p, dst.data(), int(stride), c.w, c.h)) << c.w;
        for (size_t i = image + pictureScalerTailBytes; i < dst.size(); ++i)
            ASSERT_EQ(dst[i], 0xA5) << c.w << "x" << c.h << " wrote " << i - image << " past";
        // The last pixel is the picture's grey, not the fill.
        EXPECT_NEAR(dst[image - 2], 180 * 255 / 219 - 16 * 255 / 219, 3) << c.w;
    }
}

TEST(HevcProbe, AnswersFromTheRenderNodesAndKeepsTheAnswer) {
    bool anyRenderNode = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
        anyRenderNode |= e.path().filename().string().starts_with("renderD");
    const bool first = hevcDecodeSupported();
    if (!anyRenderNode) {
        EXPECT_FALSE(first);
    }
    EXPECT_EQ(hevcDecodeSupported(), first);
}

}  // namespace
}  // namespace ovrin::platform
