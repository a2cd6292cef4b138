/*
 * Builds and parses the messages of the control connection. On the wire a frame is a four-byte
 * length, a type byte and the payload, where the length counts the type and the payload. Outgoing,
 * a struct's encode() makes the payload and controlFrame() wraps it; incoming, either
 * ControlFrameParser, fed with chunks of any size, or readControlMessage(), reading from a
 * descriptor, yields a type and payload for the matching decode(). Field order is the format, so
 * each encode() and decode() pair must change together.
 */
#include "wire/control.h"

#include <algorithm>

#include "base/clock.h"

namespace ovrin::wire {

// None when the payload is over the limit. A payload of 3 bytes gets the length 4 and makes a
// frame of 8 bytes.
std::optional<Bytes> controlFrame(uint8_t type, ByteSpan payload) {
    if (payload.size() > maxControlPayload) return std::nullopt;
    ByteWriter w(5 + payload.size());
    w.u32(static_cast<uint32_t>(1 + payload.size())).u8(type).raw(payload);
    return w.take();
}

// Appends bytes, which may end anywhere inside a frame; next() then takes out the complete ones.
// False is final: after a bad length there is no telling where the next frame starts.
bool ControlFrameParser::feed(ByteSpan bytes) {
    if (failed_) return false;
    // Compact before growing so a long-lived connection does not keep consumed bytes.
    if (start_ > 0 && start_ == buf_.size()) {
        // Everything was consumed, so nothing has to be moved.
        buf_.clear();
        start_ = 0;
    } else if (start_ > 65536 && start_ * 2 > buf_.size()) {
        // Erasing moves the unread tail to the front, so it waits until more than half the buffer
        // is consumed: with start_ at 70000 of 100000 bytes, 30000 are moved to free 70000.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    // Check the length of the frame at the head at once, so a bad one is seen before its body.
    if (buf_.size() - start_ >= 4) {
        ByteReader r(ByteSpan(buf_).subspan(start_));
        uint32_t len = *r.u32();
        if (len < 1 || len > maxControlLength) failed_ = true;
    }
    return !failed_;
}

// Call until it returns none, as one feed() may complete several frames. None means that the frame
// is still incomplete or that the parser has failed; in the second case feed() returns false.
std::optional<ControlMessage> ControlFrameParser::next() {
    if (failed_) return std::nullopt;
    size_t avail = buf_.size() - start_;
    if (avail < 4) return std::nullopt;
    ByteReader r(ByteSpan(buf_).subspan(start_));
    uint32_t len = *r.u32();
    if (len < 1 || len > maxControlLength) {
        failed_ = true;
        return std::nullopt;
    }
    // Subtracting from avail, known to be at least 4 here, cannot wrap around.
    if (avail - 4 < len) return std::nullopt;
    ControlMessage m;
    m.type = buf_[start_ + 4];
    // The payload is copied, so the message outlives later compaction of the buffer. With a length
    // of 4 it is bytes 5 to 7 from start_, and start_ then moves on by 8.
    m.payload.assign(buf_.begin() + static_cast<ptrdiff_t>(start_ + 5),
                     buf_.begin() + static_cast<ptrdiff_t>(start_ + 4 + len));
    start_ += 4 + len;
    // Validate the next head's length as well.
    if (buf_.size() - start_ >= 4) {
        // A bad length here does not affect the message just taken: it is still returned, and the
        // failure shows from the next call on.
        ByteReader n(ByteSpan(buf_).subspan(start_));
        uint32_t l2 = *n.u32();
        if (l2 < 1 || l2 > maxControlLength) failed_ = true;
    }
    return m;
}

static ReadStatus fromIo(IoStatus s) {
    switch (s) {
        case IoStatus::ok:
            return ReadStatus::ok;
        case IoStatus::eof:
            return ReadStatus::eof;
        case IoStatus::timeout:
            return ReadStatus::timeout;
        case IoStatus::error:
            return ReadStatus::error;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when one is added.
    return ReadStatus::error;
}

// Reads one frame, handing the same deadline to every read. The message is complete only when the
// status is ok. After a failure part of the frame may already be consumed, so another call would
// not start at a frame's head.
ControlRead readControlMessage(int fd, std::optional<uint64_t> deadlineUs) {
    ControlRead out;
    uint8_t head[4];
    IoStatus s = recvExact(fd, head, deadlineUs);
    if (s != IoStatus::ok) {
        out.status = fromIo(s);
        return out;
    }
    // Least significant byte first: 04 00 00 00 is 4. The casts come before the shifts because a
    // byte promotes to a signed int, which a high bit shifted by 24 would overflow.
    uint32_t len = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                   static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    // The type byte counts, so 0 is invalid. The body is left unread.
    if (len < 1 || len > maxControlLength) {
        out.status = ReadStatus::badLength;
        return out;
    }
    uint8_t type;
    s = recvExact(fd, std::span<uint8_t>(&type, 1), deadlineUs);
    if (s != IoStatus::ok) {
        out.status = fromIo(s);
        return out;
    }
    out.message.type = type;
    // Grow in steps with what arrives rather than trusting the claimed length up front.
    size_t want = len - 1;
    while (out.message.payload.size() < want) {
        size_t have = out.message.payload.size();
        // A payload of 150000 bytes is read as 65536, 65536 and 18928.
        size_t step = std::min<size_t>(want - have, 64 * 1024);
        out.message.payload.resize(have + step);
        s = recvExact(fd, std::span<uint8_t>(out.message.payload.data() + have, step), deadlineUs);
        if (s != IoStatus::ok) {
            out.status = fromIo(s);
            return out;
        }
    }
    out.status = ReadStatus::ok;
    return out;
}

// --- Hello ----------------------------------------------------------------------------------

std::optional<Bytes> Hello::encode() const {
    // The password's length travels in 16 bits; a longer one would be cut by the cast below and no
    // longer match its bytes.
    if (password.size() > 0xFFFF) return std::nullopt;
    // 18 bytes of fixed fields, 2 for the password's length and 4 for the optional viewport.
    ByteWriter w(24 + password.size());
    w.u16(version).u16(width).u16(height).u16(fps).u32(kbps).u8(hevc).u8(flags).u32(displayId);
    w.u16(static_cast<uint16_t>(password.size())).raw(password);
    // The viewport is an optional tail, left out when either side is 0; decode() treats a missing
    // one and a zero one alike.
    if (viewport && viewport->first > 0 && viewport->second > 0)
        w.u16(viewport->first).u16(viewport->second);
    return w.take();
}

// Fits a request into the widths of the wire fields. The version is not set here and keeps Hello's
// own default.
Hello clientHello(const HelloRequest& request) {
    Hello hello;
    hello.width = clampU16(request.width);
    hello.height = clampU16(request.height);
    hello.fps = clampU16(request.fps);
    hello.kbps = clampU32(request.kbps);
    hello.hevc = request.hevc ? 1 : 0;
    hello.flags = clientHelloFlags(request.cursorInVideo, request.audio, request.clipboard);
    hello.displayId = request.displayId;
    hello.password = request.password;
    // Tested before clamping: unless both sides are positive, the viewport is dropped as a whole.
    if (request.viewport && request.viewport->first > 0 && request.viewport->second > 0)
        hello.viewport =
            std::pair{clampU16(request.viewport->first), clampU16(request.viewport->second)};
    return hello;
}

// Needs only the first two bytes, so it still answers for a payload whose remainder decode() would
// refuse.
std::optional<uint16_t> Hello::peekVersion(ByteSpan payload) {
    ByteReader r(payload);
    return r.u16();
}

std::optional<Hello> Hello::decode(ByteSpan payload) {
    ByteReader r(payload);
    Hello h;
    auto version = r.u16(), width = r.u16(), height = r.u16(), fps = r.u16();
    auto kbps = r.u32();
    auto hevc = r.u8(), flags = r.u8();
    auto display = r.u32();
    auto pwLen = r.u16();
    // The reads are checked together: a single missing field refuses the whole message.
    if (!version || !width || !height || !fps || !kbps || !hevc || !flags || !display || !pwLen)
        return std::nullopt;
    auto pw = r.bytes(*pwLen);
    if (!pw) return std::nullopt;
    h.version = *version;
    h.width = *width;
    h.height = *height;
    h.fps = *fps;
    h.kbps = *kbps;
    h.hevc = *hevc;
    h.flags = *flags;
    h.displayId = *display;
    h.password.assign(reinterpret_cast<const char*>(pw->data()), pw->size());
    // Bytes missing after the password are no error; the viewport just stays unset.
    auto vw = r.u16(), vh = r.u16();
    if (vw && vh && *vw > 0 && *vh > 0) h.viewport = std::make_pair(*vw, *vh);
    return h;
}

// --- HelloAck -------------------------------------------------------------------------------

Bytes HelloAck::encode() const {
    ByteWriter w(64);
    w.u8(status);
    // A status other than 0 is the whole message, one byte long; decode() stops at the same point
    // and leaves the other fields at their defaults.
    if (status != 0) return w.take();
    w.u32(token).u16(udpPort).u16(width).u16(height).u16(fps).u32(kbps).u8(hevc).u8(flags).u32(
        displayId);
    writeDisplayList(w, displays);
    w.string(hostName);
    w.u8(hostOS);
    return w.take();
}

std::optional<HelloAck> HelloAck::decode(ByteSpan payload) {
    ByteReader r(payload);
    HelloAck a;
    auto status = r.u8();
    if (!status) return std::nullopt;
    a.status = *status;
    if (a.status != 0) return a;
    auto token = r.u32();
    auto udpPort = r.u16(), width = r.u16(), height = r.u16(), fps = r.u16();
    auto kbps = r.u32();
    auto hevc = r.u8(), flags = r.u8();
    auto display = r.u32();
    if (!token || !udpPort || !width || !height || !fps || !kbps || !hevc || !flags || !display)
        return std::nullopt;
    auto displays = readDisplayList(r);
    if (!displays) return std::nullopt;
    auto name = r.str8();
    if (!name) return std::nullopt;
    a.token = *token;
    a.udpPort = *udpPort;
    a.width = *width;
    a.height = *height;
    a.fps = *fps;
    a.kbps = *kbps;
    a.hevc = *hevc;
    a.flags = *flags;
    a.displayId = *display;
    a.displays = std::move(*displays);
    a.hostName = std::move(*name);
    // The last byte may be absent: a payload that ends after the host name gives 0.
    a.hostOS = r.u8().value_or(0);
    return a;
}

// --- Input and control ----------------------------------------------------------------------

Bytes KeyEvent::encode() const {
    return ByteWriter(3).u16(scancode).u8(flags).take();
}
// Bytes after the fields are ignored.
std::optional<KeyEvent> KeyEvent::decode(ByteSpan p) {
    ByteReader r(p);
    auto sc = r.u16();
    auto f = r.u8();
    if (!sc || !f) return std::nullopt;
    return KeyEvent{*sc, *f};
}

Bytes MouseButton::encode() const {
    return ByteWriter(6).u8(button).u8(flags).u16(x).u16(y).take();
}
std::optional<MouseButton> MouseButton::decode(ByteSpan p) {
    ByteReader r(p);
    auto b = r.u8(), f = r.u8();
    auto x = r.u16(), y = r.u16();
    if (!b || !f || !x || !y) return std::nullopt;
    return MouseButton{*b, *f, *x, *y};
}

Bytes ScrollEvent::encode() const {
    return ByteWriter(4).i16(dx).i16(dy).take();
}
std::optional<ScrollEvent> ScrollEvent::decode(ByteSpan p) {
    ByteReader r(p);
    auto dx = r.i16(), dy = r.i16();
    if (!dx || !dy) return std::nullopt;
    return ScrollEvent{*dx, *dy};
}

// The pixels are written as given, without a length of their own, so they must hold width * height
// * 4 bytes for decode() to accept them.
Bytes CursorShape::encode() const {
    ByteWriter w(12 + pixels.size());
    w.u32(cursorId).u16(hotX).u16(hotY).u16(width).u16(height).raw(pixels);
    return w.take();
}
std::optional<CursorShape> CursorShape::decode(ByteSpan p) {
    ByteReader r(p);
    auto id = r.u32();
    auto hx = r.u16(), hy = r.u16(), w = r.u16(), h = r.u16();
    if (!id || !hx || !hy || !w || !h) return std::nullopt;
    // Widened before multiplying: 65535 * 65535 * 4 does not fit 32 bits. A cursor of 32 by 32
    // needs 4096 bytes.
    uint64_t need = static_cast<uint64_t>(*w) * *h * 4;
    auto px = r.bytes(need);
    if (!px) return std::nullopt;
    return CursorShape{*id, *hx, *hy, *w, *h, Bytes(px->begin(), px->end())};
}

Bytes CursorSet::encode() const {
    return ByteWriter(4).u32(cursorId).take();
}
std::optional<CursorSet> CursorSet::decode(ByteSpan p) {
    ByteReader r(p);
    auto id = r.u32();
    if (!id) return std::nullopt;
    return CursorSet{*id};
}

// A zero byte, then the text up to the payload's end: "hi" takes 3 bytes. decode() refuses any
// other first byte.
Bytes ClipboardText::encode() const {
    return ByteWriter(1 + text.size()).u8(0).raw(text).take();
}
std::optional<ClipboardText> ClipboardText::decode(ByteSpan p) {
    if (p.empty() || p[0] != 0) return std::nullopt;
    return ClipboardText{std::string(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1)};
}

Bytes Bye::encode() const {
    ByteWriter w(1);
    if (reason) w.u8(*reason);
    return w.take();
}
// Cannot fail: an empty payload is a Bye without a reason.
Bye Bye::decode(ByteSpan p) {
    Bye b;
    if (!p.empty()) b.reason = p[0];
    return b;
}
// An absent reason equals neither number and gives none, as does an unlisted one, whose raw value
// stays in `reason`.
std::optional<ByeReason> Bye::known() const {
    if (reason == 1) return ByeReason::replaced;
    if (reason == 2) return ByeReason::hostDisconnected;
    return std::nullopt;
}

// The same 12-byte layout as RateUpdate::encode(), with the version fixed at 1.
Bytes rateUpdatePayload(uint8_t reason, uint16_t fps, uint32_t kbps, uint32_t revision) {
    return ByteWriter(12).u8(1).u8(reason).u16(fps).u32(kbps).u32(revision).take();
}

std::string adaptReasonName(uint8_t code) {
    static const char* names[] = {"init", "encode", "decode", "network", "probe", "rollback"};
    // The code is the index, so the order of the names matters: 3 gives "network", 6 gives
    // "unknown(6)".
    if (code < 6) return names[code];
    return "unknown(" + std::to_string(code) + ")";
}

Bytes RateUpdate::encode() const {
    return ByteWriter(12).u8(version).u8(reason).u16(fps).u32(kbps).u32(revision).take();
}
std::optional<RateUpdate> RateUpdate::decode(ByteSpan p) {
    // This one check covers the unchecked reads below: 1 + 1 + 2 + 4 + 4 = 12. The version is
    // passed on without being compared.
    if (p.size() < 12) return std::nullopt;
    ByteReader r(p);
    RateUpdate u;
    u.version = *r.u8();
    u.reason = *r.u8();
    u.fps = *r.u16();
    u.kbps = *r.u32();
    u.revision = *r.u32();
    return u;
}

Bytes WindowVisibility::encode() const {
    return ByteWriter(1).u8(visible ? 1 : 0).take();
}
std::optional<WindowVisibility> WindowVisibility::decode(ByteSpan p) {
    if (p.empty()) return std::nullopt;
    // Any value but 0 counts as visible, though encode() writes only 0 or 1.
    return WindowVisibility{p[0] != 0};
}

Bytes Viewport::encode() const {
    return ByteWriter(4).u16(width).u16(height).take();
}
// Sides of 0 are passed on here, unlike the viewport inside a Hello.
std::optional<Viewport> Viewport::decode(ByteSpan p) {
    ByteReader r(p);
    auto w = r.u16(), h = r.u16();
    if (!w || !h) return std::nullopt;
    return Viewport{*w, *h};
}

Bytes StreamSize::encode() const {
    return ByteWriter(8).u16(width).u16(height).u32(fromFrameId).take();
}
std::optional<StreamSize> StreamSize::decode(ByteSpan p) {
    ByteReader r(p);
    auto w = r.u16(), h = r.u16();
    auto id = r.u32();
    if (!w || !h || !id) return std::nullopt;
    return StreamSize{*w, *h, *id};
}

}  // namespace ovrin::wire
