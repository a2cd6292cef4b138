// AudioOutput on PulseAudio: a playback stream driven from the threaded main loop's write
// callback, so samples are pulled exactly when the server wants them.
#include <pulse/error.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/audio_output.h"
#include "platform/pulse/pulse_wait.h"

namespace ovrin::platform {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// The server keeps about this much queued ahead of the speaker: small, since the player's own
// jitter buffer absorbs the network; the server wants more at least every 5 ms.
constexpr uint32_t kTargetBytes = kRate / 1000 * 20 * kChannels * sizeof(float);
constexpr uint32_t kMinRequestBytes = kRate / 1000 * 5 * kChannels * sizeof(float);
// A sound server that has not answered by then is given up: the session plays no sound. More
// than the host allows itself: a loaded machine must not cost the viewer its sound, and nothing
// waits for it but the thread that connects (the window goes on meanwhile).
constexpr std::chrono::milliseconds kConnectLimit{5000};

class PulseAudioOutput final : public AudioOutput {
  public:
    ~PulseAudioOutput() override { stop(); }

    Result<void> start(Render render) override {
        if (loop_) return fail("audio output already started");
        render_ = std::move(render);
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return fail("PulseAudio: cannot create its main loop");
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "ovrin");
        if (!ctx_) return failAndStop("PulseAudio: cannot create a context");
        pa_context_set_state_callback(ctx_, &PulseAudioOutput::contextState, this);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return failAndStop(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx_)));
        pa_threaded_mainloop_lock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_unlock(loop_);
            return failAndStop("PulseAudio: cannot start its main loop");
        }
        // Bounded: a server that hangs must not keep the connecting thread (and its connection)
        // for ever.
        auto deadline = std::make_unique<pulse::Deadline>(loop_, ctx_, kConnectLimit);
        if (auto r = pulse::waitReady(loop_, ctx_, *deadline); !r) {
            deadline.reset();
            pa_threaded_mainloop_unlock(loop_);
            return failAndStop(r.error().text());
        }
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        stream_ = pa_stream_new(ctx_, "ovrin viewer audio", &format, nullptr);
        if (!stream_) {
            std::string why = pa_strerror(pa_context_errno(ctx_));
            deadline.reset();
            pa_threaded_mainloop_unlock(loop_);
            return failAndStop("PulseAudio: " + why);
        }
        pa_stream_set_state_callback(stream_, &PulseAudioOutput::streamState, this);
        pa_stream_set_write_callback(stream_, &PulseAudioOutput::write, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = kTargetBytes;
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = kMinRequestBytes;
        attr.fragsize = static_cast<uint32_t>(-1);
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            std::string why = pa_strerror(pa_context_errno(ctx_));
            deadline.reset();
            pa_threaded_mainloop_unlock(loop_);
            return failAndStop("PulseAudio: " + why);
        }
        auto ready = pulse::waitReady(loop_, ctx_, stream_, *deadline);
        deadline.reset();
        pa_threaded_mainloop_unlock(loop_);
        if (!ready) return failAndStop(ready.error().text());
        return {};
    }

    void stop() override { pulse::closeConnection(loop_, ctx_, stream_); }

  private:
    Result<void> failAndStop(const std::string& why) {
        stop();
        return fail(why);
    }

    static void contextState(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseAudioOutput*>(self)->loop_, 0);
    }
    static void streamState(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseAudioOutput*>(self)->loop_, 0);
    }

    // On the main loop's thread: the server asks for `bytes` more.
    static void write(pa_stream* s, size_t bytes, void* p) {
        auto* self = static_cast<PulseAudioOutput*>(p);
        const size_t frameBytes = kChannels * sizeof(float);
        const size_t frames = bytes / frameBytes;
        if (frames == 0) return;
        self->left_.resize(std::max(self->left_.size(), frames));
        self->right_.resize(std::max(self->right_.size(), frames));
        self->render_(static_cast<int64_t>(frames), self->left_.data(), self->right_.data());
        self->mixed_.resize(std::max(self->mixed_.size(), frames * kChannels));
        for (size_t i = 0; i < frames; ++i) {
            self->mixed_[2 * i] = self->left_[i];
            self->mixed_[2 * i + 1] = self->right_[i];
        }
        pa_stream_write(s, self->mixed_.data(), frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    Render render_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    // The main loop's thread only; grown to the largest request seen, then reused.
    std::vector<float> left_, right_, mixed_;
};

}  // namespace

std::unique_ptr<AudioOutput> AudioOutput::create() {
    return std::make_unique<PulseAudioOutput>();
}

}  // namespace ovrin::platform
