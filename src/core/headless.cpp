/*
 * Receives a host's media over UDP and consumes it without showing it: video frames are counted
 * and may go to a dump file, audio is queued and thrown away, and a status line is printed about
 * once a second. The receive loop checks each datagram's token, hands fragments to the
 * reassembler, and sends finished frames through a channel to the session loop, which also takes
 * control events and decides why the session ends. The two loops share the statistics, the clock
 * estimate and the audio queue, which guard their state with mutexes or atomics. Hellos and
 * telemetry start only once the shared ready flag is set, while pings start at once.
 */
#include "core/headless.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <variant>

#include "base/stage_sampler.h"
#include "base/thread_name.h"
#include "base/utf8.h"
#include "core/log.h"
#include "core/net.h"
#include "core/reassembly.h"
#include "wire/control.h"
#include "wire/media.h"

namespace ovrin::core::headless {

namespace {

// Wide enough to subtract a signed 64-bit offset from an unsigned 64-bit time without wrapping.
// The __extension__ keyword keeps pedantic builds from complaining about the non-standard type.
__extension__ typedef __int128 i128;

// The caller holds the mutex that guards the window. Once a list reaches the cap, later samples
// are ignored until take_window empties it, so a window nobody collects stays bounded and
// describes its earliest samples.
void pushSample(std::vector<uint32_t>& list, uint64_t v) {
    if (list.size() < Stats::windowCap) list.push_back(wire::clampUs(v));
}

}  // namespace

// Time zero is the first call in this process, fixed by the thread-safe set-up of the static.
// Values can therefore be compared only within one process, and the first ones may be 0.
uint64_t now_us() {
    static const uint64_t start = monotonicUs();
    return monotonicUs() - start;
}

// --- Stats ------------------------------------------------------------------------------------

void Stats::record_rtt(uint64_t v) {
    // Kept apart from the window, so the status line can show the latest value without consuming
    // the samples that telemetry needs.
    last_rtt_us.store(v);
    std::lock_guard lock(mu_);
    pushSample(window_.rtt, v);
}
void Stats::record_reasm(uint64_t v) {
    std::lock_guard lock(mu_);
    pushSample(window_.reasm, v);
}
void Stats::record_cap_to_rx(uint64_t v) {
    std::lock_guard lock(mu_);
    pushSample(window_.cap_to_rx, v);
}
void Stats::record_end_to_end(uint64_t v) {
    // Raises the maximum without a lock. A failed exchange reloads `cur`, so the loop ends as soon
    // as another thread has stored something at least as large: with v = 900 and cur = 500, a
    // concurrent 1000 makes cur 1000 and nothing is written.
    uint64_t cur = e2e_max_us.load();
    while (v > cur && !e2e_max_us.compare_exchange_weak(cur, v)) {
    }
    std::lock_guard lock(mu_);
    pushSample(window_.e2e, v);
}
// Swaps in an empty window under the lock, so each sample lands in exactly one window and the
// caller can sort and average without holding up the recording threads.
Stats::Window Stats::take_window() {
    std::lock_guard lock(mu_);
    return std::exchange(window_, Window{});
}

// The 64-bit sum keeps many 32-bit samples from overflowing. The division truncates, so {1, 2}
// gives 1, and an empty list gives 0 instead of dividing by zero.
uint32_t sample_avg(const std::vector<uint32_t>& v) {
    if (v.empty()) return 0;
    uint64_t sum = 0;
    for (uint32_t s : v) sum += s;
    return wire::clampUs(sum / v.size());
}
// Taken by value because the sort reorders the list; the caller's copy keeps its arrival order.
uint32_t sample_p95(std::vector<uint32_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[p95Index(v.size())];
}
// A result of 0 can mean either no samples or a real minimum of 0.
uint32_t sample_min(const std::vector<uint32_t>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// --- AudioQueue -------------------------------------------------------------------------------

void AudioQueue::push(uint32_t seq, uint32_t rate, uint8_t channels,
                      std::span<const int16_t> samples) {
    std::lock_guard lock(mu_);
    // Sequence numbers are compared only within one format. A change of rate or channel count
    // takes the other branch, where numbering may start anywhere.
    if (rate_ == rate && channels_ == channels) {
        // A lastSeq_ of 0 means there is nothing to compare with yet, so the next packet is
        // accepted whatever its number.
        if (lastSeq_ != 0 && seq != lastSeq_ + 1) {
            // A repeated or older packet is dropped; a far jump ahead (the host restarted its
            // numbering, or a long outage) starts over rather than refusing audio for good.
            if (static_cast<int32_t>(seq - lastSeq_) <= 0) return;
            // Packets missing in between: after 10, packet 14 gives a gap of 3. The signed
            // comparison above and this unsigned subtraction both keep working when the number
            // wraps past 32 bits.
            uint32_t gap = seq - lastSeq_ - 1;
            if (gap >= 1000)
                queue_.clear();
            else
                lost += gap;
        }
    } else {
        // Queued samples carry no format of their own, so those of the old format must go before
        // the new rate and channel count apply.
        queue_.clear();
        rate_ = rate;
        channels_ = channels;
    }
    lastSeq_ = seq;
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    uint64_t v = uint64_t{rate_} * channels_;
    // Limits latency: above 120 ms of sound, the oldest samples go until about 40 ms remain. At
    // 48000 Hz stereo v is 96000, so the limit is 11520 samples; a queue of 12000 loses 8160 and
    // keeps 3840. The channel check also guards the division below.
    if (channels_ != 0 && queue_.size() > v * 120 / 1000) {
        // Rounded down to whole groups of one sample per channel, so that the channels stay in
        // step after the cut.
        uint64_t d = channels_ * ((queue_.size() - v / 25) / channels_);
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(d));
    }
    // Counts accepted packets only; repeated and older ones have returned above.
    packets += 1;
}

// Fills all of `out`, padding with silence, and returns how many samples are real. Playback starts
// once prebufferMs of sound is queued, and a queue that runs dry must fill up to that mark again.
size_t AudioQueue::pop(std::span<int16_t> out, uint32_t prebufferMs) {
    std::lock_guard lock(mu_);
    if (!started_) {
        uint64_t v = uint64_t{rate_} * channels_;
        // At 48000 Hz stereo a prebuffer of 20 ms needs 20 * 96 = 1920 samples. Below 1000 samples
        // a second, which includes the state before a format is known, v / 1000 would be 0 and any
        // queue, even an empty one, would count as full enough.
        if (v < 1000 || queue_.size() < prebufferMs * (v / 1000)) {
            std::fill(out.begin(), out.end(), 0);
            return 0;
        }
        started_ = true;
    }
    size_t have = queue_.size();
    size_t k = std::min(out.size(), have);
    std::copy_n(queue_.begin(), k, out.begin());
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(k));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), 0);
    // Only a real shortfall restarts the prebuffering; a request that takes exactly the last
    // sample leaves playback started.
    if (have < out.size()) started_ = false;
    return k;
}

