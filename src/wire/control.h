#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/socket.h"
#include "wire/display_list.h"

namespace ovrin::wire {

constexpr uint16_t protocolVersion = 2;
constexpr uint16_t defaultControlPort = 47800;
// Framing: u32 L (= 1 + payload length), u8 type, payload. Readers accept 1 <= L <= 0x100000.
constexpr uint32_t maxControlLength = 0x100000;
constexpr uint32_t maxControlPayload = maxControlLength - 1;

enum class ControlMessageType : uint8_t {
    Hello = 1,
    HelloAck = 2,
    KeyEvent = 3,
    MouseButton = 4,
    ScrollEvent = 5,
    KeyframeRequest = 6,
    CursorShape = 7,
    CursorSet = 8,
    ReleaseAll = 9,
    ClipboardText = 10,
    Bye = 11,
    RateUpdate = 12,
    WindowVisibility = 13,
    Viewport = 14,
    StreamSize = 15,
};

namespace HelloFlags {
constexpr uint8_t cursorInVideo = 1 << 0;
constexpr uint8_t audio = 1 << 1;
constexpr uint8_t clipboard = 1 << 2;
constexpr uint8_t telemetry = 1 << 3;
}  // namespace HelloFlags

// The flags every client writes in Hello: what it asked for, and always telemetry.
constexpr uint8_t clientHelloFlags(bool cursorInVideo, bool audio, bool clipboard) {
    return static_cast<uint8_t>((cursorInVideo ? HelloFlags::cursorInVideo : 0) |
                                (audio ? HelloFlags::audio : 0) |
                                (clipboard ? HelloFlags::clipboard : 0) | HelloFlags::telemetry);
}

enum class HelloAckStatus : uint8_t {
    ok = 0,
    wrongPassword = 1,
    versionMismatch = 2,
    startFailed = 3
};
enum class ByeReason : uint8_t { replaced = 1, hostDisconnected = 2 };
enum class RateUpdateReason : uint8_t {
    init = 0,
    encode = 1,
    decode = 2,
    network = 3,
    probe = 4,
    rollback = 5
};

// Host OS byte of HelloAck and DiscoveryReply: this host writes linux.
namespace HostOS {
constexpr uint8_t macOS = 0;
constexpr uint8_t windows = 1;
constexpr uint8_t linux_ = 2;
}  // namespace HostOS

struct ControlMessage {
    uint8_t type = 0;
    Bytes payload;
};

// The whole frame in one buffer; none when the payload is above the largest a reader accepts.
std::optional<Bytes> controlFrame(uint8_t type, ByteSpan payload);
inline std::optional<Bytes> controlFrame(ControlMessageType type, ByteSpan payload) {
    return controlFrame(static_cast<uint8_t>(type), payload);
}

// Incremental reader for a byte stream: feed whatever arrived, take complete messages. Memory grows
// with the bytes that arrived, never with a length a frame claims.
class ControlFrameParser {
  public:
    // False once a bad length was seen: the connection must be dropped.
    bool feed(ByteSpan bytes);
    std::optional<ControlMessage> next();
    bool failed() const { return failed_; }

  private:
    Bytes buf_;
    size_t start_ = 0;
    bool failed_ = false;
};

enum class ReadStatus { ok, eof, timeout, error, badLength };

struct ControlRead {
    ReadStatus status = ReadStatus::error;
    ControlMessage message;
};

// Blocking read of one frame from a socket: exactly 4 bytes, the length check, then the body.
// `deadlineUs` (monotonicUs) bounds the whole frame. End of stream inside a frame is `eof`.
ControlRead readControlMessage(int fd, std::optional<uint64_t> deadlineUs = std::nullopt);

// --- Messages ---------------------------------------------------------------------------------

struct Hello {
    uint16_t version = protocolVersion;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t fps = 0;
    uint32_t kbps = 0;
    uint8_t hevc = 0;
    uint8_t flags = 0;
    uint32_t displayId = 0;
    std::string password;
    // Written only when both are above 0; the host does not read it.
    std::optional<std::pair<uint16_t, uint16_t>> viewport;

