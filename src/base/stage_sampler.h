#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovrin {

struct StageSummary {
    int64_t count = 0;
    uint64_t sumUs = 0;
    uint64_t avgUs = 0;
    uint64_t p95Us = 0;
    uint64_t maxUs = 0;
    bool operator==(const StageSummary&) const = default;
};

// Latency window of one pipeline stage. Not synchronised: the owner calls it under its own lock.
// `add` never allocates once the window is full; sorting happens only in `takeSummary`.
class StageSampler {
public:
    explicit StageSampler(int64_t cap = 512);

    void add(uint64_t us);
    // Everything added since the previous call; empties the sampler (keeping its storage).
    StageSummary takeSummary();

    int64_t count() const { return count_; }
    uint64_t sumUs() const { return sumUs_; }
    uint64_t maxUs() const { return maxUs_; }
    size_t windowSize() const { return samples_.size(); }

private:
    std::vector<uint64_t> samples_;
    int64_t count_ = 0;
    uint64_t sumUs_ = 0;
    uint64_t maxUs_ = 0;
    int64_t cap_;
};

// Index of the 95th percentile in an ascending window of n samples: ceil(95n/100) - 1, at most n-1.
size_t p95Index(size_t n);

}  // namespace ovrin
