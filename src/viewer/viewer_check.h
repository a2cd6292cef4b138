#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/video_decoder.h"
#include "viewer/viewer_session.h"

namespace ovrin::viewer {

// Settings of the command-line viewer check, as ovrin-host read them.
struct ViewerCheckOptions {
    std::string address;
    std::optional<std::string> password;
    double seconds = 6;
    bool hevc = false;
    int64_t fps = 60;
    uint32_t displayId = 0;
    std::optional<std::pair<int64_t, int64_t>> viewport;
    std::optional<std::string> png;
    // Tests only: decoder and connection timeouts; the product uses the defaults.
    platform::VideoDecoderFactory decoderFactory;
    ConnectOptions connect;
};

// "host" or "host:port" (port 47800 when none is named); none for an empty text, a port that is
// no u16, or more than one colon.
std::optional<std::pair<std::string, uint16_t>> parseHostPort(std::string_view text);

// factor(preset 0..3: 0.04, 0.08, 0.15, 0.30) × width × height × fps / 1000, truncated and kept
// within 3000..400000 kbit/s.
int64_t defaultBitrateKbps(int64_t width, int64_t height, int64_t fps, int preset);

// Connects like the viewer, decodes for the given seconds printing a statistics line each
// second, then a summary and the optional PNG of the last picture. Returns the exit status:
// 0 frames decoded without errors, 1 connect failed, 2 no usable address or no password,
// 3 nothing decoded or decode errors. Blocks for the whole check.
int runViewerCheck(const ViewerCheckOptions& options);

}  // namespace ovrin::viewer
