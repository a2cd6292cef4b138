#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/stage_sampler.h"
#include "host/media/video_encoder.h"
#include "host/transport/adaptive_rate.h"
#include "host/transport/pacing.h"
#include "host/transport/udp_server.h"
#include "wire/telemetry.h"

namespace ovrin::host {

// A session ends when nothing came from its viewer for longer than this.
inline constexpr std::chrono::microseconds defaultSilenceLimit{std::chrono::seconds(20)};
// The metrics timer's period.
inline constexpr std::chrono::milliseconds metricsTickInterval{500};

// One accepted viewer report with its running totals turned into deltas against the previous
// accepted report (wrapping 32-bit); the first report of a session gives its totals.
struct ClientTelemetryDelta {
    wire::ClientTelemetry raw;
    uint64_t receivedUs = 0;
    uint32_t dFramesRx = 0;
    uint32_t dFramesRendered = 0;
    uint32_t dDropsNet = 0;
    uint32_t dDropsDecode = 0;
    uint32_t dNacksSent = 0;
    uint32_t dKeyframeReqs = 0;
    uint32_t dPktsExpected = 0;
    uint32_t dPktsMissingOrig = 0;
    uint32_t dPktsExpectedBig = 0;
    uint32_t dPktsMissingBig = 0;
};

// Where the viewer's reports wait for the next metrics tick. `add` runs on the UDP receive
// thread, `take` on the metrics queue; one mutex guards everything.
class TelemetryIntake {
  public:
    // False when the report is not newer than the last accepted one (repeated or out of order).
    bool add(const wire::ClientTelemetry& report, uint64_t nowUs);
    struct Taken {
        std::vector<ClientTelemetryDelta> deltas;
        uint64_t lastReceivedUs = 0;
    };
    // Empties the pending list.
    Taken take();

  private:
    std::mutex mu_;
    std::optional<wire::ClientTelemetry> prev_;
    uint32_t lastSeq_ = 0;
    uint64_t lastReceivedUs_ = 0;
    std::vector<ClientTelemetryDelta> pending_;
};

// What one tick read from the capture, the encoder, the UDP server and the intake.
struct TickSnapshot {
    StageSummary cap;
    int64_t capRefines = 0;  // still-picture refinement frames, not counted in `cap`
    EncoderStats enc;
    UdpStats udp;
    std::vector<ClientTelemetryDelta> deltas;
    uint64_t lastTelemetryReceivedUs = 0;
    uint64_t nowUs = 0;
};

struct PaceChange {
    int64_t oldMbps = 0;
    int64_t newMbps = 0;
    std::string logLine;
    nlohmann::json record;  // "pace_change"
};

// What a tick decided; the session applies it in this order: the interval record, the pace
// change, the rate decision, the congestion ladder with `second`, then the statistics line.
struct TickResult {
    nlohmann::json interval;
    std::optional<PaceChange> pace;
    std::optional<OneSecMetrics> second;  // set on every second tick
    std::optional<RateDecision> decision;
    std::optional<std::string> statsLine;  // every tenth tick
};

// The session's metrics loop without its timer: sums ticks into one-second windows that drive
// the pacer and the rate controller, and into five-second windows for the statistics line.
// Pure: the caller passes the snapshots and the time. Metrics queue only.
class SessionMetrics {
  public:
    SessionMetrics(bool telemetryEnabled, AdaptiveController adaptive, PaceController pace);

    TickResult tick(const TickSnapshot& s);

    AdaptiveController& adaptive() { return adaptive_; }
    const AdaptiveController& adaptive() const { return adaptive_; }
    const PaceController& pace() const { return pace_; }
    int64_t tickIndex() const { return tickIndex_; }

  private:
    nlohmann::json intervalRecord(const TickSnapshot& s) const;
    void addToWindows(const TickSnapshot& s);
    void oneSecondStep(uint64_t nowUs, uint64_t lastTelemetryReceivedUs, TickResult& out);
    std::string statisticsLine();

    const bool telemetryEnabled_;
    AdaptiveController adaptive_;
    PaceController pace_;
    int64_t tickIndex_ = 0;

    OneSecMetrics oneSec_;
    uint64_t oneSecEncSumUs_ = 0;
    int64_t oneSecClientReports_ = 0;

    int64_t capFrames5_ = 0;
    int64_t capRefines5_ = 0;
    uint64_t capDelaySum5_ = 0;
    uint64_t capDelayMax5_ = 0;
    int64_t encFrames5_ = 0;
    int64_t encDropped5_ = 0;
    int64_t encKeyframes5_ = 0;
    uint64_t encSum5_ = 0;
    uint64_t encMax5_ = 0;
    uint64_t pipeSum5_ = 0;
    uint64_t pipeMax5_ = 0;
    int64_t udpBytes5_ = 0;
    int64_t udpRetrans5_ = 0;
    int64_t udpErrors5_ = 0;
    uint32_t clientE2eP95_5_ = 0;
    uint32_t clientDecodeP95_5_ = 0;
    uint32_t clientPresentP95_5_ = 0;
    bool hasClient5_ = false;
};

// The "adapt [...]" log line and the "rate_change" record of a decision.
std::string rateChangeLogLine(const RateDecision& d);
nlohmann::json rateChangeRecord(const RateDecision& d);

// True when `silenceUs` (none: not the current UDP session) is beyond `limit`.
bool silenceExceeded(std::optional<uint64_t> silenceUs, std::chrono::microseconds limit);
// "nothing from the client for <whole seconds> s"
std::string silenceReason(uint64_t silenceUs);

}  // namespace ovrin::host
