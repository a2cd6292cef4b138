/*
 * Turns received Annex-B access units into length-prefixed samples and builds the decoder format
 * that goes with them. makeSampleBuffer splits a frame with findStartCodes, sorts its NAL units by
 * kind, and hands changed parameter sets to updateFormat, which calls buildFormat. That reads the
 * picture size out of the SPS through BitReader and packs the sets into an avcC or hvcC record.
 * The builder's format_ and paramSets_ change only together, and only after a whole new format has
 * been built. Parameter sets must be sorted, then de-duplicated, before they are compared or built
 * from.
 */
#include "viewer/video_sample.h"

#include <algorithm>
#include <string>

#include "base/log.h"

namespace ovrin::viewer {
namespace {

// HEVC keeps the type in bits 1 to 6 of the first header byte, H.264 in the low five bits. So 0x42
// gives 33 (an HEVC SPS) and 0x67 gives 7 (an H.264 SPS).
int nalType(bool hevc, uint8_t first) {
    return hevc ? (first >> 1) & 0x3F : first & 0x1F;
}

enum class NalKind { paramSet, delimiter, picture };

// The kind decides a unit's path in makeSampleBuffer: parameter sets go to the format, delimiters
// are dropped, and everything else is passed on as picture data. That last group also takes in
// units such as H.264 SEI (type 6), so they reach the decoder in their original place.
NalKind classify(bool hevc, int type) {
    if (hevc) {
        if (type >= 32 && type <= 34) return NalKind::paramSet;
        return type == 35 ? NalKind::delimiter : NalKind::picture;
    }
    if (type == 7 || type == 8) return NalKind::paramSet;
    return type == 9 ? NalKind::delimiter : NalKind::picture;
}

// Exp-Golomb reader over an RBSP (emulation prevention bytes removed). A read past the end
// sets `bad` and yields 0, so a parser checks once at the end of a block.
class BitReader {
  public:
    explicit BitReader(Bytes rbsp) : data_(std::move(rbsp)) {}
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Counts zero bits up to the first 1, then reads that many more bits and adds 2^zeros - 1. The
    // bits 00101 have two zeros, so the value is 3 + 1 = 4. More than 31 zeros sets `bad`, which
    // keeps the shift and the 32-bit read in u() within range.
    uint64_t ue() {
        int zeros = 0;
        while (!bad && bit() == 0) {
            if (++zeros > 31) {
                bad = true;
                return 0;
            }
        }
        if (bad) return 0;
        return ((uint64_t{1} << zeros) - 1) + u(zeros);
    }
    // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2: odd codes are positive, even ones
    // zero or negative.
    int64_t se() {
        const uint64_t k = ue();
        return (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
    }
    void skip(int n) {
        for (int i = 0; i < n; ++i) bit();
    }
    bool bad = false;

  private:
    uint32_t bit() {
        if (pos_ >= data_.size() * 8) {
            bad = true;
            return 0;
        }
        // Bits come most significant first within each byte.
        const uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    Bytes data_;
    size_t pos_ = 0;
};

// Drops the 3 that an encoder inserts after two zero bytes, so 00 00 03 01 becomes 00 00 01. The
// zero count restarts after a dropped byte, so the two zeros before it cannot make a following 3
// look inserted as well.
Bytes unescape(ByteSpan nal) {
    Bytes out;
    out.reserve(nal.size());
    int zeros = 0;
    for (uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

constexpr uint64_t kMaxDimension = 16384;

// Width and height after cropping, when both stay within 1..kMaxDimension.
std::optional<std::pair<int, int>> cropped(uint64_t w, uint64_t h, uint64_t cropX, uint64_t cropY) {
    // Cropping must leave at least one pixel each way, which also keeps the unsigned subtractions
    // below from wrapping.
    if (w == 0 || h == 0 || w > kMaxDimension || h > kMaxDimension || cropX >= w || cropY >= h)
        return std::nullopt;
    return std::pair<int, int>(static_cast<int>(w - cropX), static_cast<int>(h - cropY));
}

// Walks the SPS field by field, because the size sits behind variable-length fields and a single
// misread bit would shift all that follows. Range checks on the way reject values the syntax does
// not allow; running out of data is caught by one test of `bad` after the last field.
std::optional<std::pair<int, int>> h264Size(ByteSpan sps) {
    if (sps.size() < 2) return std::nullopt;
    BitReader r(unescape(sps.subspan(1)));
    const uint32_t profile = r.u(8);
    r.skip(16);  // constraint flags, level
    if (r.ue() > 31) return std::nullopt;
    uint64_t chroma = 1;
    bool separatePlanes = false;
    static constexpr uint32_t kHighProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                                 118, 128, 138, 139, 134, 135};
    // Only these profiles carry the chroma format, bit depths and scaling lists. For the others
    // the chroma format stays at its implied value of 1, which is 4:2:0.
    if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) !=
        std::end(kHighProfiles)) {
        chroma = r.ue();
        if (chroma > 3) return std::nullopt;
        if (chroma == 3) separatePlanes = r.u(1);
        if (r.ue() > 6 || r.ue() > 6) return std::nullopt;  // bit depths
        r.skip(1);
        if (r.u(1)) {  // scaling matrices
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.bad; ++i) {
                if (!r.u(1)) continue;
                const int size = i < 6 ? 16 : 64;
                int64_t last = 8, next = 8;
                for (int j = 0; j < size && !r.bad; ++j) {
                    // Once `next` is 0 the rest of the list repeats `last` and has no more deltas
                    // in the stream, so none may be read. With last = 8, a delta of -8 gives (8 -
                    // 8 + 256) % 256 = 0 and ends the reading there.
                    if (next != 0) next = (last + r.se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    if (r.ue() > 12) return std::nullopt;  // log2_max_frame_num_minus4
    const uint64_t pocType = r.ue();
    if (pocType == 0) {
        if (r.ue() > 12) return std::nullopt;
    } else if (pocType == 1) {
        r.skip(1);
        r.se();
        r.se();
        const uint64_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        // The test of `bad` ends the loop early when a truncated SPS has run out of bits.
        for (uint64_t i = 0; i < cycle && !r.bad; ++i) r.se();
    } else if (pocType > 2) {
        return std::nullopt;
    }
    r.ue();     // max_num_ref_frames
    r.skip(1);  // gaps_in_frame_num_allowed
    const uint64_t widthMbs = r.ue() + 1;
    const uint64_t heightUnits = r.ue() + 1;
    const uint64_t frameMbsOnly = r.u(1);
    if (!frameMbsOnly) r.skip(1);
    r.skip(1);  // direct_8x8_inference
    uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.u(1)) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    if (r.bad) return std::nullopt;
    const bool mono = chroma == 0 || separatePlanes;
    const uint64_t unitX = mono ? 1 : (chroma == 3 ? 1 : 2);
    // Crop offsets count chroma units, and vertically also field pairs when the stream may hold
    // fields. For 4:2:0 with frames only, 120 by 68 macroblocks make 1920x1088, and a bottom
    // offset of 4 removes 4 * 2 = 8 rows, leaving 1080.
    const uint64_t unitY = (mono ? 1 : (chroma == 1 ? 2 : 1)) * (2 - frameMbsOnly);
    const uint64_t w = widthMbs * 16, h = heightUnits * 16 * (2 - frameMbsOnly);
    if (w > kMaxDimension || h > kMaxDimension) return std::nullopt;
    return cropped(w, h, unitX * (left + right), unitY * (top + bottom));
}

// Same approach as h264Size, but the NAL header is two bytes, and the size is coded directly in
// luma samples instead of macroblocks.
std::optional<std::pair<int, int>> hevcSize(ByteSpan sps) {
    if (sps.size() < 3) return std::nullopt;
    BitReader r(unescape(sps.subspan(2)));
    r.skip(4);  // sps_video_parameter_set_id
    const uint32_t subLayers = r.u(3);
    if (subLayers > 6) return std::nullopt;
    r.skip(1);   // temporal_id_nesting
    r.skip(88);  // general profile space, tier, profile, compatibility and constraint flags
    r.skip(8);   // general_level_idc
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = r.u(1);
        levelPresent[i] = r.u(1);
    }
    // The presence flags are padded to eight pairs when there are any sub-layers. Two sub-layers
    // use 4 flag bits and 12 padding bits, 16 in all; without the skip, every later field would be
    // read from the wrong place.
    if (subLayers > 0) r.skip(2 * (8 - static_cast<int>(subLayers)));
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    if (r.ue() > 15) return std::nullopt;  // sps_seq_parameter_set_id
    const uint64_t chroma = r.ue();
    if (chroma > 3) return std::nullopt;
    bool separatePlanes = false;
    if (chroma == 3) separatePlanes = r.u(1);
    const uint64_t w = r.ue(), h = r.ue();
    uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.u(1)) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    // Past the end every read gives 0, so `bad` has to be tested before the sizes and offsets mean
    // anything.
    if (r.bad || w > kMaxDimension || h > kMaxDimension) return std::nullopt;
    const bool mono = chroma == 0 || separatePlanes;
    const uint64_t unitX = mono ? 1 : (chroma == 3 ? 1 : 2);
    const uint64_t unitY = mono ? 1 : (chroma == 1 ? 2 : 1);
    if (left > kMaxDimension || right > kMaxDimension || top > kMaxDimension ||
        bottom > kMaxDimension)
        return std::nullopt;
    return cropped(w, h, unitX * (left + right), unitY * (top + bottom));
}

size_t countOfType(const std::vector<ParameterSet>& sets, int type) {
    return static_cast<size_t>(std::count_if(
        sets.begin(), sets.end(), [&](const ParameterSet& s) { return s.type == type; }));
}

// Big-endian, low 16 bits only: 300 is written as 01 2C. Lengths fit because buildFormat refuses
// longer sets first.
void putU16(Bytes& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// avcC: version, profile, compatibility, level, 4-byte lengths, then the SPS and PPS lists.
Bytes avcRecord(const std::vector<ParameterSet>& sets, const ParameterSet& sps) {
    // The profile, compatibility and level bytes follow the one-byte NAL header, so the SPS must
    // have at least 4 bytes; buildFormat checks that. The low two bits of 0xFF hold the length
    // size minus one, 3.
    Bytes out{1, sps.bytes[1], sps.bytes[2], sps.bytes[3], 0xFF};
    for (int type : {7, 8}) {
        const auto n = countOfType(sets, type);
        // The SPS count shares its byte with three reserved bits that are set, so one SPS gives
        // 0xE1. The PPS count has a whole byte.
        out.push_back(static_cast<uint8_t>(type == 7 ? 0xE0 | n : n));
        for (const auto& s : sets) {
            if (s.type != type) continue;
            putU16(out, s.bytes.size());
            out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        }
    }
    return out;
}

// hvcC: version, the SPS's general profile, tier and level bytes, fixed fields saying 4:2:0,
// 8 bits and 4-byte lengths, then one array per parameter set type.
Bytes hvcRecord(const std::vector<ParameterSet>& sets, const ParameterSet& sps) {
    Bytes out{1};
    // These 12 bytes sit after the two-byte NAL header and the byte with the VPS id and sub-layer
    // count. The SPS must therefore have at least 15 bytes.
    out.insert(out.end(), sps.bytes.begin() + 3, sps.bytes.begin() + 15);
    const uint8_t fixed[] = {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x03};
    out.insert(out.end(), std::begin(fixed), std::end(fixed));
    out.push_back(3);  // VPS, SPS, PPS arrays
    for (int type : {32, 33, 34}) {
        // The top bit marks the array as complete, meaning that all sets of this type are in the
        // record.
        out.push_back(static_cast<uint8_t>(0x80 | type));
        putU16(out, countOfType(sets, type));
        for (const auto& s : sets) {
            if (s.type != type) continue;
            putU16(out, s.bytes.size());
            out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        }
    }
    return out;
}

}  // namespace

// Records where each start code begins and where its payload begins, then ends each unit at the
// next start code or at the end of the data. For 00 00 00 01 67 00 00 01 68 the codes start at 0
// and 5 and the payloads at 4 and 8, giving the ranges {4, 1} and {8, 1}.
std::vector<NalRange> findStartCodes(ByteSpan data) {
    const size_t n = data.size();
    std::vector<size_t> starts, payloads;
    size_t i = 0;
    while (i + 3 <= n) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i);
            payloads.push_back(i + 3);
            i += 3;
        } else if (i + 4 <= n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 &&
                   data[i + 3] == 1) {
            starts.push_back(i);
            payloads.push_back(i + 4);
            i += 4;
        } else {
            ++i;
        }
    }
    std::vector<NalRange> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
        if (end > payloads[k]) out.push_back({payloads[k], end - payloads[k]});
    }
    return out;
}

