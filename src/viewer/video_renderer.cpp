#include "viewer/video_renderer.h"

#include <string>

#include "base/log.h"

namespace ovrin::viewer {

std::shared_ptr<VideoRenderer> VideoRenderer::init(bool hevc, KeyframeFn requestKeyframe,
                                                   std::shared_ptr<VideoLayer> layer,
                                                   platform::VideoDecoderFactory factory) {
    return std::make_shared<VideoRenderer>(Private{}, hevc, std::move(requestKeyframe),
                                           std::move(layer), std::move(factory));
}

VideoRenderer::VideoRenderer(Private, bool hevc, KeyframeFn requestKeyframe,
                             std::shared_ptr<VideoLayer> layer,
                             platform::VideoDecoderFactory factory)
    : layer_(std::move(layer)),
      builder_(std::make_unique<SampleBuilder>(hevc)),
      decoder_(std::move(factory)),
      requestKeyframe_(std::move(requestKeyframe)),
      askKeyframe_(std::make_shared<const KeyframeFn>(requestKeyframe_)),
      queue_(std::make_unique<SerialQueue>("ovrin.viewer.video")) {}

VideoRenderer::~VideoRenderer() = default;

void VideoRenderer::submit(VideoFrame frame) {
    std::shared_ptr<const KeyframeFn> ask;
    size_t behind = 0;
    uint64_t epoch = 0;
    bool drop = false;
    {
        std::lock_guard lk(backlogMu_);
        if (!skipping_ && waiting_ >= kMaxWaiting) {
            skipping_ = true;
            ask = askKeyframe_;
            behind = waiting_;
        }
        if (skipping_) {
            if (frame.key) {
                // Everything still waiting is older than this key frame: it goes unseen, and
                // no longer counts as waiting.
                skipping_ = false;
                ++epoch_;
                waiting_ = 0;
            } else {
                drop = true;
                ++skipped_;
            }
        }
        if (!drop) ++waiting_;
        epoch = epoch_;
    }
    if (ask) {
        log("viewer: decoder " + std::to_string(behind) +
            " frames behind, skipping to the next key frame");
        if (*ask) (*ask)();
    }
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

void VideoRenderer::reset(bool hevc, KeyframeFn requestKeyframe) {
    queue_->sync([&] {
        decoder_.flush();
        if (hevc != builder_->hevc() && layer_) layer_->clear();
        builder_ = std::make_unique<SampleBuilder>(hevc);
        requestKeyframe_ = std::move(requestKeyframe);
        needKey_ = false;
        std::lock_guard lk(backlogMu_);
        askKeyframe_ = std::make_shared<const KeyframeFn>(requestKeyframe_);
        skipping_ = false;  // the new session starts with a key frame
    });
}

void VideoRenderer::waitIdle() {
    queue_->sync([] {});
}

void VideoRenderer::render(const VideoFrame& frame, uint64_t epoch) {
    {
        std::lock_guard lk(backlogMu_);
        if (epoch != epoch_) {
            ++skipped_;
            return;
        }
        --waiting_;
    }
    // While gated, only a key frame can restart decoding; the rest are discarded.
    if (needKey_ && !frame.key) return;
    auto sample = builder_->makeSampleBuffer(frame.id, frame.key, frame.data);
    if (sample) {
        needKey_ = false;
        enqueue(*sample);
    } else if (!builder_->format()) {
        // Pictures before any parameter sets: nothing can decode them.
        needKey_ = true;
        if (requestKeyframe_) requestKeyframe_();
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
    needKey_ = true;
    if (requestKeyframe_) requestKeyframe_();
}

}  // namespace ovrin::viewer
