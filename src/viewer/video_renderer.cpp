#include "viewer/video_renderer.h"

#include <chrono>
#include <string>

#include "base/log.h"

namespace ovrin::viewer {

std::shared_ptr<VideoRenderer> VideoRenderer::init(bool hevc, KeyframeFn requestKeyframe,
                                                   std::shared_ptr<VideoLayer> layer,
                                                   platform::VideoDecoderFactory factory,
                                                   ClockFn clock) {
    return std::make_shared<VideoRenderer>(Private{}, hevc, std::move(requestKeyframe),
                                           std::move(layer), std::move(factory), std::move(clock));
}

VideoRenderer::VideoRenderer(Private, bool hevc, KeyframeFn requestKeyframe,
                             std::shared_ptr<VideoLayer> layer,
                             platform::VideoDecoderFactory factory, ClockFn clock)
    : layer_(std::move(layer)),
      clock_(clock ? std::move(clock) : ClockFn(&monotonicUs)),
      builder_(std::make_unique<SampleBuilder>(hevc)),
      decoder_(std::move(factory)),
      requestKeyframe_(std::move(requestKeyframe)),
      askKeyframe_(std::make_shared<const KeyframeFn>(requestKeyframe_)),
      queue_(std::make_unique<SerialQueue>("ovrin.viewer.video")) {}

VideoRenderer::~VideoRenderer() = default;

bool VideoRenderer::askDueLocked(uint64_t now) const {
    if (!skipping_ && !gated_) return false;
    return now < lastAskUs_ || now - lastAskUs_ >= kAskAgainUs;
}

bool VideoRenderer::armLocked() {
    if (retryArmed_ || (!skipping_ && !gated_)) return false;
    retryArmed_ = true;
    return true;
}

void VideoRenderer::armRetry() {
    queue_->postAfter(std::chrono::microseconds(kAskAgainUs),
                      weakJob(shared_from_this(), [](VideoRenderer& r) { r.retry(); }));
}

void VideoRenderer::retry() {
    const uint64_t now = clock_();
    bool ask = false;
    {
        std::lock_guard lk(backlogMu_);
        if (!skipping_ && !gated_) {
            retryArmed_ = false;
            return;
        }
        if (askDueLocked(now)) {
            lastAskUs_ = now;
            ask = true;
        }
    }
    // No frame came to ask with (a still screen behind a lost request): ask from here.
    if (ask && requestKeyframe_) requestKeyframe_();
    armRetry();
}

void VideoRenderer::submit(VideoFrame frame) {
    const uint64_t now = clock_();
    std::shared_ptr<const KeyframeFn> ask;
    size_t behind = 0;
    uint64_t epoch = 0;
    bool drop = false, startSkip = false, arm = false;
    std::string caughtUp;
    {
        std::lock_guard lk(backlogMu_);
        if (!skipping_ && waiting_ >= kMaxWaiting) {
            skipping_ = true;
            startSkip = true;
            behind = waiting_;
            skipStartUs_ = now;
            skipStartCount_ = skipped_;
        }
        if (skipping_) {
            if (frame.key) {
                // Everything still waiting is older than this key frame: it goes unseen, and
                // no longer counts as waiting.
                skipping_ = false;
                skipped_ += waiting_;
                ++epoch_;
                caughtUp = "viewer: key frame " + std::to_string(frame.id) + " after " +
                           std::to_string(satSub(now, skipStartUs_) / 1000) + " ms, " +
                           std::to_string(skipped_ - skipStartCount_) + " frames skipped";
                waiting_ = 0;
            } else {
                drop = true;
                ++skipped_;
            }
        }
        if (!drop) ++waiting_;
        epoch = epoch_;
        // Ask when the skip begins, then again while key frames are awaited and none came.
        if (!frame.key && (startSkip || askDueLocked(now))) {
            ask = askKeyframe_;
            lastAskUs_ = now;
        }
        arm = armLocked();
    }
    if (startSkip)
        log("viewer: decoder " + std::to_string(behind) +
            " frames behind, skipping to the next key frame");
    if (!caughtUp.empty()) log(caughtUp);
    if (ask && *ask) (*ask)();
    if (arm) armRetry();
    if (drop) return;
    queue_->post(weakJob(shared_from_this(),
                         [f = std::move(frame), epoch](VideoRenderer& r) { r.render(f, epoch); }));
}

size_t VideoRenderer::waitingFrames() const {
    std::lock_guard lk(backlogMu_);
    return waiting_;
}

uint64_t VideoRenderer::skippedFrames() const {
    std::lock_guard lk(backlogMu_);
    return skipped_;
}

bool VideoRenderer::waitingForKey() const {
    std::lock_guard lk(backlogMu_);
    return skipping_ || gated_;
}

void VideoRenderer::reset(bool hevc, KeyframeFn requestKeyframe) {
    queue_->sync([&] {
        decoder_.flush();
        if (hevc != builder_->hevc() && layer_) layer_->clear();
        builder_ = std::make_unique<SampleBuilder>(hevc);
        requestKeyframe_ = std::move(requestKeyframe);
        needKey_ = false;
        std::lock_guard lk(backlogMu_);
        askKeyframe_ = std::make_shared<const KeyframeFn>(requestKeyframe_);
        // The new session starts with a key frame.
        skipping_ = false;
        gated_ = false;
        lastAskUs_ = 0;
    });
}

void VideoRenderer::waitIdle() {
    queue_->sync([] {});
}

void VideoRenderer::gate() {
    needKey_ = true;
    bool arm;
    {
        std::lock_guard lk(backlogMu_);
        gated_ = true;
        lastAskUs_ = clock_();
        arm = armLocked();
    }
    if (requestKeyframe_) requestKeyframe_();
    if (arm) armRetry();
}

void VideoRenderer::ungate() {
    needKey_ = false;
    std::lock_guard lk(backlogMu_);
    gated_ = false;
}

void VideoRenderer::render(const VideoFrame& frame, uint64_t epoch) {
    {
        std::lock_guard lk(backlogMu_);
        if (epoch != epoch_) return;  // counted as skipped when the key frame came
        --waiting_;
        // While gated, only a key frame can restart decoding; the rest are discarded.
        if (needKey_ && !frame.key) {
            ++skipped_;
            return;
        }
    }
    auto sample = builder_->makeSampleBuffer(frame.id, frame.key, frame.data);
    if (sample) {
        if (needKey_) ungate();
        enqueue(*sample);
    } else if (!builder_->format()) {
        // Pictures before any parameter sets: nothing can decode them.
        if (!needKey_) gate();
    }
}

void VideoRenderer::enqueue(const Sample& sample) {
    auto picture = decoder_.decode(sample);
    if (!picture) {
        decoderFailed(picture.error().text());
        return;
    }
    if (*picture && layer_) layer_->display(std::move(*picture));
}

void VideoRenderer::decoderFailed(const std::string& why) {
    log("viewer: decoder failed (" + (why.empty() ? std::string("?") : why) + "), flushing");
    decoder_.flush();
    gate();
}

}  // namespace ovrin::viewer
