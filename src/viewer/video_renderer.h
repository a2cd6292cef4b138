#pragma once
#include <functional>
#include <memory>
#include <mutex>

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
// Threads: `submit` from any thread (the session's UDP receive thread); everything else of the
// renderer (builder, decoder, key gating, the keyframe function) lives on the queue. The
// backlog count and the skip flag are shared under their own lock.
class VideoRenderer : public std::enable_shared_from_this<VideoRenderer> {
  public:
    using KeyframeFn = std::function<void()>;
    // Frames that may wait in front of the decoder before the renderer skips to a key frame:
    // about 130 ms at 60 fps, more than a burst that loss repair releases at once.
    static constexpr size_t kMaxWaiting = 8;

    static std::shared_ptr<VideoRenderer> init(bool hevc, KeyframeFn requestKeyframe,
                                               std::shared_ptr<VideoLayer> layer,
                                               platform::VideoDecoderFactory factory = {});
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
    // Frames submitted and not yet taken up by the queue; and frames dropped by the bound.
    size_t waitingFrames() const;
    uint64_t skippedFrames() const;

  private:
    struct Private {};

  public:
    VideoRenderer(Private, bool hevc, KeyframeFn requestKeyframe, std::shared_ptr<VideoLayer> layer,
                  platform::VideoDecoderFactory factory);

  private:
    void render(const VideoFrame& frame, uint64_t epoch);
    void enqueue(const Sample& sample);
    void decoderFailed(const std::string& why);

    const std::shared_ptr<VideoLayer> layer_;
    // Queue only.
    std::unique_ptr<SampleBuilder> builder_;
    FormatDecoder decoder_;
    bool needKey_ = false;
    KeyframeFn requestKeyframe_;
    // Shared between `submit` and the queue.
    mutable std::mutex backlogMu_;
    size_t waiting_ = 0;     // frames of the current epoch not yet taken up
    bool skipping_ = false;  // dropping frames until the next key frame
    uint64_t epoch_ = 0;     // frames submitted before the current epoch are stale
    uint64_t skipped_ = 0;
    // The keyframe function as `submit` calls it: it cannot wait for the queue it is behind.
    std::shared_ptr<const KeyframeFn> askKeyframe_;
    // Declared last: its thread is joined before the fields its jobs use go.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace ovrin::viewer
