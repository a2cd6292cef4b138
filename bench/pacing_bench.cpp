// Achieved send rate of the UDP media server against its pace target on loopback, the largest
// burst above the pace line, and CPU time per Gbit sent; then the pacer's sleep accuracy alone,
// plain kernel sleeps against the send path's precise sleep. Prints one JSON object per line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "host/transport/pacing.h"
#include "host/transport/udp_server.h"
#include "wire/media.h"

using namespace ovrin;
using namespace ovrin::host;

namespace {

// The session, the hello and each queued frame carry this same value, so change it in one place
// only.
constexpr uint32_t token = 0x5EED;

// User plus system time since the start of the thread or process named by `who`; callers subtract
// two readings.
double cpuSeconds(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// `ns` is wall-clock time from the kernel, so compare it only with other arrivals, not with
// monotonicNs().
struct Arrival {
    uint64_t ns;
    uint32_t wireBytes;
};

// Receives fragments with kernel timestamps (on loopback: the moment of sending).
void receive(int fd, size_t expected, std::vector<Arrival>& out, double& cpu,
             std::atomic<bool>& stop) {
    // RUSAGE_THREAD counts the calling thread, so both readings have to be taken on the receiving
    // thread itself.
    const double cpu0 = cpuSeconds(RUSAGE_THREAD);
    uint8_t buf[2048];
    char control[256];
    while (out.size() < expected && !stop.load()) {
        if (!waitReadable(fd, 200)) continue;
        iovec iov{buf, sizeof buf};
        // Rebuilt for each datagram because recvmsg overwrites msg_controllen with the length it
        // filled in.
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        // A failed receive gives -1 and is skipped here too; without the signed cast it would
        // compare as a huge unsigned length.
        if (n < static_cast<ssize_t>(wire::videoFragmentHeaderSize) || buf[2] != 16) continue;
        uint64_t ns = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                // Copied out because CMSG_DATA need not be aligned for a timespec.
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
                     static_cast<uint64_t>(ts.tv_nsec);
            }
        }
        out.push_back({ns, static_cast<uint32_t>(n + SendPacer::wireOverhead)});
    }
    cpu = cpuSeconds(RUSAGE_THREAD) - cpu0;
}

// Deepest excursion above the line `rate`: the bytes sent ahead of the pace at any moment.
double burstBytes(const std::vector<Arrival>& a, double bytesPerNs) {
    // The level is bytes so far minus what the rate allows by then, and the result is its largest
    // rise above an earlier low. An idle gap lowers the minimum too, so it earns no credit. At
    // 0.0125 bytes/ns, 1442-byte packets at 0, 0 and 115360 ns reach levels 1442, 2884 and again
    // 2884, so the burst is 2884. No arrivals give 0.
    double cum = 0, minLevel = 0, worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double t = static_cast<double>(a[i].ns - a[0].ns);
        const double before = cum - bytesPerNs * t;  // level just before this packet
        minLevel = std::min(minLevel, before);
        cum += a[i].wireBytes;
        worst = std::max(worst, cum - bytesPerNs * t - minLevel);
    }
    return worst;
}

