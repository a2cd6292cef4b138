#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ovrin::platform {

// One block of captured audio as the system handed it over, described rather than converted:
// the host turns it into its own chunks. The buffers are borrowed for the callback only.
struct AudioBlock {
    static constexpr uint32_t kFloat = 0x1;            // 32-bit float samples, else signed 16-bit
    static constexpr uint32_t kNonInterleaved = 0x20;  // one buffer per channel
    double sampleRate = 0;
    uint32_t flags = 0;
    int channels = 0;
    int64_t frames = 0;
    std::vector<ByteSpan> buffers;
    uint64_t ptsUs = 0;  // monotonic time of the block's first frame
};

// The system's audio output, recorded: on Linux the PulseAudio monitor of the default sink at
// 48 kHz stereo. Blocks arrive on the source's own thread ("ovrin.audio").
class AudioSource {
  public:
    using OnBlock = std::function<void(const AudioBlock&)>;
    virtual ~AudioSource() = default;
    // Connects and starts delivering; an error says why audio cannot run. A sound server that
    // has not answered within `connectLimit` is given up ("sound server not answering").
    virtual Result<void> start(OnBlock onBlock, std::chrono::milliseconds connectLimit) = 0;
    // Returns once no further block will be delivered, without waiting on the sound server.
    // Idempotent.
    virtual void stop() = 0;

    static std::unique_ptr<AudioSource> create();
};

}  // namespace ovrin::platform
