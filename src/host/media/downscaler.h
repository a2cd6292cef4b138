#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/frame.h"

namespace ovrin::host {

// Scales captured frames to the encoder's size when the stream size changed after the capture
// started (box filter, area averaging when shrinking; BT.601 limited range in and out).
// One per session; called on the capture queue, which it blocks for the duration of a scale.
class Downscaler {
  public:
    // `debug` none: timing output when the environment has OVRIN_SCALER_DEBUG (any value).
    explicit Downscaler(std::optional<bool> debug = std::nullopt);

    // A frame of width × height, or none (invalid size or frame): the caller drops the frame.
    platform::FramePtr scale(const platform::FramePtr& source, int width, int height);

    bool debug() const { return debug_; }

  private:
    std::shared_ptr<platform::I420Frame> takeOutput(int width, int height);

    std::mutex lock_;  // held for the whole of each scale
    // Output frames of the current size; one still held by the encoder is not reused.
    std::vector<std::shared_ptr<platform::I420Frame>> pool_;
    int poolW_ = 0, poolH_ = 0;
    uint64_t dbgSum_ = 0;
    int dbgN_ = 0;
    uint64_t dbgWork_ = 0;
    const bool debug_;
};

}  // namespace ovrin::host
