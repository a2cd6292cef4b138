// Every UDP media packet reader on arbitrary datagrams.
#include "wire/media.h"

using namespace ovrin;
using namespace ovrin::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSpan in(data, size);
    (void)UdpHeader::read(in);
    // Only a fragment that decodes is encoded again, so the writer runs on accepted field values;
    // its output is not compared with the input.
    if (auto f = VideoFragment::decode(in)) (void)f->encode();
    (void)UdpHello::decode(in);
    (void)MouseMove::decode(in);
    (void)MouseRelative::decode(in);
    (void)Nack::decode(in);
    (void)Ping::decode(in);
    (void)Pong::decode(in);
    (void)FrameAnnounce::decode(in);
    if (auto a = AudioPacket::decode(in)) (void)a->encode();
    (void)TelemetryReport::decode(in);
    // This decoder takes a reader, not a span, so it gets a fresh one.
    ByteReader r(in);
    (void)ClientTelemetry::decode(r);
    return 0;
}
