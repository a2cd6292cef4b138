#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ovrin::viewer {

// One NAL unit inside an access unit: its bytes after the start code.
struct NalRange {
    size_t offset = 0;
    size_t size = 0;
    bool operator==(const NalRange&) const = default;
};

// Splits Annex-B bytes at their 3- and 4-byte start codes. Bytes before the first start code
// belong to no NAL unit; empty units are skipped. Never reads past the end of `data`.
std::vector<NalRange> findStartCodes(ByteSpan data);

struct ParameterSet {
    int type = 0;  // NAL unit type
    Bytes bytes;   // the whole NAL unit, header included
};
// Stable ordering by NAL type: sets of one type keep the order they came in.
void sortParameterSets(std::vector<ParameterSet>& sets);
// Keeps the first set of each type (on a sorted list).
void dedupeParameterSets(std::vector<ParameterSet>& sets);

// The picture size an SPS describes (cropping applied); none when the SPS cannot be read or
// describes no sensible picture. `sps` is the whole NAL unit, header included.
std::optional<std::pair<int, int>> spsPictureSize(bool hevc, ByteSpan sps);

// What the decoder is opened for: the codec, its parameter sets in NAL-type order, the picture
// size they describe and the configuration record (avcC / hvcC) carrying them. Two formats are
// the same stream when codec and parameter sets are equal.
struct VideoFormat {
    bool hevc = false;
    std::vector<Bytes> paramSets;
    int width = 0;
    int height = 0;
    Bytes record;
    bool sameStream(const VideoFormat& o) const {
        return hevc == o.hevc && paramSets == o.paramSets;
    }
};
using FormatPtr = std::shared_ptr<const VideoFormat>;

#ifdef __cpp_lib_expected  // absent from libstdc++ 12 under clang (the fuzz build)
// Checks a sorted, de-duplicated list of parameter sets (H.264: SPS and PPS; HEVC: VPS, SPS and
// PPS) and builds the format from it.
Result<FormatPtr> makeFormatDescription(bool hevc, const std::vector<ParameterSet>& sets);
#endif

// One access unit ready for the decoder: its picture NAL units, each behind a 4-byte big-endian
// length, and the format they belong to.
struct Sample {
    FormatPtr format;
    Bytes data;
    uint32_t frameId = 0;
    bool key = false;
};

// Turns received access units into samples: splits the NAL units, keeps the stream's format up
// to date from the parameter sets the frames carry, and drops access unit delimiters. The
// format is rebuilt only when the parameter sets change; rejected sets leave the previous format
// in use. Not thread-safe: one owner thread.
class SampleBuilder {
  public:
    explicit SampleBuilder(bool hevc) : hevc_(hevc) {}

    // None while no format is known or when the frame carries no picture.
    std::optional<Sample> makeSampleBuffer(uint32_t frameId, bool key, ByteSpan data);

    bool hevc() const { return hevc_; }
    const FormatPtr& format() const { return format_; }
    const std::vector<Bytes>& paramSets() const { return paramSets_; }

  private:
    // Replaces the format when `sets` make one; logs either way.
    void updateFormat(uint32_t frameId, const std::vector<ParameterSet>& sets);

    const bool hevc_;
    std::vector<Bytes> paramSets_;
    FormatPtr format_;
};

}  // namespace ovrin::viewer
