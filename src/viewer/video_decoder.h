#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "platform/video_decoder.h"
#include "viewer/video_sample.h"

namespace ovrin::viewer {

// Keeps one platform decoder open for the format of the samples it is given: the one it has is
// reused while the stream's parameter sets stay the same and replaced when they change.
// Not thread-safe: one owner thread (or queue).
class FormatDecoder {
  public:
    explicit FormatDecoder(platform::VideoDecoderFactory factory = {});

    // Opens a decoder when needed, then decodes the sample: its picture (or null when the codec
    // produced none), or the error of opening or decoding.
    Result<platform::PicturePtr> decode(const Sample& sample);
    // Flushes the open decoder, if any.
    void flush();
    // True when the last failure was that no decoder could be opened.
    bool lastFailureWasOpen() const { return openFailed_; }

  private:
    platform::VideoDecoderFactory factory_;
    std::unique_ptr<platform::VideoDecoder> decoder_;
    FormatPtr format_;
    bool openFailed_ = false;
};

// Decodes a stream for the command-line viewer check and keeps what the check reports: the
// pictures decoded, the failures, the last picture and its size. Single-threaded: the check
// runs it and reads it on its own decode queue only, so the counters it reads are final once
// that queue has run every frame the session handed over.
class TestDecoder {
  public:
    explicit TestDecoder(bool hevc, platform::VideoDecoderFactory factory = {});

    void decode(uint32_t frameId, bool key, ByteSpan data);

    int64_t decoded() const { return decoded_; }
    int64_t errors() const { return errors_; }
    const platform::PicturePtr& lastImage() const { return lastImage_; }
    std::pair<int, int> lastSize() const { return lastSize_; }

  private:
    SampleBuilder builder_;
    FormatDecoder decoder_;
    int64_t decoded_ = 0;
    int64_t errors_ = 0;
    platform::PicturePtr lastImage_;
    std::pair<int, int> lastSize_{0, 0};
};

}  // namespace ovrin::viewer
