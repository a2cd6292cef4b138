#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "platform/audio_output.h"

namespace ovrin::viewer {

// Plays the host's audio: a small jitter buffer (a one-second ring of stereo floats) between the
// session's packets and the system's output. Playback waits for 30 ms of audio before it starts
// or restarts after running dry, and a buffer grown past 120 ms is cut back to its newest 40 ms,
// so drift between the two machines' clocks never piles up into delay. Lost packets are counted
// from the sequence numbers; duplicates, late and far-ahead packets are dropped.
//
// Threads: `push` on the session's UDP receive thread, `render` on the output's thread, `start`
// and `stop` on the owner's, never both at once: the window starts it on a thread of its own (a
// sound server may take seconds to answer) and hands it to its main thread, which stops it.
// `mu_` covers the ring for each whole call.
class AudioPlayer {
  public:
    static constexpr int64_t kRate = 48000;
    static constexpr int64_t kCapacity = 48000;  // frames: one second
    static constexpr int64_t kPrebuffer = 1440;  // 30 ms
    static constexpr int64_t kTrimAbove = 5760;  // 120 ms
    static constexpr int64_t kTrimTo = 1920;     // 40 ms
    static constexpr uint32_t kMaxSeqGap = 999;  // missing packets still accepted in one jump

    using OutputFactory = std::function<std::unique_ptr<platform::AudioOutput>()>;
    explicit AudioPlayer(OutputFactory factory = {});
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Opens and starts the output; false (after one log line) when it cannot start.
    bool start();
    // Stops the output and drops it; no render call runs once this returns. Idempotent.
    void stop();

    // One AudioPacket: sequence, sample rate, channel count, interleaved s16le samples.
    void push(uint32_t seq, uint32_t rate, uint8_t channels, ByteSpan samples);
    // Fills `n` frames of each channel: queued audio, or silence while pre-buffering.
    void render(int64_t n, float* left, float* right);

    int64_t queued() const;
    uint64_t lost() const;
    bool playing() const;

  private:
    OutputFactory factory_;
    std::unique_ptr<platform::AudioOutput> output_;  // owner's thread

    mutable std::mutex mu_;
    std::vector<float> ring_;  // frame f at 2f (left) and 2f + 1 (right)
    int64_t head_ = 0;
    int64_t queued_ = 0;
    bool playing_ = false;
    uint32_t lastSeq_ = 0;  // 0: none yet
    uint64_t lost_ = 0;
};

}  // namespace ovrin::viewer
