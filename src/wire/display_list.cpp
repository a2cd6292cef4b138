/*
 * Writes and reads the display list as one section of a larger message, through a writer or reader
 * that the caller owns and goes on using afterwards.
 */
#include "wire/display_list.h"

#include <algorithm>

namespace ovrin::wire {

void writeDisplayList(ByteWriter& w, std::span<const DisplayInfo> displays) {
    size_t n = std::min(displays.size(), maxWireDisplays);
    w.u8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
        const auto& d = displays[i];
        w.u32(d.id).u16(clampU16(d.pixelWidth)).u16(clampU16(d.pixelHeight)).u8(d.isMain ? 1 : 0);
        w.string(d.name);
    }
}

std::optional<std::vector<DisplayInfo>> readDisplayList(ByteReader& r) {
    auto n = r.u8();
    if (!n) return std::nullopt;
    std::vector<DisplayInfo> out;
    // Takes up to 255 entries, not just the 16 the writer emits, so the reader ends exactly at the
    // field after the list.
    for (unsigned i = 0; i < *n; ++i) {
        auto id = r.u32();
        auto w = r.u16();
        auto h = r.u16();
        auto main = r.u8();
        if (!id || !w || !h || !main) return std::nullopt;
        auto name = r.str8();
        if (!name) return std::nullopt;
        out.push_back(DisplayInfo{*id, *w, *h, *main != 0, std::move(*name)});
    }
    return out;
}

}  // namespace ovrin::wire
