#include "viewer/test_card.h"

#include <algorithm>
#include <cstring>

#include "platform/video_codec.h"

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
            const int q = (y >= height / 2) * 2 + (x >= width / 2);
            f->y()[y * f->strideY + x] = kQuadrants[q].y;
            if (x % 2 == 0 && y % 2 == 0) {
                f->u()[(y / 2) * f->strideUV + x / 2] = kQuadrants[q].u;
                f->v()[(y / 2) * f->strideUV + x / 2] = kQuadrants[q].v;
            }
        }
    // The moving block sits on the horizontal middle line, away from the quadrant centres.
    const int bs = std::max(2, std::min(width, height) / 16) & ~1;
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
        if (!packets) return {};
        for (auto& p : *packets) out.push_back({p.key, std::move(p.data)});
    }
    for (auto& p : (*codec)->flush()) out.push_back({p.key, std::move(p.data)});
    return out;
}

}  // namespace ovrin::test
