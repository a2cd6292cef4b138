#include "viewer/video_renderer.h"

#include <chrono>
#include <string>

#include "base/log.h"
#include "base/thread_priority.h"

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
      stats_(std::make_shared<FrameStats>()),
      builder_(std::make_unique<SampleBuilder>(hevc)),
      decoder_(std::move(factory)),
      requestKeyframe_(std::move(requestKeyframe)),
      askKeyframe_(std::make_shared<const KeyframeFn>(requestKeyframe_)),
      queue_(std::make_unique<SerialQueue>("ovrin.viewer.video")) {
    // First on the queue: the decoder opens there, and its worker threads inherit the raise.
    queue_->post([] { (void)raiseThreadPriority(ServiceClass::decode); });
}

VideoRenderer::~VideoRenderer() = default;

bool VideoRenderer::askDueLocked(uint64_t now) const {
    if (gated_) return now < lastAskUs_ || now - lastAskUs_ >= kAskAgainUs;
    if (skipping_)
        return lastBacklogAskUs_ == 0 || now < lastBacklogAskUs_ ||
               now - lastBacklogAskUs_ >= kBacklogAskUs;
    return false;
}

bool VideoRenderer::armLocked() {
    if (retryArmed_ || (!skipping_ && !gated_)) return false;
    retryArmed_ = true;
    return true;
}

void VideoRenderer::notShownLocked(uint64_t n) {
    skipped_ += n;
    stats_->notShown(n);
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
            if (!gated_) lastBacklogAskUs_ = now;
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
    size_t behind = 0, waiting = 0;
    uint64_t epoch = 0, behindUs = 0;
    bool drop = false, startSkip = false, arm = false;
    std::string caughtUp;
    {
        std::lock_guard lk(backlogMu_);
        // Until it first catches up, the decoder is warming up: opening, then making its first
        // buffers and the first images, which took over a second on a busy machine. Frames wait
        // meanwhile, but that is a one-off stall to catch up on, not a decoder slower than the
        // stream, and a key frame would only make it start over. A warm-up that never ends is a
        // slow decoder after all: `kWarmUpUs` after the first picture the backlog counts.
        uint64_t from = caughtUpUs_;
        if (from == 0 && firstShownUs_ != 0) from = firstShownUs_ + kWarmUpUs;
        const uint64_t age = waitingSince_.empty() || from == 0 || now < from
                                 ? 0
                                 : satSub(now, std::max(waitingSince_.front(), from));
        // A key frame ends a hopeless backlog at once; otherwise one is asked for, unless the
        // last request for a backlog is too recent: then the decoder goes on catching up.
        if (!skipping_ && age > kMaxBacklogUs &&
            (frame.key || lastBacklogAskUs_ == 0 || now < lastBacklogAskUs_ ||
             now - lastBacklogAskUs_ >= kBacklogAskUs)) {
            skipping_ = true;
            startSkip = true;
            behind = waitingSince_.size();
            behindUs = age;
            skipStartUs_ = now;
            skipStartCount_ = skipped_;
        }
        if (skipping_) {
            if (frame.key) {
                // Everything still waiting is older than this key frame: it goes unseen, and
                // no longer counts as waiting.
                skipping_ = false;
                notShownLocked(waitingSince_.size());
                ++epoch_;
                caughtUp = "viewer: key frame " + std::to_string(frame.id) + " after " +
                           std::to_string(satSub(now, skipStartUs_) / 1000) + " ms, " +
                           std::to_string(skipped_ - skipStartCount_) + " frames skipped";
                waitingSince_.clear();
            } else {
                drop = true;
                notShownLocked(1);
            }
        }
        if (!drop) waitingSince_.push_back(now);
        waiting = waitingSince_.size();
        epoch = epoch_;
        // Ask when the skip begins, then again while key frames are awaited and none came.
        if (!frame.key && (startSkip || askDueLocked(now))) {
            ask = askKeyframe_;
            lastAskUs_ = now;
            if (!gated_) lastBacklogAskUs_ = now;
        }
        arm = armLocked();
    }
    stats_->waiting(waiting);
    if (startSkip)
        log("viewer: decoder " + std::to_string(behind) + " frames (" +
            std::to_string(behindUs / 1000) + " ms) behind, skipping to the next key frame");
    if (!caughtUp.empty()) log(caughtUp);
    if (ask && *ask) (*ask)();
    if (arm) armRetry();
    if (drop) return;
    queue_->post(weakJob(shared_from_this(), [f = std::move(frame), epoch, now](VideoRenderer& r) {
        r.render(f, epoch, now);
    }));
}

size_t VideoRenderer::waitingFrames() const {
    std::lock_guard lk(backlogMu_);
    return waitingSince_.size();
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
        lastBacklogAskUs_ = 0;
        firstShownUs_ = 0;
        caughtUpUs_ = 0;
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

void VideoRenderer::render(const VideoFrame& frame, uint64_t epoch, uint64_t submittedUs) {
    {
        std::lock_guard lk(backlogMu_);
        if (epoch != epoch_) return;  // counted as skipped when the key frame came
        waitingSince_.pop_front();
        // While gated, only a key frame can restart decoding; the rest are discarded.
        if (needKey_ && !frame.key) {
            notShownLocked(1);
            return;
        }
    }
    const uint64_t start = clock_();
    stats_->queued(satSub(start, submittedUs));
    auto sample = builder_->makeSampleBuffer(frame.id, frame.key, frame.data);
    if (sample) {
        if (needKey_) ungate();
        enqueue(*sample, frame);
    } else if (!builder_->format()) {
        // Pictures before any parameter sets: nothing can decode them.
        if (!needKey_) gate();
        std::lock_guard lk(backlogMu_);
        notShownLocked(1);
    }
}

void VideoRenderer::enqueue(const Sample& sample, const VideoFrame& frame) {
    const uint64_t start = clock_();
    auto picture = decoder_.decode(sample);
    const uint64_t done = clock_();
    stats_->decoded(satSub(done, start));
    if (!picture) {
        {
            std::lock_guard lk(backlogMu_);
            notShownLocked(1);
        }
        decoderFailed(picture.error().text());
        return;
    }
    if (!*picture || !layer_) return;
    // Catching up: newer frames wait, so this picture would be replaced before long; it is
    // shown only when the last one has stood for a while.
    {
        std::lock_guard lk(backlogMu_);
        const bool behind = !waitingSince_.empty();
        if (behind && lastShownUs_ != 0 && done >= lastShownUs_ &&
            done - lastShownUs_ < kShowEveryUs) {
            // Decoded all right: not a decoder drop for the host, but never seen.
            ++skipped_;
            return;
        }
    }
    lastShownUs_ = done;
    {
        std::lock_guard lk(backlogMu_);
        if (firstShownUs_ == 0) firstShownUs_ = done;
    }
    layer_->display(std::move(*picture), PictureTimes{done, frame.captureLocalUs});
    // Shown, its image made, and nothing waiting: the decoder has caught up once.
    std::lock_guard lk(backlogMu_);
    if (caughtUpUs_ == 0 && waitingSince_.empty()) caughtUpUs_ = clock_();
}

void VideoRenderer::decoderFailed(const std::string& why) {
    log("viewer: decoder failed (" + (why.empty() ? std::string("?") : why) + "), flushing");
    decoder_.flush();
    gate();
}

}  // namespace ovrin::viewer
