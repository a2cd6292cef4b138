// The scaler seam on libyuv.
#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include "platform/scaler.h"

namespace ovrin::platform {
namespace {

// Resizes I420 pictures and converts 32-bit BGRA pixels to I420, in both cases into a destination
// frame that the caller has already sized and allocated. libyuv receives bare pointers and strides
// and cannot see buffer lengths, so the frames are checked here first. A failed check returns
// false with nothing written.
bool validI420(const I420Frame& f) {
    if (f.width < 2 || f.height < 2 || f.width % 2 || f.height % 2) return false;
    if (f.strideY < f.width || f.strideUV < f.width / 2) return false;
    // At 1920x1080 with strides 1920 and 960 this is 2,073,600 + 2 × 518,400 = 3,110,400 bytes.
    const uint64_t need =
        static_cast<uint64_t>(f.strideY) * f.height +
        2 * static_cast<uint64_t>(f.strideUV) * static_cast<uint64_t>(f.height / 2);
    return f.data.size() >= need;
}

}  // namespace

bool scaleI420(const I420Frame& src, I420Frame& dst) {
    if (!validI420(src) || !validI420(dst)) return false;
    return libyuv::I420Scale(src.y(), src.strideY, src.u(), src.strideUV, src.v(), src.strideUV,
                             src.width, src.height, dst.y(), dst.strideY, dst.u(), dst.strideUV,
                             dst.v(), dst.strideUV, dst.width, dst.height, libyuv::kFilterBox) == 0;
}

bool argbToI420(const uint8_t* argb, int strideBytes, int width, int height, I420Frame& dst) {
    if (!argb || !validI420(dst) || dst.width != width || dst.height != height ||
        strideBytes < width * 4)
        return false;
    // libyuv's "ARGB" is B, G, R, A in memory; its matrix is BT.601 limited range.
    return libyuv::ARGBToI420(argb, strideBytes, dst.y(), dst.strideY, dst.u(), dst.strideUV,
                              dst.v(), dst.strideUV, width, height) == 0;
}

}  // namespace ovrin::platform
