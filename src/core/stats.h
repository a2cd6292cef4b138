#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// The headless client's shared counters, apart from its run loop so the readers of host messages
// can update them without the rest of the client.
namespace ovrin::core::headless {

// Counters, latency samples and values the client's threads exchange. Interval counters are
// read and reset by the run loop once a second; the telemetry totals run for the connection.
struct Stats {
    std::atomic<uint64_t> frames{0}, bytes{0}, nacks{0}, dropped{0}, keyframe_requests{0};
    std::atomic<uint64_t> e2e_max_us{0}, cap_sum_us{0}, cap_count{0};
    std::atomic<uint64_t> last_rtt_us{0};
    // width << 48 | height << 32 | from-frame id; 0 = no pending change.
    std::atomic<uint64_t> stream_size{0};
    std::atomic<uint32_t> target_fps{0}, target_kbps{0};
    std::atomic<uint32_t> frames_rx{0}, frames_rendered{0}, drops_net{0}, drops_decode{0},
        nacks_sent{0}, keyframe_reqs{0}, pkts_expected{0}, pkts_missing_orig{0},
        pkts_expected_big{0}, pkts_missing_big{0};
    // The caller of `connect` sets it; no UdpHello goes out before.
    std::atomic<bool> ready{false};
    // now_us() of the last packet the host sent (right address and token); 0 before the first.
    // The receiver pings every 200 ms (50 ms with telemetry) and the host answers every Ping,
    // so a long silence means the host or the path to it is gone.
    std::atomic<uint64_t> last_heard_us{0};

    struct Window {
        std::vector<uint32_t> rtt, cap_to_rx, reasm, queue, decode, present, e2e;
    };
    static constexpr size_t windowCap = 512;

    void record_rtt(uint64_t v);
    void record_reasm(uint64_t v);
    void record_cap_to_rx(uint64_t v);
    void record_end_to_end(uint64_t v);
    // Takes all seven lists, leaving them empty.
    Window take_window();

  private:
    std::mutex mu_;
    Window window_;
};

}  // namespace ovrin::core::headless
