/*
 * Collects frame timings and counts from several threads, then empties them window by window into
 * a telemetry report. take hands over a window and resets the counters; fillFrameTelemetry adds
 * its counts to the session's running totals but reports times and deepest backlog for that window
 * alone. Each window must therefore be passed in once, or its counts are added twice.
 */
#include "viewer/frame_stats.h"

#include <algorithm>

namespace ovrin::viewer {

void FrameStats::queued(uint64_t waitUs) {
    std::lock_guard l(mu_);
    queue_.add(waitUs);
}

void FrameStats::decoded(uint64_t decodeUs) {
    std::lock_guard l(mu_);
    decode_.add(decodeUs);
}

void FrameStats::presented(uint64_t presentUs, std::optional<uint64_t> e2eUs) {
    std::lock_guard l(mu_);
    present_.add(presentUs);
    if (e2eUs) e2e_.add(*e2eUs);
    ++painted_;
}

void FrameStats::notShown(uint64_t frames) {
    std::lock_guard l(mu_);
    notShown_ += frames;
}

void FrameStats::waiting(size_t frames) {
    std::lock_guard l(mu_);
    waitingMax_ = std::max(waitingMax_, frames);
}

FrameStats::Window FrameStats::take() {
    // One lock for the whole take keeps a picture's present time and its count in the same window.
    std::lock_guard l(mu_);
    Window w;
    w.queue = queue_.takeSummary();
    w.decode = decode_.takeSummary();
    w.present = present_.takeSummary();
    w.e2e = e2e_.takeSummary();
    w.painted = painted_;
    w.notShown = notShown_;
    w.waitingMax = waitingMax_;
    painted_ = notShown_ = 0;
    waitingMax_ = 0;
    return w;
}

void fillFrameTelemetry(wire::ClientTelemetry& t, const FrameStats::Window& w, FrameTotals& totals,
                        bool clockValid) {
    totals.painted += static_cast<uint32_t>(w.painted);
    totals.notShown += static_cast<uint32_t>(w.notShown);
    t.queueAvgUs = wire::clampUs(w.queue.avgUs);
    t.queueP95Us = wire::clampUs(w.queue.p95Us);
    t.decodeAvgUs = wire::clampUs(w.decode.avgUs);
    t.decodeP95Us = wire::clampUs(w.decode.p95Us);
    t.presentAvgUs = wire::clampUs(w.present.avgUs);
    t.presentP95Us = wire::clampUs(w.present.p95Us);
    // Without a valid clock the flag and both end-to-end fields keep what the caller had in them.
    if (clockValid) {
        t.flags |= wire::ClientTelemetry::clockValid;
        t.e2eAvgUs = wire::clampUs(w.e2e.avgUs);
        t.e2eP95Us = wire::clampUs(w.e2e.p95Us);
    }
    t.framesRendered = totals.painted;
    t.dropsDecode = totals.notShown;
    // Saturates: 70000 waiting frames report 65535, where a bare cast would give 4464.
    t.decodeQueueMax = static_cast<uint16_t>(std::min<size_t>(w.waitingMax, 0xFFFF));
}

}  // namespace ovrin::viewer
