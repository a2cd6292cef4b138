/*
 * Judges one second of session statistics at a time and picks the frame rate and bitrate to use
 * next. `step` updates the round-trip baseline and the network, encoder, decoder and host-lateness
 * verdicts, then tries its actions in order: a running probe, settling, raising a reduced cap,
 * cuts, new probes. Early returns make that order the priority. After construction the rate
 * changes only through `setRung`, which derives the bitrate from rung and cap together. Deadlines
 * are absolute times, so `nowUs` must come from the same clock in the constructor and in each
 * step.
 */
#include "host/transport/adaptive_rate.h"

#include <algorithm>

namespace ovrin::host {

namespace {
constexpr uint64_t secondUs = 1'000'000;
constexpr uint64_t settleAfterStartUs = 4 * secondUs;
constexpr uint64_t settleAfterChangeUs = 2 * secondUs;
constexpr uint64_t increaseHoldUs = 8 * secondUs;
constexpr int64_t probeSecs = 3;
constexpr int64_t cleanSecsBeforeProbe = 6;
constexpr uint64_t backoffStartSec = 30;
constexpr uint64_t backoffMaxSec = 120;
constexpr int64_t smallStreamPixels = 4'096'000;
constexpr int64_t largeStreamStartCapKbps = 80'000;
// Clean seconds after which a cap cut only for the CPU is lifted.
constexpr int64_t cpuCapCleanSecs = 3;
// Beyond this the send thread's own lateness (95th percentile) says the CPU held it up: an idle
// machine wakes it within a fraction of a millisecond.
constexpr uint64_t sendLateLimitUs = 2000;
}  // namespace

std::string rateDecisionName(const RateDecision& d) {
    return d.cpu ? "cpu" : wire::adaptReasonName(d.reason);
}

AdaptiveController::AdaptiveController(int64_t width, int64_t height, int64_t requestedFps,
                                       int64_t negotiatedFps, int64_t negotiatedKbps,
                                       uint64_t nowUs) {
    ceilingFps = std::max<int64_t>(negotiatedFps, 10);
    ceilingKbps = std::max<int64_t>(negotiatedKbps, 2000);
    const bool small = width * height <= smallStreamPixels;
    // The ceiling is at least 2000, and the 8000 floor needs at least 8000 negotiated, so the
    // floor never exceeds the ceiling. `setRung` relies on this: std::clamp is undefined with
    // crossed bounds.
    floorKbps = (negotiatedKbps < 8000 || small) ? 2000 : 8000;
    // A host cap below 30 fps would otherwise leave the floor rung above the ceiling and start
    // the session faster than the host allows.
    const int64_t floorFps = std::min(std::clamp<int64_t>(requestedFps, 10, 30), ceilingFps);

    for (int64_t r : fpsRungs)
        if (r >= floorFps && r <= ceilingFps) ladder.push_back(r);
    // Both ends may lie off the standard rungs: a request for 24 with 75 negotiated gives 24, 30,
    // 40, 48, 60, 72, 75. The search prevents duplicates, and a ceiling of 20 leaves a ladder of
    // one rung.
    for (int64_t extra : {floorFps, ceilingFps})
        if (std::find(ladder.begin(), ladder.end(), extra) == ladder.end()) ladder.push_back(extra);
    std::sort(ladder.begin(), ladder.end());
    rungIdx = static_cast<int64_t>(ladder.size()) - 1;
    currentFps = ladder.back();

    // A large stream with a ceiling of 120000 starts capped at 80000. Cap recovery in `step` stops
    // at this starting value; beyond it the cap grows only by bitrate probes.
    startNetCapKbps = netCapKbps =
        small ? ceilingKbps : std::min(ceilingKbps, largeStreamStartCapKbps);
    currentKbps = initialKbps = rungKbps(currentFps, netCapKbps);
    settleUntilUs = nowUs + settleAfterStartUs;
    increaseHoldUntilUs = nowUs + increaseHoldUs;
}

int64_t AdaptiveController::rungKbps(int64_t fps, int64_t capKbps) const {
    // With a ceiling of 60 fps and 40000 kbps, 30 fps gets 20000. The floor is applied last, so it
    // wins over the proportional share.
    int64_t kbps = fps * ceilingKbps / std::max<int64_t>(ceilingFps, 1);
    kbps = std::min({kbps, capKbps, ceilingKbps});
    return std::max(kbps, floorKbps);
}

std::optional<RateDecision> AdaptiveController::setRung(int64_t index, int64_t capKbps,
                                                        RateReason reason, uint64_t nowUs,
                                                        bool isProbe) {
    const int64_t oldFps = currentFps;
    const int64_t oldKbps = currentKbps;
    rungIdx = std::clamp<int64_t>(index, 0, static_cast<int64_t>(ladder.size()) - 1);
    currentFps = ladder[static_cast<size_t>(rungIdx)];
    netCapKbps = std::clamp(capKbps, floorKbps, ceilingKbps);
    currentKbps = rungKbps(currentFps, netCapKbps);
    // A probe is judged from the next step on, so it starts no settling time; its hold begins when
    // it is kept or rolled back.
    if (!isProbe) {
        settleUntilUs = nowUs + settleAfterChangeUs;
        increaseHoldUntilUs = nowUs + increaseHoldUs;
    }
    // The cap may have changed even when nothing is returned: where the rung's share is the limit,
    // a new cap alters no rate and takes no revision.
    if (currentFps == oldFps && currentKbps == oldKbps) return std::nullopt;
    revision += 1;
    return RateDecision{oldFps,      oldKbps,    currentFps,
                        currentKbps, netCapKbps, static_cast<uint8_t>(reason),
                        revision};
}

std::optional<RateDecision> AdaptiveController::rollbackProbe(uint64_t nowUs) {
    // Requires an active probe. It is copied because the reset destroys the state to return to.
    const ActiveProbe p = *probe;
    probe.reset();
    uint64_t& backoff = p.lever == Lever::fps ? fpsBackoffSec : bitrateBackoffSec;
    uint64_t& suppressUntil = p.lever == Lever::fps ? fpsSuppressUntilUs : bitrateSuppressUntilUs;
    // The wait is set before doubling, so failures in a row block this lever for 30, 60, then 120
    // seconds. The other lever stays available.
    suppressUntil = nowUs + backoff * secondUs;
    backoff = std::min(backoff * 2, backoffMaxSec);
    clearStreaks();
    return setRung(p.preRungIdx, p.preNetCapKbps, RateReason::rollback, nowUs, false);
}

std::optional<RateDecision> AdaptiveController::probeFpsUp(const OneSecMetrics& m,
                                                           double supersededShare, uint64_t nowUs) {
    if (rungIdx + 1 >= static_cast<int64_t>(ladder.size()) || nowUs < fpsSuppressUntilUs)
        return std::nullopt;
    if (m.encQueueP95Us >= 7000 || supersededShare >= 0.01) return std::nullopt;
    if (static_cast<double>(m.encFrames) < 0.75 * static_cast<double>(currentFps))
        return std::nullopt;
    const uint64_t nextIntervalUs =
        secondUs / static_cast<uint64_t>(ladder[static_cast<size_t>(rungIdx + 1)]);
    // Judged against the faster rung's interval: going from 60 to 72 fps (13888 us) needs decoding
    // under 10416 us and average encoding under 29859 us.
    if (m.decodeP95Us >= nextIntervalUs * 75 / 100 || m.encodeAvgUs >= nextIntervalUs * 215 / 100)
        return std::nullopt;
    // Must be saved before `setRung` overwrites the values a rollback restores.
    probe = ActiveProbe{Lever::fps, rungIdx, currentFps, netCapKbps, currentKbps, probeSecs};
    cleanStreak = 0;
    return setRung(rungIdx + 1, netCapKbps, RateReason::probe, nowUs, true);
}

std::optional<RateDecision> AdaptiveController::probeBitrateUp(uint64_t nowUs) {
    if (netCapKbps >= ceilingKbps || nowUs < bitrateSuppressUntilUs) return std::nullopt;
    // Steps are 5% within 500 to 5000: 6000 goes to 6500, 20000 to 21000, 120000 to 125000 if the
    // ceiling allows.
    const int64_t newCap =
        std::min(netCapKbps + std::clamp<int64_t>(netCapKbps * 5 / 100, 500, 5000), ceilingKbps);
    // When the frame rate's share is what limits the bitrate, a higher cap would send nothing more
    // and the probe would test nothing.
    if (rungKbps(currentFps, newCap) <= currentKbps) return std::nullopt;
    probe = ActiveProbe{Lever::bitrate, rungIdx, currentFps, netCapKbps, currentKbps, probeSecs};
    cleanStreak = 0;
    return setRung(rungIdx, newCap, RateReason::probe, nowUs, true);
}

std::optional<RateDecision> AdaptiveController::step(const OneSecMetrics& m, uint64_t nowUs) {
    // Baseline RTT: falls at once, rises slowly.
    if (m.clientFresh && m.rttMinUs != 0) {
        // A baseline of 20000 us and a sample of 30000 give 20500, so a lasting route change is
        // accepted gradually while a brief queue hardly shows.
        if (baselineRttUs == 0 || baselineRttUs > m.rttMinUs)
            baselineRttUs = m.rttMinUs;
        else
            baselineRttUs = (19 * baselineRttUs + m.rttMinUs) / 20;
    }

    const uint64_t intervalUs = secondUs / static_cast<uint64_t>(std::max<int64_t>(currentFps, 1));
    const double loss =
        m.pktsExpected ? static_cast<double>(m.pktsMissingOrig) / m.pktsExpected : 0.0;
    // Under 10 captured frames one replaced frame would weigh too much: 1 of 5 is already 20%.
    const double supersededShare =
        m.capFrames >= 10 ? static_cast<double>(m.encSuperseded) / static_cast<double>(m.capFrames)
                          : 0.0;
    const uint64_t rttLimitUs =
        baselineRttUs >= 4000 ? baselineRttUs + baselineRttUs / 2 : baselineRttUs + 2000;

    // Network. A report without an RTT (0) says nothing about inflation.
    const bool rttInflated = m.rttMinUs != 0 && m.rttMinUs > baselineRttUs &&
                             m.rttMinUs - baselineRttUs > std::max<uint64_t>(10'000, baselineRttUs);
    // Loss and network drops count only with the pace at its floor, and loss also needs enough
    // packets and a raised round trip.
    const bool rttBad =
        m.clientFresh &&
        (rttInflated || m.rttMinUs > 25'000 ||
         (m.paceAtFloor &&
          (m.dropsNet > 0 || (m.pktsExpected >= 200 && loss > 0.01 && m.rttP95Us > rttLimitUs))));
    const bool sendBad = m.sendQueueP95Us > 5000 || m.sendErrors > 2;
    const bool netBad = rttBad || sendBad;
    lastNetBad = netBad;

    // Loss of 1% restarts the clean count even when the second isn't bad enough to cut.
    if (netBad || (m.clientFresh && loss >= 0.01))
        netCleanSecs = 0;
    else if (m.clientFresh)
        netCleanSecs += 1;

    const bool encQueueSlow =
        currentFps >= 100 ? m.encQueueP95Us > 10'000 : m.encQueueP95Us > intervalUs;
    const bool encBad =
        supersededShare > 0.05 || (encQueueSlow && m.encodeP95Us > intervalUs * 180 / 100);

    // The host's own stages over budget: what a busy CPU does to it. A send thread kept waiting
    // for a core makes the same send queue a slow link does.
    const bool hostLate = m.encodeP95Us > intervalUs || encQueueSlow || supersededShare > 0.05 ||
                          m.capDelayP95Us > 2 * intervalUs || m.sendLateP95Us > sendLateLimitUs;
    // Lateness alone causes no cut; it only decides whether a bad network second is blamed on the
    // CPU.
    lastHostLate = hostLate;

    const bool decBad =
        m.clientFresh &&
        ((m.queueP95Us > intervalUs / 2 && m.decodeP95Us > intervalUs * 80 / 100) ||
         (m.dropsDecode > 0 && (m.decodeP95Us > intervalUs * 65 / 100 || m.decodeQueueMax > 3)));

    // Comes before settling and the streaks, so a single bad second undoes a probe where an
    // ordinary cut takes two.
    if (probe) {
        if (!m.clientFresh) return rollbackProbe(nowUs);
        // Too few frames to judge: the second doesn't count down, and the probe lasts longer.
        if (m.encFrames < 10) return std::nullopt;
        if (netBad || encBad || decBad) return rollbackProbe(nowUs);
        if (--probe->remainingSecs > 0) return std::nullopt;
        (probe->lever == Lever::fps ? fpsBackoffSec : bitrateBackoffSec) = backoffStartSec;
        probe.reset();
        increaseHoldUntilUs = nowUs + increaseHoldUs;
        cleanStreak = 0;
        return std::nullopt;
    }

    // Seconds measured while a change takes effect can't start a streak, though `netCleanSecs`
    // above keeps counting.
    if (nowUs < settleUntilUs) {
        clearStreaks();
        return std::nullopt;
    }

    if (capForCpu && netCapKbps < startNetCapKbps && netCleanSecs >= cpuCapCleanSecs &&
        nowUs >= increaseHoldUntilUs) {
        netCleanSecs = 0;
        clearStreaks();
        capForCpu = false;
        if (auto d = setRung(rungIdx, startNetCapKbps, RateReason::probe, nowUs, false)) return d;
    }
    // Raises by a quarter or 2000, whichever is more: 20000 to 25000, 4000 to 6000. Each raise
    // needs ten new clean seconds.
    if (netCapKbps < startNetCapKbps && netCleanSecs >= 10 && nowUs >= increaseHoldUntilUs) {
        netCleanSecs = 0;
        clearStreaks();
        const int64_t raised =
            std::min(std::max(netCapKbps * 125 / 100, netCapKbps + 2000), startNetCapKbps);
        // The raise is a rate change like any other: the caller must apply and announce it.
        if (auto d = setRung(rungIdx, raised, RateReason::probe, nowUs, false)) return d;
    }

    if (m.encFrames < 10) return std::nullopt;

    badNetStreak = netBad ? badNetStreak + 1 : 0;
    badNetCpuSecs = netBad ? badNetCpuSecs + (hostLate ? 1 : 0) : 0;
    badEncodeStreak = encBad ? badEncodeStreak + 1 : 0;
    badDecodeStreak = decBad ? badDecodeStreak + 1 : 0;

    if (badNetStreak >= 2) {
        // Taken before the streaks are cleared; one late second out of two is enough to blame the
        // CPU.
        const bool cpu = badNetCpuSecs * 2 >= badNetStreak;
        clearStreaks();
        // Cuts from the rate in use: with a cap of 40000 but 20000 sent, the new cap is 16000,
        // where 80% of the cap would change nothing.
        const int64_t newCap = std::max(std::min(currentKbps, netCapKbps) * 80 / 100, floorKbps);
        if (newCap >= netCapKbps) return std::nullopt;
        // One cut for the link clears this, and later CPU cuts can't set it again until the cap is
        // back at its start.
        capForCpu = cpu && (capForCpu || netCapKbps >= startNetCapKbps);
        auto d =
            setRung(rungIdx, newCap, cpu ? RateReason::encode : RateReason::network, nowUs, false);
        if (d) d->cpu = cpu;
        return d;
    }
    if (badEncodeStreak >= 2) {
        clearStreaks();
        if (rungIdx == 0) return std::nullopt;
        int64_t target = rungIdx - 1;
        if (supersededShare > 0.05) {
            // The encoder only manages encFrames per second: go straight to a rung it can keep.
            for (int64_t i = static_cast<int64_t>(ladder.size()) - 1; i >= 0; --i) {
                // At 144 fps with 65 frames finished this picks 60 instead of 120; the minimum
                // ensures at least one rung down.
                if (ladder[static_cast<size_t>(i)] <= m.encFrames) {
                    target = std::min(target, i);
                    break;
                }
            }
        }
        return setRung(target, netCapKbps, RateReason::encode, nowUs, false);
    }
    if (badDecodeStreak >= 2) {
        clearStreaks();
        if (rungIdx == 0) return std::nullopt;
        return setRung(rungIdx - 1, netCapKbps, RateReason::decode, nowUs, false);
    }

    // Stricter than the absence of a bad verdict, leaving a middle range where the rate neither
    // falls nor rises.
    const bool clean = m.clientFresh && nowUs >= increaseHoldUntilUs && !netBad && !encBad &&
                       !decBad && supersededShare < 0.01 && m.encQueueP95Us < 7000 &&
                       static_cast<double>(m.encFrames) >= 0.75 * static_cast<double>(currentFps) &&
                       m.decodeP95Us < intervalUs * 70 / 100 && m.queueP95Us < intervalUs / 4 &&
                       m.dropsNet == 0 && m.dropsDecode == 0 && loss < 0.002;
    if (!clean) {
        cleanStreak = 0;
        return std::nullopt;
    }
    cleanStreak += 1;
    // The streak survives when neither probe may start, so each further clean second tries again.
    if (cleanStreak < cleanSecsBeforeProbe) return std::nullopt;
    // From 40000 kbps up, frame rate is tried first, below that bitrate; the other lever follows
    // if the first declines.
    if (currentKbps >= 40'000) {
        if (auto d = probeFpsUp(m, supersededShare, nowUs)) return d;
        return probeBitrateUp(nowUs);
    }
    if (auto d = probeBitrateUp(nowUs)) return d;
    return probeFpsUp(m, supersededShare, nowUs);
}

}  // namespace ovrin::host
