#pragma once
// The connect form's pure parts: the estimate of the stream the settings give, and the custom
// bitrate parser. The form itself is built by `make_connect_form` (pages.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"

namespace ovrin::ui {

struct Estimate {
    uint32_t width = 0;
    uint32_t height = 0;
    bool hevc = false;
    uint32_t kbps = 0;
    // The warnings, in the order the form shows them.
    std::vector<std::string> hints;
    // "预计 2560×1440 @ 120 fps  ·  H.264  ·  约 66 Mbit/s".
    std::string line;
};

// `native` is the chosen display's size when known (2560 x 1440 otherwise); `hevc_decode` is
// this machine's HEVC decoding (0 no, 1 yes, 2 not yet known).
Estimate estimate(const core::Settings& settings,
                  std::optional<std::pair<uint32_t, uint32_t>> native, uint8_t hevc_decode);

// The custom bitrate as typed: optional '+', then decimal digits only, at most 4294967295.
std::optional<uint32_t> parse_mbps(std::string_view text);

}  // namespace ovrin::ui
