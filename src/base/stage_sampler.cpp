/*
 * Gathers latency samples and reduces them to a summary. Count, sum and maximum cover everything
 * since the last takeSummary, while the percentile comes from a window of at most cap_ samples.
 * add feeds both, and takeSummary reads and then clears them.
 */
#include "base/stage_sampler.h"

#include <algorithm>
#include <cassert>

namespace ovrin {

StageSampler::StageSampler(int64_t cap) : cap_(cap > 0 ? cap : 1) {
    samples_.reserve(static_cast<size_t>(std::min<int64_t>(cap_, 128)));
}

void StageSampler::add(uint64_t us) {
    ++count_;
    sumUs_ += us;  // wraps by design
    if (us > maxUs_) maxUs_ = us;
    if (static_cast<int64_t>(samples_.size()) < cap_) {
        samples_.push_back(us);
    } else {
        samples_[static_cast<size_t>(count_ % cap_)] = us;
    }
}

size_t p95Index(size_t n) {
    if (n == 0) return 0;
    // Integer form of the ceiling: n = 20 gives (1900 + 99) / 100 - 1 = 18, the 19th smallest
    // sample.
    size_t idx = (95 * n + 99) / 100 - 1;
    return std::min(idx, n - 1);
}

StageSummary StageSampler::takeSummary() {
    StageSummary s;
    if (count_ > 0) {
        s.count = count_;
        s.sumUs = sumUs_;
        s.avgUs = sumUs_ / static_cast<uint64_t>(count_);
        s.maxUs = maxUs_;
        if (!samples_.empty()) {
            std::sort(samples_.begin(), samples_.end());
            s.p95Us = samples_[p95Index(samples_.size())];
        }
    }
    samples_.clear();
    count_ = 0;
    sumUs_ = 0;
    maxUs_ = 0;
    return s;
}

}  // namespace ovrin
