#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/frame.h"

namespace ovrin::test {

// A picture of four flat quadrants (red, green / blue, white in BT.601 limited range) with a
// small grey block that moves with `n`, so consecutive frames differ but the quadrant centres
// stay exact.
platform::FramePtr testCard(int width, int height, int n);
// The quadrant colours as 0xRRGGBB, top-left, top-right, bottom-left, bottom-right.
extern const uint32_t kTestCardRgb[4];

struct EncodedFrame {
    bool key = false;
    Bytes data;  // Annex-B access unit as the encoder wrote it
};
// `count` frames of the test card through libx264 / libx265, the first a key frame; empty when
// the encoder cannot be opened.
std::vector<EncodedFrame> encodeTestCard(bool hevc, int width, int height, int count);

// An 8-bit RGB image read back from a PNG file with libavcodec's decoder.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // tightly packed rows
    uint32_t at(int x, int y) const {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
};
std::optional<RgbImage> readPng(const std::string& path);
// True when the centre of each quadrant of `image` is within `tolerance` per channel of the
// card's colour; `why` says which one is not.
bool showsTestCard(const RgbImage& image, int tolerance, std::string* why);

}  // namespace ovrin::test
