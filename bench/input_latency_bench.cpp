// Key injection latency while the screen is captured: a private 1920x1080 Xvfb with changing
// content, the host's screen capture running at 60 fps, and key presses injected through the
// host's input sink. Each sample is the time from handing the event to the sink to the X server
// having it (the sink returns after its round trip). Prints one JSON line with p50/p95/max in µs.
//   bench_input_latency [samples=600]
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "host/media/screen_capture.h"
#include "platform/input.h"
#include "support/process.h"
#include "support/xvfb.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 600;
    std::string why;
    auto xvfb = Xvfb::start({1920, 1080, 24, {}}, &why);
    if (!xvfb) {
        std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
        return 0;
    }
    auto painter = Process::start(
        {"sh", "-c",
         "while true; do for c in '#c03020' '#2080f0' '#30c050' '#f0e020'; do xsetroot -solid "
         "\"$c\"; sleep 0.016; done; done"},
        Process::Options{{{"DISPLAY", xvfb->display()}}, false, std::nullopt});
    std::atomic<int> frames{0};
    auto capture =
        host::ScreenCapture::create([&](platform::FramePtr, uint64_t, uint64_t) { frames++; });
    auto monitors = capture->shareableContent();
    capture->start(monitors.front(), 1920, 1080, 60, false, false);
    auto sink = platform::createInputSink();
    if (!sink) {
        std::fprintf(stderr, "no input sink\n");
        return 0;
    }
    std::this_thread::sleep_for(500ms);
    std::vector<uint64_t> us;
    for (int i = 0; i < samples; ++i) {
        uint64_t t0 = monotonicUs();
        sink->key({30, true, false, 0});
        us.push_back(monotonicUs() - t0);
        sink->key({30, false, false, 0});
        std::this_thread::sleep_for(3ms);
    }
    capture->stop();
    std::sort(us.begin(), us.end());
    auto at = [&](double p) { return us[std::min(us.size() - 1, size_t(p * us.size()))]; };
    nlohmann::json j{{"bench", "input_latency"}, {"samples", us.size()},
                     {"p50_us", at(0.5)},        {"p95_us", at(0.95)},
                     {"max_us", us.back()},      {"capture_frames", frames.load()}};
    std::printf("%s\n", j.dump().c_str());
    return 0;
}
