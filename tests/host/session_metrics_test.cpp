/*
 * Follows client reports from intake to the host's interval records, per-second summaries and log
 * lines. The intake turns running totals into differences, a test copies those with made-up host
 * counters into a snapshot, and tick adds the snapshot up. A tick stands for half a second, so the
 * second tick closes a second and the tenth gives a statistics line. Times are plain numbers in
 * microseconds, and the metrics object keeps its sums between ticks.
 */
#include "host/session/session_metrics.h"

#include <gtest/gtest.h>

#include <optional>

namespace ovrin::host {
namespace {

// The packet counts are running totals, as the client sends them, and not amounts since its last
// report.
wire::ClientTelemetry report(uint32_t seq, uint32_t pktsExpected = 0, uint32_t missing = 0) {
    wire::ClientTelemetry t;
    t.seq = seq;
    t.pktsExpected = pktsExpected;
    t.pktsMissingOrig = missing;
    return t;
}

// Sessions begin at 60 fps and 20000 kbps, the figures that the rate cut further down starts from.
SessionMetrics makeMetrics(bool telemetry) {
    AdaptiveController a(1920, 1080, 60, 60, 20000, 1'000'000);
    return SessionMetrics(telemetry, a, PaceController(900));
}

TEST(TelemetryIntake, OutOfOrderReportIsDroppedAndDeltasFollowTheLastAccepted) {
    TelemetryIntake in;
    EXPECT_TRUE(in.add(report(5, 100, 1), 10));
    EXPECT_TRUE(in.add(report(7, 250, 4), 20));
    EXPECT_FALSE(in.add(report(6, 200, 2), 30));
    // Neither an older nor an equal sequence number is accepted, so a report delivered twice is
    // not counted twice.
    EXPECT_FALSE(in.add(report(7, 250, 4), 40));  // repeated
    auto t = in.take();
    ASSERT_EQ(t.deltas.size(), 2u);
    EXPECT_EQ(t.deltas[0].dPktsExpected, 100u);  // the first report gives its totals
    // 250 - 100 = 150, taken from report 5 and not from the dropped report 6, whose total was 200.
    EXPECT_EQ(t.deltas[1].dPktsExpected, 150u);
    EXPECT_EQ(t.deltas[1].dPktsMissingOrig, 3u);
    // The dropped reports at 30 and 40 do not move the time of the last accepted one.
    EXPECT_EQ(t.lastReceivedUs, 20u);
    EXPECT_TRUE(in.take().deltas.empty());
}

TEST(TelemetryIntake, SequenceWrapIsNewerAndTotalsWrap) {
    TelemetryIntake in;
    ASSERT_TRUE(in.add(report(0xFFFFFFFF, 0xFFFFFFF0), 1));
    // Sequence 1 is two steps after 0xFFFFFFFF when counted modulo 2^32, so it is newer although
    // the number is smaller. The total wraps the same way: 0x10 - 0xFFFFFFF0 = 0x20.
    EXPECT_TRUE(in.add(report(1, 0x10), 2));
    auto t = in.take();
    ASSERT_EQ(t.deltas.size(), 2u);
    EXPECT_EQ(t.deltas[1].dPktsExpected, 0x20u);
}

TEST(SessionMetrics, WithoutReportsIntervalHasNoClientAndNothingIsFresh) {
    auto m = makeMetrics(true);
    TickSnapshot s;
    s.nowUs = 2'000'000;
    s.cap.count = 30;
    auto r1 = m.tick(s);
    EXPECT_FALSE(r1.interval.contains("client"));
    EXPECT_EQ(r1.interval["event"], "interval");
    // 30 frames in half a second are shown as a rate of 60.
    EXPECT_EQ(r1.interval["host"]["cap_fps"], 60);
    EXPECT_FALSE(r1.second);
    s.nowUs += 500'000;
    auto r2 = m.tick(s);
    ASSERT_TRUE(r2.second);
    EXPECT_FALSE(r2.second->clientFresh);
    // The two ticks of 30 frames added together.
    EXPECT_EQ(r2.second->capFrames, 60);
    EXPECT_EQ(r2.second->encodeAvgUs, 0u);  // no frames encoded
}

TEST(SessionMetrics, FiveReportsInOneTickAreSummedAndTheNewestNamesTheSeq) {
    auto m = makeMetrics(true);
    TelemetryIntake in;
    // Each report raises the totals by 100 expected and 1 missing, so the sums are 500 and 5, a
    // loss of 1 %.
    for (uint32_t i = 1; i <= 5; ++i) in.add(report(i, i * 100, i), 1'000'000 + i);
    auto t = in.take();
    TickSnapshot s;
    s.deltas = t.deltas;
    s.lastTelemetryReceivedUs = t.lastReceivedUs;
    s.nowUs = 1'100'000;
    auto r = m.tick(s);
    ASSERT_TRUE(r.interval.contains("client"));
    EXPECT_EQ(r.interval["client"]["seq"], 5);
    EXPECT_EQ(r.interval["client"]["d_pkts_expected"], 500);
    EXPECT_EQ(r.interval["client"]["d_pkts_missing_orig"], 5);
    EXPECT_DOUBLE_EQ(r.interval["client"]["loss_pct"].get<double>(), 1.0);
    // The second tick brings no report, yet the second still counts as fresh and keeps the 500
    // packets, because it covers both ticks and the last report is about 0.6 s old.
    s.deltas.clear();
    s.nowUs += 500'000;
    auto r2 = m.tick(s);
    ASSERT_TRUE(r2.second);
    EXPECT_TRUE(r2.second->clientFresh);
    EXPECT_EQ(r2.second->pktsExpected, 500u);
}

TEST(SessionMetrics, ReportsCountAsFreshOnlyInTelemetrySessions) {
    auto m = makeMetrics(false);
    TickSnapshot s;
    s.deltas.push_back({});
    // Received at the very time of the tick, so age cannot be the reason it is not fresh; the
    // telemetry flag is.
    s.lastTelemetryReceivedUs = 1'000'000;
    s.nowUs = 1'000'000;
    m.tick(s);
    auto r = m.tick(s);
    ASSERT_TRUE(r.second);
    EXPECT_FALSE(r.second->clientFresh);
}

TEST(SessionMetrics, EncodeAverageIsPerFrameOfTheSecond) {
    auto m = makeMetrics(true);
    TickSnapshot s;
    s.enc.encoded = 30;
    // A sum over the tick's 30 frames. Two ticks give 240000 µs over 60 frames, which is 4000
    // each.
    s.enc.encode.sumUs = 30 * 4000;
    m.tick(s);
    auto r = m.tick(s);
    ASSERT_TRUE(r.second);
    EXPECT_EQ(r.second->encFrames, 60);
    EXPECT_EQ(r.second->encodeAvgUs, 4000u);
}

TEST(SessionMetrics, StatisticsLineEveryTenthTickThenReset) {
    auto m = makeMetrics(true);
    TickSnapshot s;
    s.cap.count = 30;
    s.cap.sumUs = 30 * 2000;
    s.cap.maxUs = 5000;
    s.enc.encoded = 30;
    s.enc.encode.sumUs = 30 * 3000;
    s.enc.encode.maxUs = 7000;
    s.udp.bytes = 1'250'000;  // 2.5 MB/s -> 20 Mbit/s
    s.capRefines = 1;         // the refinement frames are counted apart from captured ones
    // Ten ticks make 5 s, so 300 frames show as 60 fps, and the one refinement per tick adds up to
    // 10.
    for (int i = 1; i <= 9; ++i) EXPECT_FALSE(m.tick(s).statsLine) << i;
    auto r = m.tick(s);
    ASSERT_TRUE(r.statsLine);
    const std::string& line = *r.statsLine;
    // The start and the middle of the line are checked separately, leaving out the target's own
    // figures.
    EXPECT_EQ(line.rfind("target ", 0), 0u) << line;
    EXPECT_NE(
        line.find(
            "| capture 60 fps (XShm 2.0/5.0 ms) | encode 60 fps avg 3.0 max 7.0 ms "
            "(drop 0, key 0, refine 10) | display\u2192enc 0.0/0.0 ms | send 20.0 Mbps, retx 0, "
            "err 0"),
        std::string::npos)
        << line;
    EXPECT_EQ(line.find("client p95"), std::string::npos);
    // Ten empty ticks fill the next line. Any count left over from the first ten would show up in
    // it as a value other than 0.
    for (int i = 1; i <= 9; ++i) m.tick(TickSnapshot{});
    auto quiet = m.tick(TickSnapshot{});
    ASSERT_TRUE(quiet.statsLine);
    EXPECT_NE(quiet.statsLine->find("capture 0 fps"), std::string::npos) << *quiet.statsLine;
    EXPECT_NE(quiet.statsLine->find("refine 0)"), std::string::npos) << *quiet.statsLine;
}

TEST(SessionSilence, TwentySecondsAreToleratedAndMoreEndTheSession) {
    const auto limit = defaultSilenceLimit;
    // No silence measured yet is not a silence that is too long, and exactly 20 s is still within
    // the limit.
    EXPECT_FALSE(silenceExceeded(std::nullopt, limit));
    EXPECT_FALSE(silenceExceeded(20'000'000, limit));
    EXPECT_TRUE(silenceExceeded(20'500'000, limit));
    // Whole seconds, rounded down from 20.5.
    EXPECT_EQ(silenceReason(20'500'000), "nothing from the client for 20 s");
}

// Frames reaching the encoder late and waiting to be sent, on a perfect link: the host's own
// capture and sending are behind, so the cut it makes is the CPU's, wherever it is told.
TEST(SessionMetrics, ACutForABusyCpuIsNamedInTheLogTheRecordAndTheStatisticsLine) {
    auto m = makeMetrics(true);
    TickSnapshot s;
    s.cap.count = 30;
    // Two frame intervals at 60 fps are 33.3 ms, so 40 ms is past them.
    s.cap.p95Us = 40'000;  // more than two frame intervals at 60 fps
    s.enc.encoded = 30;
    s.udp.sendQueue.p95Us = 8'000;
    std::optional<RateDecision> cut;
    std::optional<std::string> line;
    // The cut can fall on a tick that has no statistics line, so the loop goes on to the next line
    // after it, for at most 40 ticks or 20 s.
    for (int tick = 1; tick <= 40 && !line; ++tick) {
        s.nowUs = 1'000'000 + static_cast<uint64_t>(tick) * 500'000;
        auto r = m.tick(s);
        // Keeps the first decision, since later ones would carry other rates and revisions.
        if (r.decision && !cut) cut = r.decision;
        if (cut && r.statsLine) line = r.statsLine;
    }
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->cpu);
    EXPECT_EQ(rateChangeLogLine(*cut),
              "adapt [cpu] rev=2: 60fps/20000kbps -> 60fps/16000kbps (net_cap 16000kbps)");
    EXPECT_EQ(rateChangeRecord(*cut)["reason"], "cpu");
    EXPECT_EQ(rateChangeRecord(*cut)["reason_code"], 1);  // sent as the encode reason
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("target 60fps/", 0), 0u) << *line;
    EXPECT_NE(line->find("kbps (cpu) | capture"), std::string::npos) << *line;
}

TEST(RateChange, LogLineAndRecordNameTheReason) {
    // In order: the old fps and kbps, the new fps and kbps, the network cap, the reason code and
    // the revision. The cpu mark is not given here, and the texts below name the network.
    RateDecision d{60, 20000, 48, 16000, 18000, 3, 7};
    EXPECT_EQ(rateChangeLogLine(d),
              "adapt [network] rev=7: 60fps/20000kbps -> 48fps/16000kbps (net_cap 18000kbps)");
    auto rec = rateChangeRecord(d);
    EXPECT_EQ(rec["event"], "rate_change");
    EXPECT_EQ(rec["reason"], "network");
    EXPECT_EQ(rec["reason_code"], 3);
    EXPECT_EQ(rec["revision"], 7);
}

}  // namespace
}  // namespace ovrin::host
