// Discovery probe and reply readers (the wire one and the client's), and the display list, on
// arbitrary datagrams.
#include "core/discovery.h"
#include "wire/discovery.h"
#include "wire/display_list.h"

using namespace ovrin;
using namespace ovrin::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSpan in(data, size);
    (void)isDiscoveryProbe(in);
    // The sender address from the packet's own bytes, so the interface match is reached too.
    const uint32_t sender = size >= 4
                                ? uint32_t{data[size - 4]} << 24 | uint32_t{data[size - 3]} << 16 |
                                      uint32_t{data[size - 2]} << 8 | data[size - 1]
                                : 0;
    (void)core::discovery::parse_probe_reply(in, sender);
    if (auto d = DiscoveryReply::decode(in)) (void)d->encode();
    ByteReader r(in);
    (void)readDisplayList(r);
    ByteReader s(in);
    (void)s.str8();
    return 0;
}
