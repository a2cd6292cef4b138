#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "wire/telemetry.h"

namespace ovrin::wire {

constexpr uint16_t udpMagic = 0x5156;  // bytes 'V', 'Q'
constexpr size_t udpHeaderSize = 8;
constexpr size_t videoFragmentHeaderSize = 24;
constexpr size_t maxFragmentPayload = 1376;
constexpr size_t maxVideoPacket = videoFragmentHeaderSize + maxFragmentPayload;  // 1400
constexpr size_t maxNackIndices = 600;
constexpr size_t maxFragmentsPerFrame = 65535;

enum class MediaKind : uint8_t {
    VideoFragment = 16,
    UdpHello = 17,
    MouseMove = 18,
    Nack = 19,
    Ping = 20,
    Pong = 21,
    FrameAnnounce = 22,
    MouseRelative = 23,
    AudioPacket = 24,
    TelemetryReport = 25,
    DiscoveryProbe = 0x30,
    DiscoveryReply = 0x31,
};

struct UdpHeader {
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint32_t token = 0;
    // None below 8 bytes or with another magic.
    static std::optional<UdpHeader> read(ByteSpan packet);
    MediaKind mediaKind() const { return static_cast<MediaKind>(kind); }
};

// Appends the 8-byte header.
ByteWriter& writeUdpHeader(ByteWriter& w, uint8_t kind, uint8_t flags, uint32_t token);
inline ByteWriter& writeUdpHeader(ByteWriter& w, MediaKind kind, uint8_t flags, uint32_t token) {
    return writeUdpHeader(w, static_cast<uint8_t>(kind), flags, token);
}

// max(1, ceil(size / 1376)); above 65535 the frame cannot be sent.
uint64_t fragmentCountFor(uint64_t frameSize);

struct VideoFragment {
    uint32_t token = 0;
    bool keyframe = false;
    uint32_t frameId = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    uint64_t captureUs = 0;
    ByteSpan payload;  // borrowed from the packet

    // Writes the 24-byte header into `out`.
    void writeHeader(uint8_t* out) const;
    Bytes encode() const;
    // None below 24 bytes, with index >= count, or a payload above 1376.
    static std::optional<VideoFragment> decode(ByteSpan packet);
};

struct UdpHello {
    uint32_t token = 0;
    uint32_t lastDelivered = 0;
    Bytes encode() const;
    // The header alone suffices; lastDelivered is 0 when absent.
    static std::optional<UdpHello> decode(ByteSpan packet);
};

struct MouseMove {
    uint32_t token = 0;
    uint32_t seq = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    Bytes encode() const;
    static std::optional<MouseMove> decode(ByteSpan packet);
};

struct MouseRelative {
    uint32_t token = 0;
    uint32_t seq = 0;
    int16_t dx = 0;
    int16_t dy = 0;
    Bytes encode() const;
    static std::optional<MouseRelative> decode(ByteSpan packet);
};

struct Nack {
    uint32_t token = 0;
    uint32_t frameId = 0;
    std::vector<uint16_t> indices;  // empty: the whole frame
    Bytes encode() const;
    // Dropped whole when the count claims more indices than the packet holds.
    static std::optional<Nack> decode(ByteSpan packet);
};

struct Ping {
    uint32_t token = 0;
    uint64_t clientSendUs = 0;
    Bytes encode() const;
    static std::optional<Ping> decode(ByteSpan packet);
};

struct Pong {
    uint32_t token = 0;
    uint64_t clientSendUs = 0;
    std::optional<uint64_t> hostRecvUs;  // telemetry sessions: the 32-byte form
    uint64_t hostSendUs = 0;
    Bytes encode() const;
    // 24 bytes at least; host receive time only from a 32-byte Pong.
    static std::optional<Pong> decode(ByteSpan packet);
};

struct FrameAnnounce {
    uint32_t token = 0;
    uint32_t lastFrameId = 0;
    Bytes encode() const;
    static std::optional<FrameAnnounce> decode(ByteSpan packet);
};

struct AudioPacket {
    uint32_t token = 0;
    uint32_t seq = 0;
    uint64_t ptsUs = 0;
    uint32_t sampleRate = 0;
    uint8_t channels = 0;
    uint16_t sampleFrames = 0;
    ByteSpan pcm;  // borrowed; 2 * channels * sampleFrames bytes of s16le, interleaved

    // Header plus `pcm` as given.
    Bytes encode() const;
    static Bytes encode(uint32_t token, uint32_t seq, uint64_t ptsUs, uint32_t sampleRate,
                        uint8_t channels, std::span<const int16_t> samples);
    // Channels above 0 and a length of exactly 27 + 2 * channels * frames.
    static std::optional<AudioPacket> decode(ByteSpan packet);
};

struct TelemetryReport {
    uint32_t token = 0;
    ClientTelemetry telemetry;
    Bytes encode() const;
    // 112 bytes of record at least (120 in all) and a valid record.
    static std::optional<TelemetryReport> decode(ByteSpan packet);
};

}  // namespace ovrin::wire
