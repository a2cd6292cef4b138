#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "host/transport/adaptive_rate.h"

namespace ovrin::host {

// Process-wide: window-sized streams are scaled by the capture itself instead of by the
// downscaler. Only the command-line host sets it (--fast-scale), before any session starts.
extern std::atomic<bool> fastScale;

// Resolution factors of the congestion ladder's levels.
inline constexpr std::array<double, 3> congestionScales{1.0, 0.75, 0.5};
// No encoder restart sooner than this after the previous one.
inline constexpr uint64_t minResizeIntervalUs = 1'000'000;

struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const FrameSize&) const = default;
};

// The smallest stream side the encoders take.
inline constexpr int minStreamSide = 16;
// The stream size a session starts at: the display's size scaled down (never up) to fit the
// viewer's request, keeping its shape, no side below `minStreamSide` (unless the display is
// smaller), both even. A request of 0 in either side means the display's size.
FrameSize startStreamSize(FrameSize native, int requestedWidth, int requestedHeight);

// Bitrate for a stream of cur pixels when `kbps` was meant for base: scaled by the square root
// of the pixel ratio, at most halved, never below 2000.
int64_t scaledKbps(int64_t kbps, FrameSize base, FrameSize cur);

// The size decisions of one session's stream: where the viewer's drawing area and the
// congestion ladder want it, the hysteresis against small changes, and the one-restart-a-second
// rule. Pure: owns no thread or clock; the session's metrics queue calls it with the time and
// carries out the encoder restarts it asks for.
class StreamResizer {
  public:
    StreamResizer(FrameSize native, FrameSize base);

    enum class Action { none, apply, defer };
    struct Plan {
        Action action = Action::none;
        FrameSize size;  // for apply
    };

    // The viewer's drawing area changed; the caller then runs `plan`.
    void setViewport(int width, int height);
    // Once a second after the rate step: a resize reason when the ladder moved: "congestion"
    // (the link), "cpu" (the bad seconds were the host's own lateness) or "recovered". A level
    // taken for the CPU is given back after a few clean seconds, one for the link after 30.
    std::optional<std::string> updateCongestion(const OneSecMetrics& m,
                                                const AdaptiveController& adaptive, uint64_t nowUs);
    // What a resize request at `nowUs` should do: restart now at `size`, schedule one deferred
    // run a second later (the caller calls `deferredRunStarted` when it runs, then `plan`
    // again), or nothing (no change, a change too small, or a deferred run already pending).
    Plan plan(uint64_t nowUs);
    void deferredRunStarted() { resizeScheduled_ = false; }
    // The size the ladder and the viewport want now, or none when it should stay.
    std::optional<FrameSize> wanted() const;

    // The encoder restart: `beginRestart` before the new encoder is made (its bitrate follows
    // the new size), then `restarted` on success or `restartFailed`.
    FrameSize beginRestart(FrameSize size);
    void restarted(uint64_t nowUs) { lastResizeUs_ = nowUs; }
    void restartFailed(FrameSize previous) { cur_ = previous; }

    int64_t scaledKbps(int64_t kbps) const { return host::scaledKbps(kbps, base_, cur_); }

    void setHidden(bool hidden) { hidden_ = hidden; }
    bool hidden() const { return hidden_; }
    FrameSize native() const { return native_; }
    FrameSize base() const { return base_; }
    FrameSize current() const { return cur_; }
    FrameSize viewport() const { return viewport_; }
    int congestLevel() const { return congestLevel_; }
    int64_t cleanSecs() const { return cleanSecs_; }
    size_t badWindows() const;
    bool resizeScheduled() const { return resizeScheduled_; }

  private:
    const FrameSize native_;
    const FrameSize base_;
    FrameSize cur_;
    FrameSize viewport_;
    int congestLevel_ = 0;
    // Verdicts of the latest seconds that encoded at least 10 frames.
    enum class Verdict { clean, link, cpu };
    std::deque<Verdict> netBadWindows_;
    // Whether each level above 0 was taken for the CPU.
    std::array<bool, congestionScales.size()> levelForCpu_{};
    int64_t cleanSecs_ = 0;
    uint64_t congestHoldUntilUs_ = 0;
    uint64_t lastResizeUs_ = 0;
    bool resizeScheduled_ = false;
    bool hidden_ = false;
};

}  // namespace ovrin::host
