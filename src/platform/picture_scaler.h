#pragma once
#include <cstdint>
#include <memory>

#include "platform/video_decoder.h"

namespace ovrin::platform {

// Turns a decoded picture into 32-bit pixels (bytes B, G, R, 0xFF in memory: what Qt calls
// RGB32) at any size in one pass, colour conversion and scaling together. Keeps its conversion
// state between calls, so one object serves one thread.
class PictureScaler {
  public:
    virtual ~PictureScaler() = default;
    // Writes a `width` × `height` image into `dst` (rows `dstStride` bytes apart). False when a
    // size is empty or the conversion cannot be set up.
    virtual bool convert(const DecodedPicture& picture, uint8_t* dst, int dstStride, int width,
                         int height) = 0;

    // libswscale: area averaging when shrinking, bilinear when growing.
    static std::unique_ptr<PictureScaler> create();
};

}  // namespace ovrin::platform
