/*
 * Scales I420 frames into output frames drawn from a small pool that is kept for one size at a
 * time. Each call holds the lock throughout, takes a free output, scales into it and, with
 * debugging on, adds its times to sums that are logged and cleared every 100 successful scales.
 */
#include "host/media/downscaler.h"

#include <cstdlib>

#include "base/clock.h"
#include "base/log.h"
#include "platform/scaler.h"

namespace ovrin::host {
namespace {
constexpr size_t kPoolSize = 4;
constexpr int kDebugEvery = 100;
}  // namespace

Downscaler::Downscaler(std::optional<bool> debug)
    : debug_(debug.value_or(std::getenv("OVRIN_SCALER_DEBUG") != nullptr)) {}

std::shared_ptr<platform::I420Frame> Downscaler::takeOutput(int width, int height) {
    if (width != poolW_ || height != poolH_) {
        pool_.clear();
        poolW_ = width;
        poolH_ = height;
    }
    // A count of 1 means that only the pool still holds the frame, so no consumer can be reading
    // it.
    for (auto& f : pool_)
        if (f.use_count() == 1) return f;
    auto f = platform::I420Frame::make(width, height);
    // With 4 frames pooled and in use, a further one is handed out unpooled and goes with its last
    // holder.
    if (pool_.size() < kPoolSize) pool_.push_back(f);
    return f;
}

platform::FramePtr Downscaler::scale(const platform::FramePtr& source, int width, int height) {
    if (!source || width < 2 || height < 2 || width % 2 || height % 2) return nullptr;
    std::lock_guard g(lock_);
    const uint64_t start = debug_ ? monotonicUs() : 0;
    auto out = takeOutput(width, height);
    const uint64_t workStart = debug_ ? monotonicUs() : 0;
    if (!platform::scaleI420(*source, *out)) return nullptr;
    if (debug_) {
        const uint64_t end = monotonicUs();
        dbgSum_ += end - start;
        dbgWork_ += end - workStart;
        if (++dbgN_ == kDebugEvery) {
            log("scaler: avg " + std::to_string(dbgSum_ / kDebugEvery) +
                " us, of which scaling (CPU) " + std::to_string(dbgWork_ / kDebugEvery) + " us");
            dbgSum_ = 0;
            dbgWork_ = 0;
            dbgN_ = 0;
        }
    }
    return out;
}

}  // namespace ovrin::host
