#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace ovrin::host {

struct RepairLimits {
    size_t historyFrames = 32;     // frames known, as many as the send history keeps
    uint64_t resendGapUs = 2'000;  // a fragment resent this recently is not resent again
};

// The retransmission work of one viewer session: which fragments of the recently sent frames the
// viewer asked for again, merged and bounded. Pure: no thread, clock, lock or socket; the UDP
// server calls it under its send lock, passing the time, from the receive thread (`request`),
// session threads (`clear`) and the send thread (the rest), and does the resending itself.
//
// A viewer's Nacks are hostile input: one 14-byte whole-frame Nack asks for a frame of a hundred
// fragments or more. So requests for a fragment that is already queued are merged, a request
// for a fragment resent less than `resendGapUs` ago is dropped (the copy is still on its way;
// the viewer's own re-ask interval is never shorter than 4 ms), and at most `maxQueued`
// fragments wait. The work queued is thus bounded by what the host itself sent lately, not by
// how many Nacks arrive, and `clear` ends all of it when the session ends.
class RepairQueue {
  public:
    using Limits = RepairLimits;
    struct Fragment {
        uint32_t frameId = 0;
        uint16_t index = 0;
        friend bool operator==(const Fragment&, const Fragment&) = default;
    };

    explicit RepairQueue(Limits limits = {});

    // A session began or ended: every frame and request is forgotten.
    void clear();
    // The send thread put frame `frameId` of `count` fragments into its history. A repeated id
    // starts over; beyond `historyFrames` the oldest frame goes, with its queued fragments.
    void addFrame(uint32_t frameId, uint32_t count);
    // How many of the frame's fragments have gone out so far; the rest cannot be resent yet.
    void setSent(uint32_t frameId, uint32_t sentCount);

    // A Nack arriving at `nowUs`: the listed indices, or the whole frame when empty. Queues each
    // fragment of a known frame that is below its count, not queued yet, not resent within the
    // gap, while fewer than `maxQueued` wait. Returns how many it queued.
    size_t request(uint64_t nowUs, uint32_t frameId, std::span<const uint16_t> indices,
                   size_t maxQueued);
    // Moves up to `max` queued fragments to `out`, oldest request first, and counts each as
    // resent at `nowUs`. Fragments not sent yet when their turn comes are dropped, as a Nack for
    // them is answered by the first transmission.
    void take(uint64_t nowUs, size_t max, std::vector<Fragment>& out);

    size_t queued() const { return order_.size(); }
    size_t frames() const { return frames_.size(); }

  private:
    struct Frame {
        uint32_t id = 0;
        uint32_t count = 0;
        uint32_t sent = 0;
        // Grown only as far as requests reach, never beyond `count`.
        std::vector<bool> queued;
        std::vector<uint64_t> resentAt;  // 0: never resent
        uint64_t wholeAskedAt = 0;       // last whole-frame request that was looked at
    };

    Frame* find(uint32_t frameId);
    void forget(uint32_t frameId);

    Limits limits_;
    std::deque<Frame> frames_;  // oldest first
    std::deque<Fragment> order_;
};

}  // namespace ovrin::host
