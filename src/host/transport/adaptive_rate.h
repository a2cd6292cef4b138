#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/control.h"

namespace ovrin::host {

// One second of statistics, as the session's metrics loop sums them over two 500 ms ticks.
struct OneSecMetrics {
    int64_t capFrames = 0;       // frames the capture delivered
    uint64_t capDelayP95Us = 0;  // largest 95th percentile of the capture's delay
    int64_t encFrames = 0;       // frames the encoder finished
    int64_t encSuperseded = 0;   // frames replaced in the encoder's input before encoding
    uint64_t encQueueP95Us = 0;
    uint64_t encodeAvgUs = 0;
    uint64_t encodeP95Us = 0;
    uint64_t sendQueueP95Us = 0;
    uint64_t sendLateP95Us = 0;  // the send thread's own lateness (see UdpStats::sendLate)
    int64_t sendErrors = 0;
    bool clientFresh = false;  // a viewer report arrived in this second (telemetry sessions)
    uint64_t rttMinUs = 0;     // 0: no round trip measured
    uint64_t rttP95Us = 0;
    uint64_t queueP95Us = 0;
    uint64_t decodeP95Us = 0;
    uint32_t dropsNet = 0;
    uint32_t dropsDecode = 0;
    uint32_t pktsExpected = 0;
    uint32_t pktsMissingOrig = 0;
    uint32_t pktsExpectedBig = 0;
    uint32_t pktsMissingBig = 0;
    uint16_t decodeQueueMax = 0;
    bool paceAtFloor = false;  // pace at 100 Mbit/s or recent loss judged random
};

// Reason codes of a rate change, as RateUpdate carries them.
using RateReason = wire::RateUpdateReason;

// A step that changed the frame rate or the bitrate.
struct RateDecision {
    int64_t oldFps = 0;
    int64_t oldKbps = 0;
    int64_t newFps = 0;
    int64_t newKbps = 0;
    int64_t netCapKbps = 0;
    uint8_t reason = 0;  // RateReason
    uint32_t revision = 0;
    // A cut for symptoms the host's own lateness explains (its capture, encoding or sending ran
    // over budget on a busy CPU), not the link: logged as "cpu", sent as the encode reason.
    bool cpu = false;
    bool operator==(const RateDecision&) const = default;
};

// The name a decision is logged and recorded under: "cpu" or its reason's name.
std::string rateDecisionName(const RateDecision& d);

// The frame rates a ladder may use.
inline constexpr std::array<int64_t, 9> fpsRungs{30, 40, 48, 60, 72, 90, 100, 120, 144};

// Chooses, once per second, the session's frame rate (a rung of `ladder`) and bitrate (in
// proportion to the frame rate, bounded by a network cap). Steps down after two bad seconds of
// the network, the encoder or the viewer's decoder; after six clean seconds probes one lever
// upward for three seconds and keeps or rolls back the gain. Pure: the caller passes the time
// (monotonicUs) and applies what `step` returns. Runs on one queue; needs no lock.
//
// A bad network second in which the host itself ran late (encoding or capture over the frame
// interval, frames superseded before encoding) is put down to the CPU: a starved send thread
// queues frames and bursts them just as a congested link would. Cuts made for the CPU say so,
// and once the symptoms are gone for a few seconds the cap returns to its start at once: the
// link never asked for less.
class AdaptiveController {
  public:
    enum class Lever { bitrate, fps };
    struct ActiveProbe {
        Lever lever = Lever::bitrate;
        int64_t preRungIdx = 0;
        int64_t preFps = 0;
        int64_t preNetCapKbps = 0;
        int64_t preKbps = 0;
        int64_t remainingSecs = 3;
    };

    // `requestedFps` as the viewer asked in Hello; the negotiated values after the host's limits.
    AdaptiveController(int64_t width, int64_t height, int64_t requestedFps, int64_t negotiatedFps,
                       int64_t negotiatedKbps, uint64_t nowUs);

    std::optional<RateDecision> step(const OneSecMetrics& m, uint64_t nowUs);

    // Bitrate of a frame rate under a cap: proportional to the top rung, within floor..ceiling.
    int64_t rungKbps(int64_t fps, int64_t capKbps) const;

    std::vector<int64_t> ladder;
    int64_t ceilingFps = 0;
    int64_t ceilingKbps = 0;
    int64_t floorKbps = 0;
    int64_t rungIdx = 0;
    int64_t currentFps = 0;
    int64_t netCapKbps = 0;
    int64_t currentKbps = 0;
    uint32_t revision = 1;
    uint64_t baselineRttUs = 0;
    int64_t badNetStreak = 0;
    int64_t badEncodeStreak = 0;
    int64_t badDecodeStreak = 0;
    int64_t cleanStreak = 0;
    uint64_t settleUntilUs = 0;
    uint64_t increaseHoldUntilUs = 0;
    std::optional<ActiveProbe> probe;
    uint64_t bitrateBackoffSec = 30;
    uint64_t fpsBackoffSec = 30;
    uint64_t bitrateSuppressUntilUs = 0;
    uint64_t fpsSuppressUntilUs = 0;
    bool lastNetBad = false;
    bool lastHostLate = false;  // the latest step found the host's own stages over budget
    int64_t initialKbps = 0;
    int64_t startNetCapKbps = 0;
    int64_t netCleanSecs = 0;
    int64_t badNetCpuSecs = 0;  // seconds of `badNetStreak` in which the host ran late
    bool capForCpu = false;     // every cut since the cap was last at its start was for the CPU

  private:
    std::optional<RateDecision> setRung(int64_t index, int64_t capKbps, RateReason reason,
                                        uint64_t nowUs, bool isProbe);
    std::optional<RateDecision> probeFpsUp(const OneSecMetrics& m, double supersededShare,
                                           uint64_t nowUs);
    std::optional<RateDecision> probeBitrateUp(uint64_t nowUs);
    std::optional<RateDecision> rollbackProbe(uint64_t nowUs);
    void clearStreaks() {
        badNetStreak = badEncodeStreak = badDecodeStreak = cleanStreak = badNetCpuSecs = 0;
    }
};

}  // namespace ovrin::host
