// The headless client's readers of host messages: every control message type through
// control_event (first byte picks the type), the HelloAck, and Pong samples.
#include "core/host_messages.h"

using namespace ovrin;
using namespace ovrin::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ByteSpan in(data + 1, size - 1);
    headless::Stats stats;
    std::optional<uint32_t> lastRevision;
    (void)net::control_event(data[0], in, stats, lastRevision);
    // The same payload as a second message, so the RateUpdate revision memory is exercised.
    (void)net::control_event(data[0], in, stats, lastRevision);
    (void)net::parse_hello_ack(in);
    uint64_t now = 0;
    for (size_t i = 0; i < 8 && i < size; ++i) now = now << 8 | data[i];
    (void)headless::pong_sample(ByteSpan(data, size), now);
    return 0;
}
