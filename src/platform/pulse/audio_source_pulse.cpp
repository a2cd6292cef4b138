// AudioSource on PulseAudio: a record stream on the monitor of the default sink.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "platform/audio_source.h"

namespace ovrin::platform {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlockFrames = 240;  // 5 ms: one host audio chunk per read
constexpr size_t kBlockBytes = kBlockFrames * kChannels * sizeof(int16_t);

class PulseAudioSource final : public AudioSource {
  public:
    ~PulseAudioSource() override { stop(); }

    Result<void> start(OnBlock onBlock) override {
        if (pa_) return fail("audio source already started");
        pa_sample_spec format{PA_SAMPLE_S16LE, kRate, kChannels};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(kBlockBytes);
        int err = 0;
        pa_ = pa_simple_new(nullptr, "ovrin", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                            "ovrin host audio", &format, nullptr, &attr, &err);
        if (!pa_) return fail(std::string("PulseAudio: ") + pa_strerror(err));
        stopping_ = false;
        thread_ = std::thread([this, cb = std::move(onBlock)] { run(cb); });
        return {};
    }

    void stop() override {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (pa_) {
            pa_simple_free(pa_);
            pa_ = nullptr;
        }
    }

  private:
    void run(const OnBlock& onBlock) {
        setThreadName("ovrin.audio");
        std::vector<uint8_t> buf(kBlockBytes);
        uint64_t lastPtsUs = 0;
        while (!stopping_) {
            int err = 0;
            // The monitor of a running sink delivers every 5 ms, so stop never waits long.
            if (pa_simple_read(pa_, buf.data(), buf.size(), &err) < 0) {
                if (!stopping_)
                    log(std::string("capture: audio stream ended: ") + pa_strerror(err));
                return;
            }
            const uint64_t now = monotonicUs();
            int lerr = 0;
            pa_usec_t latency = pa_simple_get_latency(pa_, &lerr);
            if (latency == static_cast<pa_usec_t>(-1)) latency = 0;
            const uint64_t span = uint64_t{kBlockFrames} * 1'000'000 / kRate + latency;
            AudioBlock block;
            block.sampleRate = kRate;
            block.flags = 0;
            block.channels = kChannels;
            block.frames = kBlockFrames;
            block.buffers.push_back(ByteSpan(buf.data(), buf.size()));
            // The estimate jitters with this thread's wake-up and the latency reading; a block
            // is still never stamped at or before the one it follows.
            block.ptsUs = std::max(now > span ? now - span : 0, lastPtsUs + 1);
            lastPtsUs = block.ptsUs;
            if (stopping_) return;
            onBlock(block);
        }
    }

    pa_simple* pa_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<AudioSource> AudioSource::create() {
    return std::make_unique<PulseAudioSource>();
}

}  // namespace ovrin::platform
