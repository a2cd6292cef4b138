#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace ovrin::host {

// Which discovery probes get an answer. Each prober (source address and port: a discovery
// client probes from a socket of its own) has `burst` answers at hand and earns one back every
// `refillUs`, up to `burst` again; a probe with none at hand goes unanswered. The app probes
// from a new socket for each scan (twice to each broadcast address) and each saved host (three
// times), well within it; a socket flooding the port is answered a few times a second, so a
// flood costs the responder a read per probe and no more.
//
// Probers are kept in a fixed table indexed by a keyed hash of address and port: memory stays
// the same whatever a flood sends, and a prober that takes another's slot only hands that one a
// fresh budget on its next probe. So no flood, from however many addresses and ports, can leave
// a prober within its budget unanswered; it can at most win itself more answers. Pure: the
// caller passes the time.
class ProbeBudget {
  public:
    static constexpr uint32_t burst = 16;
    static constexpr uint64_t refillUs = 125'000;
    static constexpr std::size_t tableSize = 4096;

    // `key` keeps the slot of an address and port from being known in advance.
    explicit ProbeBudget(uint64_t key) : key_(key) {}

    // True when this probe is to be answered; takes one of the prober's answers.
    bool allow(uint32_t addr, uint16_t port, uint64_t nowUs);

  private:
    struct Slot {
        uint32_t addr = 0;
        uint16_t port = 0;
        bool used = false;
        uint32_t left = 0;      // answers at hand
        uint64_t earnedUs = 0;  // when the last answer was earned back (or the first probe)
    };
    uint64_t key_;
    std::array<Slot, tableSize> table_{};
};

}  // namespace ovrin::host