void loopbackRun(int64_t mbps) {
    UdpServer server(0);
    server.start();
    server.setPaceMbps(mbps);
    server.beginSession(token, htonl(INADDR_LOOPBACK), false);

    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A large buffer, subject to the kernel's limit, lets the receiver fall behind without losing
    // packets.
    int rcv = 64 << 20, on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    sockaddr_in to = sa;
    to.sin_port = htons(server.port());
    // The receiver's port was picked by the kernel and is never passed to the server, so this
    // datagram's source address is what reveals it. It must leave from the receiving socket, and
    // the pause below gives the server time to handle it before video is queued.
    const Bytes hello = wire::UdpHello{token, 0}.encode();
    ::sendto(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // One second of 200 KB frames (146 fragments, paced), all queued at once: the pace alone
    // limits the rate.
    const size_t frameBytes = 200'000;
    const size_t fragsPerFrame =
        (frameBytes + wire::maxFragmentPayload - 1) / wire::maxFragmentPayload;
    // Whole frames, rounded down: 12 at 20 Mbps, 62 at 100 and 468 at 750. The minimum of 4 keeps
    // very low rates measurable.
    const size_t frames =
        std::max<size_t>(4, static_cast<size_t>(mbps) * 1'000'000 / 8 / frameBytes);
    const size_t expected = frames * fragsPerFrame;
    std::vector<Arrival> arrivals;
    // Reserved up front so that the vector does not reallocate while packets are being received.
    arrivals.reserve(expected);
    double recvCpu = 0;
    std::atomic<bool> stop{false};
    std::thread rx([&] { receive(fd.get(), expected, arrivals, recvCpu, stop); });

    auto data = std::make_shared<const Bytes>(frameBytes, uint8_t{0xAB});
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    for (size_t i = 0; i < frames; ++i)
        server.enqueueVideo(data, false, 0, 0, static_cast<uint32_t>(i + 1), token);
    // Lost packets would keep the count below `expected` for good, so the wait ends after 10 s and
    // `stop` releases the receiver.
    const uint64_t waitUntil = monotonicNs() + 10'000'000'000ULL;
    while (arrivals.size() < expected && monotonicNs() < waitUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    rx.join();
    // The process total includes the receiver, whose share is known only after the join.
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0 - recvCpu;

    nlohmann::json r{{"bench", "udp_loopback_pace"},
                     {"target_mbps", mbps},
                     {"packets_expected", expected},
                     {"packets_received", arrivals.size()}};
    if (arrivals.size() > 1) {
        uint64_t bytes = 0;
        // The first packet only opens the time span, so its bytes are left out. Three 1442-byte
        // packets 115360 ns apart give 2884 bytes in 230720 ns, which is 100 Mbps; counting all
        // three would give 150.
        for (size_t i = 1; i < arrivals.size(); ++i) bytes += arrivals[i].wireBytes;
        const double seconds = static_cast<double>(arrivals.back().ns - arrivals.front().ns) / 1e9;
        const double achieved = static_cast<double>(bytes) * 8 / seconds / 1e6;
        const double gbit = static_cast<double>(bytes) * 8 / 1e9;
        // Mbps / 8000 is bytes per nanosecond: 100 Mbps is 0.0125.
        const double bytesPerNs = static_cast<double>(mbps) / 8000.0;
        r["achieved_mbps"] = achieved;
        r["achieved_ratio"] = achieved / static_cast<double>(mbps);
        r["max_burst_bytes"] = burstBytes(arrivals, bytesPerNs);
        // What the pacer may send ahead: the 16 KiB idle burst, less than one 80 µs wait, the
        // packet that crosses it and a frame's last fragment, which never waits.
        r["allowed_burst_bytes"] = static_cast<double>(SendPacer::burstBytes) +
                                   bytesPerNs * static_cast<double>(SendPacer::minSleepNs) +
                                   2 * 1442;
        r["sender_cpu_s"] = cpu;
        r["cpu_ms_per_gbit"] = cpu * 1000 / gbit;
    }
    std::printf("%s\n", r.dump().c_str());
    std::fflush(stdout);
}

// The pacer driven against the real clock with no socket, so only the sleeps differ.
void sleepAccuracyRun(int64_t mbps, bool precise, uint64_t spinNs) {
    // Each run gets a new thread, so per-thread settings made by preparePacingThread cannot carry
    // over into a later plain run.
    std::thread t([&] {
        if (precise) preparePacingThread();
        SendPacer pacer;
        // About half a second of packets: 866 at 20 Mbps, 32506 at 750. The cap takes effect only
        // above roughly 920 Mbps.
        const int packets =
            static_cast<int>(std::min<int64_t>(mbps * 1'000'000 / 8 / 1442 / 2, 40'000));
        const uint64_t start = monotonicNs();
        uint64_t overshootSum = 0;
        int sleeps = 0;
        for (int i = 0; i < packets; ++i) {
            // Only packets for which the pacer returns a deadline sleep; the others go straight
            // on.
            if (auto until =
                    pacer.onPacket(1400, true, monotonicNs(), static_cast<uint64_t>(mbps))) {
                if (precise) {
                    sleepUntilNs(*until, spinNs);
                } else {
                    const uint64_t now = monotonicNs();
                    // A deadline already past gives 0 instead of wrapping round in the unsigned
                    // subtraction.
                    const uint64_t d = *until > now ? *until - now : 0;
                    // The whole wait goes into tv_nsec, so it must stay below one second or
                    // nanosleep rejects it.
                    timespec ts{0, static_cast<long>(d)};
                    ::nanosleep(&ts, nullptr);
                }
                const uint64_t now = monotonicNs();
                // Waking early counts as 0, so early and late wakes do not cancel out in the mean.
                overshootSum += now > *until ? now - *until : 0;
                ++sleeps;
            }
        }
        const double seconds = static_cast<double>(monotonicNs() - start) / 1e9;
        // Counts 1442 bytes for each 1400-byte packet, matching the figure used for the packet
        // count.
        const double achieved = packets * 1442.0 * 8 / seconds / 1e6;
        nlohmann::json r{{"bench", "pacer_sleep"},
                         {"mode", precise ? "slack_1ns" : "plain_nanosleep"},
                         {"spin_us", precise ? spinNs / 1000 : 0},
                         {"target_mbps", mbps},
                         {"achieved_mbps", achieved},
                         {"achieved_ratio", achieved / static_cast<double>(mbps)},
                         {"sleeps", sleeps},
                         {"mean_overshoot_us",
                          sleeps ? static_cast<double>(overshootSum) / sleeps / 1000 : 0.0}};
        std::printf("%s\n", r.dump().c_str());
        std::fflush(stdout);
    });
    t.join();
}

}  // namespace

// Runs follow one another, each joining its threads first, so they do not compete for CPU. Results
// are only printed: a missed target does not change the exit status.
int main() {
    for (int64_t mbps : {20, 100, 750}) loopbackRun(mbps);
    for (int64_t mbps : {20, 100, 750})
        for (uint64_t spin : {uint64_t{0}, uint64_t{20'000}, uint64_t{40'000}})
            sleepAccuracyRun(mbps, true, spin);
    for (int64_t mbps : {20, 100, 750}) sleepAccuracyRun(mbps, false, 0);
    return 0;
}