// Counts whole milliseconds. At 48000 Hz stereo, 2015 samples are 20 ms and do not exceed a limit
// of 20, while 2016 are 21 ms and do. With no usable format it answers false, so a loop that
// drains until this turns false still ends.
bool AudioQueue::holds_more_than_ms(uint64_t ms) const {
    std::lock_guard lock(mu_);
    uint64_t v = uint64_t{rate_} * channels_;
    if (v < 1000) return false;
    return queue_.size() / (v / 1000) > ms;
}

size_t AudioQueue::length() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

// --- InputSender ------------------------------------------------------------------------------

InputSender::InputSender(Channel<Bytes>::Sender tx, std::shared_ptr<Stats> stats, Fd inputSocket,
                         ClockFn clock)
    : tx_(std::move(tx)),
      stats_(std::move(stats)),
      inputSocket_(std::move(inputSocket)),
      clock_(std::move(clock)) {}

// A message that cannot be framed is dropped without notice to the caller. The frame is built
// before the lock is taken, so the mutex covers only the hand-over to the channel.
void InputSender::send_tcp(uint8_t type, ByteSpan payload) {
    auto frame = wire::controlFrame(type, payload);
    if (!frame) return;
    std::lock_guard lock(mu_);
    tx_.send(std::move(*frame));
}

// Lets through at most one request per 200 ms, whichever threads ask. The exchange picks a single
// winner; a loser gets the winner's time in `last` and goes through the interval check again.
void InputSender::request_keyframe() {
    // Raised to at least 1 because a stored 0 means that no request has been made yet.
    uint64_t t = std::max<uint64_t>(clock_(), 1);
    uint64_t last = lastKeyframeRequest_.load();
    while (true) {
        if (last != 0 && satSub(t, last) < 200000) return;
        if (lastKeyframeRequest_.compare_exchange_weak(last, t)) break;
    }
    send_tcp(static_cast<uint8_t>(wire::ControlMessageType::KeyframeRequest), {});
    // Two counters for two readers: the status line resets this one each time it prints, while
    // telemetry reports the other as a running total.
    stats_->keyframe_requests += 1;
    stats_->keyframe_reqs += 1;
}

// --- ClockSync --------------------------------------------------------------------------------

void ClockSync::add(uint64_t rttUs, int64_t offsetUs) {
    // The offset comes from the sample with the shortest round trip among the last 32, since a
    // short trip leaves the least room for error. With (900, 40), (300, 55) and (500, 60) the
    // offset is 55; among equal trips the oldest wins.
    std::lock_guard lock(mu_);
    if (samples_.size() >= 32) samples_.pop_front();
    samples_.emplace_back(rttUs, offsetUs);
    // Searched afresh on each call, because the sample just evicted may have been the best one.
    // This also lets the estimate follow clocks that drift apart.
    auto best = samples_.begin();
    for (auto it = samples_.begin(); it != samples_.end(); ++it)
        if (it->first < best->first) best = it;
    offset_ = best->second;
    valid_ = true;
}
bool ClockSync::valid() const {
    std::lock_guard lock(mu_);
    return valid_;
}
// Means something only once valid() has returned true. It is host time minus local time:
// deliverFrame subtracts it from a capture time to get local time.
int64_t ClockSync::offset_us() const {
    std::lock_guard lock(mu_);
    return offset_;
}

