/*
 * Keeps one first-in, first-out list of fragments to resend across all known frames, and per frame
 * which fragments are in it and when each was last resent. Requests append to the list after
 * filtering, and taking pops from its front. A fragment's queued flag is set exactly while it is
 * in the list, so the two must change together.
 */
#include "host/transport/repair_queue.h"

#include <algorithm>

namespace ovrin::host {

RepairQueue::RepairQueue(Limits limits) : limits_(limits) {}

void RepairQueue::clear() {
    frames_.clear();
    order_.clear();
}

RepairQueue::Frame* RepairQueue::find(uint32_t frameId) {
    for (Frame& f : frames_)
        if (f.id == frameId) return &f;
    return nullptr;
}

void RepairQueue::forget(uint32_t frameId) {
    // Both lists are purged, so no queued fragment outlives its frame or carries over to a reused
    // id.
    std::erase_if(frames_, [&](const Frame& f) { return f.id == frameId; });
    std::erase_if(order_, [&](const Fragment& q) { return q.frameId == frameId; });
}

void RepairQueue::addFrame(uint32_t frameId, uint32_t count) {
    forget(frameId);
    while (!frames_.empty() && frames_.size() >= limits_.historyFrames) forget(frames_.front().id);
    frames_.push_back(Frame{frameId, count, 0, {}, {}, 0});
}

void RepairQueue::setSent(uint32_t frameId, uint32_t sentCount) {
    if (Frame* f = find(frameId)) f->sent = std::min(sentCount, f->count);
}

size_t RepairQueue::request(uint64_t nowUs, uint32_t frameId, std::span<const uint16_t> indices,
                            size_t maxQueued) {
    Frame* f = find(frameId);
    if (!f || order_.size() >= maxQueued) return 0;
    size_t added = 0;
    // For a frame of 100 fragments with none queued or resent, indices 3, 3, 120 queue one: the
    // second 3 is merged and 120 is out of range.
    auto ask = [&](uint32_t i) {
        if (i >= f->count || order_.size() >= maxQueued) return;
        if (i < f->queued.size() && f->queued[i]) return;
        if (i < f->resentAt.size() && f->resentAt[i] != 0 &&
            nowUs - std::min(nowUs, f->resentAt[i]) < limits_.resendGapUs)
            return;
        // The range check above comes first, so a wild index cannot grow this vector beyond the
        // frame's count.
        if (i >= f->queued.size()) f->queued.resize(i + 1, false);
        f->queued[i] = true;
        order_.push_back(Fragment{frameId, static_cast<uint16_t>(i)});
        ++added;
    };
    if (indices.empty()) {
        // A flood repeats the same whole-frame Nack: within the gap every fragment of the frame
        // is still queued or was just resent, so the repeat is dropped without walking them.
        if (f->wholeAskedAt != 0 && nowUs - std::min(nowUs, f->wholeAskedAt) < limits_.resendGapUs)
            return 0;
        f->wholeAskedAt = std::max<uint64_t>(nowUs, 1);
        for (uint32_t i = 0; i < f->count && order_.size() < maxQueued; ++i) ask(i);
    } else {
        for (uint16_t i : indices) ask(i);
    }
    return added;
}

void RepairQueue::take(uint64_t nowUs, size_t max, std::vector<Fragment>& out) {
    size_t taken = 0;
    while (taken < max && !order_.empty()) {
        const Fragment q = order_.front();
        order_.pop_front();
        Frame* f = find(q.frameId);
        if (!f) continue;  // cannot happen: forgetting a frame removes its requests
        f->queued[q.index] = false;
        // The flag is already cleared and no resend time is set, so a dropped fragment can be
        // requested again at once; it does not use up any of `max` either.
        if (q.index >= f->sent) continue;
        if (q.index >= f->resentAt.size()) f->resentAt.resize(q.index + 1u, 0);
        // 0 means never; a clock that reads 0 still counts as a resend.
        f->resentAt[q.index] = std::max<uint64_t>(nowUs, 1);
        out.push_back(q);
        ++taken;
    }
}

}  // namespace ovrin::host
