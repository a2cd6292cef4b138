/*
 * Turns the viewer's running totals and the host's half-second stage statistics into interval
 * records, pacing and bitrate decisions, and a periodic log line. `TelemetryIntake` is filled by
 * `add` and emptied by `take`, whose result reaches `SessionMetrics::tick` inside a
 * `TickSnapshot`. `tick` first builds the interval record, then adds the snapshot to a one-second
 * and a five-second window; every second tick closes the first window and steps the pacer and then
 * the rate controller, and every tenth prints and clears the second. `SessionMetrics` has no lock,
 * so its ticks must not overlap.
 */
#include "host/session/session_metrics.h"

#include <algorithm>
#include <cstdio>

#include "wire/control.h"

namespace ovrin::host {

using nlohmann::json;

// --- TelemetryIntake ------------------------------------------------------------------------

bool TelemetryIntake::add(const wire::ClientTelemetry& report, uint64_t nowUs) {
    std::lock_guard l(mu_);
    if (prev_) {
        // Unsigned subtraction keeps the order right when the sequence number wraps: 1 after
        // 0xFFFFFFFF gives 2 and is accepted, while 5 after 7 gives 0xFFFFFFFE, above half the
        // range, and is refused. A repeat gives 0. The first report has nothing to be compared
        // with and is taken whatever its number.
        uint32_t ahead = report.seq - lastSeq_;
        if (ahead == 0 || ahead > 0x80000000u) return false;
    }
    ClientTelemetryDelta d;
    d.raw = report;
    d.receivedUs = nowUs;
    const wire::ClientTelemetry zero{};
    // `p` may refer to the value inside `prev_`, so `prev_` must not be overwritten until all the
    // deltas below are computed.
    const wire::ClientTelemetry& p = prev_ ? *prev_ : zero;
    // The totals may wrap between two reports and the difference still holds: from 0xFFFFFFF0 to
    // 0x10 is 32.
    d.dFramesRx = report.framesRx - p.framesRx;
    d.dFramesRendered = report.framesRendered - p.framesRendered;
    d.dDropsNet = report.dropsNet - p.dropsNet;
    d.dDropsDecode = report.dropsDecode - p.dropsDecode;
    d.dNacksSent = report.nacksSent - p.nacksSent;
    d.dKeyframeReqs = report.keyframeReqs - p.keyframeReqs;
    d.dPktsExpected = report.pktsExpected - p.pktsExpected;
    d.dPktsMissingOrig = report.pktsMissingOrig - p.pktsMissingOrig;
    d.dPktsExpectedBig = report.pktsExpectedBig - p.pktsExpectedBig;
    d.dPktsMissingBig = report.pktsMissingBig - p.pktsMissingBig;
    prev_ = report;
    lastSeq_ = report.seq;
    lastReceivedUs_ = nowUs;
    pending_.push_back(d);
    return true;
}

TelemetryIntake::Taken TelemetryIntake::take() {
    std::lock_guard l(mu_);
    Taken t;
    // The swap hands over the whole list and leaves an empty one behind, so no report is delivered
    // twice. `lastReceivedUs_` is kept, which lets the age of the last report keep growing over
    // ticks that bring none.
    t.deltas.swap(pending_);
    t.lastReceivedUs = lastReceivedUs_;
    return t;
}

// --- SessionMetrics -------------------------------------------------------------------------

SessionMetrics::SessionMetrics(bool telemetryEnabled, AdaptiveController adaptive,
                               PaceController pace)
    : telemetryEnabled_(telemetryEnabled), adaptive_(std::move(adaptive)), pace_(pace) {}

// Reads the controllers without stepping them. Since `tick` calls this before `oneSecondStep`, the
// targets and the pace in the record are those in force during the interval, not the ones this
// tick is about to choose.
json SessionMetrics::intervalRecord(const TickSnapshot& s) const {
    const auto& enc = s.enc;
    const auto& udp = s.udp;
    // A tick covers half a second, so counts are doubled to give rates per second: 30 captured
    // frames become 60 fps, and 500,000 bytes become 500,000 * 8 * 2 / 1000 = 8000 kbps. Counts
    // such as `keyframes` and `retransmits` stay per tick.
    json host = {
        {"cap_fps", s.cap.count * 2},
        {"cap_delay_avg_us", s.cap.avgUs},
        {"cap_delay_p95_us", s.cap.p95Us},
        {"enc_fps", enc.encoded * 2},
        {"enc_queue_avg_us", enc.encQueue.avgUs},
        {"enc_queue_p95_us", enc.encQueue.p95Us},
        {"encode_avg_us", enc.encode.avgUs},
        {"encode_p95_us", enc.encode.p95Us},
        {"enc_superseded", enc.superseded},
        {"enc_dropped", enc.dropped},
        {"keyframes", enc.keyframes},
        {"send_queue_avg_us", udp.sendQueue.avgUs},
        {"send_queue_p95_us", udp.sendQueue.p95Us},
        {"send_late_p95_us", udp.sendLate.p95Us},
        {"tx_pace_avg_us", udp.txPace.avgUs},
        {"tx_pace_p95_us", udp.txPace.p95Us},
        {"cap_to_tx_avg_us", udp.capToTx.avgUs},
        {"cap_to_tx_p95_us", udp.capToTx.p95Us},
        {"send_kbps", udp.bytes * 8 * 2 / 1000},
        {"retransmits", udp.retransmits},
        {"send_errors", udp.sendErrors},
        {"pace_mbps", pace_.mbps},
    };
    json rec = {{"event", "interval"},
                {"target_fps", adaptive_.currentFps},
                {"target_kbps", adaptive_.currentKbps},
                {"host", std::move(host)}};
    // Without a new report the record has no "client" key at all, so a reader can tell silence
    // from zeros.
    if (s.deltas.empty()) return rec;

    // `add` appends in accepted order, so the last entry is the newest report. Latencies and flags
    // come from it alone, while the counters and queue maxima below cover all the reports of the
    // tick.
    const wire::ClientTelemetry& r = s.deltas.back().raw;
    bool clockValid = r.flags & 1;
    uint64_t transit = 0;
    // Capture-to-receive minus capture-to-send leaves the estimated time on the network: 9000 us
    // and 4000 us give 5000 us. It stays 0 when the clock flag is off or the average is 0, and
    // also when the send side is the larger, where the unsigned subtraction would wrap.
    if (clockValid && r.capToRxAvgUs != 0)
        transit = r.capToRxAvgUs > udp.capToTx.avgUs ? r.capToRxAvgUs - udp.capToTx.avgUs : 0;
    // The positions in `sums` follow the order of `v` in the loop and are read by number further
    // down, so a counter added or moved in one place must be moved in the others too. Positions 6
    // and 7 feed the loss percentage.
    uint32_t sums[10] = {};
    uint16_t mftMax = 0, decQueueMax = 0;
    for (const auto& d : s.deltas) {
        const uint32_t v[10] = {d.dFramesRx,      d.dFramesRendered,  d.dDropsNet,
                                d.dDropsDecode,   d.dNacksSent,       d.dKeyframeReqs,
                                d.dPktsExpected,  d.dPktsMissingOrig, d.dPktsExpectedBig,
                                d.dPktsMissingBig};
        for (int i = 0; i < 10; ++i) sums[i] += v[i];
        mftMax = std::max(mftMax, d.raw.mftQueuedMax);
        decQueueMax = std::max(decQueueMax, d.raw.decodeQueueMax);
    }
    // 500 packets expected and 10 missing give 2.0. An interval in which nothing was expected
    // counts as no loss instead of dividing by zero.
    double lossPct = sums[6] == 0 ? 0.0 : static_cast<double>(sums[7]) * 100.0 / sums[6];
    rec["client"] = {
        {"seq", r.seq},
        {"last_frame_id", r.lastFrameId},
        {"interval_ms", r.intervalMs},
        {"clock_valid", clockValid},
        {"vsync", static_cast<bool>(r.flags & 2)},
        {"tearing", static_cast<bool>(r.flags & 4)},
        {"rtt_min_us", r.rttMinUs},
        {"rtt_p95_us", r.rttP95Us},
        {"cap_to_rx_avg_us", r.capToRxAvgUs},
        {"cap_to_rx_p95_us", r.capToRxP95Us},
        {"net_transit_est_avg_us", transit},
        {"reasm_avg_us", r.reasmAvgUs},
        {"reasm_p95_us", r.reasmP95Us},
        {"queue_avg_us", r.queueAvgUs},
        {"queue_p95_us", r.queueP95Us},
        {"decode_avg_us", r.decodeAvgUs},
        {"decode_p95_us", r.decodeP95Us},
        {"present_avg_us", r.presentAvgUs},
        {"present_p95_us", r.presentP95Us},
        {"e2e_avg_us", r.e2eAvgUs},
        {"e2e_p95_us", r.e2eP95Us},
        {"d_frames_rx", sums[0]},
        {"d_frames_rendered", sums[1]},
        {"d_drops_net", sums[2]},
        {"d_drops_decode", sums[3]},
        {"d_nacks_sent", sums[4]},
        {"d_keyframe_reqs", sums[5]},
        {"d_pkts_expected", sums[6]},
        {"d_pkts_missing_orig", sums[7]},
        {"d_pkts_expected_big", sums[8]},
        {"d_pkts_missing_big", sums[9]},
        {"loss_pct", lossPct},
        {"mft_queued_max", mftMax},
        {"decode_queue_max", decQueueMax},
    };
    return rec;
}

// Feeds both windows from the same snapshot. Counts and sums add up, but a p95 can't be merged
// from parts, so the window keeps the largest p95 among its ticks, which is a worst case and not
// the p95 of the whole window.
void SessionMetrics::addToWindows(const TickSnapshot& s) {
    const auto& enc = s.enc;
    const auto& udp = s.udp;
    oneSec_.capFrames += s.cap.count;
    oneSec_.capDelayP95Us = std::max(oneSec_.capDelayP95Us, s.cap.p95Us);
    oneSec_.encFrames += enc.encoded;
    oneSec_.encSuperseded += enc.superseded;
    oneSec_.encQueueP95Us = std::max(oneSec_.encQueueP95Us, enc.encQueue.p95Us);
    // The sum is kept instead of the tick's average so that busy ticks weigh more: 10 frames of 4
    // ms and 30 frames of 8 ms make 280 / 40 = 7 ms, where averaging the two averages would give
    // 6.
    oneSecEncSumUs_ += enc.encode.sumUs;
    oneSec_.encodeP95Us = std::max(oneSec_.encodeP95Us, enc.encode.p95Us);
    oneSec_.sendQueueP95Us = std::max(oneSec_.sendQueueP95Us, udp.sendQueue.p95Us);
    oneSec_.sendLateP95Us = std::max(oneSec_.sendLateP95Us, udp.sendLate.p95Us);
    oneSec_.sendErrors += udp.sendErrors;
    oneSecClientReports_ += static_cast<int64_t>(s.deltas.size());
    for (const auto& d : s.deltas) {
        const auto& r = d.raw;
        // Zero means "no sample" both in a report and in the window. Without these two tests a
        // report lacking a round-trip time would pull the minimum to 0, or the first real value
        // could never replace the initial 0.
        if (r.rttMinUs != 0 && (oneSec_.rttMinUs == 0 || oneSec_.rttMinUs > r.rttMinUs))
            oneSec_.rttMinUs = r.rttMinUs;
        oneSec_.rttP95Us = std::max<uint64_t>(oneSec_.rttP95Us, r.rttP95Us);
        oneSec_.queueP95Us = std::max<uint64_t>(oneSec_.queueP95Us, r.queueP95Us);
        oneSec_.decodeP95Us = std::max<uint64_t>(oneSec_.decodeP95Us, r.decodeP95Us);
        oneSec_.decodeQueueMax = std::max(oneSec_.decodeQueueMax, r.decodeQueueMax);
        oneSec_.dropsNet += d.dDropsNet;
        oneSec_.dropsDecode += d.dDropsDecode;
        oneSec_.pktsExpected += d.dPktsExpected;
        oneSec_.pktsMissingOrig += d.dPktsMissingOrig;
        oneSec_.pktsExpectedBig += d.dPktsExpectedBig;
        oneSec_.pktsMissingBig += d.dPktsMissingBig;
    }

    capFrames5_ += s.cap.count;
    capRefines5_ += s.capRefines;
    capDelaySum5_ += s.cap.sumUs;
    capDelayMax5_ = std::max(capDelayMax5_, s.cap.maxUs);
    encFrames5_ += enc.encoded;
    encDropped5_ += enc.dropped;
    encKeyframes5_ += enc.keyframes;
    encSum5_ += enc.encode.sumUs;
    encMax5_ = std::max(encMax5_, enc.encode.maxUs);
    pipeSum5_ += enc.pipeline.sumUs;
    pipeMax5_ = std::max(pipeMax5_, enc.pipeline.maxUs);
    udpBytes5_ += udp.bytes;
    udpRetrans5_ += udp.retransmits;
    udpErrors5_ += udp.sendErrors;
    // The five-second line looks at the newest report of a tick, unlike the one-second window
    // above, which goes through all of them.
    if (!s.deltas.empty()) {
        const auto& r = s.deltas.back().raw;
        hasClient5_ = true;
        clientE2eP95_5_ = std::max(clientE2eP95_5_, r.e2eP95Us);
        clientDecodeP95_5_ = std::max(clientDecodeP95_5_, r.decodeP95Us);
        clientPresentP95_5_ = std::max(clientPresentP95_5_, r.presentP95Us);
    }
}

void SessionMetrics::oneSecondStep(uint64_t now, uint64_t lastTelemetryReceivedUs,
                                   TickResult& out) {
    // A receive time later than `now` counts as age 0; the plain unsigned difference would wrap to
    // a huge age.
    uint64_t age = now > lastTelemetryReceivedUs ? now - lastTelemetryReceivedUs : 0;
    // Client figures count as fresh when telemetry is on, a report has ever arrived (time 0 means
    // none), at least one fell into this window, and the last is at most 2 s old.
    bool fresh = telemetryEnabled_ && lastTelemetryReceivedUs != 0 && oneSecClientReports_ > 0 &&
                 age <= 2'000'000;
    // The window is copied and cleared before any controller runs, so the next tick starts from
    // zero whatever they decide.
    OneSecMetrics m = oneSec_;
    m.encodeAvgUs = m.encFrames >= 1 ? oneSecEncSumUs_ / static_cast<uint64_t>(m.encFrames) : 0;
    m.clientFresh = fresh;
    oneSec_ = OneSecMetrics{};
    oneSecEncSumUs_ = 0;
    oneSecClientReports_ = 0;

    // Read before the pacer steps, so the log line and the record can name the pace that was in
    // force until now.
    int64_t oldMbps = pace_.mbps;
    if (auto next = pace_.step(m.pktsExpected, m.pktsMissingOrig, m.pktsExpectedBig,
                               m.pktsMissingBig, fresh, now)) {
        PaceChange pc;
        pc.oldMbps = oldMbps;
        pc.newMbps = *next;
        pc.logLine = "pace " + std::to_string(oldMbps) + " -> " + std::to_string(*next) +
                     " Mbps (large-frame loss " + std::to_string(m.pktsMissingBig) + "/" +
                     std::to_string(m.pktsExpectedBig) + " pkts, all " +
                     std::to_string(m.pktsMissingOrig) + "/" + std::to_string(m.pktsExpected) + ")";
        pc.record = {{"event", "pace_change"},
                     {"old_mbps", oldMbps},
                     {"new_mbps", *next},
                     {"pkts_expected", m.pktsExpected},
                     {"pkts_missing", m.pktsMissingOrig},
                     {"pkts_expected_big", m.pktsExpectedBig},
                     {"pkts_missing_big", m.pktsMissingBig},
                     {"drops_net", m.dropsNet}};
        out.pace = std::move(pc);
    }
    // Asked after the pacer's step and before the rate controller's, so the controller judges this
    // second knowing where the pacer ended up.
    m.paceAtFloor = pace_.atFloor(now);
    out.decision = adaptive_.step(m, now);
    out.second = m;
}

// Formats and then clears the five-second window. Ten ticks of 500 ms make the 5.0 divisor: 300
// frames print as 60 fps, and 12,500,000 bytes as 20.0 Mbps.
std::string SessionMetrics::statisticsLine() {
    // Average per frame in milliseconds from a sum in microseconds: 40,000 us over 10 frames is
    // 4.0 ms. With no frames the divisor becomes 1, and a sum of 0 prints as 0.0.
    auto perFrame = [](uint64_t sum, int64_t n) {
        return static_cast<double>(sum) / static_cast<double>(std::max<int64_t>(n, 1)) / 1000.0;
    };
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "target %dfps/%dkbps | capture %.0f fps (XShm %.1f/%.1f ms) | encode %.0f fps "
        "avg %.1f max %.1f ms (drop %d, key %d, refine %d) | display\u2192enc %.1f/%.1f ms | send "
        "%.1f Mbps, retx %d, err %d",
        static_cast<int>(adaptive_.currentFps), static_cast<int>(adaptive_.currentKbps),
        capFrames5_ / 5.0, perFrame(capDelaySum5_, capFrames5_), capDelayMax5_ / 1000.0,
        encFrames5_ / 5.0, perFrame(encSum5_, encFrames5_), encMax5_ / 1000.0,
        static_cast<int>(encDropped5_), static_cast<int>(encKeyframes5_),
        static_cast<int>(capRefines5_), perFrame(pipeSum5_, encFrames5_), pipeMax5_ / 1000.0,
        static_cast<double>(udpBytes5_) * 8.0 / 5.0 / 1e6, static_cast<int>(udpRetrans5_),
        static_cast<int>(udpErrors5_));
    // Copied out because `buf` is written again for the client part.
    std::string line = buf;
    // What holds the bitrate below where the session started: a busy CPU or the link.
    if (adaptive_.netCapKbps < adaptive_.startNetCapKbps) {
        const std::string by = adaptive_.capForCpu ? " (cpu)" : " (network)";
        // The first " |" follows the target, so the cause lands right behind it, as in "target
        // 60fps/8000kbps (cpu) | capture".
        line.insert(line.find(" |"), by);
    }
    if (hasClient5_) {
        std::snprintf(buf, sizeof buf, " | client p95 e2e %.1f dec %.1f pres %.1f ms",
                      clientE2eP95_5_ / 1000.0, clientDecodeP95_5_ / 1000.0,
                      clientPresentP95_5_ / 1000.0);
        line += buf;
    }
    // The maxima have to be cleared along with the sums, or one spike would show in all later
    // lines.
    capFrames5_ = capRefines5_ = encFrames5_ = encDropped5_ = encKeyframes5_ = 0;
    capDelaySum5_ = capDelayMax5_ = encSum5_ = encMax5_ = pipeSum5_ = pipeMax5_ = 0;
    udpBytes5_ = udpRetrans5_ = udpErrors5_ = 0;
    clientE2eP95_5_ = clientDecodeP95_5_ = clientPresentP95_5_ = 0;
    hasClient5_ = false;
    return line;
}

