#include "host/transport/probe_budget.h"

#include "base/clock.h"

namespace ovrin::host {

namespace {

// SplitMix64's finaliser: every input bit reaches every output bit.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

bool ProbeBudget::allow(uint32_t addr, uint16_t port, uint64_t nowUs) {
    const uint64_t id = uint64_t{addr} << 16 | port;
    Slot& s = table_[mix(id ^ key_) % tableSize];
    if (!s.used || s.addr != addr || s.port != port) {
        s = Slot{addr, port, true, burst, nowUs};
    } else {
        // Whole answers earned since the last one; time past them carries over.
        const uint64_t earned = satSub(nowUs, s.earnedUs) / refillUs;
        if (earned > 0) {
            if (s.left + earned >= burst) {
                s.left = burst;
                s.earnedUs = nowUs;
            } else {
                s.left += static_cast<uint32_t>(earned);
                s.earnedUs += earned * refillUs;
            }
        }
    }
    if (s.left == 0) return false;
    --s.left;
    return true;
}

}  // namespace ovrin::host
