#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/stage_sampler.h"
#include "wire/telemetry.h"

namespace ovrin::viewer {

// What the viewer measures of its frames between two telemetry reports, so that the host's rate
// control sees a viewer that cannot keep up: how long frames waited in front of the decoder,
// how long decoding took, how long a decoded picture took to be painted and how old it was
// then, and how many pictures were painted or never shown.
//
// Threads: the renderer's queue and the window's thread write, the session's UDP receive thread
// takes; one mutex guards everything. Takes no clock: callers pass durations.
class FrameStats {
  public:
    // A frame taken up by the decoder after waiting `waitUs` in front of it.
    void queued(uint64_t waitUs);
    void decoded(uint64_t decodeUs);
    // A picture painted `presentUs` after its decode ended; `e2eUs` after its capture on the
    // host, when the host's clock is known.
    void presented(uint64_t presentUs, std::optional<uint64_t> e2eUs);
    // Frames that never reached the screen because they were skipped in front of the decoder
    // (or thrown away waiting for a key frame) or failed. A frame decoded but passed over for a
    // newer one while catching up is not one: that is a burst the decoder absorbed.
    void notShown(uint64_t frames = 1);
    // Frames now waiting in front of the decoder.
    void waiting(size_t frames);

    struct Window {
        StageSummary queue, decode, present, e2e;
        uint64_t painted = 0;   // pictures painted in the window
        uint64_t notShown = 0;  // frames never shown in the window
        size_t waitingMax = 0;  // most frames waiting in front of the decoder at once
    };
    // Everything since the previous take; the next window starts empty.
    Window take();

  private:
    std::mutex mu_;
    StageSampler queue_, decode_, present_, e2e_;
    uint64_t painted_ = 0;
    uint64_t notShown_ = 0;
    size_t waitingMax_ = 0;
};

// The running totals a session reports (wrapping like their u32 fields).
struct FrameTotals {
    uint32_t painted = 0;
    uint32_t notShown = 0;
};

// Fills the report's stage times and decoder counters from one window, after adding the window's
// counts to `totals`: `framesRendered` is pictures painted, `dropsDecode` frames skipped in front
// of the decoder or failed, `decodeQueueMax` the deepest backlog. The end-to-end
// times are filled, and the clock flag set, only when `clockValid`.
void fillFrameTelemetry(wire::ClientTelemetry& t, const FrameStats::Window& w, FrameTotals& totals,
                        bool clockValid);

}  // namespace ovrin::viewer
