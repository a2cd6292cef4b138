#pragma once
// Collects a VideoEncoder's outputs for the encoder tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/media/video_encoder.h"

namespace ovrin::host {

struct EncodedOut {
    Bytes data;
    bool key;
    uint32_t id;
};

struct EncoderCollector {
    explicit EncoderCollector(std::chrono::seconds wait = std::chrono::seconds(5)) : wait_(wait) {}

    std::mutex mu;
    std::condition_variable cv;
    std::vector<EncodedOut> frames;

    VideoEncoder::Output fn() {
        return [this](Bytes d, bool key, uint64_t, uint64_t, uint32_t id) {
            std::lock_guard g(mu);
            frames.push_back({std::move(d), key, id});
            cv.notify_all();
        };
    }
    // True once `n` outputs have arrived.
    bool waitFor(size_t n) {
        std::unique_lock g(mu);
        return cv.wait_for(g, wait_, [&] { return frames.size() >= n; });
    }
    std::vector<EncodedOut> snapshot() {
        std::lock_guard g(mu);
        return frames;
    }

  private:
    std::chrono::seconds wait_;
};

}  // namespace ovrin::host