Bytes build_telemetry_report(Stats& stats, bool clockValid, uint64_t intervalMs, uint32_t seq,
                             uint32_t lastFrameId, uint32_t token) {
    // Takes the samples away, so each report covers only the time since the one before and
    // building one has a side effect. A stage without samples reports 0.
    Stats::Window w = stats.take_window();
    wire::TelemetryReport rep;
    rep.token = token;
    auto& t = rep.telemetry;
    t.schema = 2;
    t.flags = clockValid ? wire::ClientTelemetry::clockValid : 0;
    // The field has 16 bits: an interval of 70000 ms is sent as 65535 rather than wrapping to
    // 4464.
    t.intervalMs = static_cast<uint16_t>(std::min<uint64_t>(intervalMs, 65535));
    t.seq = seq;
    t.lastFrameId = lastFrameId;
    t.rttMinUs = sample_min(w.rtt);
    t.rttP95Us = sample_p95(w.rtt);
    t.capToRxAvgUs = sample_avg(w.cap_to_rx);
    t.capToRxP95Us = sample_p95(w.cap_to_rx);
    t.reasmAvgUs = sample_avg(w.reasm);
    t.reasmP95Us = sample_p95(w.reasm);
    t.queueAvgUs = sample_avg(w.queue);
    t.queueP95Us = sample_p95(w.queue);
    t.decodeAvgUs = sample_avg(w.decode);
    t.decodeP95Us = sample_p95(w.decode);
    t.presentAvgUs = sample_avg(w.present);
    t.presentP95Us = sample_p95(w.present);
    t.e2eAvgUs = sample_avg(w.e2e);
    t.e2eP95Us = sample_p95(w.e2e);
    // These counters are read without being reset, so the totals in a later report make up for a
    // report lost on the way; the window samples of a lost report are gone.
    t.framesRx = stats.frames_rx;
    t.framesRendered = stats.frames_rendered;
    t.dropsNet = stats.drops_net;
    t.dropsDecode = stats.drops_decode;
    t.nacksSent = stats.nacks_sent;
    t.keyframeReqs = stats.keyframe_reqs;
    t.pktsExpected = stats.pkts_expected;
    t.pktsMissingOrig = stats.pkts_missing_orig;
    t.mftQueuedMax = 0;
    t.decodeQueueMax = 0;
    t.pktsExpectedBig = stats.pkts_expected_big;
    t.pktsMissingBig = stats.pkts_missing_big;
    return rep.encode();
}

// --- Media receiver ---------------------------------------------------------------------------

void UdpRx::send(ByteSpan bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The address is stored in network order already, unlike the port, which needs converting. run
    // compares the same field directly with a datagram's source address.
    to.sin_addr.s_addr = p_.hostAddr;
    to.sin_port = htons(p_.hostPort);
    sendDatagram(p_.socket.get(), bytes, to);
}

void UdpRx::sendHello(uint64_t now) {
    // Set whether or not the datagram gets out, so a failing socket is retried at the normal pace
    // instead of on every tick.
    lastHelloUs_ = now;
    send(wire::UdpHello{p_.token, reasm_.lastDelivered()}.encode());
}

void UdpRx::sendPing(uint64_t now) {
    lastPingUs_ = now;
    // `now` must come from p_.now(), because handle measures the matching pong against that clock.
    send(wire::Ping{p_.token, now}.encode());
}

void UdpRx::sendNack(uint32_t frameId, std::span<const uint16_t> indices) {
    wire::Nack n;
    n.token = p_.token;
    n.frameId = frameId;
    n.indices.assign(indices.begin(), indices.end());
    send(n.encode());
    // Counts messages, not the fragments they ask for. As with keyframe requests, one counter is
    // reset by the status line and the other keeps a total for telemetry.
    p_.stats->nacks += 1;
    p_.stats->nacks_sent += 1;
}

void UdpRx::notePass(uint64_t waitUs, uint64_t stepUs, std::string_view label,
                     const std::string& err) {
    // A pass is logged only when its wait or its work took more than 50 ms, and only until
    // maxStallLines is reached, so a long bad spell cannot fill the log.
    if ((waitUs <= 50000 && stepUs <= 50000) || stallLines_ >= maxStallLines) return;
    auto next = reasm_.next();
    core_log("udp-rx stall: recv " + std::to_string(waitUs / 1000) + " ms, " + std::string(label) +
             " " + std::to_string(stepUs / 1000) + " ms, err=" + err + ", frames pending " +
             std::to_string(reasm_.slotCount()) + ", next " +
             (next ? std::to_string(*next) : std::string("none")) + ", max_seen " +
             std::to_string(reasm_.maxSeen()));
    ++stallLines_;
}

