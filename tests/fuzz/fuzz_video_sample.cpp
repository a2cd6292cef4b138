// The viewer's Annex-B readers: start codes, SPS/VPS picture size and the sample builder that
// turns access units into decoder samples, for both codecs.
#include "viewer/video_sample.h"

using namespace ovrin;
using namespace ovrin::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSpan in(data, size);
    for (const auto& nal : findStartCodes(in))
        if (nal.offset + nal.size > size) __builtin_trap();
    (void)spsPictureSize(false, in);
    (void)spsPictureSize(true, in);
    // Split the input in two access units so a format from the first meets the second.
    const size_t half = size / 2;
    for (bool hevc : {false, true}) {
        SampleBuilder b(hevc);
        (void)b.makeSampleBuffer(1, true, in.first(half));
        (void)b.makeSampleBuffer(2, false, in.subspan(half));
    }
    return 0;
}
