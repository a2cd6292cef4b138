#pragma once
#include <cstdint>

#include "platform/frame.h"

namespace ovrin::platform {

// Box-filtered scaling of all three planes of `src` into `dst` at dst's size (area averaging
// when shrinking). False when either frame is not a valid even-sized I420 picture.
bool scaleI420(const I420Frame& src, I420Frame& dst);

// 32-bit pixels as X11 gives them (bytes B, G, R, X in memory) into dst's size, which must
// equal width × height: BT.601 limited range, chroma averaged over each 2 × 2 block.
bool argbToI420(const uint8_t* argb, int strideBytes, int width, int height, I420Frame& dst);

}  // namespace ovrin::platform
