// The frame reassembler driven by an arbitrary sequence of packets and ticks: each record of the
// input is one event (fragment, announce, round-trip sample or clock step). Frames it delivers
// are checked for order.
#include <cstdlib>

#include "base/bytes.h"
#include "core/reassembly.h"

using namespace ovrin;
using namespace ovrin::core;

namespace {

struct Sink : ReassemblySink {
    std::optional<uint32_t> last;
    void deliverFrame(ReassembledFrame&& f) override {
        // In-order delivery is the reassembler's contract; ids wrap at 32 bits.
        if (last && static_cast<int32_t>(f.id - *last) <= 0) std::abort();
        last = f.id;
    }
    void sendNack(uint32_t, std::span<const uint16_t> indices) override {
        if (indices.size() > wire::maxNackIndices) std::abort();
    }
    void requestKeyframe() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sink sink;
    ReassemblyLimits limits;
    limits.maxBufferedBytes = 4u << 20;  // small, so the budget path is reached
    Reassembler r(sink, limits);
    ByteReader in(ByteSpan(data, size));
    uint64_t now = 1'000'000;
    Bytes payload(wire::maxFragmentPayload, 0xAB);
    while (auto op = in.u8()) {
        switch (*op % 5) {
            case 0: {  // fragment: id delta, index, count, key, payload length
                auto id = in.u16(), index = in.u16(), count = in.u16(), len = in.u16();
                if (!id || !index || !count || !len) return 0;
                wire::VideoFragment f;
                f.frameId = *id;
                f.count = static_cast<uint16_t>(*count % 64 + 1);
                f.index = static_cast<uint16_t>(*index % f.count);
                f.keyframe = *op & 0x80;
                f.payload = ByteSpan(payload).first(*len % (payload.size() + 1));
                r.onPacket(now);
                (void)r.onFragment(now, f);
                break;
            }
            case 1: {  // announce, with the full 32-bit range (forged ids far ahead too)
                auto id = in.u32();
                if (!id) return 0;
                r.onPacket(now);
                r.onAnnounce(now, *id);
                break;
            }
            case 2: {
                auto rtt = in.u32();
                if (!rtt) return 0;
                r.onRtt(*rtt);
                break;
            }
            default: {  // time passes in 1 ms ticks
                auto steps = in.u8();
                if (!steps) return 0;
                for (unsigned i = 0; i <= *steps % 64; ++i) {
                    now += 1000;
                    r.tick(now);
                }
                break;
            }
        }
    }
    return 0;
}
