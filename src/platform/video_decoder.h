#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace ovrin::platform {

// One decoded picture, 8-bit planar 4:2:0. The planes belong to `storage`, which the decoder
// hands out and never writes again, so a picture may be kept and read on any thread.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int strideY = 0;
    int strideUV = 0;
    bool fullRange = false;  // our hosts send BT.601 limited range
    std::shared_ptr<const void> storage;
};
using PicturePtr = std::shared_ptr<const DecodedPicture>;

// How the stream is framed for the decoder: the codec and its configuration record (avcC for
// H.264, hvcC for HEVC) holding the parameter sets. Samples are NAL units behind 4-byte
// big-endian lengths.
struct VideoDecoderConfig {
    bool hevc = false;
    Bytes record;
};

// The raw decoder calls the viewer sits on. Opened for low delay: one sample in, its picture
// out, no reordering and no frame threads. An object is used by one thread at a time.
class VideoDecoder {
  public:
    virtual ~VideoDecoder() = default;

    // Decodes one sample. The picture when one is ready, null when the codec produced none; an
    // error when the codec rejected the sample or reported damage in the picture.
    virtual Result<PicturePtr> decode(ByteSpan sample) = 0;
    // Drops the references and everything the codec holds; the next key frame starts clean.
    virtual void flush() = 0;

    // libavcodec h264 / hevc with slice threads.
    static Result<std::unique_ptr<VideoDecoder>> open(const VideoDecoderConfig& config);
};

using VideoDecoderFactory =
    std::function<Result<std::unique_ptr<VideoDecoder>>(const VideoDecoderConfig&)>;

// Writes the picture as an 8-bit RGB PNG file.
Result<void> writePicturePng(const DecodedPicture& picture, const std::string& path);

}  // namespace ovrin::platform
