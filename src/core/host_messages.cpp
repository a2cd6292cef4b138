/*
 * Converts payloads from the host into the client's own structures. parse_hello_ack reads the
 * handshake answer, control_event turns a later control message into an event and writes rate and
 * size changes into the shared Stats, and pong_sample derives round trip and clock offset. The
 * only memory between calls is lastRevision, which the caller owns and passes in again with each
 * message.
 */
#include "core/host_messages.h"

#include <cstdint>

#include "base/clock.h"
#include "base/utf8.h"
#include "wire/control.h"
#include "wire/media.h"

namespace ovrin::core {

namespace {

__extension__ typedef __int128 i128;

// Saturates instead of wrapping, because sums and differences of unsigned 64-bit times can lie
// outside int64_t.
int64_t clampI64(i128 v) {
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Rounds toward minus infinity (C++ division truncates toward zero).
i128 floorHalf(i128 v) {
    // -3 gives -((3 + 1) / 2) = -2, where plain division would give -1.
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

}  // namespace

namespace net {

std::optional<HelloAck> parse_hello_ack(ByteSpan payload) {
    auto a = wire::HelloAck::decode(payload);
    // A refusal gives none too, so a caller that wants the reason must read the status byte first,
    // as connect does.
    if (!a || a->status != 0) return std::nullopt;
    HelloAck h;
    h.displays = std::move(a->displays);
    h.host_name = std::move(a->hostName);
    h.token = a->token;
    h.width = a->width;
    h.height = a->height;
    h.fps = a->fps;
    h.kbps = a->kbps;
    h.display_id = a->displayId;
    h.udp_port = a->udpPort;
    h.hevc = a->hevc == 1;
    h.audio = a->flags & wire::HelloFlags::audio;
    h.clipboard = a->flags & wire::HelloFlags::clipboard;
    h.telemetry = a->flags & wire::HelloFlags::telemetry;
    h.host_os = a->hostOS;
    return h;
}

std::optional<Event> control_event(uint8_t type, ByteSpan p, headless::Stats& stats,
                                   std::optional<uint32_t>& lastRevision) {
    switch (static_cast<wire::ControlMessageType>(type)) {
        case wire::ControlMessageType::CursorShape: {
            auto m = wire::CursorShape::decode(p);
            if (!m) return std::nullopt;
            return event::CursorShape{m->cursorId, m->hotX,   m->hotY,
                                      m->width,    m->height, std::move(m->pixels)};
        }
        case wire::ControlMessageType::CursorSet: {
            auto m = wire::CursorSet::decode(p);
            if (!m) return std::nullopt;
            return event::CursorSet{m->cursorId};
        }
        case wire::ControlMessageType::ClipboardText: {
            auto m = wire::ClipboardText::decode(p);
            if (!m) return std::nullopt;
            return event::Clipboard{utf8Repair(m->text)};
        }
        case wire::ControlMessageType::Bye: {
            // An empty Bye says nothing this client can act on.
            auto m = wire::Bye::decode(p);
            if (!m.reason) return std::nullopt;
            return event::Bye{*m.reason};
        }
        case wire::ControlMessageType::RateUpdate: {
            // This client takes exactly the 12-byte record of version 1.
            if (p.size() != 12 || p[0] != 1) return std::nullopt;
            auto u = wire::RateUpdate::decode(p);
            if (!u) return std::nullopt;
            // A lower revision leaves the targets and lastRevision alone; an equal one is applied
            // again. After 5 and 6, another 5 changes nothing in Stats.
            if (!(lastRevision && u->revision < *lastRevision)) {
                // A zero keeps the target already stored.
                if (u->fps != 0) stats.target_fps.store(u->fps);
                if (u->kbps != 0) stats.target_kbps.store(u->kbps);
                lastRevision = u->revision;
            }
            return event::StreamTargets{u->reason, u->fps, u->kbps, u->revision};
        }
        case wire::ControlMessageType::StreamSize:
            // Packed into one word so that size and first frame change together: 1920 x 1080 from
            // frame 7 is stored as 0x0780043800000007.
            if (auto m = wire::StreamSize::decode(p))
                stats.stream_size.store(uint64_t{m->width} << 48 | uint64_t{m->height} << 32 |
                                        m->fromFrameId);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace net

namespace headless {

std::optional<PongSample> pong_sample(ByteSpan packet, uint64_t nowUs) {
    auto p = wire::Pong::decode(packet);
    if (!p) return std::nullopt;
    PongSample s;
    if (p->hostRecvUs) {
        // Client 1000, recv 5200, send 5300 and now 1500 give a round trip of 500 - 100 = 400 and
        // an offset of (10500 - 2500) / 2 = 4000.
        const uint64_t recv = *p->hostRecvUs, send = p->hostSendUs, client = p->clientSendUs;
        s.rtt_us = satSub(satSub(nowUs, client), satSub(send, recv));
        s.offset_us = clampI64(floorHalf(i128(recv) + i128(send) - i128(client) - i128(nowUs)));
    } else {
        s.rtt_us = satSub(nowUs, p->clientSendUs);
        // Without a receive time the host's delay stays in the round trip, and half of it is taken
        // as the way back: client 1000, send 5300 and now 1500 give 5300 - 1250 = 4050.
        s.offset_us = clampI64(i128(p->hostSendUs) - (i128(p->clientSendUs) + i128(s.rtt_us / 2)));
    }
    return s;
}

}  // namespace headless

}  // namespace ovrin::core
