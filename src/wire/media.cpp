/*
 * Turns the UDP messages for video, audio, pointer motion, timing and telemetry into packets and
 * back. Encoding starts with the common header; decoding first passes headerOf, which checks
 * length, magic and kind, and then opens a second reader just past the header to take the fields
 * in the order they were written. A refused packet is nullopt. Decoders copy the token out without
 * comparing it to anything, so matching it to a session is left to the caller.
 */
#include "wire/media.h"

#include <cstring>

namespace ovrin::wire {

std::optional<UdpHeader> UdpHeader::read(ByteSpan packet) {
    ByteReader r(packet);
    auto magic = r.u16();
    // The size test is what makes the unchecked reads below valid: magic, kind, flags and token
    // take 2 + 1 + 1 + 4 = 8 bytes.
    if (!magic || *magic != udpMagic || packet.size() < udpHeaderSize) return std::nullopt;
    UdpHeader h;
    h.kind = *r.u8();
    h.flags = *r.u8();
    h.token = *r.u32();
    return h;
}

ByteWriter& writeUdpHeader(ByteWriter& w, uint8_t kind, uint8_t flags, uint32_t token) {
    return w.u16(udpMagic).u8(kind).u8(flags).u32(token);
}

uint64_t fragmentCountFor(uint64_t frameSize) {
    // Rounds up: a frame of exactly maxFragmentPayload bytes needs 1 fragment, one byte more needs
    // 2. An empty frame still counts as 1, since decode refuses a fragment whose count is 0.
    uint64_t n = (frameSize + maxFragmentPayload - 1) / maxFragmentPayload;
    return n == 0 ? 1 : n;
}

namespace {
// Header of a packet of `kind`, none when the packet is shorter than `minLen`.
std::optional<UdpHeader> headerOf(ByteSpan packet, MediaKind kind, size_t minLen) {
    // minLen has to cover every field the caller then dereferences without a check, for example 8
    // + 4 + 2 + 2 = 16 for MouseMove. Longer packets pass.
    if (packet.size() < minLen) return std::nullopt;
    auto h = UdpHeader::read(packet);
    if (!h || h->kind != static_cast<uint8_t>(kind)) return std::nullopt;
    return h;
}
}  // namespace

// The caller provides room for videoFragmentHeaderSize bytes at out. The fields add up to 8 + 4 +
// 2 + 2 + 8 = 24, and the copy length must stay equal to that sum.
void VideoFragment::writeHeader(uint8_t* out) const {
    ByteWriter w(videoFragmentHeaderSize);
    writeUdpHeader(w, MediaKind::VideoFragment, keyframe ? 1 : 0, token);
    w.u32(frameId).u16(index).u16(count).u64(captureUs);
    std::memcpy(out, w.data().data(), videoFragmentHeaderSize);
}

Bytes VideoFragment::encode() const {
    Bytes out(videoFragmentHeaderSize + payload.size());
    writeHeader(out.data());
    // An empty payload may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!payload.empty()) std::memcpy(out.data() + videoFragmentHeaderSize, payload.data(), payload.size());
    return out;
}

std::optional<VideoFragment> VideoFragment::decode(ByteSpan packet) {
    auto h = headerOf(packet, MediaKind::VideoFragment, videoFragmentHeaderSize);
    if (!h) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    VideoFragment f;
    f.token = h->token;
    // Only bit 0 is looked at; the other flag bits are ignored.
    f.keyframe = h->flags & 1;
    f.frameId = *r.u32();
    f.index = *r.u16();
    f.count = *r.u16();
    f.captureUs = *r.u64();
    f.payload = r.rest();
    // Also refuses count 0, as no index is below it. The payload limit matches the divisor in
    // fragmentCountFor.
    if (f.index >= f.count || f.payload.size() > maxFragmentPayload) return std::nullopt;
    return f;
}

Bytes UdpHello::encode() const {
    ByteWriter w(12);
    writeUdpHeader(w, MediaKind::UdpHello, 0, token).u32(lastDelivered);
    return w.take();
}
std::optional<UdpHello> UdpHello::decode(ByteSpan packet) {
    auto h = headerOf(packet, MediaKind::UdpHello, udpHeaderSize);
    if (!h) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    // Only the header is required: a hello of 8 bytes is accepted and its lastDelivered reads as
    // 0.
    return UdpHello{h->token, r.u32().value_or(0)};
}

Bytes MouseMove::encode() const {
    ByteWriter w(16);
    writeUdpHeader(w, MediaKind::MouseMove, 0, token).u32(seq).u16(x).u16(y);
    return w.take();
}
std::optional<MouseMove> MouseMove::decode(ByteSpan packet) {
    auto h = headerOf(packet, MediaKind::MouseMove, 16);
    if (!h) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    MouseMove m{h->token, *r.u32(), 0, 0};
    m.x = *r.u16();
    m.y = *r.u16();
    return m;
}

Bytes MouseRelative::encode() const {
    ByteWriter w(16);
    writeUdpHeader(w, MediaKind::MouseRelative, 0, token).u32(seq).i16(dx).i16(dy);
    return w.take();
}
std::optional<MouseRelative> MouseRelative::decode(ByteSpan packet) {
    auto h = headerOf(packet, MediaKind::MouseRelative, 16);
    if (!h) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    MouseRelative m{h->token, *r.u32(), 0, 0};
    m.dx = *r.i16();
    m.dy = *r.i16();
    return m;
}

Bytes Nack::encode() const {
    ByteWriter w(14 + 2 * indices.size());
    writeUdpHeader(w, MediaKind::Nack, 0, token).u32(frameId).u16(static_cast<uint16_t>(indices.size()));
    for (auto i : indices) w.u16(i);
    return w.take();
}
std::optional<Nack> Nack::decode(ByteSpan packet) {
    auto h = headerOf(packet, MediaKind::Nack, 14);
    if (!h) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    Nack n;
    n.token = h->token;
    n.frameId = *r.u32();
    uint16_t count = *r.u16();
    // Checked before reserve and the unchecked reads in the loop. A count of 3 needs 6 bytes after
    // the 14 fixed ones, so 20 in all; bytes beyond that are ignored.
    if (r.remaining() < 2ULL * count) return std::nullopt;
    n.indices.reserve(count);  // bounded by the bytes present, checked above
    for (uint16_t i = 0; i < count; ++i) n.indices.push_back(*r.u16());
    return n;
}

Bytes Ping::encode() const {
    ByteWriter w(16);
    writeUdpHeader(w, MediaKind::Ping, 0, token).u64(clientSendUs);
    return w.take();
}
std::optional<Ping> Ping::decode(ByteSpan packet) {
    auto h = headerOf(packet, MediaKind::Ping, 16);
    if (!h) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    return Ping{h->token, *r.u64()};
}

Bytes Pong::encode() const {
    ByteWriter w(32);
    writeUdpHeader(w, MediaKind::Pong, 0, token).u64(clientSendUs);
    // The optional time sits before hostSendUs, so it shifts that field: 24 bytes without it, 32
    // with it. No flag marks the form; decode goes by length alone.
    if (hostRecvUs) w.u64(*hostRecvUs);
    w.u64(hostSendUs);
    return w.take();
}
std::optional<Pong> Pong::decode(ByteSpan packet) {
    auto h = headerOf(packet, MediaKind::Pong, 24);
    if (!h) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    Pong p;
    p.token = h->token;
    p.clientSendUs = *r.u64();
    // From 24 to 31 bytes is the short form, where the value at offset 16 is the send time and
    // hostRecvUs stays unset.
    if (packet.size() >= 32) {
        p.hostRecvUs = *r.u64();
        p.hostSendUs = *r.u64();
    } else {
        p.hostSendUs = *r.u64();
    }
    return p;
}

Bytes FrameAnnounce::encode() const {
    ByteWriter w(12);
    writeUdpHeader(w, MediaKind::FrameAnnounce, 0, token).u32(lastFrameId);
    return w.take();
}
std::optional<FrameAnnounce> FrameAnnounce::decode(ByteSpan packet) {
    auto h = headerOf(packet, MediaKind::FrameAnnounce, 12);
    if (!h) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    return FrameAnnounce{h->token, *r.u32()};
}

// Writes pcm and sampleFrames as they are. Unless pcm holds exactly 2 * channels * sampleFrames
// bytes, decode refuses the packet.
Bytes AudioPacket::encode() const {
    ByteWriter w(27 + pcm.size());
    writeUdpHeader(w, MediaKind::AudioPacket, 0, token).u32(seq).u64(ptsUs).u32(sampleRate);
    w.u8(channels).u16(sampleFrames).raw(pcm);
    return w.take();
}
Bytes AudioPacket::encode(uint32_t token, uint32_t seq, uint64_t ptsUs, uint32_t sampleRate,
                          uint8_t channels, std::span<const int16_t> samples) {
    // Samples are interleaved, so an incomplete last frame is dropped: 961 samples in 2 channels
    // give 480 frames. Zero channels gives 0 frames instead of a division by zero.
    uint16_t frames = channels ? static_cast<uint16_t>(samples.size() / channels) : 0;
    ByteWriter w(27 + 2 * samples.size());
    writeUdpHeader(w, MediaKind::AudioPacket, 0, token).u32(seq).u64(ptsUs).u32(sampleRate);
    w.u8(channels).u16(frames);
    // Bounded by frames rather than by samples.size(), so that the data agrees with the header:
    // 960 samples in the example above.
    for (size_t i = 0; i < static_cast<size_t>(frames) * channels; ++i) w.i16(samples[i]);
    return w.take();
}
std::optional<AudioPacket> AudioPacket::decode(ByteSpan packet) {
    auto h = headerOf(packet, MediaKind::AudioPacket, 27);
    if (!h) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    AudioPacket a;
    a.token = h->token;
    a.seq = *r.u32();
    a.ptsUs = *r.u64();
    a.sampleRate = *r.u32();
    a.channels = *r.u8();
    a.sampleFrames = *r.u16();
    if (a.channels == 0) return std::nullopt;
    uint64_t need = 2ULL * a.channels * a.sampleFrames;
    // The length must match exactly, so padding is refused as well as truncation. With 2 channels
    // and 480 frames that is 1920 bytes after the 27 fixed ones.
    if (r.remaining() != need) return std::nullopt;
    a.pcm = r.rest();
    return a;
}

Bytes TelemetryReport::encode() const {
    ByteWriter w(8 + ClientTelemetry::size);
    writeUdpHeader(w, MediaKind::TelemetryReport, 0, token);
    telemetry.encode(w);
    return w.take();
}
std::optional<TelemetryReport> TelemetryReport::decode(ByteSpan packet) {
    auto h = headerOf(packet, MediaKind::TelemetryReport, 112);
    if (!h) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    // The length check leaves at least 104 bytes for this reader, yet ClientTelemetry may still
    // refuse them, and then the whole report is refused.
    auto t = ClientTelemetry::decode(r);
    if (!t) return std::nullopt;
    return TelemetryReport{h->token, *t};
}

}  // namespace ovrin::wire
