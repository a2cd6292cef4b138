#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/frame.h"

namespace ovrin::host {

// Frame rates below this are raised to it.
inline constexpr int minCaptureFps = 10;
// A deferred re-emit check runs this long after the request.
inline constexpr uint64_t reemitRetryDelayUs = 35'000;
// A paced frame up to this much before its due time still counts as on time; a grab may come
// this much sooner than one frame interval after the last one.
inline constexpr uint64_t pacingSlackUs = 500;
// Once the screen has been still this long after a frame, the last frame is sent again so the
// encoder refines the still picture (its first coding of a big change is coarse, and an idle
// screen brings nothing newer). A few frames suffice: each codes only what the one before left
// out, so each comes out sharper, and the gaps between them double, which lets the rate control
// give each one more bits (50, 150, 350 and 750 ms after the change). A screen that changes
// every few hundred ms (typing) thus costs a frame or two per change, never a full frame rate.
inline constexpr uint64_t refineIdleUs = 50'000;
inline constexpr uint64_t refineFirstGapUs = 100'000;
inline constexpr int refineFrames = 4;

// fractional: the wanted rate lies strictly between half the display rate and the display rate;
// the grabber runs at the display rate and software pacing thins it. fixed: the grabber itself
// runs at the wanted rate.
enum class PacingMode { fractional, fixed };

PacingMode pacingModeFor(int fps, int displayHz);
std::string_view pacingModeName(PacingMode mode);
// A refresh rate of at most 1 (none known) counts as 60 Hz.
int usableRefreshHz(int hz);

// One frame handed to the session.
struct FrameDelivery {
    platform::FramePtr frame;
    uint64_t ptsUs = 0;      // strictly increasing across all deliveries of a run
    uint64_t captureUs = 0;  // when its pixels were read
};

// The timing decisions of the screen capture: when to grab, which complete frames to hand on,
// the software pacing, delivery of a frame the pacing held back, and re-emits of the last frame.
// Pure: owns no thread and no clock; every call takes the current monotonic time. The capture
// calls it under its own lock.
//
// A frame the pacing finds early is not thrown away: it may carry the last change of a burst, and
// on a still screen nothing newer comes. The newest such frame is delivered at its due time
// unless a newer frame is accepted first.
class CaptureScheduler {
  public:
    // A new run: target f = max(fps, 10) on a display of `displayHz`; the first grab is due now.
    void start(int fps, int displayHz, uint64_t nowUs);
    // The display came back (possibly at another rate): pacing from scratch, no last frame.
    void restart(int displayHz, uint64_t nowUs);
    // Forgets every frame and pending decision.
    void stop();
    // New target rate; false when nothing changed. The grab cadence follows at once.
    bool setFps(int n, uint64_t nowUs);
    // Frames of the old size are never re-emitted or delivered late.
    void resize();

    // The shell may grab once this time has come. It calls `grabbed` when a grab read the
    // screen (or failed), which makes the next one wait for a frame interval; a grab that found
    // the screen unchanged leaves the next one allowed at once, so a change is captured as soon
    // as it is noticed. `grabbed` keeps the cadence's phase when `keepPhase` (a clock-driven
    // grabber, one that is told of no changes).
    uint64_t nextGrabUs() const { return nextGrabUs_; }
    void grabbed(uint64_t nowUs, bool keepPhase = true);
    // When the shell should run next: the next grab, the held frame's due time or the next
    // refinement frame.
    uint64_t nextWakeUs() const;
    // The held frame's due time or the next refinement frame, whichever comes first; none when
    // neither is waiting.
    std::optional<uint64_t> nextTimedUs() const;

    // A complete frame read at `captureUs` arrived at `nowUs` with presentation time `ptsUs`.
    // Returns what to hand on, or none when the pacing holds it back.
    std::optional<FrameDelivery> offer(platform::FramePtr frame, uint64_t captureUs, uint64_t ptsUs,
                                       uint64_t nowUs);
    // Whether the last frame is sent again while the screen is still (off until asked for).
    void setRefineStill(bool on) {
        refineStill_ = on;
        if (!on) refinesLeft_ = 0;
    }
    // The held frame, once its due time has come.
    std::optional<FrameDelivery> takeDue(uint64_t nowUs);
    // The last frame again, while the screen stays still (see `refineIdleUs`).
    std::optional<FrameDelivery> takeRefine(uint64_t nowUs);
    // Refinement frames handed out since the last call; the statistics count them apart from
    // captured frames.
    int64_t takeRefineCount() { return std::exchange(refinesSent_, 0); }

    enum class Reemit { none, now, retryLater };
    // A key frame was asked for; on a screen idle for `idleUs` the last frame goes out again at
    // once (`out` is set), otherwise one re-check is wanted `reemitRetryDelayUs` later.
    Reemit requestReemit(uint64_t idleUs, uint64_t nowUs, FrameDelivery& out);
    // The deferred re-check: a delivery when the screen has by now been idle long enough.
    std::optional<FrameDelivery> retryReemit(uint64_t idleUs, uint64_t nowUs);

    int activeFps() const { return activeFps_; }
    int displayHz() const { return displayHz_; }
    PacingMode mode() const { return pacingModeFor(activeFps_, displayHz_); }
    uint64_t pacingIntervalUs() const { return pacingIntervalUs_; }
    uint64_t grabIntervalUs() const { return grabIntervalUs_; }
    uint64_t nextDueUs() const { return nextDueUs_; }
    uint64_t lastFrameArrivalUs() const { return lastFrameArrivalUs_; }
    bool hasHeldFrame() const { return held_.has_value(); }
    bool reemitScheduled() const { return reemitScheduled_; }
    int refinesLeft() const { return refinesLeft_; }

  private:
    void applyMode();
    FrameDelivery accept(platform::FramePtr frame, uint64_t captureUs, uint64_t ptsUs,
                         uint64_t nowUs);
    uint64_t stampPts(uint64_t ptsUs);
    bool idleFor(uint64_t idleUs, uint64_t nowUs) const;
    FrameDelivery reemit(uint64_t nowUs);
    void startRefining(uint64_t firstUs);

    int activeFps_ = 60;
    int displayHz_ = 60;
    uint64_t pacingIntervalUs_ = 0;
    uint64_t grabIntervalUs_ = 1'000'000 / 60;
    uint64_t nextGrabUs_ = 0;
    uint64_t nextDueUs_ = 0;
    platform::FramePtr lastFrame_;
    uint64_t lastFrameArrivalUs_ = 0;
    std::optional<uint64_t> lastSubmittedPtsUs_;
    bool reemitScheduled_ = false;
    bool refineStill_ = false;
    int refinesLeft_ = 0;
    uint64_t nextRefineUs_ = 0;
    uint64_t refineGapUs_ = refineFirstGapUs;
    int64_t refinesSent_ = 0;
    struct Held {
        platform::FramePtr frame;
        uint64_t captureUs;
        uint64_t ptsUs;
    };
    std::optional<Held> held_;
};

}  // namespace ovrin::host
