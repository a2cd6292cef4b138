/*
 * Builds and parses the discovery probe and its reply. Both start with the UDP header of the media
 * packets, told apart by its kind byte, with flags and token 0. The reply's encode and decode walk
 * the fields in the same order, so a change to one needs the same change in the other.
 */
#include "wire/discovery.h"

#include <algorithm>

#include "wire/media.h"

namespace ovrin::wire {

Bytes encodeDiscoveryProbe(uint16_t version) {
    ByteWriter w(10);
    writeUdpHeader(w, MediaKind::DiscoveryProbe, 0, 0).u16(version);
    return w.take();
}

bool isDiscoveryProbe(ByteSpan packet) {
    auto h = UdpHeader::read(packet);
    return h && h->kind == static_cast<uint8_t>(MediaKind::DiscoveryProbe);
}

Bytes DiscoveryReply::encode() const {
    ByteWriter w(256);
    writeUdpHeader(w, MediaKind::DiscoveryReply, 0, 0).u16(version).u16(tcpPort);
    w.string(hostName);
    writeDisplayList(w, displays);
    size_t n = std::min(links.size(), maxWireInterfaces);
    w.u8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
        // The address is already in network byte order, so its four bytes go out as they lie in
        // memory; decode copies them back the same way.
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&links[i].addr);
        w.raw(ByteSpan(a, 4)).u8(links[i].kind);
    }
    w.u8(hostOS);
    return w.take();
}

std::optional<DiscoveryReply> DiscoveryReply::decode(ByteSpan packet) {
    auto h = UdpHeader::read(packet);
    if (!h || h->kind != static_cast<uint8_t>(MediaKind::DiscoveryReply)) return std::nullopt;
    ByteReader r(packet, udpHeaderSize);
    DiscoveryReply d;
    auto version = r.u16(), port = r.u16();
    if (!version || !port) return std::nullopt;
    d.version = *version;
    d.tcpPort = *port;
    auto name = r.str8();
    if (!name) return std::nullopt;
    d.hostName = std::move(*name);
    auto displays = readDisplayList(r);
    if (!displays) return std::nullopt;
    d.displays = std::move(*displays);
    // A reply that ends after the display list has no interface entries (older hosts).
    const uint8_t n = r.u8().value_or(0);
    // The count is not capped at 16 here. Each entry takes 5 bytes, so a count beyond the data
    // fails at the first short entry.
    for (unsigned i = 0; i < n; ++i) {
        auto addr = r.bytes(4);
        auto kind = r.u8();
        if (!addr || !kind) return std::nullopt;
        LinkAddress l;
        std::copy(addr->begin(), addr->end(), reinterpret_cast<uint8_t*>(&l.addr));
        l.kind = *kind;
        d.links.push_back(l);
    }
    d.hostOS = r.u8().value_or(0);
    return d;
}

}  // namespace ovrin::wire