void sortParameterSets(std::vector<ParameterSet>& sets) {
    std::stable_sort(sets.begin(), sets.end(),
                     [](const ParameterSet& a, const ParameterSet& b) { return a.type < b.type; });
}

// std::unique compares neighbours only, hence the need for sorted input. Types 8, 7, 8 sort to 7,
// 8, 8 and end as 7, 8, with the 8 that arrived first.
void dedupeParameterSets(std::vector<ParameterSet>& sets) {
    sets.erase(
        std::unique(sets.begin(), sets.end(),
                    [](const ParameterSet& a, const ParameterSet& b) { return a.type == b.type; }),
        sets.end());
}

std::optional<std::pair<int, int>> spsPictureSize(bool hevc, ByteSpan sps) {
    return hevc ? hevcSize(sps) : h264Size(sps);
}

namespace {

// The format, or none with `why` set. Kept free of Result so the stream reader also builds
// where the standard library has no std::expected (the clang fuzz build).
FormatPtr buildFormat(bool hevc, const std::vector<ParameterSet>& sets, std::string& why) {
    const std::vector<int> needed = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
    for (int type : needed) {
        if (countOfType(sets, type) == 0) {
            why = "parameter set " + std::to_string(type) + " missing";
            return nullptr;
        }
    }
    for (const auto& s : sets) {
        if (s.bytes.size() > 0xFFFF) {
            why = "parameter set too long";
            return nullptr;
        }
    }
    const int spsType = hevc ? 33 : 7;
    // The search cannot come back empty, since the loop over `needed` has already returned when
    // there was no SPS.
    const auto& sps = *std::find_if(sets.begin(), sets.end(),
                                    [&](const ParameterSet& s) { return s.type == spsType; });
    // The record copies profile bytes out of the SPS; shorter ones cannot be valid anyway.
    if (sps.bytes.size() < (hevc ? 15u : 4u)) {
        why = "SPS too short";
        return nullptr;
    }
    auto size = spsPictureSize(hevc, sps.bytes);
    if (!size) {
        why = "unreadable SPS";
        return nullptr;
    }
    auto f = std::make_shared<VideoFormat>();
    f->hevc = hevc;
    // The order of `sets` is kept, and both sameStream and the comparison in makeSampleBuffer
    // depend on it.
    for (const auto& s : sets) f->paramSets.push_back(s.bytes);
    f->width = size->first;
    f->height = size->second;
    f->record = hevc ? hvcRecord(sets, sps) : avcRecord(sets, sps);
    return f;
}

}  // namespace

