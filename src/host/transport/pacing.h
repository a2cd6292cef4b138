#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ovrin::host {

// The highest pace rate any session may reach, in Mbit/s. Process-wide; only the command-line
// host changes it (--pace-mbps), before any session starts. The setter clamps to 100..900.
int64_t paceCapMbps();
void setPaceCapMbps(int64_t mbps);

// Rates in Mbit/s shared by the pace controller and the UDP server.
inline constexpr int64_t paceStartMbps = 750;     // session start, and the UDP server before any
inline constexpr int64_t paceCutFloorMbps = 100;  // a cut never goes below this
inline constexpr int64_t paceMinMbps = 20;        // lowest rate the UDP server accepts / uses
inline constexpr int64_t paceMaxMbps = 2000;      // highest rate the UDP server accepts

// Per-session controller of the send pace. Pure: no clock, thread or socket of its own; the
// session's metrics loop calls `step` once per second with the sums of that second's viewer
// reports and the current monotonicUs, and hands a returned rate to UdpServer::setPaceMbps.
//
// Losses that hit large frames clearly more than small ones are blamed on bursts and lower the
// pace; losses that hit both alike are random, which pacing cannot cure, and only mark
// `randomLossUntilUs` for the adaptive rate controller. Clean seconds raise the pace again.
class PaceController {
  public:
    // Starts at min(cap, 750). `capMbps` is the process-wide cap unless a test passes one.
    explicit PaceController(int64_t capMbps = paceCapMbps());

    // Big counts cover only fragments of frames with more than 48 fragments. `fresh`: a viewer
    // report arrived during that second. Returns the new rate when it changed.
    std::optional<int64_t> step(uint32_t pktsExpected, uint32_t pktsMissing,
                                uint32_t pktsExpectedBig, uint32_t pktsMissingBig, bool fresh,
                                uint64_t nowUs);

    // The pace is at its floor, or the recent loss was judged random: the adaptive controller
    // then takes loss as a network verdict.
    bool atFloor(uint64_t nowUs) const {
        return mbps <= paceCutFloorMbps || nowUs < randomLossUntilUs;
    }

    int64_t capMbps;
    int64_t mbps;
    int64_t cleanSecs = 0;
    uint64_t holdUntilUs = 0;
    uint64_t probeHoldUntilUs = 0;
    uint64_t randomLossUntilUs = 0;
};

// The controller a new session starts with: at min(cap, 750), free to climb to the process cap.
PaceController sessionPaceController();

// The send thread's pacer: a virtual clock that each paced packet advances by its time on the
// wire at the current rate. Pure; the caller passes the time and sleeps if told to.
class SendPacer {
  public:
    // Ethernet + IPv4 + UDP header bytes added to every packet's length on the wire.
    static constexpr uint64_t wireOverhead = 42;
    // Back-to-back allowance after idle, in bytes (the pace clock may lag `now` by this much).
    static constexpr uint64_t burstBytes = 16384;
    // Shorter waits are not worth a sleep; the virtual clock makes up for them later.
    static constexpr uint64_t minSleepNs = 80'000;
    static constexpr uint64_t maxSleepNs = 2'000'000;

    // Accounts one packet of `packetLen` bytes sent at `nowNs` at `mbps` (at least 1). Returns
    // the time until which the sender should wait before its next packet, or none. Only a
    // packet with `mayWait` can ask for a wait.
    std::optional<uint64_t> onPacket(size_t packetLen, bool mayWait, uint64_t nowNs, uint64_t mbps);

    void reset() { nextNs_ = 0; }
    uint64_t nextNs() const { return nextNs_; }

  private:
    uint64_t nextNs_ = 0;  // 0: not started
};

// Monotonic clock in nanoseconds, the pacer's time base (same clock as monotonicUs).
uint64_t monotonicNs();

// Sleeps until `deadlineNs` on the monotonic clock. A kernel sleep here wakes 20-90 µs late
// (less after `preparePacingThread`); with `spinNs` > 0 the sleep ends that much early and the
// rest is spun, trading CPU for punctual wake-ups. The pacer's virtual clock makes up for late
// wake-ups either way, so the achieved rate does not depend on it.
void sleepUntilNs(uint64_t deadlineNs, uint64_t spinNs);
// Cuts the calling thread's timer slack to 1 ns so short sleeps wake on time.
void preparePacingThread();

}  // namespace ovrin::host
