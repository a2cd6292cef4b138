#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "platform/audio_source.h"

namespace ovrin::host {

// Host audio chunk size: 5 ms at 48 kHz, so each chunk fits one audio packet.
inline constexpr int64_t kAudioChunkFrames = 240;

using AudioChunkFn = std::function<void(std::span<const int16_t> samples, int channels,
                                        int sampleRate, uint64_t ptsUs)>;

// Turns one captured block into interleaved signed 16-bit chunks of at most 240 frames and at
// most two channels, calling `onChunk` for each with the time of its first frame. Reads never
// go past the buffers the block really has: a short or missing buffer yields silence. Float
// samples are clamped to [-1, 1]; NaN becomes 0.
void convertAudioBlock(const platform::AudioBlock& block, const AudioChunkFn& onChunk);

// The audio half of the host's screen and audio capture: the system's output, recorded while a
// viewer asked for audio, delivered as chunks on the source's thread ("ovrin.audio").
class AudioCapture {
  public:
    // Longest a session start waits for the sound server to answer.
    static constexpr std::chrono::milliseconds kConnectLimit{2000};
    // Longest `stop` waits for the source. Sources never wait on the sound server to stop; this
    // only keeps a session's close bounded should one ever hang.
    static constexpr std::chrono::milliseconds kStopLimit{250};

    explicit AudioCapture(std::unique_ptr<platform::AudioSource> source,
                          std::chrono::milliseconds stopLimit = kStopLimit);
    // On the platform's source (the PulseAudio monitor of the default sink).
    AudioCapture() : AudioCapture(platform::AudioSource::create()) {}
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // None drops the audio.
    void setOnAudio(AudioChunkFn onAudio);
    // Connects to the sound server, giving up after `connectLimit`. An error says why audio
    // cannot run ("sound server not answering", "no sound server"...); it is also logged, and
    // the session goes on with video only.
    Result<void> start(std::chrono::milliseconds connectLimit = kConnectLimit);
    // Returns once no further chunk will be delivered, within about the stop limit: a source
    // that takes longer to stop is left to finish on a thread of its own and freed there.
    // Capture does not start again afterwards.
    void stop();

  private:
    // What the source's thread delivers through; it outlives this object when the source was
    // abandoned, so a late block finds the gate closed rather than a freed capture.
    struct Gate {
        std::mutex lock;  // held while a block is delivered
        std::shared_ptr<const AudioChunkFn> onAudio;
        bool open = true;
    };

    std::shared_ptr<platform::AudioSource> source_;
    const std::chrono::milliseconds stopLimit_;
    const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::mutex lock_;
    bool started_ = false;
};

}  // namespace ovrin::host
