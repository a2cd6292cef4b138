#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "wire/media.h"

namespace ovrin::core {

// A frame handed on in id order.
struct ReassembledFrame {
    Bytes data;                // the fragments' payloads in index order
    uint64_t captureUs = 0;    // host capture time (host clock)
    uint64_t firstSeenUs = 0;  // wall time its slot was created
    uint64_t completeUs = 0;   // wall time of delivery
    uint32_t id = 0;
    bool key = false;
    uint8_t nacks = 0;  // Nack packets sent for it (saturating at 255)
    bool repaired() const { return nacks != 0; }
};

// Where the state machine's decisions go. Called synchronously from inside the Reassembler's
// methods, on the caller's thread; implementations must not call back into the Reassembler.
class ReassemblySink {
  public:
    virtual ~ReassemblySink() = default;
    virtual void deliverFrame(ReassembledFrame&& frame) = 0;
    // An empty index list asks for the whole frame. At most `maxNackIndices` indices.
    virtual void sendNack(uint32_t frameId, std::span<const uint16_t> indices) = 0;
    // Rate limiting is the sink's business: the state machine asks on every tick it wants one.
    virtual void requestKeyframe() = 0;
    // Loss counters, for statistics and telemetry.
    virtual void framesDropped(uint64_t /*n*/) {}
    virtual void fragmentsExpected(uint32_t /*n*/, bool /*big*/) {}
    virtual void fragmentsMissing(uint32_t /*n*/, bool /*big*/) {}
};

struct ReassemblyLimits {
    size_t maxSlots = 256;
    // Everything held for frames in reassembly: payload bytes plus per-fragment bookkeeping.
    // Counts claimed by a packet cost nothing until fragments arrive, so a forged count of
    // 65535 cannot reserve memory; the oldest frames go first when the total is exceeded.
    uint64_t maxBufferedBytes = 128ull << 20;
    size_t maxNackIndices = wire::maxNackIndices;
    uint32_t placeholderWindow = 64;
    // How far past the newest frame an id may be before it is believed. Ids are consecutive, so
    // real frames are never this far ahead: even a host streaming 240 fps for the 20 s it waits
    // on a silent viewer moves 4800 ids. A forged announce or fragment further out is dropped
    // instead of pinning the newest id and starving the real stream behind it.
    uint32_t maxAhead = 8192;
};

// Reassembly, in-order delivery and loss repair of the video stream, as a pure state machine:
// no thread, no socket, no clock of its own. The caller passes the wall time (µs, monotonic) to
// every call and drives `tick` about every millisecond once its session may send requests.
//
// Contract:
//  - `onPacket` for every accepted media packet (right magic and token), video or not, before
//    handling it: it advances the alive clock, which moves at most 2 ms past the last packet,
//    so Nack repetition and give-up pause while the network is silent.
//  - `onFragment` / `onAnnounce` / `onRtt` feed what arrived; `tick` runs the repair steps
//    (placeholders for announced frames or early keyframe requests, the Nack pass, give-up of
//    the awaited frame, keyframe requests while one is awaited, pruning).
//  - Frames leave through the sink strictly in id order, starting at the first complete
//    keyframe; after a loss, non-key frames are dropped until a keyframe is delivered.
//  - Frame ids are 32-bit and wrap: they are unwrapped to 64 bits against the newest id seen,
//    so 0 follows 0xFFFFFFFF.
class Reassembler {
  public:
    explicit Reassembler(ReassemblySink& sink, ReassemblyLimits limits = {});

    void onPacket(uint64_t nowUs);
    enum class FragmentResult { stored, stale, mismatch, duplicate, overBudget, implausible };
    // The fragment was already checked by `wire::VideoFragment::decode` (index < count, payload
    // within 1376 bytes).
    FragmentResult onFragment(uint64_t nowUs, const wire::VideoFragment& fragment);
    void onAnnounce(uint64_t nowUs, uint32_t lastFrameId);
    // A round-trip sample: feeds the smoothed RTT the repair timing is derived from.
    void onRtt(uint64_t rttUs);
    void tick(uint64_t nowUs);

    // Introspection for the shell's diagnostics and for tests.
    std::optional<uint32_t> next() const;
    uint32_t maxSeen() const { return static_cast<uint32_t>(maxSeen_); }
    uint32_t lastDelivered() const { return lastDelivered_; }
    size_t slotCount() const { return slots_.size(); }
    bool hasSlot(uint32_t id) const;
    bool waitingForKey() const { return waitingForKey_; }
    uint64_t srttUs() const { return srttUs_; }
    uint64_t repairUs() const { return repairUs_; }
    uint64_t firstVideoUs() const { return firstVideoUs_; }
    uint64_t aliveAt(uint64_t nowUs) const;
    uint64_t bufferedBytes() const { return buffered_; }

  private:
    struct Slot {
        std::vector<bool> have, counted;  // per fragment, sized once the count is known
        std::vector<std::pair<uint16_t, Bytes>> parts;
        std::vector<uint64_t> nackedAt;  // grown only as far as Nacks reach
        std::vector<uint8_t> nackCount;
        uint64_t lastLen = 0, captureUs = 0, firstSeen = 0, lastNack = 0, firstAlive = 0,
                 lastRxAlive = 0, payload = 0, cost = 0;
        uint16_t count = 0, got = 0, hi = 0, prevHi = 0;
        bool wholeMissed = false, key = false;
        uint8_t nacks = 0;
        bool complete() const { return count != 0 && got == count; }
        bool big() const { return count >= 49; }
    };
    using SlotMap = std::map<uint64_t, Slot>;

    uint64_t unwrap(uint32_t id) const;
    bool plausible(uint64_t id) const { return !seenAny_ || id <= maxSeen_ + limits_.maxAhead; }
    void noteSeen(uint64_t id);
    SlotMap::iterator slotFor(uint64_t id, uint64_t nowUs, uint64_t alive);
    void recost(Slot& s);
    void countMissing(Slot& s);
    void eraseSlot(SlotMap::iterator it);
    void removeBelow(uint64_t id);
    void deliverFrames(uint64_t nowUs);
    void nackPass(uint64_t nowUs, uint64_t alive, uint64_t interval, uint64_t gap);
    void giveUp(uint64_t nowUs, uint64_t alive, uint64_t rtt, uint64_t interval);
    void prune();

    ReassemblySink& sink_;
    ReassemblyLimits limits_;
    SlotMap slots_;
    std::optional<uint64_t> next_;
    uint64_t maxSeen_ = 0;
    bool seenAny_ = false;   // an id has been seen (the unwrap reference exists)
    bool activity_ = false;  // a non-zero id was seen (the early keyframe-request rule)
    uint64_t firstVideoUs_ = 0;
    uint64_t firstActivityUs_ = 0;
    uint64_t lastRxUs_ = 0;
    uint64_t aliveUs_ = 0;
    uint64_t srttUs_ = 0;
    uint64_t repairUs_ = 0;
    uint64_t buffered_ = 0;
    uint32_t lastDelivered_ = 0;
    bool waitingForKey_ = false;
};

}  // namespace ovrin::core
