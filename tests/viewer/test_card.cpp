/*
 * Draws a flat four-colour picture, encodes a run of such pictures, and checks that a picture read
 * back from PNG still shows the colours. testCard supplies the frames that encodeTestCard feeds to
 * the codec one by one, and readPng yields the RgbImage that showsTestCard samples. The YUV and
 * RGB tables share one quadrant index, so reordering one without the other breaks the check.
 * Failures come back as an empty vector, nullopt or false, leaving the assertion to the caller.
 */
#include "viewer/test_card.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/video_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// libx265 3.5 keeps one allocation of every x265_encoder_open after x265_encoder_close; the
// leak is the library's, not ours. Every test that encodes a card links this file.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace ovrin::test {
namespace {

struct Yuv {
    uint8_t y, u, v;
};
// BT.601 limited range of the RGB values below.
constexpr Yuv kQuadrants[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};

}  // namespace

const uint32_t kTestCardRgb[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

platform::FramePtr testCard(int width, int height, int n) {
    auto f = platform::I420Frame::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Row bit times two plus column bit: in a 640x360 card the pixel (400, 100) gives 0 *
            // 2 + 1 = 1, top right.
            const int q = (y >= height / 2) * 2 + (x >= width / 2);
            f->y()[y * f->strideY + x] = kQuadrants[q].y;
            // I420 holds one chroma sample per 2x2 pixels, so it is written once per block, at the
            // even corner.
            if (x % 2 == 0 && y % 2 == 0) {
                f->u()[(y / 2) * f->strideUV + x / 2] = kQuadrants[q].u;
                f->v()[(y / 2) * f->strideUV + x / 2] = kQuadrants[q].v;
            }
        }
    // The moving block sits on the horizontal middle line, away from the quadrant centres.
    const int bs = std::max(2, std::min(width, height) / 16) & ~1;
    // Even offsets keep the block on the chroma grid. At 640x360 bs is 22 and by is 168; bx steps
    // 8 pixels per frame and wraps, so n = 80 gives 640 % 618 = 22.
    const int bx = (n * 8) % std::max(2, width - bs) & ~1, by = (height / 2 - bs / 2) & ~1;
    for (int y = by; y < by + bs && y < height; ++y)
        std::memset(f->y() + y * f->strideY + bx, 128,
                    static_cast<size_t>(std::min(bs, width - bx)));
    return f;
}

std::vector<EncodedFrame> encodeTestCard(bool hevc, int width, int height, int count) {
    auto codec = platform::VideoCodec::open({width, height, 60, 8000, hevc});
    if (!codec) return {};
    std::vector<EncodedFrame> out;
    for (int i = 0; i < count; ++i) {
        auto packets = (*codec)->encode(testCard(width, height, i), i, i == 0);
        // A failure midway discards the packets gathered so far, so a caller gets no partial
        // stream.
        if (!packets) return {};
        for (auto& p : *packets) out.push_back({p.key, std::move(p.data)});
    }
    // Collects packets the encoder still holds back after the last picture.
    for (auto& p : (*codec)->flush()) out.push_back({p.key, std::move(p.data)});
    return out;
}

std::optional<RgbImage> readPng(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    // libavcodec may read past the end of the packet, so its input needs this padding.
    Bytes png(size + AV_INPUT_BUFFER_PADDING_SIZE);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    const size_t n = std::fread(png.data(), 1, size, f);
    std::fclose(f);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* img = av_frame_alloc();
    std::optional<RgbImage> out;
    pkt->data = png.data();
    pkt->size = static_cast<int>(n);
    // PNGs that decode to another pixel format, such as RGBA, give nullopt.
    if (avcodec_open2(ctx, codec, nullptr) == 0 && avcodec_send_packet(ctx, pkt) == 0 &&
        avcodec_receive_frame(ctx, img) == 0 && img->format == AV_PIX_FMT_RGB24) {
        RgbImage r;
        r.width = img->width;
        r.height = img->height;
        // Copied by row because linesize may exceed width * 3, while RgbImage has no gaps.
        for (int y = 0; y < img->height; ++y)
            r.rgb.insert(r.rgb.end(), img->data[0] + y * img->linesize[0],
                         img->data[0] + y * img->linesize[0] + img->width * 3);
        out = std::move(r);
    }
    // The bytes belong to png, so the packet lets go of them before it is freed.
    pkt->data = nullptr;
    pkt->size = 0;
    av_frame_free(&img);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

bool showsTestCard(const RgbImage& image, int tolerance, std::string* why) {
    for (int q = 0; q < 4; ++q) {
        // For 320x240 and q = 3 this samples (240, 180).
        const int x = (q % 2) * image.width / 2 + image.width / 4;
        const int y = (q / 2) * image.height / 2 + image.height / 4;
        const uint32_t got = image.at(x, y), want = kTestCardRgb[q];
        for (int shift : {16, 8, 0}) {
            const int d =
                static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF);
            if (std::abs(d) > tolerance) {
                char text[96];
                std::snprintf(text, sizeof text, "quadrant %d at %d,%d is %06x, not %06x", q, x, y,
                              got, want);
                if (why) *why = text;
                return false;
            }
        }
    }
    return true;
}

}  // namespace ovrin::test