void UdpRx::deliverFrame(ReassembledFrame&& f) {
    // The time of completion, not of this call, so a delay in between does not distort the
    // figures.
    uint64_t now = f.completeUs;
    std::optional<uint64_t> captureLocal;
    if (p_.clock->valid()) {
        // The estimate can put a capture before local time zero: a capture at 1000000 with an
        // offset of 1200000 gives -200000. Such a frame keeps no capture time, and the latency
        // figures below skip it.
        i128 v = i128(f.captureUs) - i128(p_.clock->offset_us());
        if (v >= 0 && v <= i128(UINT64_MAX)) captureLocal = static_cast<uint64_t>(v);
    }
    p_.stats->record_reasm(satSub(now, f.firstSeenUs));
    if (captureLocal) {
        // Frames that needed a NACK are left out, so a repair's delay does not pass for transit
        // time. The second test keeps the unsigned difference from wrapping when the estimate puts
        // the capture after the arrival.
        if (f.nacks == 0 && f.firstSeenUs >= *captureLocal)
            p_.stats->record_cap_to_rx(f.firstSeenUs - *captureLocal);
        // Sum and count of the time from capture to complete frame; the session loop turns them
        // into the average on its status line.
        if (*captureLocal < now) {
            p_.stats->cap_sum_us += now - *captureLocal;
            p_.stats->cap_count += 1;
        }
    }
    p_.stats->frames += 1;
    p_.stats->frames_rx += 1;
    Frame out;
    out.capture_local_us = captureLocal;
    out.data = std::move(f.data);
    out.first_seen = f.firstSeenUs;
    out.complete_us = now;
    out.id = f.id;
    out.key = f.key;
    out.repaired = f.repaired();
    p_.frames.send(std::move(out));
}

// Decides whether to drop a packet on purpose, to simulate loss. The generator is a xorshift whose
// state lives in the parameters, so the same seed repeats the same pattern. The seed must not be
// 0, because a zero state stays zero.
bool UdpRx::lose() {
    if (p_.loss <= 0) return false;
    uint64_t x = p_.rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p_.rng = x;
    // Lies in [0, 1), so a loss of 1 drops everything and a loss of 0.05 drops those whose
    // remainder is below 50000.
    double r = static_cast<double>(x % 1000000) / 1000000.0;
    return r < p_.loss;
}

void UdpRx::handle(ByteSpan pkt) {
    auto h = wire::UdpHeader::read(pkt);
    // Comes before anything is recorded: a datagram with another token must not move
    // last_heard_us, or stray traffic would hide a silent host.
    if (!h || h->token != p_.token) return;
    p_.stats->last_heard_us.store(p_.now());
    reasm_.onPacket(p_.now());
    switch (h->mediaKind()) {
        case wire::MediaKind::VideoFragment: {
            // Only video fragments are subject to simulated loss, and only after the packet has
            // counted as heard, so a high loss setting does not look like a silent host.
            if (lose()) return;
            auto f = wire::VideoFragment::decode(pkt);
            if (!f) return;
            uint64_t t = p_.now();
            auto res = reasm_.onFragment(t, *f);
            if (res == Reassembler::FragmentResult::stored ||
                res == Reassembler::FragmentResult::overBudget)
                p_.stats->bytes += f->payload.size();
            return;
        }
        case wire::MediaKind::Pong: {
            // One sample feeds three users: the clock estimate, the statistics and the
            // reassembler.
            auto s = pong_sample(pkt, p_.now());
            if (!s) return;
            p_.clock->add(s->rtt_us, s->offset_us);
            p_.stats->record_rtt(s->rtt_us);
            reasm_.onRtt(s->rtt_us);
            return;
        }
        case wire::MediaKind::FrameAnnounce: {
            if (auto a = wire::FrameAnnounce::decode(pkt))
                reasm_.onAnnounce(p_.now(), a->lastFrameId);
            return;
        }
        case wire::MediaKind::AudioPacket: {
            auto a = wire::AudioPacket::decode(pkt);
            if (!a) return;
            // Two bytes make one little-endian sample, so 0x34 0x12 becomes 0x1234. An odd last
            // byte is ignored: 5 bytes give 2 samples.
            std::vector<int16_t> samples(a->pcm.size() / 2);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<int16_t>(a->pcm[2 * i] | (a->pcm[2 * i + 1] << 8));
            p_.audio->push(a->seq, a->sampleRate, a->channels, samples);
            return;
        }
        default:
            return;
    }
}

