// AudioSource on PulseAudio: a record stream on the monitor of the default sink, read from the
// threaded main loop's callbacks. Nothing here blocks on the server: connecting ends at its
// deadline, and stopping only ends the loop's own thread. (A blocking read cannot be stopped:
// an idle sink hands its monitor over in blocks of up to two seconds, and a frozen server never.)
#include <pulse/error.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "platform/audio_source.h"
#include "platform/pulse/pulse_wait.h"

namespace ovrin::platform {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr size_t kFrameBytes = kChannels * sizeof(int16_t);
constexpr int kBlockFrames = 240;  // 5 ms: one host audio chunk per block
constexpr size_t kBlockBytes = kBlockFrames * kFrameBytes;

uint64_t bytesUs(size_t bytes) {
    return static_cast<uint64_t>(bytes / kFrameBytes) * 1'000'000 / kRate;
}

class PulseAudioSource final : public AudioSource {
  public:
    ~PulseAudioSource() override { stop(); }

    Result<void> start(OnBlock onBlock, std::chrono::milliseconds connectLimit) override {
        if (loop_) return fail("audio source already started");
        onBlock_ = std::move(onBlock);
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return fail("PulseAudio: cannot create its main loop");
        pa_threaded_mainloop_set_name(loop_, "ovrin.audio");
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "ovrin");
        if (!ctx_) return failAndStop(Error("PulseAudio: cannot create a context"));
        pa_context_set_state_callback(ctx_, &PulseAudioSource::signal, this);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return failAndStop(
                Error("no sound server",
                      Error(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx_)))));
        pa_threaded_mainloop_lock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_unlock(loop_);
            return failAndStop(Error("PulseAudio: cannot start its main loop"));
        }
        Result<void> ready = connectStream(connectLimit);
        pa_threaded_mainloop_unlock(loop_);
        if (!ready) return failAndStop(ready.error());
        return {};
    }

    void stop() override {
        pulse::closeConnection(loop_, ctx_, stream_);
        running_ = false;  // no callback runs any more
    }

  private:
    // Loop locked.
    Result<void> connectStream(std::chrono::milliseconds limit) {
        pulse::Deadline deadline(loop_, ctx_, limit);
        if (auto r = pulse::waitReady(loop_, ctx_, deadline); !r) return r;
        const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, kChannels};
        stream_ = pa_stream_new(ctx_, "ovrin host audio", &format, nullptr);
        if (!stream_)
            return fail(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx_)));
        pa_stream_set_state_callback(stream_, &PulseAudioSource::streamState, this);
        pa_stream_set_read_callback(stream_, &PulseAudioSource::read, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(kBlockBytes);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, flags) < 0)
            return fail(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx_)));
        if (auto r = pulse::waitReady(loop_, ctx_, stream_, deadline); !r) return r;
        running_ = true;
        return {};
    }

    Result<void> failAndStop(Error why) {
        stop();
        return std::unexpected(std::move(why));
    }

    static void signal(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseAudioSource*>(self)->loop_, 0);
    }

    static void streamState(pa_stream* s, void* p) {
        auto* self = static_cast<PulseAudioSource*>(p);
        pa_threaded_mainloop_signal(self->loop_, 0);
        if (self->running_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
            self->running_ = false;
            log(std::string("capture: audio stream ended: ") +
                pa_strerror(pa_context_errno(self->ctx_)));
        }
    }

    // On the loop's thread: whatever the server handed over, cut into 5 ms blocks.
    static void read(pa_stream* s, size_t, void* p) {
        auto* self = static_cast<PulseAudioSource*>(p);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
            // A hole in the stream is silence of its length.
            if (data)
                self->pending_.insert(self->pending_.end(), static_cast<const uint8_t*>(data),
                                      static_cast<const uint8_t*>(data) + n);
            else
                self->pending_.insert(self->pending_.end(), n, 0);
            pa_stream_drop(s);
        }
        self->deliver(s);
    }

    void deliver(pa_stream* s) {
        const size_t whole = pending_.size() / kBlockBytes * kBlockBytes;
        if (whole == 0) return;
        const uint64_t now = monotonicUs();
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(s, &latency, &negative) < 0 || negative) latency = 0;
        AudioBlock block;
        block.sampleRate = kRate;
        block.channels = kChannels;
        block.frames = kBlockFrames;
        for (size_t at = 0; at < whole; at += kBlockBytes) {
            // The newest byte left the sink `latency` ago; each block is older by what follows it.
            const uint64_t age = latency + bytesUs(pending_.size() - at);
            // The estimate jitters with this thread's wake-up and the latency reading; a block
            // is still never stamped at or before the one it follows.
            block.ptsUs = std::max(now > age ? now - age : 0, lastPtsUs_ + 1);
            lastPtsUs_ = block.ptsUs;
            block.buffers.assign(1, ByteSpan(pending_.data() + at, kBlockBytes));
            onBlock_(block);
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    }

    OnBlock onBlock_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    // The loop's thread only (or under its lock).
    bool running_ = false;
    std::vector<uint8_t> pending_;
    uint64_t lastPtsUs_ = 0;
};

}  // namespace

std::unique_ptr<AudioSource> AudioSource::create() {
    return std::make_unique<PulseAudioSource>();
}

}  // namespace ovrin::platform
