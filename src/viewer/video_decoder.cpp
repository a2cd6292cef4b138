/*
 * Builds samples from encoded frames and decodes them, opening a platform decoder at the first
 * sample that has a format and again when the stream's format changes. TestDecoder runs its
 * builder's samples through FormatDecoder and sorts each outcome into a picture, an error or
 * nothing.
 */
#include "viewer/video_decoder.h"

#include "base/log.h"

namespace ovrin::viewer {

FormatDecoder::FormatDecoder(platform::VideoDecoderFactory factory)
    : factory_(factory ? std::move(factory)
                       : platform::VideoDecoderFactory(&platform::VideoDecoder::open)) {}

Result<platform::PicturePtr> FormatDecoder::decode(const Sample& sample) {
    openFailed_ = false;
    if (!sample.format) return fail("sample without a format");
    if (!decoder_ || !format_ || !format_->sameStream(*sample.format)) {
        // Both are cleared before opening, so after a failed open the next sample with a format
        // tries again.
        decoder_.reset();
        format_.reset();
        auto opened =
            factory_(platform::VideoDecoderConfig{sample.format->hevc, sample.format->record});
        if (!opened) {
            openFailed_ = true;
            return std::unexpected(opened.error());
        }
        decoder_ = std::move(*opened);
        format_ = sample.format;
    }
    return decoder_->decode(sample.data);
}

// Keeps the decoder and its format, so the same stream goes on without reopening.
void FormatDecoder::flush() {
    if (decoder_) decoder_->flush();
}

TestDecoder::TestDecoder(bool hevc, platform::VideoDecoderFactory factory)
    : builder_(hevc), decoder_(std::move(factory)) {}

void TestDecoder::decode(uint32_t frameId, bool key, ByteSpan data) {
    auto sample = builder_.makeSampleBuffer(frameId, key, data);
    if (!sample || !sample->format) {
        ++errors_;
        return;
    }
    auto picture = decoder_.decode(*sample);
    if (!picture) {
        if (decoder_.lastFailureWasOpen())
            log("viewer-test: avcodec_open2 " + picture.error().text());
        ++errors_;
        return;
    }
    // Counts as neither decoded nor failed, so the two counters can add up to less than the frames
    // given.
    if (!*picture) return;  // nothing came out of this sample
    ++decoded_;
    lastImage_ = *picture;
    lastSize_ = {(*picture)->width, (*picture)->height};
}

}  // namespace ovrin::viewer
