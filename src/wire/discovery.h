#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "wire/display_list.h"

namespace ovrin::wire {

// Link kinds of a discovery reply's interface list.
namespace LinkKind {
constexpr uint8_t other = 0;
constexpr uint8_t wired = 1;
constexpr uint8_t wifi = 2;
}  // namespace LinkKind

constexpr size_t maxWireInterfaces = 16;
// What the discovery client accepts; a host keeps its reply within it.
constexpr size_t maxDiscoveryReply = 2048;

// 10 bytes: header with kind 0x30, flags 0, token 0, then u16 protocol version.
Bytes encodeDiscoveryProbe(uint16_t version = 2);
// A responder reads only the magic and the kind (at least 8 bytes).
bool isDiscoveryProbe(ByteSpan packet);

struct LinkAddress {
    uint32_t addr = 0;  // IPv4, network byte order
    uint8_t kind = LinkKind::other;
    bool operator==(const LinkAddress&) const = default;
};

struct DiscoveryReply {
    uint16_t version = 2;
    uint16_t tcpPort = 0;
    std::string hostName;
    std::vector<DisplayInfo> displays;
    std::vector<LinkAddress> links;
    uint8_t hostOS = 0;

    // Writes at most 16 displays and 16 links.
    Bytes encode() const;
    // None when not a reply or cut inside the name, the display list or an interface entry. A
    // missing interface count means no entries; a missing host OS byte reads as 0.
    static std::optional<DiscoveryReply> decode(ByteSpan packet);
};

}  // namespace ovrin::wire
