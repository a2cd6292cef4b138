#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/socket.h"
#include "core/channel.h"
#include "core/host_messages.h"
#include "core/reassembly.h"
#include "core/stats.h"

namespace ovrin::core {

namespace net {
struct Connection;
}

}  // namespace ovrin::core

// The headless client's clock, shared objects, media receiver and run loop.
namespace ovrin::core::headless {

// Microseconds of the monotonic clock since the first call in this process.
uint64_t now_us();

// Average (u64 sum / n, clamped to u32), 95th percentile and minimum of a sample list; 0 when
// empty.
uint32_t sample_avg(const std::vector<uint32_t>& v);
uint32_t sample_p95(std::vector<uint32_t> v);
uint32_t sample_min(const std::vector<uint32_t>& v);

// PCM audio from the host, interleaved s16. All operations take the queue's mutex.
class AudioQueue {
  public:
    void push(uint32_t seq, uint32_t rate, uint8_t channels, std::span<const int16_t> samples);
    // Copies up to out.size() samples, zero-fills the rest, returns how many were copied. Until
    // `prebufferMs` of audio is queued (after a start or an underrun) it gives silence.
    size_t pop(std::span<int16_t> out, uint32_t prebufferMs);
    // More than `ms` of audio queued (false while the format is unknown or below 1000 samples/s).
    bool holds_more_than_ms(uint64_t ms) const;
    size_t length() const;

    std::atomic<uint64_t> packets{0};  // accepted since the start
    std::atomic<uint64_t> lost{0};     // missing in the sequence since the start

  private:
    mutable std::mutex mu_;
    std::deque<int16_t> queue_;
    uint32_t rate_ = 0;
    uint32_t lastSeq_ = 0;
    uint16_t channels_ = 0;
    bool started_ = false;
};

// The sending side of the control channel, shared by the connection and the media receiver.
class InputSender {
  public:
    InputSender(Channel<Bytes>::Sender tx, std::shared_ptr<Stats> stats, Fd inputSocket,
                ClockFn clock = now_us);
    // Frames the message and queues it for `tcp-tx`; dropped once the writer has ended.
    void send_tcp(uint8_t type, ByteSpan payload);
    // KeyframeRequest, at most one per 200 ms whichever thread asks.
    void request_keyframe();

  private:
    std::mutex mu_;
    Channel<Bytes>::Sender tx_;
    std::atomic<uint64_t> lastKeyframeRequest_{0};
    std::shared_ptr<Stats> stats_;
    Fd inputSocket_;  // kept for the connection's life; this client sends no input
    ClockFn clock_;
};

// Estimate of the host clock from Pongs: the offset of the lowest-rtt sample of the last 32.
class ClockSync {
  public:
    void add(uint64_t rttUs, int64_t offsetUs);
    bool valid() const;
    int64_t offset_us() const;

  private:
    mutable std::mutex mu_;
    std::deque<std::pair<uint64_t, int64_t>> samples_;
    int64_t offset_ = 0;
    bool valid_ = false;
};

// The 120-byte TelemetryReport; empties the Stats sample window.
Bytes build_telemetry_report(Stats& stats, bool clockValid, uint64_t intervalMs, uint32_t seq,
                             uint32_t lastFrameId, uint32_t token);

// A reassembled frame, as the run loop receives it.
struct Frame {
    std::optional<uint64_t> capture_local_us;  // capture time on the local now_us clock
    Bytes data;
    uint64_t first_seen = 0;
    uint64_t complete_us = 0;
    uint32_t id = 0;
    bool key = false;
    bool repaired = false;
};

// Everything the `udp-rx` thread owns, handed over by `connect`.
struct UdpRxParams {
    Channel<Frame>::Sender frames;
    uint32_t hostAddr = 0;  // IPv4, network order
    uint16_t hostPort = 0;
    std::shared_ptr<InputSender> input;
    std::shared_ptr<Stats> stats;
    std::shared_ptr<ClockSync> clock;
    std::shared_ptr<AudioQueue> audio;
    std::shared_ptr<std::atomic<bool>> stop;
    double loss = 0;  // simulated receive loss of video fragments
    uint64_t rng = 0;
    Fd socket;
    uint32_t token = 0;
    bool telemetry = false;
    ClockFn now = now_us;  // the receiver's clock; tests step it by hand
};
// The media receiver; returns once the stop flag is set (the socket and the frames sender go
// with it, so the run loop sees the channel disconnect).
void udp_rx_loop(UdpRxParams params);

// The body of `udp-rx`: reassembly, repair requests, Hello/Ping/telemetry cadences and the
// clock estimate. `run` is the thread's loop; `handle` and `tick` are its steps, public so tests
// drive them with their own clock.
class UdpRx final : public ReassemblySink {
  public:
    explicit UdpRx(UdpRxParams p) : p_(std::move(p)), reasm_(*this) {}
    void run();
    // One datagram from the host's address.
    void handle(ByteSpan pkt);
    // Pings, UdpHellos once `Stats::ready`, telemetry, then the reassembler's repair tick.
    void tick(uint64_t now);
    // A pass of the loop that waited `waitUs` for a packet and spent `stepUs` on it: one log line
    // when either passed 50 ms, at most `maxStallLines` per connection.
    void notePass(uint64_t waitUs, uint64_t stepUs, std::string_view label, const std::string& err);
    static constexpr int maxStallLines = 200;
    const Reassembler& reassembler() const { return reasm_; }

