#pragma once
#include <cstdint>
#include <functional>

namespace ovrin {

// Microseconds on CLOCK_MONOTONIC: never goes backwards. Every `...Us` time value on the wire
// and every deadline of host and viewer is on this clock.
uint64_t monotonicUs();

// a - b, or 0 when b is later: durations between times that may arrive out of order or from a
// peer never wrap around.
constexpr uint64_t satSub(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

// Time source injected into timing logic so tests can step it.
using ClockFn = std::function<uint64_t()>;

// A clock a test advances by hand.
class ManualClock {
  public:
    explicit ManualClock(uint64_t startUs = 1'000'000) : nowUs_(startUs) {}
    uint64_t now() const { return nowUs_; }
    void advance(uint64_t us) { nowUs_ += us; }
    void set(uint64_t us) { nowUs_ = us; }
    ClockFn fn() {
        return [this] { return nowUs_; };
    }

  private:
    uint64_t nowUs_;
};

}  // namespace ovrin
