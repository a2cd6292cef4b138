/*
 * Converts the viewer's telemetry record to and from its wire bytes. Both directions walk one
 * shared list for the 24 middle fields, so reordering that list changes the wire format for encode
 * and decode alike.
 */
#include "wire/telemetry.h"

namespace ovrin::wire {

namespace {
// The 24 u32 fields from seq to pktsMissingOrig, in wire order.
template <class T, class F>
void forEachU32(T& t, F f) {
    f(t.seq), f(t.lastFrameId), f(t.rttMinUs), f(t.rttP95Us), f(t.capToRxAvgUs), f(t.capToRxP95Us);
    f(t.reasmAvgUs), f(t.reasmP95Us), f(t.queueAvgUs), f(t.queueP95Us), f(t.decodeAvgUs);
    f(t.decodeP95Us), f(t.presentAvgUs), f(t.presentP95Us), f(t.e2eAvgUs), f(t.e2eP95Us);
    f(t.framesRx), f(t.framesRendered), f(t.dropsNet), f(t.dropsDecode), f(t.nacksSent);
    f(t.keyframeReqs), f(t.pktsExpected), f(t.pktsMissingOrig);
}
}  // namespace

void ClientTelemetry::encode(ByteWriter& w) const {
    w.u8(schema).u8(flags).u16(intervalMs);
    forEachU32(*this, [&](uint32_t v) { w.u32(v); });
    w.u16(mftQueuedMax).u16(decodeQueueMax).u32(pktsExpectedBig).u32(pktsMissingBig);
}

std::optional<ClientTelemetry> ClientTelemetry::decode(ByteReader& r) {
    // 4 leading bytes, 24 * 4 = 96 and two u16 make 104, so none of the unchecked reads before the
    // tail can run out of bytes.
    if (r.remaining() < 104) return std::nullopt;
    ClientTelemetry t;
    t.schema = *r.u8();
    if (t.schema == 0) return std::nullopt;
    t.flags = *r.u8();
    t.intervalMs = *r.u16();
    forEachU32(t, [&](uint32_t& v) { v = *r.u32(); });
    t.mftQueuedMax = *r.u16();
    t.decodeQueueMax = *r.u16();
    t.pktsExpectedBig = 0;
    t.pktsMissingBig = 0;
    if (t.schema != 1) {
        // A tail cut short leaves both totals at 0; one value alone is not taken.
        auto a = r.u32();
        auto b = r.u32();
        if (a && b) {
            t.pktsExpectedBig = *a;
            t.pktsMissingBig = *b;
        }
    }
    return t;
}

}  // namespace ovrin::wire
