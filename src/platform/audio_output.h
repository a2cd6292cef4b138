#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace ovrin::platform {

// The system's audio output: a 48 kHz stereo playback stream that pulls its samples. On Linux a
// PulseAudio playback stream on the default sink.
class AudioOutput {
  public:
    // Fills `frames` samples of each channel (non-interleaved floats in −1..1). Called on the
    // output's own thread whenever the stream wants more; it must not block.
    using Render = std::function<void(int64_t frames, float* left, float* right)>;

    virtual ~AudioOutput() = default;
    // Connects and starts pulling; an error says why there can be no sound.
    virtual Result<void> start(Render render) = 0;
    // Returns once `render` will not be called again. Idempotent.
    virtual void stop() = 0;

    static std::unique_ptr<AudioOutput> create();
};

}  // namespace ovrin::platform