// Timed work of the receiver. run calls it between packets, so everything here shares the
// receiving thread and needs no lock against handle.
void UdpRx::tick(uint64_t now) {
    lastTickUs_ = now;
    // Pings go out before the session is ready too, so the clock estimate can settle early. With
    // telemetry on they are four times as frequent, which gives each report more samples.
    if (satSub(now, lastPingUs_) >= (p_.telemetry ? 50000u : 200000u)) sendPing(now);
    if (hellosStarted_) {
        // Hellos repeat every 50 ms until the first video arrives, since any of them may be lost,
        // and then once a second.
        uint64_t every = reasm_.firstVideoUs() == 0 ? 50000 : 1000000;
        if (satSub(now, lastHelloUs_) >= every) sendHello(now);
    } else if (p_.stats->ready.load()) {
        hellosStarted_ = true;
        // Starts the first telemetry interval here, so the time spent waiting for readiness is not
        // reported.
        lastTelemetryUs_ = now;
        sendHello(now);
    } else {
        // Until the session is ready, neither telemetry nor the reassembler's timed work runs.
        return;
    }
    if (p_.telemetry && satSub(now, lastTelemetryUs_) >= 500000) {
        // The time that really passed, in milliseconds: a tick that comes after 503400 us reports
        // 503, not the nominal 500.
        uint64_t interval = satSub(now, lastTelemetryUs_) / 1000;
        lastTelemetryUs_ = now;
        ++telemetrySeq_;
        send(build_telemetry_report(*p_.stats, p_.clock->valid(), interval, telemetrySeq_,
                                    reasm_.lastDelivered(), p_.token));
    }
    reasm_.tick(now);
}

void UdpRx::run() {
    setThreadName("udp-rx");
    uint64_t now = p_.now();
    // A session that is ready already says hello at once instead of waiting for the first tick.
    if (p_.stats->ready.load()) {
        hellosStarted_ = true;
        sendHello(now);
    }
    sendPing(now);
    lastTelemetryUs_ = lastTickUs_ = now;
    // A longer datagram would be cut to this size by recvfrom.
    Bytes buf(2048);
    if (p_.stop->load()) return;
    uint64_t passEnd = now;
    while (true) {
        const char* label = "recv";
        std::string err = "none";
        ssize_t n = -1;
        // The short wait bounds how long a quiet socket can delay the tick and the check of the
        // stop flag.
        if (waitReadable(p_.socket.get(), 2)) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            do {
                // Does not block even after the wait reported data, because the kernel may still
                // discard a datagram between the two calls.
                n = ::recvfrom(p_.socket.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                err = std::string("os error ") + std::to_string(errno);
            } else if (from.sin_family == AF_INET && from.sin_addr.s_addr == p_.hostAddr) {
                label = "handle";
            } else {
                // A datagram from another address is treated as if nothing had arrived: the label
                // stays "recv", so handle is not called.
                n = -1;
            }
        } else {
            err = "timed out";
        }
        uint64_t t1 = p_.now();
        if (std::string_view(label) == "handle")
            handle(ByteSpan(buf.data(), static_cast<size_t>(n)));
        uint64_t t2 = p_.now();
        // At most about one tick per millisecond, checked on every pass so that a steady stream of
        // packets cannot starve it.
        if (satSub(t2, lastTickUs_) >= 1000) tick(t2);
        uint64_t t3 = p_.now();
        uint64_t step = satSub(t2, t1);
        // Only the longer of the two steps is reported, under its own name.
        if (satSub(t3, t2) > step) {
            step = t3 - t2;
            label = "tick";
        }
        uint64_t wait = satSub(t1, passEnd);
        // Taken before the logging, so time spent writing a stall line shows up in the wait of the
        // next pass.
        passEnd = p_.now();
        notePass(wait, step, label, err);
        if (p_.stop->load()) return;
    }
}

void udp_rx_loop(UdpRxParams params) {
    UdpRx rx(std::move(params));
    rx.run();
}

// --- Environment hooks ------------------------------------------------------------------------

double parse_drop(const char* value) {
    if (!value) return 0;
    std::string_view s(value);
    // from_chars does not accept a leading plus sign, so one is removed here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double p = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
    // The whole text must be a number: "5" gives 0.05, while "5%" and an empty string give 0,
    // which means no simulated loss.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
    return p / 100.0;
}

