// PictureScaler on libswscale.
#include <libyuv/convert_argb.h>

#include <memory>

#include "platform/picture_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace ovrin::platform {
namespace {

class SwsPictureScaler final : public PictureScaler {
  public:
    ~SwsPictureScaler() override { sws_freeContext(ctx_); }

    bool convert(const DecodedPicture& p, uint8_t* dst, int dstStride, int width,
                 int height) override {
        if (p.width <= 0 || p.height <= 0 || width <= 0 || height <= 0 || !p.y || !dst)
            return false;
        // At the picture's own size libswscale's block converters leave the last pixels of a row
        // unwritten at widths like 1366; libyuv converts every pixel (B, G, R, 0xFF in memory).
        if (width == p.width && height == p.height) {
            auto convert = p.fullRange ? libyuv::J420ToARGB : libyuv::I420ToARGB;
            return convert(p.y, p.strideY, p.u, p.strideUV, p.v, p.strideUV, dst, dstStride, width,
                           height) == 0;
        }
        if (!ctx_ || p.width != srcW_ || p.height != srcH_ || width != dstW_ || height != dstH_ ||
            p.fullRange != fullRange_) {
            sws_freeContext(ctx_);
            // Shrinking averages whole areas so thin lines of text survive; growing (a window
            // larger than the stream) interpolates.
            const int flags = (width < p.width || height < p.height) ? SWS_AREA : SWS_BILINEAR;
            ctx_ = sws_getContext(p.width, p.height, AV_PIX_FMT_YUV420P, width, height,
                                  AV_PIX_FMT_BGRA, flags, nullptr, nullptr, nullptr);
            if (!ctx_) return false;
            // Our hosts send BT.601; the range is what the stream says.
            const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
            sws_setColorspaceDetails(ctx_, coeffs, p.fullRange ? 1 : 0, coeffs, 1, 0, 1 << 16,
                                     1 << 16);
            srcW_ = p.width;
            srcH_ = p.height;
            dstW_ = width;
            dstH_ = height;
            fullRange_ = p.fullRange;
        }
        const uint8_t* const src[4] = {p.y, p.u, p.v, nullptr};
        const int srcStride[4] = {p.strideY, p.strideUV, p.strideUV, 0};
        uint8_t* const out[4] = {dst, nullptr, nullptr, nullptr};
        const int outStride[4] = {dstStride, 0, 0, 0};
        return sws_scale(ctx_, src, srcStride, 0, p.height, out, outStride) == height;
    }

  private:
    SwsContext* ctx_ = nullptr;
    int srcW_ = 0, srcH_ = 0, dstW_ = 0, dstH_ = 0;
    bool fullRange_ = false;
};

}  // namespace

std::unique_ptr<PictureScaler> PictureScaler::create() {
    return std::make_unique<SwsPictureScaler>();
}

}  // namespace ovrin::platform