  private:
    void deliverFrame(ReassembledFrame&& f) override;
    void sendNack(uint32_t frameId, std::span<const uint16_t> indices) override;
    void requestKeyframe() override { p_.input->request_keyframe(); }
    void framesDropped(uint64_t n) override {
        p_.stats->dropped += n;
        p_.stats->drops_net += static_cast<uint32_t>(n);
    }
    void fragmentsExpected(uint32_t n, bool big) override {
        p_.stats->pkts_expected += n;
        if (big) p_.stats->pkts_expected_big += n;
    }
    void fragmentsMissing(uint32_t n, bool big) override {
        p_.stats->pkts_missing_orig += n;
        if (big) p_.stats->pkts_missing_big += n;
    }

    void send(ByteSpan bytes);
    void sendHello(uint64_t now);
    void sendPing(uint64_t now);
    bool lose();

    UdpRxParams p_;
    Reassembler reasm_;
    uint64_t lastHelloUs_ = 0, lastPingUs_ = 0, lastTelemetryUs_ = 0, lastTickUs_ = 0;
    uint32_t telemetrySeq_ = 0;
    int stallLines_ = 0;
    bool hellosStarted_ = false;
};

// `OVRIN_DROP`: a percentage as a floating-point number; absent or unparsable gives 0.
double parse_drop(const char* value);
// `OVRIN_TEST_VIEWPORT`: "W" "x" "H", decimal numbers that fit 32 bits, optional leading "+".
std::optional<std::pair<uint32_t, uint32_t>> parse_viewport(std::string_view value);
// The clipboard preview: double quotes around it; quotes, backslashes and controls escaped.
std::string quoted(std::string_view text);

// How long the host may stay silent before the session counts as lost. 25 unanswered Pings at
// the slowest cadence: far beyond a Wi-Fi or scheduling hiccup, yet well inside the 20 s the host
// waits before it gives up on us, so the user learns of the loss first.
constexpr uint64_t hostSilenceLimitUs = 5'000'000;
// The end text of a session lost to the host's silence; it names the limit above.
inline constexpr const char* hostSilentText =
    "the connection timed out: nothing heard from the host for 5 s";
static_assert(hostSilenceLimitUs == 5'000'000, "hostSilentText names the limit");
// The end text of a session whose media receiver ended with no reason from the control side.
inline constexpr const char* connectionLostText = "connection lost";

// The `--dump` target. Each frame goes out as it is delivered, so a reader of the file or pipe
// gets it at once rather than when later frames have filled a buffer. The run loop never waits
// for the target: what a pipe or FIFO cannot take yet (its reader lags, or has not opened it
// yet) waits here in order, and a target that lets `backlogLimit` pile up, or still holds some
// at the end, is given up with an error that ends the run: the run never waits on the reader,
// and a stream cut short never passes for a whole one. Every error names the file
// ("dump PATH: ..."). Used by one thread at a time.
class DumpWriter {
  public:
    // About seven seconds of a 20 Mbit/s stream: room for a reader that starts late.
    static constexpr size_t backlogLimit = 16 << 20;

    // Creates or truncates the file (0666 before the umask). A FIFO nobody reads yet is no
    // error: it is opened once its reader comes.
    static Result<std::shared_ptr<DumpWriter>> open(const std::string& path);
    Result<void> write(ByteSpan data);
    // Writes what the target takes now of what waits.
    Result<void> pump();
    // The end of the run: a reader still draining gets a moment; what it has not taken then is
    // given up.
    Result<void> finish();

  private:
    DumpWriter() = default;
    Error failure(const std::string& what) const;
    Result<void> tryOpen();
    // Bytes the target took now: 0 when it takes none without waiting.
    Result<size_t> writeSome(ByteSpan data);
    static bool waitWritable(int fd, int ms);
    // Drops what waits and closes the target; the error says how much was lost.
    Result<void> giveUp();

    std::string path_;
    Fd fd_;  // none while a FIFO waits for its reader
    std::deque<Bytes> backlog_;
    size_t sent_ = 0;     // of backlog_.front()
    size_t waiting_ = 0;  // bytes in backlog_ not yet written
    bool givenUp_ = false;
};

struct Options {
    std::optional<uint64_t> seconds;
    // Opened by the caller before it connects, so a path that cannot be written fails before
    // any host is asked for a session.
    std::shared_ptr<DumpWriter> dump;
};

// Consumes the connection until the time limit, the host's Bye, the end of the control
// connection or a host silent for `hostSilenceLimitUs`. Statistics and notes go to `err`
// (standard error); the end text of a Bye too. Success for the ends the user asked for (time up,
// the host's Bye); a lost connection (control connection closed without a Bye, or the host
// silent) is an error carrying its reason. The connection is dropped before it returns.
Result<void> run(net::Connection&& connection, const Options& options);
Result<void> run(net::Connection&& connection, const Options& options, std::ostream& err);
// The loop itself: its end text, if any; an error for a lost connection or the dump file's error.
Result<std::optional<std::string>> headless_session_loop(net::Connection& connection,
                                                         const Options& options, std::ostream& err);

}  // namespace ovrin::core::headless
