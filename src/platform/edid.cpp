#include "platform/edid.h"

#include <algorithm>
#include <array>

namespace ovrin::platform {

std::optional<std::string> edidMonitorName(std::span<const uint8_t> edid) {
    constexpr std::array<uint8_t, 8> header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid.size() < 128 || !std::equal(header.begin(), header.end(), edid.begin()))
        return std::nullopt;
    // Four 18-byte descriptors follow the timings; a display descriptor starts with a zero
    // pixel clock, and tag 0xFC names the monitor.
    for (size_t at = 54; at + 18 <= 126; at += 18) {
        auto d = edid.subspan(at, 18);
        if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
        std::string name;
        for (uint8_t c : d.subspan(5)) {
            if (c == 0x0A) break;
            if (c >= 0x20 && c < 0x7F) name.push_back(static_cast<char>(c));
        }
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

}  // namespace ovrin::platform
