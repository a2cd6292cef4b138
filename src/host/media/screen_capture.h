#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/serial_queue.h"
#include "base/stage_sampler.h"
#include "host/media/capture_scheduler.h"
#include "platform/displays.h"
#include "platform/frame.h"
#include "platform/screen_grabber.h"

namespace ovrin::host {

// Captures one display of a host session at the session's stream size and hands every accepted
// frame to `onFrame` on the queue "ovrin.capture", with a strictly increasing presentation time
// and its capture time (both monotonicUs). The grabber is driven on that queue at the cadence
// the CaptureScheduler asks for; unchanged screens give no frames. When the display leaves the
// layout the capture waits for it and starts again by itself ("ovrin.capture.cfg").
//
// System audio is the session's own AudioCapture; the audio flag of `start` is only logged.
class ScreenCapture : public std::enable_shared_from_this<ScreenCapture> {
  public:
    using FrameFn =
        std::function<void(platform::FramePtr frame, uint64_t ptsUs, uint64_t captureUs)>;
    using GrabberFactory = std::function<Result<std::unique_ptr<platform::ScreenGrabber>>(
        const platform::ScreenGrabber::Options&)>;
    using DisplaysFn = std::function<Result<std::vector<platform::Monitor>>()>;

    // The X11 grabber and display list.
    static std::shared_ptr<ScreenCapture> create(FrameFn onFrame);
    static std::shared_ptr<ScreenCapture> create(FrameFn onFrame, GrabberFactory grabbers,
                                                 DisplaysFn displays);
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // The capturable displays; throws HostError (capture) when they cannot be read.
    std::vector<platform::Monitor> shareableContent();
    // Throws HostError (capture) when the display cannot be grabbed. width and height are even.
    void start(const platform::Monitor& display, int width, int height, int fps, bool cursorInVideo,
               bool audio);
    // Return at once.
    void setFps(int n);
    void resize(int width, int height);
    // Hands the last frame on again when the screen has been still for `idleUs`, so that a
    // requested key frame appears on an idle screen.
    void reemitLastFrame(uint64_t idleUs);
    // Once the screen has been still for a moment after a frame, hand the last frame on again a
    // few times within the next second, so the encoder can refine a picture it first coded
    // coarsely. Off until set; the session turns it on before `start`.
    void setRefineStill(bool on);
    // Returns once an in-flight grab is over, or after 2 s.
    void stop();

    // Called on "ovrin.capture.cfg" after the capture started again by itself.
    void setOnResumed(std::function<void()> fn);

    // Capture delay of the frames handed on since the last call (grab + convert), in µs.
    StageSummary takeDelaySummary();
    // Refinement frames handed on since the last call (not in the delay summary).
    int64_t takeRefineCount();
    bool running() const;

  private:
    ScreenCapture(FrameFn onFrame, GrabberFactory grabbers, DisplaysFn displays);
    void scheduleTick(uint64_t epoch, uint64_t delayUs);
    void tick(uint64_t epoch, uint64_t seq);
    void deliver(const FrameDelivery& d);
    // Ends the capture queue's wait for a change, so that work posted to it runs now.
    void wakeGrabber();
    void displayGone(uint64_t epoch);
    void restartWhenDisplayReturns(uint64_t epoch, uint64_t startUs, uint64_t attempt);
    void scheduleRestart(uint64_t epoch, uint64_t startUs, uint64_t attempt);

    const FrameFn onFrame_;
    const GrabberFactory grabbers_;
    const DisplaysFn displays_;
    const ClockFn clock_ = monotonicUs;
    SerialQueue queue_{"ovrin.capture"};
    SerialQueue configQueue_{"ovrin.capture.cfg"};

    mutable std::mutex lock_;
    std::shared_ptr<platform::ScreenGrabber>
        grabber_;  // the running "stream"; none when stopped or waiting
    CaptureScheduler sched_;
    StageSampler delaySampler_{512};
    platform::ScreenGrabber::Options config_;
    bool configured_ = false;
    uint64_t sessionEpoch_ = 0;
    uint64_t tickSeq_ = 0;
    bool grabFailing_ = false;
    std::shared_ptr<const std::function<void()>> onResumed_;
};

}  // namespace ovrin::host
