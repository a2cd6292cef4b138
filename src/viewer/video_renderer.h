#pragma once
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/serial_queue.h"
#include "platform/video_decoder.h"
#include "viewer/video_decoder.h"
#include "viewer/video_sample.h"
#include "viewer/viewer_types.h"

namespace ovrin::viewer {

// Where the renderer's pictures go: the viewer window's view. Both calls come on the renderer's
// queue; an implementation hands the picture to its own thread and returns at once.
class VideoLayer {
  public:
    virtual ~VideoLayer() = default;
    // The newest decoded picture; shown at once, nothing is buffered.
    virtual void display(platform::PicturePtr picture) = 0;
    // Removes the picture on screen (the codec changed).
    virtual void clear() = 0;
};

// Decodes the session's frames on its own queue ("ovrin.viewer.video") and shows them on its
// layer. After a decoder failure, or when a frame comes before any parameter sets, only key
// frames are decoded until one succeeds, and the owner is asked for a key frame.
//
// The queue in front of the decoder is bounded: when `kMaxWaiting` frames already wait, a
// decoder slower than the stream would only fall further behind, so the renderer asks for a
// key frame and drops every frame until it comes; the frames still waiting then are older than
// that key frame and are dropped too, so the picture jumps to the live one.
//
// Whenever it waits for a key frame (skipping, or gated after a decode problem) it asks again
// every `kAskAgainUs` until one comes, on arriving frames and on a timer of its queue when none
// arrive: the owner may drop a request (the session throttles them), and a request that went
// unanswered must never leave the picture frozen.
//
// Threads: `submit` from any thread (the session's UDP receive thread); everything else of the
// renderer (builder, decoder, key gating, the keyframe function) lives on the queue. The
// backlog count, the skip and gate flags and the time of the last request are shared under
// their own lock.
class VideoRenderer : public std::enable_shared_from_this<VideoRenderer> {
  public:
    using KeyframeFn = std::function<void()>;
    // Frames that may wait in front of the decoder before the renderer skips to a key frame:
    // about 130 ms at 60 fps, more than a burst that loss repair releases at once.
    static constexpr size_t kMaxWaiting = 8;
    // While a key frame is awaited, the owner is asked again this long after the last request.
    static constexpr uint64_t kAskAgainUs = 100'000;

    // `clock` (monotonic µs) paces the repeated requests; monotonicUs when empty.
    static std::shared_ptr<VideoRenderer> init(bool hevc, KeyframeFn requestKeyframe,
                                               std::shared_ptr<VideoLayer> layer,
                                               platform::VideoDecoderFactory factory = {},
                                               ClockFn clock = {});
    ~VideoRenderer();
    VideoRenderer(const VideoRenderer&) = delete;
    VideoRenderer& operator=(const VideoRenderer&) = delete;

    // Renders asynchronously on the queue.
    void submit(VideoFrame frame);
    // For the next session after a reconnect: runs on the queue and returns once done. The
    // picture on screen stays unless the codec changes.
    void reset(bool hevc, KeyframeFn requestKeyframe);
    // Returns once every frame submitted before the call has been rendered.
    void waitIdle();
    // Frames submitted and not yet taken up by the queue.
    size_t waitingFrames() const;
    // Frames that came and were never shown: dropped by the bound, left stale behind a key
    // frame, or discarded while waiting for one after a decode problem.
    uint64_t skippedFrames() const;
    // Whether a key frame is awaited now (skipping or gated).
    bool waitingForKey() const;

  private:
    struct Private {};

  public:
    VideoRenderer(Private, bool hevc, KeyframeFn requestKeyframe, std::shared_ptr<VideoLayer> layer,
                  platform::VideoDecoderFactory factory, ClockFn clock);

  private:
    void render(const VideoFrame& frame, uint64_t epoch);
    void enqueue(const Sample& sample);
    void decoderFailed(const std::string& why);
    // Queue: only key frames may pass from now on; the owner is asked for one.
    void gate();
    void ungate();
    // Under `backlogMu_`: a key frame is awaited and the last request is `kAskAgainUs` old.
    bool askDueLocked(uint64_t now) const;
    // Under `backlogMu_`: whether the caller must start the retry timer (it is then marked
    // running).
    bool armLocked();
    void armRetry();
    // Queue: the retry timer fired.
    void retry();

    const std::shared_ptr<VideoLayer> layer_;
    const ClockFn clock_;
    // Queue only.
    std::unique_ptr<SampleBuilder> builder_;
    FormatDecoder decoder_;
    bool needKey_ = false;
    KeyframeFn requestKeyframe_;
    // Shared between `submit` and the queue.
    mutable std::mutex backlogMu_;
    size_t waiting_ = 0;     // frames of the current epoch not yet taken up
    bool skipping_ = false;  // dropping frames until the next key frame
    bool gated_ = false;     // `needKey_` as seen from outside the queue
    uint64_t epoch_ = 0;     // frames submitted before the current epoch are stale
    uint64_t skipped_ = 0;
    uint64_t skipStartUs_ = 0;     // when the current skip began
    uint64_t skipStartCount_ = 0;  // `skipped_` then
    uint64_t lastAskUs_ = 0;       // the last request made while a key frame was awaited
    bool retryArmed_ = false;
    // The keyframe function as `submit` calls it: it cannot wait for the queue it is behind.
    std::shared_ptr<const KeyframeFn> askKeyframe_;
    // Declared last: its thread is joined before the fields its jobs use go.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace ovrin::viewer
