#pragma once
#include <cstdint>
#include <memory>

#include "platform/video_decoder.h"

namespace ovrin::platform {

// libswscale's unscaled converters write whole blocks of pixels: up to 32 bytes past a row's last
// pixel. Inside the image that lands in the next row, written after it; after the last row it
// lands past the image, so every destination owns this much room behind its last row.
inline constexpr size_t pictureScalerTailBytes = 64;

// Turns a decoded picture into 32-bit pixels (bytes B, G, R, 0xFF in memory: what Qt calls
// RGB32) at any size in one pass, colour conversion and scaling together. Keeps its conversion
// state between calls, so one object serves one thread.
class PictureScaler {
  public:
    virtual ~PictureScaler() = default;
    // Writes a `width` × `height` image into `dst` (rows `dstStride` bytes apart, and
    // `pictureScalerTailBytes` of room after the last row). False when a size is empty or the
    // conversion cannot be set up.
    virtual bool convert(const DecodedPicture& picture, uint8_t* dst, int dstStride, int width,
                         int height) = 0;

    // libswscale: area averaging when shrinking, bilinear when growing.
    static std::unique_ptr<PictureScaler> create();
};

}  // namespace ovrin::platform
