/*
 * Turns blocks from the audio source into small 16-bit chunks and manages the source's start and
 * shutdown. The source's callback takes the gate's lock, checks that the gate is open and converts
 * the block right there, so the consumer runs under that lock. Stopping closes the gate first and
 * only then hands the source to a helper thread, which lets the caller give up waiting without
 * chunks still arriving. The callback shares ownership of the gate and holds no pointer to the
 * capture object.
 */
#include "host/media/audio_capture.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread_name.h"

namespace ovrin::host {
namespace {

// Sample `index` of a buffer, as i16; past the end of what arrived it is silence.
int16_t sampleAt(ByteSpan buf, uint64_t index, bool isFloat) {
    if (isFloat) {
        if (index >= buf.size() / sizeof(float)) return 0;
        float x;
        // Copied bytewise because the byte buffer need not be aligned for a float.
        std::memcpy(&x, buf.data() + index * sizeof(float), sizeof x);
        if (std::isnan(x)) return 0;
        // Returning early keeps large values and infinity out of the cast, which would be
        // undefined for them. Scaling by 32767 truncates toward zero: 0.5 gives 16383, and -1
        // gives -32767.
        if (x >= 1.0f) return 32767;
        return static_cast<int16_t>(std::max(x, -1.0f) * 32767.0f);
    }
    if (index >= buf.size() / sizeof(int16_t)) return 0;
    int16_t v;
    std::memcpy(&v, buf.data() + index * sizeof(int16_t), sizeof v);
    return v;
}

}  // namespace

void convertAudioBlock(const platform::AudioBlock& block, const AudioChunkFn& onChunk) {
    const int64_t n = block.frames;
    const int ch = block.channels;
    if (n < 1 || ch <= 0 || !onChunk) return;
    const bool isFloat = (block.flags & platform::AudioBlock::kFloat) != 0;
    const bool planar = (block.flags & platform::AudioBlock::kNonInterleaved) != 0;
    const int out = std::min(ch, 2);
    // A rate that is not positive or too large for the cast is passed on as 0.
    const int rate =
        block.sampleRate > 0 && block.sampleRate < 1e9 ? static_cast<int>(block.sampleRate) : 0;
    auto buffer = [&](size_t i) {
        return i < block.buffers.size() ? block.buffers[i] : ByteSpan{};
    };

    uint64_t ptsUs = block.ptsUs;
    std::vector<int16_t> chunk;
    chunk.reserve(static_cast<size_t>(kAudioChunkFrames) * out);
    for (int64_t first = 0; first < n; first += kAudioChunkFrames) {
        const int64_t frames = std::min(kAudioChunkFrames, n - first);
        chunk.clear();
        for (int64_t i = first; i < first + frames; ++i) {
            const auto fi = static_cast<uint64_t>(i);
            for (int c = 0; c < out; ++c) {
                // Interleaved input steps over the channels beyond the second: with 6 channels,
                // frame 10 reads samples 60 and 61.
                chunk.push_back(
                    planar ? sampleAt(buffer(static_cast<size_t>(c)), fi, isFloat)
                           : sampleAt(buffer(0), fi * static_cast<uint64_t>(ch) + c, isFloat));
            }
        }
        onChunk(chunk, out, rate, ptsUs);
        // 240 frames at 48000 Hz advance the time by 5000 us. The lower bound of 1 prevents a
        // division by zero.
        ptsUs +=
            static_cast<uint64_t>(frames) * 1'000'000 / static_cast<uint64_t>(std::max(rate, 1));
    }
}

namespace {

// Stops and frees `source` on a thread of its own, waiting for it at most `limit`. False when it
// was left still stopping.
bool stopWithin(std::shared_ptr<platform::AudioSource> source, std::chrono::milliseconds limit) {
    struct Done {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the thread, which may still need the mutex and condition variable after this
    // function has timed out and returned.
    auto done = std::make_shared<Done>();
    try {
        std::thread([source = std::move(source), done]() mutable {
            setThreadName("ovrin.audio.stop");
            source->stop();
            // Released before the flag is set, so the wait covers the source's destruction as well
            // as its stop.
            source.reset();
            std::lock_guard g(done->lock);
            done->done = true;
            done->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait on: the source is dropped unstopped. Its gate is closed, so what it
        // still reads goes nowhere.
        return false;
    }
    std::unique_lock g(done->lock);
    // The predicate also covers a thread that finished before the wait began.
    return done->cv.wait_for(g, limit, [&] { return done->done; });
}

}  // namespace

AudioCapture::AudioCapture(std::unique_ptr<platform::AudioSource> source,
                           std::chrono::milliseconds stopLimit)
    : source_(std::move(source)), stopLimit_(stopLimit) {}

AudioCapture::~AudioCapture() {
    stop();
}

void AudioCapture::setOnAudio(AudioChunkFn onAudio) {
    // An empty function becomes a null pointer, the one thing the source's callback has to test.
    auto snap = onAudio ? std::make_shared<const AudioChunkFn>(std::move(onAudio)) : nullptr;
    // Waits for a block being delivered, so the old callback is no longer running on return. A
    // consumer must not call this or stop from inside its callback: the lock is not recursive.
    std::lock_guard g(gate_->lock);
    gate_->onAudio = std::move(snap);
}

Result<void> AudioCapture::start(std::chrono::milliseconds connectLimit) {
    {
        std::lock_guard g(lock_);
        if (started_) return {};
    }
    // Also the case after a stop, which moved the source away.
    if (!source_) {
        log("capture: audio unavailable (no audio source); continuing with video only");
        return fail("no audio source");
    }
    auto r = source_->start(
        [gate = gate_](const platform::AudioBlock& b) {
            std::lock_guard g(gate->lock);
            if (gate->open && gate->onAudio) convertAudioBlock(b, *gate->onAudio);
        },
        connectLimit);
    if (!r) {
        log("capture: audio unavailable (" + r.error().text() + "); continuing with video only");
        return r;
    }
    std::lock_guard g(lock_);
    started_ = true;
    return {};
}

void AudioCapture::stop() {
    {
        std::lock_guard g(lock_);
        // A repeated stop, such as the destructor's after an explicit one, ends here.
        if (!started_) return;
        started_ = false;
    }
    {
        // Waits for a block being delivered; none is delivered after this.
        std::lock_guard g(gate_->lock);
        gate_->open = false;
    }
    if (!stopWithin(std::move(source_), stopLimit_))
        log("capture: audio source still stopping after " + std::to_string(stopLimit_.count()) +
            " ms; left to finish on its own");
}

}  // namespace ovrin::host
