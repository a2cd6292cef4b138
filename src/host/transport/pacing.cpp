/*
 * Turns each second's loss counts into a send rate, and that rate into waits between packets. The
 * controller cuts the rate when loss concentrates in large frames and climbs back towards its cap
 * after clean seconds. The pacer charges every packet to a virtual clock at the rate it is given
 * and returns an absolute monotonic deadline, the form the sleep function takes. The process cap
 * is atomic; controller and pacer state is plain, so concurrent calls on one object need outside
 * locking.
 */
#include "host/transport/pacing.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace ovrin::host {

namespace {
std::atomic<int64_t> g_paceCapMbps{900};
}  // namespace

int64_t paceCapMbps() {
    return g_paceCapMbps.load(std::memory_order_relaxed);
}

void setPaceCapMbps(int64_t mbps) {
    g_paceCapMbps.store(std::clamp<int64_t>(mbps, 100, 900), std::memory_order_relaxed);
}

PaceController::PaceController(int64_t cap)
    : capMbps(cap), mbps(std::min<int64_t>(cap, paceStartMbps)) {}

PaceController sessionPaceController() {
    return PaceController(paceCapMbps());
}

std::optional<int64_t> PaceController::step(uint32_t pktsExpected, uint32_t pktsMissing,
                                            uint32_t pktsExpectedBig, uint32_t pktsMissingBig,
                                            bool fresh, uint64_t nowUs) {
    // Such a second leaves the clean count as it was; the minimum also keeps the divisor below
    // from being zero.
    if (!fresh || pktsExpectedBig < 200) return std::nullopt;

    const double large =
        static_cast<double>(std::min(pktsExpectedBig, pktsMissingBig)) / pktsExpectedBig;
    const uint32_t smallExpected =
        pktsExpected > pktsExpectedBig ? pktsExpected - pktsExpectedBig : 0;
    const uint32_t smallMissing = pktsMissing > pktsMissingBig ? pktsMissing - pktsMissingBig : 0;
    const double small =
        smallExpected >= 200
            ? static_cast<double>(std::min(smallExpected, smallMissing)) / smallExpected
            : 0.0;

    if (large > 0.02) {
        cleanSecs = 0;
        // With 1% small-frame loss the limit is 2.5%: 2.2% large-frame loss counts as random, 4%
        // goes on to the cut.
        if (large <= 2 * small + 0.005) {
            // Small frames lose about as much: random loss, which a slower pace cannot cure.
            randomLossUntilUs = nowUs + 5'000'000;
            return std::nullopt;
        }
        if (nowUs < holdUntilUs) return std::nullopt;
        // Repeated cuts from 750 give 525, 367, 256, 179, 125, then the floor of 100.
        const int64_t next = std::max<int64_t>(paceCutFloorMbps, mbps * 7 / 10);
        if (next == mbps) return std::nullopt;
        holdUntilUs = nowUs + 1'500'000;
        probeHoldUntilUs = nowUs + 15'000'000;
        mbps = next;
        return mbps;
    }
    if (large < 0.003) {
        cleanSecs += 1;
        // Clean seconds keep counting while the hold after a cut lasts, so a raise can come as
        // soon as it ends. With a cap of 900, raises take 750 to 862, then 900.
        if (cleanSecs >= 3 && mbps < capMbps && nowUs >= probeHoldUntilUs) {
            cleanSecs = 0;
            mbps = std::min(mbps * 115 / 100, capMbps);
            return mbps;
        }
        return std::nullopt;
    }
    cleanSecs = 0;
    return std::nullopt;
}

std::optional<uint64_t> SendPacer::onPacket(size_t packetLen, bool mayWait, uint64_t nowNs,
                                            uint64_t mbps) {
    const uint64_t rate = std::max<uint64_t>(mbps, 1);
    // Bytes times 8000 over Mbit/s gives nanoseconds: at 750 the burst allowance is 174762 ns.
    const uint64_t burstNs = burstBytes * 8000 / rate;
    if (nextNs_ == 0 || (nowNs > nextNs_ && nowNs - nextNs_ > burstNs))
        nextNs_ = nowNs > burstNs ? nowNs - burstNs : 0;
    nextNs_ += (packetLen + wireOverhead) * 8000 / rate;
    // A packet that may not wait has already advanced the clock, so a later one that may wait pays
    // for it.
    if (!mayWait || nextNs_ < nowNs + minSleepNs) return std::nullopt;
    // Whole microseconds, as a sleep would take them; what a sleep misses, later packets make up.
    const uint64_t aheadNs = std::min((nextNs_ - nowNs) / 1000 * 1000, maxSleepNs);
    return nowNs + aheadNs;
}

uint64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void preparePacingThread() {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void sleepUntilNs(uint64_t deadlineNs, uint64_t spinNs) {
    uint64_t now = monotonicNs();
    if (deadlineNs > now + spinNs) {
        const uint64_t wake = deadlineNs - spinNs;
        timespec ts{static_cast<time_t>(wake / 1'000'000'000ULL),
                    static_cast<long>(wake % 1'000'000'000ULL)};
        // The deadline is absolute, so restarting after a signal does not lengthen the sleep.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (monotonicNs() < deadlineNs) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace ovrin::host
