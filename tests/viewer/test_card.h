#pragma once
#include <cstdint>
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

}  // namespace ovrin::test
