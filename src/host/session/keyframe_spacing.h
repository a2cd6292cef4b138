#pragma once
#include <cstdint>
#include <optional>

namespace ovrin::host {

// Keeps the session's forced key frames at least `spacingUs` apart without ever losing a
// request: one that comes sooner after the last forced key frame is deferred to the end of the
// spacing and answered then, and any number of requests deferred meanwhile make that one key
// frame. A viewer whose decoder waits for a key frame must get one, or its picture stays frozen.
//
// Pure: it owns no thread or timer and takes the time from its caller (monotonic µs). The caller
// forces a key frame when a step says so, and arms a timer for `wakeAtUs` when one is given,
// calling `wake` when it fires. Not thread-safe: the caller serialises the calls.
class KeyframeSpacing {
  public:
    static constexpr uint64_t kDefaultSpacingUs = 400'000;

    explicit KeyframeSpacing(uint64_t spacingUs = kDefaultSpacingUs) : spacingUs_(spacingUs) {}

    struct Step {
        bool forceNow = false;
        // Arm a timer for this time (none: a timer already armed covers it, or nothing waits).
        std::optional<uint64_t> wakeAtUs;
    };

    // A key frame was asked for at `nowUs`.
    Step request(uint64_t nowUs);
    // The timer armed for a deferred request fired at `nowUs`. A timer that fires early is
    // armed again for what is left of the spacing.
    Step wake(uint64_t nowUs);

    bool deferred() const { return deferred_; }

  private:
    Step forceAt(uint64_t nowUs);

    const uint64_t spacingUs_;
    uint64_t lastForcedUs_ = 0;  // 0: none yet, so the first request is answered at once
    bool deferred_ = false;      // a request waits for the end of the spacing
};

}  // namespace ovrin::host
