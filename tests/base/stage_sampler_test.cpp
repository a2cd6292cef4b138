/*
 * Checks that a summary takes its count, sum, average and maximum from every sample since the last
 * one but its p95 from a bounded window, and that taking it resets the sampler.
 */
#include <gtest/gtest.h>

#include "base/stage_sampler.h"

using namespace ovrin;

TEST(StageSampler, EmptySummaryIsZero) {
    StageSampler s(512);
    EXPECT_EQ(s.takeSummary(), StageSummary{});
    s.add(5);
    s.takeSummary();
    EXPECT_EQ(s.takeSummary(), StageSummary{});
}

// The index is ceil(0.95 * n) - 1 into the sorted samples: for 512, 486.4 rounds up to 487, giving
// 486.
TEST(StageSampler, P95IndexTable) {
    struct {
        size_t n, idx;
    } cases[] = {{1, 0}, {20, 18}, {100, 94}, {512, 486}, {2, 1}, {10, 9}};
    for (auto c : cases) EXPECT_EQ(p95Index(c.n), c.idx) << c.n;
}

TEST(StageSampler, KnownSeries) {
    StageSampler s(512);
    // Added in descending order, so p95 comes out right only if the window is sorted first.
    for (uint64_t v = 100; v >= 1; --v) s.add(v * 10);  // 1000, 990, ..., 10
    auto sum = s.takeSummary();
    EXPECT_EQ(sum.count, 100);
    EXPECT_EQ(sum.sumUs, 50500u);
    EXPECT_EQ(sum.avgUs, 505u);
    EXPECT_EQ(sum.p95Us, 950u);  // sorted index 94
    EXPECT_EQ(sum.maxUs, 1000u);
}

TEST(StageSampler, WindowWrapsButTotalsCoverEverySample) {
    StageSampler s(512);
    for (uint64_t i = 1; i <= 600; ++i) s.add(i);
    EXPECT_EQ(s.count(), 600);
    EXPECT_EQ(s.windowSize(), 512u);
    EXPECT_EQ(s.sumUs(), 600u * 601 / 2);
    EXPECT_EQ(s.maxUs(), 600u);
    auto sum = s.takeSummary();
    EXPECT_EQ(sum.count, 600);
    // 180300 / 600 is 300.5; integer division drops the half.
    EXPECT_EQ(sum.avgUs, 300u);
    // Overwrites land at count mod cap, so index 0 keeps the first sample: 1 and 90..600.
    EXPECT_EQ(sum.p95Us, 575u);
}

TEST(StageSampler, SumWrapsInsteadOfFailing) {
    StageSampler s(4);
    s.add(~0ULL);
    s.add(2);
    auto sum = s.takeSummary();
    // Unsigned 64-bit addition wraps: (2^64 - 1) + 2 leaves 1, while the maximum is unaffected.
    EXPECT_EQ(sum.sumUs, 1u);
    EXPECT_EQ(sum.maxUs, ~0ULL);
}