#ifdef __cpp_lib_expected
Result<FormatPtr> makeFormatDescription(bool hevc, const std::vector<ParameterSet>& sets) {
    std::string why;
    if (auto f = buildFormat(hevc, sets, why)) return f;
    return fail(why);
}
#endif

// On failure neither format_ nor paramSets_ is touched, so the same rejected sets count as changed
// in the next frame that carries them, and are tried and logged again.
void SampleBuilder::updateFormat(uint32_t frameId, const std::vector<ParameterSet>& sets) {
    std::string why;
    auto made = buildFormat(hevc_, sets, why);
    if (!made) {
        log("viewer: bad parameter sets in frame " + std::to_string(frameId));
        return;
    }
    format_ = std::move(made);
    paramSets_ = format_->paramSets;
    log(std::string("viewer: ") + (hevc_ ? "HEVC" : "H.264") + " stream " +
        std::to_string(format_->width) + "x" + std::to_string(format_->height));
}

std::optional<Sample> SampleBuilder::makeSampleBuffer(uint32_t frameId, bool key, ByteSpan data) {
    std::vector<ParameterSet> sets;
    std::vector<NalRange> pictures;
    for (const auto& nal : findStartCodes(data)) {
        const auto bytes = data.subspan(nal.offset, nal.size);
        // The first byte exists, because findStartCodes leaves out empty units.
        const int type = nalType(hevc_, bytes[0]);
        switch (classify(hevc_, type)) {
            case NalKind::paramSet:
                sets.push_back({type, Bytes(bytes.begin(), bytes.end())});
                break;
            case NalKind::delimiter:
                break;
            case NalKind::picture:
                pictures.push_back(nal);
                break;
        }
    }
    if (!sets.empty()) {
        sortParameterSets(sets);
        dedupeParameterSets(sets);
        // Lists of different length are unequal, so a frame that carries only some of the sets
        // also goes to updateFormat, which refuses it if a needed type is missing. Before the
        // first format paramSets_ is empty, so the first sets to arrive differ.
        const bool same =
            std::equal(sets.begin(), sets.end(), paramSets_.begin(), paramSets_.end(),
                       [](const ParameterSet& a, const Bytes& b) { return a.bytes == b; });
        if (!same) updateFormat(frameId, sets);
    }
    if (!format_ || pictures.empty()) return std::nullopt;

    uint64_t total = 0;
    for (const auto& p : pictures) total += 4 + uint64_t{p.size};
    Sample s;
    // The sample shares ownership of the format. A later change makes a new object and swaps
    // format_, so samples already handed out keep the one they were built with.
    s.format = format_;
    s.frameId = frameId;
    s.key = key;
    s.data.reserve(total);
    for (const auto& p : pictures) {
        // The length replaces the start code and does not count its own four bytes: a unit of 300
        // bytes is preceded by 00 00 01 2C.
        for (int shift : {24, 16, 8, 0}) s.data.push_back(static_cast<uint8_t>(p.size >> shift));
        s.data.insert(s.data.end(), data.begin() + p.offset, data.begin() + p.offset + p.size);
    }
    return s;
}

}  // namespace ovrin::viewer