    // None when the password is longer than its u16 length field can say.
    std::optional<Bytes> encode() const;
    // None when shorter than 20 + pwLen. The tail after the password is not read.
    static std::optional<Hello> decode(ByteSpan payload);
    // The version field alone (the first check a host makes): none below 2 bytes.
    static std::optional<uint16_t> peekVersion(ByteSpan payload);
};

// What a client asks for in its Hello, in the widths its callers hold.
struct HelloRequest {
    int64_t width = 0;
    int64_t height = 0;
    int64_t fps = 0;
    int64_t kbps = 0;
    bool hevc = false;
    bool cursorInVideo = false;
    bool audio = false;
    bool clipboard = false;
    uint32_t displayId = 0;
    std::string password;
    std::optional<std::pair<int64_t, int64_t>> viewport;
};

// The Hello every client sends: each number clamped to its field (a larger request asks for the
// field's largest), the client flags, and the viewport only when both its sides are above 0.
Hello clientHello(const HelloRequest& request);

struct HelloAck {
    uint8_t status = 0;
    uint32_t token = 0;
    uint16_t udpPort = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t fps = 0;
    uint32_t kbps = 0;
    uint8_t hevc = 0;
    uint8_t flags = 0;
    uint32_t displayId = 0;
    std::vector<DisplayInfo> displays;
    std::string hostName;
    uint8_t hostOS = 0;  // 0 when the byte is missing

    // A non-zero status is the whole 1-byte payload.
    Bytes encode() const;
    // None when empty, or status 0 and the body is short (before the host name ends).
    static std::optional<HelloAck> decode(ByteSpan payload);
};

struct KeyEvent {
    uint16_t scancode = 0;
    uint8_t flags = 0;  // bit 0 down, bit 1 auto-repeat
    bool down() const { return flags & 1; }
    bool repeat() const { return flags & 2; }
    Bytes encode() const;
    static std::optional<KeyEvent> decode(ByteSpan payload);
};

struct MouseButton {
    uint8_t button = 0;  // 0 left, 1 right, 2+ others
    uint8_t flags = 0;   // bit 0 down, bit 1 noPosition
    uint16_t x = 0;
    uint16_t y = 0;
    bool down() const { return flags & 1; }
    bool noPosition() const { return flags & 2; }
    Bytes encode() const;
    static std::optional<MouseButton> decode(ByteSpan payload);
};

struct ScrollEvent {
    int16_t dx = 0;
    int16_t dy = 0;
    Bytes encode() const;
    static std::optional<ScrollEvent> decode(ByteSpan payload);
};

struct CursorShape {
    uint32_t cursorId = 0;
    uint16_t hotX = 0;
    uint16_t hotY = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    Bytes pixels;  // width*height*4 bytes, B G R A, straight alpha

    Bytes encode() const;
    // None when the payload holds fewer than 12 + w*h*4 bytes; extra bytes are not kept.
    static std::optional<CursorShape> decode(ByteSpan payload);
};

struct CursorSet {
    uint32_t cursorId = 0;
    Bytes encode() const;
    static std::optional<CursorSet> decode(ByteSpan payload);
};

struct ClipboardText {
    std::string text;  // UTF-8
    Bytes encode() const;
    // None when empty or the format byte is not 0 (plain text).
    static std::optional<ClipboardText> decode(ByteSpan payload);
};

struct Bye {
    // What the payload said, if anything; each reader decides what an empty or unknown one means.
    std::optional<uint8_t> reason;
    Bytes encode() const;
    static Bye decode(ByteSpan payload);
    // 1 replaced, 2 hostDisconnected; anything else (or nothing) is an ordinary end.
    std::optional<ByeReason> known() const;
};

struct RateUpdate {
    uint8_t version = 1;
    uint8_t reason = 0;
    uint16_t fps = 0;
    uint32_t kbps = 0;
    uint32_t revision = 0;
    Bytes encode() const;
    // None below 12 bytes; longer payloads decode (consumers that want exactly 12 check the size).
    static std::optional<RateUpdate> decode(ByteSpan payload);
};

// The 12-byte RateUpdate payload.
Bytes rateUpdatePayload(uint8_t reason, uint16_t fps, uint32_t kbps, uint32_t revision);
// "init" ... "rollback", else "unknown(<n>)".
std::string adaptReasonName(uint8_t code);

struct WindowVisibility {
    bool visible = true;
    Bytes encode() const;
    static std::optional<WindowVisibility> decode(ByteSpan payload);
};

struct Viewport {
    uint16_t width = 0;
    uint16_t height = 0;
    Bytes encode() const;
    static std::optional<Viewport> decode(ByteSpan payload);
};

struct StreamSize {
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t fromFrameId = 0;
    Bytes encode() const;
    static std::optional<StreamSize> decode(ByteSpan payload);
};

}  // namespace ovrin::wire
