/*
 * Checks which lost fragments the queue accepts for resending and the order in which it gives them
 * out. A frame is added and its sent count set, then requests queue fragments by index and take
 * moves them to the caller's list. Two things keep a fragment from being queued twice: it is
 * already waiting, or it was taken less than the gap ago. Times are passed in by the tests, so the
 * edge of the gap can be hit exactly.
 */
#include "host/transport/repair_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovrin::host {
namespace {

using Fragment = RepairQueue::Fragment;
// Used both as the queue's cap and as the number to take, and larger than anything queued here, so
// that neither limit plays a part.
constexpr size_t roomy = 100'000;
constexpr uint64_t gap = RepairQueue::Limits{}.resendGapUs;

std::vector<uint16_t> indicesOf(const std::vector<Fragment>& taken) {
    std::vector<uint16_t> out;
    for (const Fragment& f : taken) out.push_back(f.index);
    return out;
}

// One frame of five fragments, all sent.
RepairQueue withFrame(uint32_t id = 7, uint32_t count = 5) {
    RepairQueue q;
    q.addFrame(id, count);
    // take gives out indices below this count, so without it nothing would come back.
    q.setSent(id, count);
    return q;
}

TEST(RepairQueue, RequestsForTheSameFragmentsAreMerged) {
    const struct {
        const char* name;
        std::vector<std::vector<uint16_t>> asks;  // empty list: the whole frame
        std::vector<uint16_t> resent;
    } cases[] = {
        {"two lists", {{1, 3}, {3, 1}}, {1, 3}},
        {"a repeat in one list", {{4, 3, 4}}, {4, 3}},
        {"whole frame, then one of it", {{}, {2}}, {0, 1, 2, 3, 4}},
        {"one, then the whole frame", {{2}, {}}, {2, 0, 1, 3, 4}},
        {"the same whole frame many times", {{}, {}, {}, {}}, {0, 1, 2, 3, 4}},
        {"indices beyond the frame", {{2, 5, 900}}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepairQueue q = withFrame();
        // The requests share one time and nothing is taken between them, so it is the waiting
        // entries that merge them and not the resend gap.
        for (const auto& ask : c.asks) q.request(1000, 7, ask, roomy);
        std::vector<Fragment> taken;
        q.take(1000, roomy, taken);
        // Order counts: fragments come out as first asked for, so {2} followed by the whole frame
        // gives 2, 0, 1, 3, 4.
        EXPECT_EQ(indicesOf(taken), c.resent);
        EXPECT_EQ(q.queued(), 0u);
    }
}

TEST(RepairQueue, FragmentResentAMomentAgoIsNotQueuedAgain) {
    const struct {
        const char* name;
        std::vector<uint16_t> ask;
        uint64_t after;  // since the resend
        size_t queued;
    } cases[] = {
        {"the listed fragment at once", {2}, 0, 0},
        {"the listed fragment just inside the gap", {2}, gap - 1, 0},
        {"the listed fragment after the gap", {2}, gap, 1},
        {"the whole frame inside the gap: only those not resent", {}, gap / 2, 4},
        {"the whole frame after the gap", {}, gap, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepairQueue q = withFrame();
        const uint64_t t0 = 50'000;
        const uint16_t two[] = {2};
        ASSERT_EQ(q.request(t0, 7, two, roomy), 1u);
        std::vector<Fragment> taken;
        // Taking is what starts the gap for fragment 2; the other four have no resend time yet.
        q.take(t0, roomy, taken);
        ASSERT_EQ(taken.size(), 1u);
        // request returns how many fragments it newly queued. At gap - 1 fragment 2 is refused and
        // at exactly gap it is accepted.
        EXPECT_EQ(q.request(t0 + c.after, 7, c.ask, roomy), c.queued);
    }
}

TEST(RepairQueue, RepeatedWholeFrameRequestsWaitOutTheGapEvenWhenTaken) {
    RepairQueue q = withFrame(7, 120);
    uint64_t now = 10'000;
    EXPECT_EQ(q.request(now, 7, {}, roomy), 120u);
    std::vector<Fragment> taken;
    q.take(now, 4, taken);
    // The flood's next copies, all within the gap: nothing more to do.
    for (uint64_t t = now; t < now + gap; t += 10) EXPECT_EQ(q.request(t, 7, {}, roomy), 0u);
    EXPECT_EQ(q.queued(), 116u);
    // This gives the remaining 116 a fresh resend time, so the request at the same moment finds
    // just the first 4 due.
    q.take(now + gap, roomy, taken);
    EXPECT_EQ(q.request(now + gap, 7, {}, roomy), 4u) << "only the four resent first are due";
}

TEST(RepairQueue, AFloodFillsOnlyUpToTheCapAndALaterLossIsStillRepaired) {
    // An attacker asks for every fragment of every frame the host remembers.
    RepairQueue q;
    for (uint32_t id = 1; id <= 40; ++id) {
        q.addFrame(id, 120);
        q.setSent(id, 120);
    }
    // Adding 40 frames leaves the newest 32, which are ids 9 to 40.
    EXPECT_EQ(q.frames(), 32u);
    const size_t cap = 1000;
    uint64_t now = 1'000'000;
    size_t queued = 0;
    for (uint32_t id = 1; id <= 40; ++id) queued += q.request(now, id, {}, cap);
    // Ids 1 to 8 add nothing. Frames 9 to 16 fill 960 places and frame 17 gets the last 40, so a
    // request can be accepted in part.
    EXPECT_EQ(queued, cap);
    EXPECT_EQ(q.queued(), cap);
    const uint16_t one[] = {3};
    // Nothing of frame 40 is waiting or was resent, so the full queue is the reason for the
    // refusal.
    EXPECT_EQ(q.request(now, 40, one, cap), 0u) << "a full queue takes nothing more";

    // Oldest requests first: frame 9 is the oldest remembered.
    std::vector<Fragment> taken;
    q.take(now, 4, taken);
    EXPECT_EQ(taken, (std::vector<Fragment>{{9, 0}, {9, 1}, {9, 2}, {9, 3}}));

    // Once the queue drains, a real loss in a new frame is queued and resent.
    taken.clear();
    q.take(now, roomy, taken);
    EXPECT_EQ(taken.size(), cap - 4);
    q.addFrame(41, 10);
    q.setSent(41, 10);
    const uint16_t lost[] = {6, 8};
    EXPECT_EQ(q.request(now + 10, 41, lost, cap), 2u);
    taken.clear();
    q.take(now + 10, roomy, taken);
    EXPECT_EQ(taken, (std::vector<Fragment>{{41, 6}, {41, 8}}));
}

TEST(RepairQueue, OnlyFragmentsAlreadySentOfRememberedFramesAreResent) {
    RepairQueue q;
    for (uint32_t id = 1; id <= 33; ++id) {
        q.addFrame(id, 3);
        q.setSent(id, 3);
    }
    EXPECT_EQ(q.request(0, 1, {}, roomy), 0u) << "the 33rd newest frame is forgotten";
    EXPECT_EQ(q.request(0, 99, {}, roomy), 0u) << "a frame never sent";
    EXPECT_EQ(q.request(0, 2, {}, roomy), 3u);

    // A frame still going out: 8 of 20 sent when its turn comes.
    q.addFrame(50, 20);  // pushes frame 2 out, with its queued fragments
    EXPECT_EQ(q.queued(), 0u);
    // The request accepts fragments that have not gone out yet; the sent count is looked at when
    // they are taken.
    EXPECT_EQ(q.request(0, 50, {}, roomy), 20u);
    q.setSent(50, 8);
    std::vector<Fragment> taken;
    q.take(0, roomy, taken);
    EXPECT_EQ(indicesOf(taken), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The twelve unsent fragments were dropped by take and not left waiting, as their first
    // sending is still to come.
    EXPECT_EQ(q.queued(), 0u);

    // A repeated id starts over; a session change forgets everything.
    q.addFrame(50, 2);
    q.setSent(50, 2);
    const uint16_t idx[] = {1, 7};
    // Index 7 was valid in the old frame of 20 but lies beyond the new one of 2, so index 1 alone
    // is queued.
    EXPECT_EQ(q.request(gap, 50, idx, roomy), 1u);
    q.clear();
    EXPECT_EQ(q.queued(), 0u);
    EXPECT_EQ(q.frames(), 0u);
    // The request that worked before clear now finds no such frame.
    EXPECT_EQ(q.request(gap, 50, idx, roomy), 0u);
}

}  // namespace
}  // namespace ovrin::host