// Accepts a whole decimal number with an optional plus sign. "-5", "5 " and "4294967296", which is
// one too large, all give nothing.
static std::optional<uint32_t> parseU32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::pair<uint32_t, uint32_t>> parse_viewport(std::string_view value) {
    // Splits at the first 'x', so "1280x720" gives both numbers, while "1280x720x2" fails because
    // "720x2" is not a number.
    auto x = value.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto w = parseU32(value.substr(0, x));
    auto h = parseU32(value.substr(x + 1));
    if (!w || !h) return std::nullopt;
    return std::make_pair(*w, *h);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Must come first: the decoding below trusts each lead byte and reads the bytes after it
    // without checking the end of the string.
    std::string s = utf8Repair(text);
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = c;
        // The decoded value is what reveals control characters above ASCII: the bytes C2 9B give
        // (2 << 6) | 0x1B = 0x9B, which is escaped below.
        if (len == 2) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        if (len == 3) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        if (len == 4)
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                 (s[i + 3] & 0x3F);
        if (cp == '"') {
            out += "\\\"";
        } else if (cp == '\\') {
            out += "\\\\";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            char b[16];
            std::snprintf(b, sizeof b, "\\u{%x}", cp);
            out += b;
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    return out + "\"";
}

// --- Run loop ---------------------------------------------------------------------------------

namespace {

// write(2) that reports a reader gone away as EPIPE rather than ending the process by SIGPIPE.
ssize_t writeNoSigpipe(int fd, const uint8_t* data, size_t size) {
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // Blocks the signal for this thread only. A SIGPIPE caused by write goes to the writing
    // thread, so it stays pending here and can be removed.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigpending(&pending);
    // A SIGPIPE that was pending before the write belongs to someone else and must not be
    // swallowed below.
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        // A zero timeout takes the pending signal without waiting. It has to happen before the old
        // mask returns, or the signal would be delivered at that moment.
        const timespec now{};
        while (sigtimedwait(&pipeSet, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The signal calls may have changed errno, and writeSome decides by it what to do next.
    errno = error;
    return n;
}

}  // namespace

// --- Dump file --------------------------------------------------------------------------------

Error DumpWriter::failure(const std::string& what) const {
    return Error(what).context("dump " + escapeControl(path_));
}

Result<std::shared_ptr<DumpWriter>> DumpWriter::open(const std::string& path) {
    std::shared_ptr<DumpWriter> w(new DumpWriter());
    w->path_ = path;
    // Checked because c_str() ends at the first NUL for the system calls, which would open a file
    // with a shorter name.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(w->failure("file name contained an unexpected NUL byte"));
    // Success does not mean that a descriptor is open: a FIFO without a reader is accepted, and
    // pump tries again later.
    if (auto r = w->tryOpen(); !r) return std::unexpected(r.error());
    return w;
}

Result<void> DumpWriter::write(ByteSpan data) {
    // After giving up, write and pump succeed without doing anything, so the failure is reported
    // once.
    if (givenUp_) return {};
    size_t done = 0;
    // Writes directly only when nothing is queued, since new data must not overtake older bytes.
    // If 60 of 100 bytes go out, the other 40 are copied to the backlog and added to waiting_.
    if (backlog_.empty() && fd_) {
        auto n = writeSome(data);
        if (!n) return std::unexpected(n.error());
        done = *n;
    }
    if (done < data.size()) {
        backlog_.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done), data.end());
        waiting_ += data.size() - done;
    }
    // Bounds the memory that a slow or absent reader can cost.
    if (waiting_ > backlogLimit) return giveUp();
    return {};
}

Result<void> DumpWriter::pump() {
    if (givenUp_) return {};
    if (!fd_) {
        if (auto r = tryOpen(); !r) return r;
        // The FIFO still has no reader; that is no error, and the backlog waits for the next call.
        if (!fd_) return {};
    }
    while (!backlog_.empty()) {
        const Bytes& front = backlog_.front();
        auto n = writeSome(ByteSpan(front).subspan(sent_));
        if (!n) return std::unexpected(n.error());
        // Queued chunks are not empty, so zero bytes written means the descriptor takes no more
        // for now. sent_ remembers how far into the front chunk the writing got.
        if (*n == 0) break;
        sent_ += *n;
        waiting_ -= *n;
        if (sent_ == front.size()) {
            backlog_.pop_front();
            sent_ = 0;
        }
    }
    return {};
}

// Allows up to a second for the backlog to drain. Data still left then counts as a failure, so a
// cut-off dump does not pass for a complete one.
Result<void> DumpWriter::finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (true) {
        if (auto r = pump(); !r) return r;
        // Without a descriptor there is nothing to poll, so a FIFO nobody reads ends the wait at
        // once.
        if (backlog_.empty() || !fd_) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitWritable(fd_.get(), static_cast<int>(left.count()))) break;
    }
    if (!backlog_.empty()) return giveUp();
    return {};
}

Result<void> DumpWriter::tryOpen() {
    // With O_NONBLOCK, opening a FIFO that has no reader fails with ENXIO instead of blocking, and
    // later writes return early instead of stalling the session loop.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) {
        fd_ = Fd(fd);
        return {};
    }
    // Saved first, because the stat call below may overwrite errno.
    const int error = errno;
    struct stat st {};
    // ENXIO can have other causes, so the path must really be a FIFO before this counts as "no
    // reader yet".
    if (error == ENXIO && ::stat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return {};
    return std::unexpected(failure(std::strerror(error)));
}

// Returns how many bytes went out, which is fewer than asked when the descriptor is full. Only
// real failures become errors. An open descriptor is required.
Result<size_t> DumpWriter::writeSome(ByteSpan data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = writeNoSigpipe(fd_.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A write of zero bytes sets no errno, so it is reported as EIO; retrying it could loop
        // without end.
        if (n <= 0) return std::unexpected(failure(std::strerror(n < 0 ? errno : EIO)));
        done += static_cast<size_t>(n);
    }
    return done;
}

bool DumpWriter::waitWritable(int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLOUT);
}

