#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace ovrin::viewer {

// What the viewer asks the host for. Numbers are clamped to their wire fields when written.
struct ViewerParams {
    std::string host;  // host name or IPv4 address
    uint16_t port = 47800;
    std::string password;
    int64_t width = 0;
    int64_t height = 0;
    int64_t fps = 60;
    int64_t kbps = 50000;
    bool hevc = false;
    bool audio = true;
    bool clipboard = true;
    uint32_t displayId = 0;
    bool cursorInVideo = false;
    // Written into Hello only when both sides are above 0.
    std::optional<std::pair<int64_t, int64_t>> viewport;
};

struct RemoteDisplay {
    uint32_t id = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool main = false;
    std::string name;
    bool operator==(const RemoteDisplay&) const = default;
};

// What the host granted in its HelloAck; never changes for the life of a session.
struct ViewerInfo {
    uint32_t token = 0;
    uint16_t udpPort = 0;
    int64_t width = 0;
    int64_t height = 0;
    int64_t fps = 0;
    int64_t kbps = 0;
    bool hevc = false;
    bool audio = false;
    bool clipboard = false;
    bool telemetry = false;
    uint32_t displayId = 0;
    std::vector<RemoteDisplay> displays;
    std::string hostName;
    uint8_t hostOS = 0;
};

// One whole encoded frame, delivered in frame-id order.
struct VideoFrame {
    uint32_t id = 0;
    bool key = false;
    Bytes data;
    // When the host captured it, on this viewer's monotonic clock (µs); 0 while the host's
    // clock is not known.
    uint64_t captureLocalUs = 0;
};

// Counters read by the statistics line and the telemetry report.
struct ViewerStats {
    uint64_t frames = 0;            // handed to onFrame
    uint64_t bytes = 0;             // payload bytes of stored fragments, duplicates excluded
    uint64_t dropped = 0;           // given up, pruned, skipped or thrown away awaiting a key frame
    uint64_t nacks = 0;             // Nack packets sent
    uint64_t keyframeRequests = 0;  // KeyframeRequest messages sent
    uint64_t rttUs = 0;             // latest raw round-trip sample (not the smoothed value)
    uint64_t audioPackets = 0;      // AudioPacket packets accepted
    bool operator==(const ViewerStats&) const = default;
};

// Events of the TCP side, delivered through onEvent on the TCP receive thread.
struct ViewerEvent {
    struct CursorShape {
        uint32_t cursorId = 0;
        int hotX = 0, hotY = 0, width = 0, height = 0;
        Bytes pixels;  // width * height * 4 bytes, B G R A, straight alpha
    };
    struct CursorSet {
        uint32_t cursorId = 0;
    };
    struct Clipboard {
        std::string text;
    };
    struct StreamSize {
        int width = 0, height = 0;
        uint32_t fromFrameId = 0;
    };
    struct Closed {
        std::string reason;
    };
    // The host's rate controller changed the frame rate or bitrate (RateUpdate).
    struct RateUpdate {
        int fps = 0;
        int64_t kbps = 0;
    };
    std::variant<CursorShape, CursorSet, Clipboard, StreamSize, Closed, RateUpdate> value;
};

// The stream as it is now: what the handshake negotiated, then the host's later size and rate.
struct StreamState {
    int width = 0, height = 0, fps = 0;
    int64_t kbps = 0;
    bool operator==(const StreamState&) const = default;
};

// The only error ViewerSession::connect throws; `description` is the user-facing text.
class ViewerError : public std::runtime_error {
  public:
    explicit ViewerError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

// What `ViewerSession::connect` throws when its ConnectCancel ended it: no fault of the host's.
class ConnectCancelled : public ViewerError {
  public:
    ConnectCancelled() : ViewerError("连接已取消") {}
};

}  // namespace ovrin::viewer