TickResult SessionMetrics::tick(const TickSnapshot& s) {
    TickResult out;
    out.interval = intervalRecord(s);
    // Has to run before the step below, so that the closing window includes this tick.
    addToWindows(s);
    ++tickIndex_;
    // The index was just raised from 0, so tick 1 gives the interval record alone, tick 2 also
    // closes a one-second window, and tick 10 does that and prints the line, with the targets as
    // they stand after the step.
    if (tickIndex_ % 2 == 0) oneSecondStep(s.nowUs, s.lastTelemetryReceivedUs, out);
    if (tickIndex_ % 10 == 0) out.statsLine = statisticsLine();
    return out;
}

// --- Helpers --------------------------------------------------------------------------------

std::string rateChangeLogLine(const RateDecision& d) {
    // The rates named here are the controller's targets; the encoder may be running at a scaled or
    // reduced rate.
    return "adapt [" + rateDecisionName(d) + "] rev=" + std::to_string(d.revision) + ": " +
           std::to_string(d.oldFps) + "fps/" + std::to_string(d.oldKbps) + "kbps -> " +
           std::to_string(d.newFps) + "fps/" + std::to_string(d.newKbps) + "kbps (net_cap " +
           std::to_string(d.netCapKbps) + "kbps)";
}

json rateChangeRecord(const RateDecision& d) {
    return {{"event", "rate_change"}, {"reason", rateDecisionName(d)}, {"reason_code", d.reason},
            {"old_fps", d.oldFps},    {"old_kbps", d.oldKbps},         {"new_fps", d.newFps},
            {"new_kbps", d.newKbps},  {"net_cap_kbps", d.netCapKbps},  {"revision", d.revision}};
}

bool silenceExceeded(std::optional<uint64_t> silenceUs, std::chrono::microseconds limit) {
    // No value counts as not silent. The comparison is strict: silence of exactly the limit is
    // still accepted.
    return silenceUs && *silenceUs > static_cast<uint64_t>(limit.count());
}

std::string silenceReason(uint64_t silenceUs) {
    // Whole seconds, rounded down: 20,900,000 us reads as 20 s.
    return "nothing from the client for " + std::to_string(silenceUs / 1'000'000) + " s";
}

}  // namespace ovrin::host
