#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/serial_queue.h"
#include "platform/video_decoder.h"
#include "viewer/frame_stats.h"
#include "viewer/video_decoder.h"
#include "viewer/video_sample.h"
#include "viewer/viewer_types.h"

namespace ovrin::viewer {

// When a picture's frame was captured and decoded, on this viewer's monotonic clock (µs).
struct PictureTimes {
    uint64_t decodedUs = 0;
    uint64_t captureUs = 0;  // 0: the host's clock is not known yet
};

// Where the renderer's pictures go: the viewer window's view. Both calls come on the renderer's
// queue; an implementation hands the picture to its own thread and returns at once.
class VideoLayer {
  public:
    virtual ~VideoLayer() = default;
    // The newest decoded picture; shown at once, nothing is buffered.
    virtual void display(platform::PicturePtr picture, PictureTimes times) = 0;
    // Removes the picture on screen (the codec changed).
    virtual void clear() = 0;
};

// Decodes the session's frames on its own queue ("ovrin.viewer.video") and shows them on its
// layer. After a decoder failure, or when a frame comes before any parameter sets, only key
// frames are decoded until one succeeds, and the owner is asked for a key frame.
//
// A backlog is not a loss: when frames pile up in front of a decoder that was held up (a busy
// machine, the window's start), every waiting frame is still decoded, since each needs the one
// before, but only the newest is shown, and one at least every `kShowEveryUs` so the picture
// keeps moving meanwhile. Showing costs a conversion the decoder can use instead. Only when the
// oldest waiting frame is older than `kMaxBacklogUs` (counted from when the decoder first caught
// up: its warm-up is no backlog) does the renderer give up catching up: it
// asks for a key frame and drops every frame until it comes; the frames still waiting then are
// older than that key frame and are dropped too, so the picture jumps to the live one. Such a
// request goes out at most once per `kBacklogAskUs`: a key frame is the costliest frame to
// decode, and a decoder that is behind falls behind again on each one. The host learns of the
// backlog from the renderer's FrameStats and lowers the frame rate instead.
//
// Whenever it waits for a key frame (skipping, or gated after a decode problem) it asks again
// until one comes, on arriving frames and on a timer of its queue when none arrive: the owner
// may drop a request (the session throttles them), and a request that went unanswered must
// never leave the picture frozen.
//
// The queue's thread, and the decoder's worker threads it starts, run raised above ordinary
// programs (ServiceClass::decode).
//
// Threads: `submit` from any thread (the session's UDP receive thread); everything else of the
// renderer (builder, decoder, key gating, the keyframe function) lives on the queue. The
// backlog, the skip and gate flags and the times of the last requests are shared under their
// own lock.
class VideoRenderer : public std::enable_shared_from_this<VideoRenderer> {
  public:
    using KeyframeFn = std::function<void()>;
    // The oldest waiting frame's age beyond which a backlog is left for a key frame. A decoder
    // that keeps up at all clears the longest hold-up seen on a busy machine (about 250 ms, 15
    // frames at 60 fps) in well under this: at 5 ms a frame, 15 frames take 75 ms. A backlog
    // this old means the decoder is slower than the stream, which only fewer frames cure: the
    // key frame resets the picture to the present while the host lowers the frame rate.
    static constexpr uint64_t kMaxBacklogUs = 500'000;
    // The longest warm-up after the first picture before a backlog counts.
    static constexpr uint64_t kWarmUpUs = 1'000'000;
    // While catching up, a picture is still shown this often: 30 pictures a second.
    static constexpr uint64_t kShowEveryUs = 33'000;
    // At most one key-frame request this often for a backlog.
    static constexpr uint64_t kBacklogAskUs = 1'000'000;
    // Gated after a decode problem, the owner is asked again this long after the last request.
    static constexpr uint64_t kAskAgainUs = 100'000;

    // `clock` (monotonic µs) paces the repeated requests and times the frames; monotonicUs when
    // empty.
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
    // Frames that came and were never shown: passed over while catching up, dropped while
    // skipping, left stale behind a key frame, discarded while waiting for one after a decode
    // problem, or failed.
    uint64_t skippedFrames() const;
    // Whether a key frame is awaited now (skipping or gated).
    bool waitingForKey() const;
    // Where the renderer's queue and decode times and its frames never shown are counted; the
    // window adds the paint times.
    const std::shared_ptr<FrameStats>& frameStats() const { return stats_; }

  private:
    struct Private {};

  public:
    VideoRenderer(Private, bool hevc, KeyframeFn requestKeyframe, std::shared_ptr<VideoLayer> layer,
                  platform::VideoDecoderFactory factory, ClockFn clock);

  private:
    void render(const VideoFrame& frame, uint64_t epoch, uint64_t submittedUs);
    void enqueue(const Sample& sample, const VideoFrame& frame);
    void decoderFailed(const std::string& why);
    // Queue: only key frames may pass from now on; the owner is asked for one.
    void gate();
    void ungate();
    // Under `backlogMu_`: a key frame is awaited and the last request is old enough to repeat.
    bool askDueLocked(uint64_t now) const;
    // Under `backlogMu_`: whether the caller must start the retry timer (it is then marked
    // running).
    bool armLocked();
    void armRetry();
    // Queue: the retry timer fired.
    void retry();
    // Under `backlogMu_`: counts frames never shown.
    void notShownLocked(uint64_t n);

    const std::shared_ptr<VideoLayer> layer_;
    const ClockFn clock_;
    const std::shared_ptr<FrameStats> stats_;
    // Queue only.
    std::unique_ptr<SampleBuilder> builder_;
    FormatDecoder decoder_;
    bool needKey_ = false;
    uint64_t lastShownUs_ = 0;
    KeyframeFn requestKeyframe_;
    // Shared between `submit` and the queue.
    mutable std::mutex backlogMu_;
    std::deque<uint64_t> waitingSince_;  // submit times of the current epoch's waiting frames
    bool skipping_ = false;              // dropping frames until the next key frame
    bool gated_ = false;                 // `needKey_` as seen from outside the queue
    uint64_t epoch_ = 0;                 // frames submitted before the current epoch are stale
    uint64_t skipped_ = 0;
    uint64_t skipStartUs_ = 0;       // when the current skip began
    uint64_t skipStartCount_ = 0;    // `skipped_` then
    uint64_t lastAskUs_ = 0;         // the last request made while a key frame was awaited
    uint64_t lastBacklogAskUs_ = 0;  // the last request made for a backlog; 0: none yet
    uint64_t firstShownUs_ = 0;      // when the first picture was shown; 0: none yet
    uint64_t caughtUpUs_ = 0;        // when the decoder first had nothing waiting; 0: warming up
    bool retryArmed_ = false;
    // The keyframe function as `submit` calls it: it cannot wait for the queue it is behind.
    std::shared_ptr<const KeyframeFn> askKeyframe_;
    // Declared last: its thread is joined before the fields its jobs use go.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace ovrin::viewer
