/*
 * Rebuilds video frames from fragments that may arrive late, twice, out of order or not at all,
 * and hands them to the sink in id order, starting at a complete keyframe. Fragments collect in
 * slots ordered by a 64-bit unwrapped id; next_ is the frame awaited, and buffered_ is kept equal
 * to the sum of all slot costs. The periodic tick requests what is missing and gives up on a frame
 * that takes too long, after which delivery resumes only at a keyframe. onPacket feeds the clock
 * by which silence is measured.
 */
#include "core/reassembly.h"

#include <algorithm>

#include "base/clock.h"

namespace ovrin::core {

namespace {

// Bookkeeping that a slot costs beyond its payload bytes.
constexpr uint64_t slotOverhead = 160;
constexpr uint64_t partOverhead = 40;

}  // namespace

Reassembler::Reassembler(ReassemblySink& sink, ReassemblyLimits limits)
    : sink_(sink), limits_(limits) {}

std::optional<uint32_t> Reassembler::next() const {
    if (!next_) return std::nullopt;
    return static_cast<uint32_t>(*next_);
}

bool Reassembler::hasSlot(uint32_t id) const {
    if (!seenAny_) return false;
    return slots_.contains(unwrap(id));
}

uint64_t Reassembler::unwrap(uint32_t id) const {
    // Start one wrap in, so ids a little before the first one still unwrap without going below 0.
    if (!seenAny_) return (1ull << 32) + id;
    // The signed 32-bit difference picks the nearest id on either side. With maxSeen_ at
    // 0x1FFFFFFFF, id 1 gives delta 2 and unwraps to 0x200000001, while 0xFFFFFFFE gives delta -1.
    int32_t delta = static_cast<int32_t>(id - static_cast<uint32_t>(maxSeen_));
    return static_cast<uint64_t>(static_cast<int64_t>(maxSeen_) + delta);
}

void Reassembler::noteSeen(uint64_t id) {
    if (!seenAny_ || id > maxSeen_) maxSeen_ = id;
    seenAny_ = true;
}

// A clock that gains at most 2000 us per pause between packets, so a stalled network does not
// count as silence of one frame. With aliveUs_ 5000 and the last packet at 10000, it reads 6000 at
// 11000 and 7000 at 60000.
uint64_t Reassembler::aliveAt(uint64_t nowUs) const {
    if (lastRxUs_ == 0) return nowUs;
    return aliveUs_ + std::min<uint64_t>(satSub(nowUs, lastRxUs_), 2000);
}

void Reassembler::onPacket(uint64_t nowUs) {
    // Must run before lastRxUs_ moves, or the time since the last packet would count as zero.
    aliveUs_ = aliveAt(nowUs);
    lastRxUs_ = nowUs;
}

void Reassembler::onRtt(uint64_t rttUs) {
    // Falls at once and rises slowly. From 8000, a sample of 16000 gives 72000 / 8 + 200 = 9200,
    // while a sample of 4000 is taken as it is.
    srttUs_ = srttUs_ == 0 ? rttUs : std::min(rttUs, ((rttUs + 7 * srttUs_) >> 3) + 200);
}

// Raises maxSeen_ even when no fragment of a frame has arrived; tick then makes placeholders up to
// it, so wholly lost frames can be requested.
void Reassembler::onAnnounce(uint64_t nowUs, uint32_t lastFrameId) {
    // Id 0 before anything was seen says "nothing sent yet": no reference to unwrap against.
    if (lastFrameId == 0 && !seenAny_) return;
    const uint64_t id = unwrap(lastFrameId);
    // Tested before noteSeen, so a rejected id cannot move the reference that later ids are
    // unwrapped against.
    if (!plausible(id)) return;
    if (lastFrameId != 0 && firstActivityUs_ == 0) firstActivityUs_ = nowUs;
    if (lastFrameId != 0) activity_ = true;
    noteSeen(id);
}

Reassembler::SlotMap::iterator Reassembler::slotFor(uint64_t id, uint64_t nowUs, uint64_t alive) {
    auto it = slots_.find(id);
    if (it != slots_.end()) return it;
    // A new slot has count 0 and is a placeholder until its first fragment brings the real count.
    Slot s;
    s.firstSeen = nowUs;
    s.firstAlive = alive;
    it = slots_.emplace(id, std::move(s)).first;
    recost(it->second);
    return it;
}

// Call after each change to a slot's contents, or buffered_ drifts from the true sum. Two
// 1000-byte fragments of an 8-fragment frame with no nacks cost 160 + 2000 + 80 + 2 = 2242.
void Reassembler::recost(Slot& s) {
    buffered_ -= s.cost;
    s.cost = slotOverhead + s.payload + s.parts.size() * partOverhead + s.have.size() / 4 +
             s.nackedAt.size() * 9;
    buffered_ += s.cost;
}

void Reassembler::countMissing(Slot& s) {
    uint32_t n = 0;
    for (size_t j = 0; j < s.have.size(); ++j) {
        // counted is shared with nackPass, so a fragment is reported missing at most once, however
        // often it is requested.
        if (!s.have[j] && !s.counted[j]) {
            s.counted[j] = true;
            ++n;
        }
    }
    if (n) sink_.fragmentsMissing(n, s.big());
}

void Reassembler::eraseSlot(SlotMap::iterator it) {
    countMissing(it->second);
    buffered_ -= it->second.cost;
    slots_.erase(it);
}

void Reassembler::removeBelow(uint64_t id) {
    while (!slots_.empty() && slots_.begin()->first < id) eraseSlot(slots_.begin());
}

Reassembler::FragmentResult Reassembler::onFragment(uint64_t nowUs, const wire::VideoFragment& f) {
    uint64_t id = unwrap(f.frameId);
    if (next_ && id < *next_) return FragmentResult::stale;
    if (!plausible(id)) return FragmentResult::implausible;
    if (firstVideoUs_ == 0) firstVideoUs_ = nowUs;
    if (firstActivityUs_ == 0) firstActivityUs_ = nowUs;
    if (f.frameId != 0) activity_ = true;
    noteSeen(id);
    uint64_t a = aliveAt(nowUs);

    auto it = slotFor(id, nowUs, a);
    Slot& s = it->second;
    // The first fragment fixes the frame's count. If the whole frame was already requested, all
    // its fragments are reported missing now and marked as counted.
    if (s.count == 0) {
        s.count = f.count;
        s.have.assign(s.count, false);
        s.counted.assign(s.count, s.wholeMissed);
        sink_.fragmentsExpected(s.count, s.big());
        if (s.wholeMissed) sink_.fragmentsMissing(s.count, s.big());
    }
    // Comes before the lookup, so that an index valid for f.count is valid for s.have too.
    if (f.count != s.count) return FragmentResult::mismatch;
    if (s.have[f.index]) return FragmentResult::duplicate;

    uint64_t sample;
    bool repaired;
    // The repair time runs from this fragment's own nack if it had one, otherwise from the last
    // nack of the frame, such as a request for the whole of it.
    if (f.index < s.nackedAt.size() && s.nackedAt[f.index] != 0) {
        sample = satSub(a, s.nackedAt[f.index]);
        repaired = true;
    } else {
        sample = satSub(a, s.lastNack);
        repaired = s.lastNack != 0;
    }

    s.have[f.index] = true;
    ++s.got;
    s.hi = std::max<uint16_t>(s.hi, static_cast<uint16_t>(f.index + 1));
    s.lastRxAlive = a;
    s.key = f.keyframe;
    s.captureUs = f.captureUs;
    s.parts.emplace_back(f.index, Bytes(f.payload.begin(), f.payload.end()));
    s.payload += f.payload.size();
    if (f.index == s.count - 1) s.lastLen = f.payload.size();
    recost(s);

    // A slow repair raises the estimate at once, up to 100 ms; faster ones lower it by a sixteenth
    // each. From 16000, a sample of 40000 gives 40000 and one of 10000 gives 15000.
    if (repaired)
        repairUs_ = std::max(std::min<uint64_t>(sample, 100000), repairUs_ - repairUs_ / 16);

    // Runs before the budget check, so a frame that can be delivered is not pruned first. It may
    // erase the slot, so s and it must not be used afterwards.
    if (s.complete()) deliverFrames(nowUs);
    if (buffered_ > limits_.maxBufferedBytes) {
        prune();
        return FragmentResult::overBudget;
    }
    return FragmentResult::stored;
}

void Reassembler::deliverFrames(uint64_t nowUs) {
    while (true) {
        // Nothing can be shown before a first keyframe. Older slots are discarded without being
        // reported as dropped frames.
        if (!next_) {
            auto key = std::find_if(slots_.begin(), slots_.end(), [](const auto& e) {
                return e.second.complete() && e.second.key;
            });
            if (key == slots_.end()) return;
            uint64_t id = key->first;
            removeBelow(id);
            next_ = id;
        }
        auto it = slots_.find(*next_);
        if (it != slots_.end() && it->second.complete()) {
            Slot s = std::move(it->second);
            // Done by hand instead of through eraseSlot, since the slot's contents have been moved
            // out and a complete frame has nothing missing to count.
            buffered_ -= s.cost;
            slots_.erase(it);
            uint64_t id = (*next_)++;
            // After a loss, a frame that is not a keyframe may build on the lost one, so it is
            // dropped even though it is complete.
            if (waitingForKey_ && !s.key) {
                sink_.framesDropped(1);
                continue;
            }
            waitingForKey_ = false;
            ReassembledFrame frame;
            // Parts are stored in order of arrival and must be put in index order before joining.
            std::sort(s.parts.begin(), s.parts.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
            // Concatenated rather than placed at index × 1376: the same bytes for every frame a
            // host sends, and short middle fragments cannot inflate the frame.
            frame.data.reserve(s.payload);
            for (auto& [index, bytes] : s.parts)
                frame.data.insert(frame.data.end(), bytes.begin(), bytes.end());
            frame.captureUs = s.captureUs;
            frame.firstSeenUs = s.firstSeen;
            frame.completeUs = nowUs;
            frame.id = static_cast<uint32_t>(id);
            frame.key = s.key;
            frame.nacks = s.nacks;
            lastDelivered_ = frame.id;
            sink_.deliverFrame(std::move(frame));
            continue;
        }
        // The awaited frame is incomplete, but a later complete keyframe makes it unnecessary.
        // Waiting for 10 with a keyframe at 14 drops the four frames 10 to 13.
        auto key = std::find_if(slots_.upper_bound(*next_), slots_.end(),
                                [](const auto& e) { return e.second.complete() && e.second.key; });
        if (key == slots_.end()) return;
        uint64_t id = key->first;
        sink_.framesDropped(id - *next_);
        removeBelow(id);
        next_ = id;
        waitingForKey_ = false;
    }
}

void Reassembler::tick(uint64_t nowUs) {
    uint64_t a = aliveAt(nowUs);
    uint64_t rtt = std::max<uint64_t>(srttUs_, 1000);
    // With a 10000 us round trip and a 20000 us repair time, a repeated nack waits max(20000,
    // 30000, 4000) = 30000 us; 60000 is the ceiling.
    uint64_t interval =
        std::min<uint64_t>(std::max({2 * rtt, 3 * repairUs_ / 2, uint64_t{4000}}), 60000);
    uint64_t gap = std::max<uint64_t>(2 * rtt, 3000);

    // 1. Placeholders for frames the host says it sent, or keyframe requests before the first.
    if (next_) {
        // The window limits how many placeholders one pass can make when maxSeen_ jumps far ahead.
        if (maxSeen_ >= *next_) {
            uint64_t last = std::min(maxSeen_, *next_ + limits_.placeholderWindow);
            for (uint64_t id = *next_; id <= last; ++id) slotFor(id, nowUs, a);
        }
    } else if ((firstVideoUs_ != 0 && satSub(nowUs, firstVideoUs_) > 200000) ||
               (firstVideoUs_ == 0 && activity_ && satSub(nowUs, firstActivityUs_) > 50000)) {
        sink_.requestKeyframe();
    }
    // 2. Nacks.
    nackPass(nowUs, a, interval, gap);
    // 3. Give-up of the awaited frame.
    giveUp(nowUs, a, rtt, interval);
    // 4. Keep asking for a keyframe after a loss (the sink limits the rate).
    if (waitingForKey_) sink_.requestKeyframe();
    // 5. Bound the frames in reassembly.
    prune();
}

void Reassembler::nackPass(uint64_t nowUs, uint64_t a, uint64_t interval, uint64_t gap) {
    std::vector<uint16_t> list;
    for (auto& [id, s] : slots_) {
        if (s.complete()) continue;
        if (s.count == 0) {
            // A later frame must have been seen and 3 ms have passed, which leaves room for
            // reordering. The empty index list asks for the whole frame.
            if (id < maxSeen_ && satSub(nowUs, s.firstSeen) >= 3000 &&
                (s.lastNack == 0 || satSub(a, s.lastNack) >= interval)) {
                s.wholeMissed = true;
                s.lastNack = a;
                if (s.nacks < 255) ++s.nacks;
                sink_.sendNack(static_cast<uint32_t>(id), {});
            }
            continue;
        }
        bool recent = satSub(a, std::max(s.firstAlive, s.lastRxAlive)) < gap;
        size_t limit = s.count;
        // While fragments still come in, only gaps below the highest index known at the previous
        // pass are requested, giving overtaken fragments one pass to arrive. With prevHi 4 and hi
        // 6, indices 0 to 3 are checked. An older frame not yet nacked is checked in full.
        if ((id >= maxSeen_ && recent) || (id < maxSeen_ && s.lastNack != 0 && recent))
            limit = s.prevHi;
        s.prevHi = s.hi;
        list.clear();
        uint32_t missing = 0;
        for (size_t j = 0; j < limit && list.size() < limits_.maxNackIndices; ++j) {
            if (s.have[j]) continue;
            if (j < s.nackedAt.size()) {
                if (s.nackCount[j] == 255) continue;
                if (s.nackedAt[j] != 0 && satSub(a, s.nackedAt[j]) < interval) continue;
            } else {
                // Grown only as far as needed; indices skipped because they had arrived get 0,
                // which means never requested.
                s.nackedAt.resize(j + 1, 0);
                s.nackCount.resize(j + 1, 0);
            }
            s.nackedAt[j] = a;
            ++s.nackCount[j];
            if (!s.counted[j]) {
                s.counted[j] = true;
                ++missing;
            }
            list.push_back(static_cast<uint16_t>(j));
        }
        recost(s);
        if (missing) sink_.fragmentsMissing(missing, s.big());
        if (!list.empty()) {
            s.lastNack = a;
            if (s.nacks < 255) ++s.nacks;
            sink_.sendNack(static_cast<uint32_t>(id), list);
        }
    }
}

void Reassembler::giveUp(uint64_t nowUs, uint64_t a, uint64_t rtt, uint64_t interval) {
    if (!next_) return;
    auto it = slots_.find(*next_);
    if (it == slots_.end() || it->second.complete()) return;
    const Slot& s = it->second;
    bool large = s.key || s.count > 80;
    uint64_t base = large ? std::clamp<uint64_t>(4 * rtt + 30000, 40000, 60000)
                          : std::clamp<uint64_t>(3 * rtt + 15000, 20000, 35000);
    // Leaves time for two nack rounds: with rtt 10000 and interval 30000, a small frame has base
    // 35000 but limit 70000.
    uint64_t limit = std::max(base, rtt + 2 * interval);
    uint64_t silence = satSub(a, std::max(s.firstAlive, s.lastRxAlive));
    uint64_t age = satSub(nowUs, s.firstSeen);
    // Silence follows the packet-driven clock, so a network pause hardly adds to it; the 400 ms
    // age in real time bounds the wait regardless.
    if (age <= 400000 && silence <= limit) return;
    // Ends the life of s, so everything needed from it has to be read before.
    eraseSlot(it);
    ++*next_;
    waitingForKey_ = true;
    sink_.framesDropped(1);
    sink_.requestKeyframe();
    // Later frames may have been complete and waiting behind this one: a keyframe among them
    // restarts delivery, and others at the front are dropped.
    deliverFrames(nowUs);
}

void Reassembler::prune() {
    while (!slots_.empty() &&
           (slots_.size() > limits_.maxSlots || buffered_ > limits_.maxBufferedBytes)) {
        uint64_t id = slots_.begin()->first;
        eraseSlot(slots_.begin());
        // Evicting the awaited frame or a later one breaks the sequence, so delivery moves past it
        // and waits for a keyframe. Before the first keyframe next_ is empty and eviction reports
        // no dropped frame.
        if (next_ && id >= *next_) {
            next_ = id + 1;
            waitingForKey_ = true;
            sink_.framesDropped(1);
        }
    }
}

}  // namespace ovrin::core
