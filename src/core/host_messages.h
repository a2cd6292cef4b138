#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "core/stats.h"
#include "wire/display_list.h"

// The headless client's readers of what the host sends: the HelloAck, the control messages that
// become events, and Pong samples. Each reads through the one wire decoder of its message. Free
// of Result, so the fuzz build (clang, whose libstdc++ has no std::expected) compiles them.
namespace ovrin::core::net {

// The HelloAck of an accepted Hello, as this client keeps it.
struct HelloAck {
    std::vector<wire::DisplayInfo> displays;
    std::string host_name;
    uint32_t token = 0;
    uint32_t width = 0, height = 0, fps = 0, kbps = 0, display_id = 0;
    uint16_t udp_port = 0;
    bool hevc = false, audio = false, clipboard = false, telemetry = false;
    uint8_t host_os = 0;
};
// The HelloAck payload (status byte first, status 0); none when short before the host name ends.
std::optional<HelloAck> parse_hello_ack(ByteSpan payload);

namespace event {
struct CursorShape {
    uint32_t id = 0;
    uint16_t hot_x = 0, hot_y = 0, width = 0, height = 0;
    Bytes pixels;
};
struct CursorSet {
    uint32_t id = 0;
};
struct Clipboard {
    std::string text;
};
struct StreamTargets {
    uint8_t reason = 0;
    uint16_t fps = 0;
    uint32_t kbps = 0;
    uint32_t revision = 0;
};
struct Bye {
    uint8_t reason = 0;
};
struct Closed {
    std::string text;
};
}  // namespace event
using Event = std::variant<event::CursorShape, event::CursorSet, event::Clipboard,
                           event::StreamTargets, event::Bye, event::Closed>;

// Turns one control message into its event, updating the Stats targets and stream size as the
// message says; none for messages that give no event. Runs on `tcp-rx`; `lastRevision` is its
// memory of the last accepted RateUpdate.
std::optional<Event> control_event(uint8_t type, ByteSpan payload, headless::Stats& stats,
                                   std::optional<uint32_t>& lastRevision);

}  // namespace ovrin::core::net

namespace ovrin::core::headless {

struct PongSample {
    uint64_t rtt_us = 0;
    int64_t offset_us = 0;  // host clock minus local clock
    bool operator==(const PongSample&) const = default;
};
// A Pong received at `nowUs`: round trip without the host's own delay, and the clock offset
// rounded toward minus infinity. None when shorter than 24 bytes.
std::optional<PongSample> pong_sample(ByteSpan packet, uint64_t nowUs);

}  // namespace ovrin::core::headless
