/*
 * Works out from the times passed in when to grab the screen and which frame to hand on. A new
 * frame goes through offer, which either accepts it or keeps it as the held frame for takeDue.
 * Accepting moves the pacing's due time on, remembers the frame and arms the refinement.
 * Refinement and key frame requests send that remembered frame again, and both paths stamp their
 * times through stampPts. A due time of zero means that nothing restrains the next frame.
 */
#include "host/media/capture_scheduler.h"

#include <algorithm>

namespace ovrin::host {

// On a 60 Hz display 45 fps is fractional, while 30, 60 and 90 are fixed. The half is an integer
// division, so at 75 Hz 37 is fixed and 38 fractional.
PacingMode pacingModeFor(int fps, int displayHz) {
    int f = std::max(fps, minCaptureFps);
    return displayHz > 0 && displayHz / 2 < f && f < displayHz ? PacingMode::fractional
                                                               : PacingMode::fixed;
}

std::string_view pacingModeName(PacingMode mode) {
    return mode == PacingMode::fractional ? "fractional" : "fixed";
}

int usableRefreshHz(int hz) {
    return hz > 1 ? hz : 60;
}

// 45 fps at 60 Hz grabs every 16666 us and paces at 22222 us; 30 fps grabs every 33333 us with
// pacing off. Neither divisor can be zero, as the callers have already raised both rates.
void CaptureScheduler::applyMode() {
    if (mode() == PacingMode::fractional) {
        pacingIntervalUs_ = 1'000'000 / static_cast<uint64_t>(activeFps_);
        grabIntervalUs_ = 1'000'000 / static_cast<uint64_t>(displayHz_);
    } else {
        pacingIntervalUs_ = 0;
        grabIntervalUs_ = 1'000'000 / static_cast<uint64_t>(activeFps_);
    }
    nextDueUs_ = 0;
}

void CaptureScheduler::start(int fps, int displayHz, uint64_t nowUs) {
    activeFps_ = std::max(fps, minCaptureFps);
    displayHz_ = usableRefreshHz(displayHz);
    applyMode();
    nextGrabUs_ = nowUs;
    lastFrame_.reset();
    refinesLeft_ = 0;
    held_.reset();
    lastFrameArrivalUs_ = 0;
    lastSubmittedPtsUs_.reset();
    reemitScheduled_ = false;
}

// Unlike start, this keeps the last submitted time, so stamps go on rising within the run, and any
// re-check still pending.
void CaptureScheduler::restart(int displayHz, uint64_t nowUs) {
    displayHz_ = usableRefreshHz(displayHz);
    applyMode();
    nextGrabUs_ = nowUs;
    lastFrame_.reset();
    refinesLeft_ = 0;
    held_.reset();
    lastFrameArrivalUs_ = 0;
}

void CaptureScheduler::stop() {
    lastFrame_.reset();
    refinesLeft_ = 0;
    held_.reset();
    lastFrameArrivalUs_ = 0;
    lastSubmittedPtsUs_.reset();
    pacingIntervalUs_ = 0;
    nextDueUs_ = 0;
    reemitScheduled_ = false;
}

bool CaptureScheduler::setFps(int n, uint64_t nowUs) {
    int f = std::max(n, minCaptureFps);
    PacingMode m = pacingModeFor(f, displayHz_);
    uint64_t b = m == PacingMode::fractional ? 1'000'000 / static_cast<uint64_t>(f) : 0;
    bool unchanged = f == activeFps_ && b == pacingIntervalUs_;
    activeFps_ = f;
    // Clears the due time even when the rate is unchanged, so a held frame may go out at once.
    if (m == PacingMode::fractional) {
        pacingIntervalUs_ = b;
        nextDueUs_ = 0;
    }
    if (unchanged) return false;
    applyMode();
    // A higher rate pulls the next grab forward; a lower one never pushes it back.
    nextGrabUs_ = std::min(nextGrabUs_, nowUs + grabIntervalUs_);
    return true;
}

// The arrival time stays, so a key frame request right after this still gets a re-check.
void CaptureScheduler::resize() {
    lastFrame_.reset();
    refinesLeft_ = 0;
    held_.reset();
}

void CaptureScheduler::grabbed(uint64_t nowUs, bool keepPhase) {
    if (!keepPhase) {
        // At 60 fps the next grab is allowed 16166 us from now. The inner minimum keeps the
        // unsigned subtraction from wrapping.
        nextGrabUs_ = nowUs + grabIntervalUs_ - std::min(pacingSlackUs, grabIntervalUs_);
        return;
    }
    // Keep the cadence's phase unless it fell more than one interval behind.
    uint64_t next = nextGrabUs_ + grabIntervalUs_;
    // With a grab due at 100000 and an interval of 16666, finishing at 105000 gives 116666, but
    // finishing at 120000 gives 136666.
    nextGrabUs_ = next >= nowUs ? next : nowUs + grabIntervalUs_;
}

std::optional<uint64_t> CaptureScheduler::nextTimedUs() const {
    std::optional<uint64_t> t;
    if (held_) t = nextDueUs_;
    // With no held frame, the refinement time is compared with itself and wins.
    if (refinesLeft_ > 0 && lastFrame_) t = std::min(t.value_or(nextRefineUs_), nextRefineUs_);
    return t;
}

uint64_t CaptureScheduler::nextWakeUs() const {
    auto t = nextTimedUs();
    return t ? std::min(nextGrabUs_, *t) : nextGrabUs_;
}

void CaptureScheduler::startRefining(uint64_t firstUs) {
    if (!refineStill_) return;
    refinesLeft_ = refineFrames;
    nextRefineUs_ = firstUs;
    refineGapUs_ = refineFirstGapUs;
}

std::optional<FrameDelivery> CaptureScheduler::takeRefine(uint64_t nowUs) {
    if (refinesLeft_ <= 0 || !lastFrame_ || nowUs < nextRefineUs_) return std::nullopt;
    --refinesLeft_;
    // Never closer than one frame interval at the target rate.
    nextRefineUs_ = nowUs + std::max(refineGapUs_, 1'000'000 / static_cast<uint64_t>(activeFps_));
    refineGapUs_ *= 2;
    ++refinesSent_;
    // Goes around accept, so the pacing and any held frame are untouched and the refinement count
    // is not refilled.
    return reemit(nowUs);
}

uint64_t CaptureScheduler::stampPts(uint64_t ptsUs) {
    // A re-emit is stamped with the current time, which can be later than the time of a frame
    // offered next. That frame is then moved to 1 ms after the last stamp.
    if (lastSubmittedPtsUs_ && ptsUs <= *lastSubmittedPtsUs_) ptsUs = *lastSubmittedPtsUs_ + 1000;
    lastSubmittedPtsUs_ = ptsUs;
    return ptsUs;
}

FrameDelivery CaptureScheduler::accept(platform::FramePtr frame, uint64_t captureUs, uint64_t ptsUs,
                                       uint64_t nowUs) {
    if (uint64_t p = pacingIntervalUs_) {
        // Counting from the previous due time keeps the average rate: with a 22222 us interval and
        // a due time of 100000, a frame at 105000 makes the next 122222. One at 130000 is too late
        // for that and starts again from now, at 152222, so no burst follows.
        nextDueUs_ = nextDueUs_ != 0 && nextDueUs_ + p >= nowUs ? nextDueUs_ + p : nowUs + p;
    }
    // An older held frame must not follow a newer one.
    held_.reset();
    lastFrame_ = frame;
    lastFrameArrivalUs_ = nowUs;
    startRefining(nowUs + refineIdleUs);
    return {std::move(frame), stampPts(ptsUs), std::min(captureUs, nowUs)};
}

std::optional<FrameDelivery> CaptureScheduler::offer(platform::FramePtr frame, uint64_t captureUs,
                                                     uint64_t ptsUs, uint64_t nowUs) {
    if (pacingIntervalUs_ != 0 && nextDueUs_ != 0 && nowUs + pacingSlackUs < nextDueUs_) {
        // Replaces any frame already held, so only the newest waits.
        held_ = Held{std::move(frame), captureUs, ptsUs};
        return std::nullopt;
    }
    return accept(std::move(frame), captureUs, ptsUs, nowUs);
}

std::optional<FrameDelivery> CaptureScheduler::takeDue(uint64_t nowUs) {
    if (!held_) return std::nullopt;
    if (pacingIntervalUs_ != 0 && nextDueUs_ != 0 && nowUs + pacingSlackUs < nextDueUs_)
        return std::nullopt;
    // Moved out first, because accept clears the held frame.
    Held h = std::move(*held_);
    return accept(std::move(h.frame), h.captureUs, h.ptsUs, nowUs);
}

bool CaptureScheduler::idleFor(uint64_t idleUs, uint64_t nowUs) const {
    // The order check keeps the unsigned difference from wrapping.
    return lastFrame_ && lastFrameArrivalUs_ != 0 && nowUs >= lastFrameArrivalUs_ &&
           nowUs - lastFrameArrivalUs_ >= idleUs;
}

// Callers must have made sure that there is a last frame. Its arrival time is renewed, so idleness
// counts from this delivery.
FrameDelivery CaptureScheduler::reemit(uint64_t nowUs) {
    lastFrameArrivalUs_ = nowUs;
    return {lastFrame_, stampPts(nowUs), nowUs};
}

CaptureScheduler::Reemit CaptureScheduler::requestReemit(uint64_t idleUs, uint64_t nowUs,
                                                         FrameDelivery& out) {
    // No frame has arrived since the run or display started, so there is nothing to repeat.
    if (lastFrameArrivalUs_ == 0) return Reemit::none;
    // While the still picture is being refined, the forced key frame rides on the next
    // refinement frame; the refinement then starts over for it.
    if (refinesLeft_ > 0) {
        refinesLeft_ = refineFrames;
        refineGapUs_ = refineFirstGapUs;
    }
    if (idleFor(idleUs, nowUs)) {
        out = reemit(nowUs);
        // The new key frame is coarse again.
        startRefining(nowUs + refineIdleUs);
        return Reemit::now;
    }
    // One pending re-check serves all requests made until it runs.
    if (reemitScheduled_) return Reemit::none;
    reemitScheduled_ = true;
    return Reemit::retryLater;
}

std::optional<FrameDelivery> CaptureScheduler::retryReemit(uint64_t idleUs, uint64_t nowUs) {
    // Cleared even if the screen turns out not to be idle, so a later request can schedule another
    // re-check.
    reemitScheduled_ = false;
    if (!idleFor(idleUs, nowUs)) return std::nullopt;
    startRefining(nowUs + refineIdleUs);
    return reemit(nowUs);
}

}  // namespace ovrin::host
