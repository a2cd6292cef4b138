#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace ovrin::wire {

// One display of a host.
struct DisplayInfo {
    uint32_t id = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    bool isMain = false;
    std::string name;
    bool operator==(const DisplayInfo&) const = default;
};

constexpr size_t maxWireDisplays = 16;

// DisplayList: u8 count (first 16 entries), then per entry u32 id, u16 width, u16 height (each
// limited to 0..65535), u8 main, str8 name.
void writeDisplayList(ByteWriter& w, std::span<const DisplayInfo> displays);

// Reads a DisplayList; none when any entry is short. Names are repaired UTF-8; a main byte of
// any non-zero value is main.
std::optional<std::vector<DisplayInfo>> readDisplayList(ByteReader& r);

}  // namespace ovrin::wire
