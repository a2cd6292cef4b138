// Discovery probe and reply readers, and the display list, on arbitrary datagrams.
#include "wire/discovery.h"
#include "wire/display_list.h"

using namespace ovrin;
using namespace ovrin::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSpan in(data, size);
    (void)isDiscoveryProbe(in);
    if (auto d = DiscoveryReply::decode(in)) (void)d->encode();
    ByteReader r(in);
    (void)readDisplayList(r);
    ByteReader s(in);
    (void)s.str8();
    return 0;
}