Result<void> DumpWriter::giveUp() {
    // Built before the state is cleared, as the message needs the count of waiting bytes.
    const Error error =
        failure("takes no more data (" + std::to_string(waiting_) + " bytes not written)");
    backlog_.clear();
    waiting_ = sent_ = 0;
    fd_ = Fd();
    givenUp_ = true;
    return std::unexpected(error);
}

namespace {

std::string byeText(uint8_t reason) {
    if (reason == 1) return "另一台设备连接了被控端，本会话已被顶替";
    if (reason == 2) return "被控端那边断开了连接";
    return "被控端结束了会话";
}

// Counts code points by skipping continuation bytes, which have the form 10xxxxxx: the two bytes
// C3 A9 count as one character.
size_t charCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string firstChars(std::string_view s, size_t count) {
    size_t n = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of the next character, so the cut does not fall inside a
            // multi-byte sequence.
            if (n == count) break;
            ++n;
        }
    }
    return std::string(s.substr(0, i));
}

std::string fmt(const char* f, auto... args) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, f, args...);
    // snprintf returns the length the full text would have had, so the result is limited to the
    // 511 bytes that fit in the buffer.
    return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

// Returns the host's goodbye text when it ended the session, nothing when the time limit was
// reached, and an error when the connection was lost or the dump failed.
Result<std::optional<std::string>> headless_session_loop(net::Connection& conn,
                                                         const Options& options,
                                                         std::ostream& err) {
    DumpWriter* dump = options.dump.get();
    uint64_t start = now_us();
    uint64_t lastLine = start;
    uint64_t framesTotal = 0, keyframesTotal = 0, audioAtLine = 0;
    std::optional<std::string> endText;
    bool lost = false;  // the end was not asked for: the connection failed
    bool byeSeen = false;
    bool viewportDone = false;
    std::vector<int16_t> scratch(960);
    Stats& stats = *conn.stats;
    AudioQueue& audio = *conn.audio;

    auto handleEvent = [&](net::Event& ev) {
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, net::event::CursorShape>) {
                    err << fmt("cursor shape %08x %ux%u hot=(%u,%u)\n", e.id, unsigned{e.width},
                               unsigned{e.height}, unsigned{e.hot_x}, unsigned{e.hot_y});
                } else if constexpr (std::is_same_v<T, net::event::Clipboard>) {
                    err << "clipboard from host: " << charCount(e.text)
                        << " chars: "
                        // Qualified: unqualified, a std::string argument picks std::quoted, which
                        // passes a host's terminal escapes through raw.
                        << headless::quoted(firstChars(e.text, 40)) << "\n";
                } else if constexpr (std::is_same_v<T, net::event::StreamTargets>) {
                    err << fmt("stream targets rev=%u reason=%u fps=%u kbps=%u\n", e.revision,
                               unsigned{e.reason}, unsigned{e.fps}, e.kbps);
                } else if constexpr (std::is_same_v<T, net::event::Bye>) {
                    endText = byeText(e.reason);
                    byeSeen = true;
                    // A Bye also overrides a Closed handled earlier, so the session then ends as
                    // an ordinary one.
                    lost = false;
                } else if constexpr (std::is_same_v<T, net::event::Closed>) {
                    // A host closes the connection right after its Bye, so both often wait
                    // here together. The Bye came first on the stream and says why; the close
                    // that follows it says nothing more, whichever pass takes it.
                    if (!byeSeen) {
                        endText = e.text;
                        lost = true;
                    }
                }
            },
            ev);
    };

    while (true) {
        uint64_t now = now_us();
        // Counts whole seconds: at 9999999 us a limit of 10 is not reached yet.
        if (options.seconds && satSub(now, start) / 1000000 >= *options.seconds) break;
        while (true) {
            auto r = conn.events.tryRecv();
            if (r.status != Channel<net::Event>::Status::value) break;
            handleEvent(*r.value);
        }
        if (endText) break;
        // last_heard_us may be older than this loop or still 0, so silence is measured from the
        // loop's start at the earliest.
        if (satSub(now, std::max(start, stats.last_heard_us.load())) > hostSilenceLimitUs) {
            endText = hostSilentText;
            lost = true;
            break;
        }
        // The division truncates, so this first holds after three full seconds. The flag makes it
        // happen once, whether or not the variable is set.
        if (!viewportDone && satSub(now_us(), start) / 1000000 > 2) {
            viewportDone = true;
            const char* v = std::getenv("OVRIN_TEST_VIEWPORT");
            if (v && utf8Valid(v)) {
                if (auto vp = parse_viewport(v)) {
                    err << "sending viewport " << vp->first << "x" << vp->second << "\n";
                    // Each side is limited to 16 bits before the cast, so 70000 is sent as 65535
                    // rather than 4464.
                    Bytes payload =
                        ByteWriter(4)
                            .u16(static_cast<uint16_t>(std::min<uint32_t>(vp->first, 65535)))
                            .u16(static_cast<uint16_t>(std::min<uint32_t>(vp->second, 65535)))
                            .take();
                    conn.input->send_tcp(static_cast<uint8_t>(wire::ControlMessageType::Viewport),
                                         payload);
                }
            }
        }
        // The limit of 50 ms keeps events, the dump backlog and the status line moving when no
        // frames come.
        auto got =
            conn.frames.recvUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        if (got.status == Channel<Frame>::Status::disconnected) {
            // The media receiver ended: the control channel says why, or silence ends it.
            while (true) {
                auto e = conn.events.recvUntil(std::chrono::steady_clock::now() +
                                               std::chrono::milliseconds(500));
                if (e.status != Channel<net::Event>::Status::value) break;
                handleEvent(*e.value);
                // A goodbye settles the matter. After a mere close the loop keeps listening, as a
                // goodbye would give a better reason.
                if (endText && !lost) break;
            }
            if (!endText) {
                endText = connectionLostText;
                lost = true;
            }
            break;
        }
        if (got.status == Channel<Frame>::Status::value) {
            Frame& f = *got.value;
            // Packs three values: the width in the top 16 bits, the height in the next 16 and a
            // frame id in the low 32. Zero means that no change is waiting.
            uint64_t ss = stats.stream_size.load();
            // The signed difference orders ids across a wrap: frame 2 against 4294967295 gives 3,
            // so it counts as later.
            if (ss != 0 && f.key && static_cast<int32_t>(f.id - static_cast<uint32_t>(ss)) >= 0) {
                err << "stream now " << (ss >> 48) << "x" << ((ss >> 32) & 0xFFFF)
                    << " from keyframe " << f.id << "\n";
                // Cleared so that the change is announced once.
                stats.stream_size.store(0);
            }
            ++framesTotal;
            if (f.key) ++keyframesTotal;
            if (f.capture_local_us) stats.record_end_to_end(satSub(now_us(), *f.capture_local_us));
            stats.frames_rendered += 1;
            if (dump) {
                if (auto w = dump->write(f.data); !w) return std::unexpected(w.error());
            }
        }
        // Runs on every pass, with or without a frame, so queued data moves on as soon as the
        // reader has room.
        if (dump) {
            if (auto w = dump->pump(); !w) return std::unexpected(w.error());
        }
        while (audio.holds_more_than_ms(20)) audio.pop(scratch, 0);

        now = now_us();
        if (satSub(now, lastLine) >= 1000000) {
            // Rates use the time that really passed: 63 frames in 1.05 s print as 60.0 fps.
            double e = static_cast<double>(now - lastLine) / 1e6;
            lastLine = now;
            // Each exchange reads and clears in one step, so anything counted meanwhile goes to
            // the next line instead of being lost.
            uint64_t frames = stats.frames.exchange(0), bytes = stats.bytes.exchange(0),
                     nacks = stats.nacks.exchange(0), dropped = stats.dropped.exchange(0),
                     kreq = stats.keyframe_requests.exchange(0),
                     e2eMax = stats.e2e_max_us.exchange(0), capSum = stats.cap_sum_us.exchange(0),
                     capCount = stats.cap_count.exchange(0);
            uint64_t rtt = stats.last_rtt_us.load();
            uint64_t packets = audio.packets.load();
            double cap = capCount ? static_cast<double>(capSum) / capCount / 1000.0 : 0.0;
            err << fmt(
                "%5.1f fps  %6.1f Mbit/s  采集→收齐 %5.2f ms (max %5.2f)  rtt %4.2f ms  "
                "重传 %llu "
                "丢帧 %llu 关键帧请求 %llu  ",
                frames / e, bytes * 8 / e / 1e6, cap, e2eMax / 1000.0, rtt / 1000.0,
                static_cast<unsigned long long>(nacks), static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(kreq));
            // A session the host started without sound has no audio to count.
            if (conn.info.audio)
                err << fmt("音频包 %llu/s 丢 %llu",
                           static_cast<unsigned long long>(packets - audioAtLine),
                           static_cast<unsigned long long>(audio.lost.load()));
            else
                err << "音频 关";
            err << "\n";
            // The packet counter is not reset, so the next line subtracts this value to get its
            // own share.
            audioAtLine = packets;
        }
    }
    if (dump) {
        if (auto r = dump->finish(); !r) return std::unexpected(r.error());
    }
    err << "received " << framesTotal << " frames (" << keyframesTotal << " keyframes)\n";
    err.flush();
    if (lost) return std::unexpected(Error(*endText));
    return endText;
}

Result<void> run(net::Connection&& connection, const Options& options, std::ostream& err) {
    // Moved into a local, so the connection is destroyed when this function returns.
    net::Connection conn = std::move(connection);
    auto r = headless_session_loop(conn, options, err);
    if (!r) return std::unexpected(r.error());
    if (*r) err << **r << "\n";
    err.flush();
    return {};
}

Result<void> run(net::Connection&& connection, const Options& options) {
    return run(std::move(connection), options, std::cerr);
}

}  // namespace ovrin::core::headless
