/*
 * Turns packets of 16-bit samples into stereo floats in a ring and feeds them to the audio
 * output's callback. push appends behind the queued frames and render takes from the front, both
 * under one mutex; the write position is not stored but follows from head_ and queued_. start and
 * stop handle only the output, so frames queued before a stop remain for the next start.
 */
#include "viewer/audio_player.h"

#include <algorithm>

#include "base/log.h"

namespace ovrin::viewer {

AudioPlayer::AudioPlayer(OutputFactory factory)
    : factory_(factory ? std::move(factory) : OutputFactory(&platform::AudioOutput::create)),
      ring_(static_cast<size_t>(kCapacity * 2), 0.0f) {}

// Members are destroyed in reverse order, so mu_ and ring_ would go before output_; stopping first
// ends the render calls that use them.
AudioPlayer::~AudioPlayer() {
    stop();
}

bool AudioPlayer::start() {
    if (output_) return true;
    auto out = factory_();
    if (!out) {
        log("viewer: audio output failed: no audio output");
        return false;
    }
    // The output is stopped before this player goes (stop, the destructor), so the render
    // function may refer to it without owning it.
    if (auto r = out->start([this](int64_t n, float* l, float* rr) { render(n, l, rr); }); !r) {
        log("viewer: audio output failed: " + r.error().text());
        return false;
    }
    output_ = std::move(out);
    return true;
}

void AudioPlayer::stop() {
    if (!output_) return;
    output_->stop();
    output_.reset();
}

void AudioPlayer::push(uint32_t seq, uint32_t rate, uint8_t channels, ByteSpan samples) {
    if (rate != kRate || channels < 1) return;
    std::lock_guard lock(mu_);
    if (lastSeq_ != 0) {
        // With lastSeq_ 10, packet 13 gives 2 lost; a second 10 gives 4294967295, far above
        // kMaxSeqGap, and returns before lastSeq_ moves.
        const uint32_t gap = seq - lastSeq_ - 1;  // wraps for duplicates and older packets
        if (gap > kMaxSeqGap) return;
        lost_ += gap;
    }
    lastSeq_ = seq;
    const size_t frameBytes = size_t{2} * channels;
    // Rounds down: an incomplete last frame is dropped, so no read passes the end of `samples`.
    const size_t frames = samples.size() / frameBytes;
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t* p = samples.data() + i * frameBytes;
        const auto l = static_cast<int16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
        const auto r =
            channels == 1 ? l : static_cast<int16_t>(uint16_t(p[2]) | uint16_t(p[3]) << 8);
        if (queued_ == kCapacity) {
            head_ = (head_ + 1) % kCapacity;
            --queued_;
        }
        const int64_t at = (head_ + queued_) % kCapacity;
        ring_[static_cast<size_t>(2 * at)] = static_cast<float>(l) / 32768.0f;
        ring_[static_cast<size_t>(2 * at + 1)] = static_cast<float>(r) / 32768.0f;
        ++queued_;
    }
    // Drops from the front: head_ 47000 with 6000 queued becomes head_ 3080 with 1920, and the
    // write position stays at 5000.
    if (queued_ > kTrimAbove) {
        head_ = (head_ + queued_ - kTrimTo) % kCapacity;
        queued_ = kTrimTo;
    }
}

void AudioPlayer::render(int64_t n, float* left, float* right) {
    if (n <= 0 || !left || !right) return;
    std::lock_guard lock(mu_);
    // The pre-buffer counts only before playing; once started, playback goes on with fewer frames
    // until a call falls short.
    if (!playing_ && queued_ < kPrebuffer) {
        std::fill(left, left + n, 0.0f);
        std::fill(right, right + n, 0.0f);
        return;
    }
    playing_ = true;
    const int64_t c = std::min(queued_, n);
    for (int64_t i = 0; i < c; ++i) {
        const int64_t f = (head_ + i) % kCapacity;
        left[i] = ring_[static_cast<size_t>(2 * f)];
        right[i] = ring_[static_cast<size_t>(2 * f + 1)];
    }
    if (c < n) {
        // Ran dry: pad with silence and wait for a fresh pre-buffer before playing on.
        std::fill(left + c, left + n, 0.0f);
        std::fill(right + c, right + n, 0.0f);
        playing_ = false;
    }
    head_ = (head_ + c) % kCapacity;
    queued_ -= c;
}

int64_t AudioPlayer::queued() const {
    std::lock_guard lock(mu_);
    return queued_;
}
uint64_t AudioPlayer::lost() const {
    std::lock_guard lock(mu_);
    return lost_;
}
bool AudioPlayer::playing() const {
    std::lock_guard lock(mu_);
    return playing_;
}

}  // namespace ovrin::viewer
