#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ovrin::platform {

// The monitor's product name from its EDID base block (the "monitor name" display descriptor,
// up to 13 ASCII characters), as a person reads it on the box: "DELL U2720Q". None when the
// block is short, its header is wrong, or it carries no name. The bytes come from the monitor
// through the X server, so nothing outside the block is read and only printable ASCII is kept.
std::optional<std::string> edidMonitorName(std::span<const uint8_t> edid);

}  // namespace ovrin::platform
