// Draw -> viewer screen through the whole program at 1080p60: a real ovrin-host on a 1920x1080
// Xvfb whose screen changes every frame and carries each frame's number as a code, the ovrin
// program's viewer window on a second Xvfb showing it at 1:1, and that second screen read back
// as fast as it can be. Each new frame number seen there gives draw -> on the viewer's screen
// (the time it was first seen minus the time the host's X server had drawn it). Prints one JSON
// line with p50/p95/p99 in ms, the pictures shown per second, and the machine's load average.
//   bench_viewer_screen [--seconds N=20] [--warmup N=3] [--log 1]
// --log 1 also writes both programs' output to standard error. --one-core 1 confines the viewer
// to one core that a busy loop shares.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/x11_draw.h"
#include "support/host_program.h"
#include "support/process.h"
#include "support/screen_code.h"
#include "support/stopping_thread.h"
#include "support/xvfb.h"

using namespace ovrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

uint64_t nowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
}

int fail(const std::string& why) {
    std::printf("%s\n", nlohmann::json{{"bench", "viewer_screen"}, {"error", why}}.dump().c_str());
    return 0;  // benchmarks never fail a build
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20, warmup = 3;
    bool showLog = false, oneCore = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--warmup")) warmup = std::max(0, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--log")) showLog = std::atoi(argv[i + 1]) != 0;
        if (!std::strcmp(argv[i], "--one-core")) oneCore = std::atoi(argv[i + 1]) != 0;
    }
    if (!std::getenv("OVRIN_BUILD_DIR")) setenv("OVRIN_BUILD_DIR", OVRIN_BENCH_PROGRAMS, 1);

    std::string why;
    auto hostX = Xvfb::start({1920, 1080, 24, {}}, &why);
    if (!hostX) return fail("Xvfb: " + why);
    // Room for the picture at 1:1: the window takes at most 85 % of the screen.
    auto viewerX = Xvfb::start({2400, 1400, 24, {}}, &why);
    if (!viewerX) return fail("Xvfb: " + why);
    const fs::path home =
        fs::temp_directory_path() / ("ovrin-bench-screen-" + std::to_string(getpid()));
    fs::create_directories(home / "host");
    fs::create_directories(home / "viewer");
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{home};

    uint16_t port = 0;
    auto host = startHostProgram(port, "bench", programEnv(home / "host", hostX->display()),
                                 {"--telemetry-log", ""});
    if (!host) return fail("ovrin-host did not start");

    // Drawn times by frame number (the code's 16 bits).
    std::vector<std::atomic<uint64_t>> drawn(1 << screen_code::kBits);
    StoppingThread painter([&](const std::atomic<bool>& stop) {
        animateCodedRoot(hostX->display(), stop, 40, 16'667, [&](int n, uint64_t at) {
            drawn[n & 0xFFFF].store(at, std::memory_order_release);
        });
    });

    Process::Options o = programEnv(home / "viewer", viewerX->display());
    o.env["HOME"] = (home / "viewer").string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ovrin-bench-bus";
    std::vector<std::string> command;
    std::unique_ptr<Process> hog;
    if (oneCore) {
        const std::string core = std::to_string(std::max(0L, sysconf(_SC_NPROCESSORS_ONLN) - 1));
        hog = Process::start(
            {"taskset", "-c", core, "timeout", "300", "sh", "-c", "while :; do :; done"});
        command = {"taskset", "-c", core};
    }
    for (const std::string& a :
         {builtProgram("ovrin"), std::string("127.0.0.1"), std::string("--port"),
          std::to_string(port), std::string("--password"), std::string("bench"),
          std::string("--res"), std::string("native"), std::string("--fps"), std::string("60"),
          std::string("--no-audio"), std::string("--no-clipboard")})
        command.push_back(a);
    const size_t hostFrom = host->stdoutText().size();
    auto program = Process::start(command, o);
    if (!program) return fail("ovrin did not start");
    // Every 200th failed read (about 0.1 s) the whole screen is searched again.
    auto follower = CodeFollower::open(viewerX->display(), 200);
    if (!follower) return fail("no grab of the viewer's screen");
    if (follower->find(60s) < 0) return fail("no picture on the viewer's screen");

    std::vector<double> latencyMs;
    int last = -1, shown = 0;
    const uint64_t start = nowUs(), measureFrom = start + uint64_t(warmup) * 1'000'000,
                   end = measureFrom + uint64_t(seconds) * 1'000'000;
    for (uint64_t now = start; now < end; now = nowUs()) {
        const int code = follower->read();
        const uint64_t seen = nowUs();
        if (code >= 0 && code != last) {
            last = code;
            const uint64_t t = drawn[code].load(std::memory_order_acquire);
            if (now >= measureFrom && t != 0 && seen >= t) {
                latencyMs.push_back(static_cast<double>(seen - t) / 1000.0);
                ++shown;
            }
        }
        std::this_thread::sleep_for(500us);
    }
    double load[1] = {0};
    if (getloadavg(load, 1) != 1) load[0] = -1;
    const std::string out = program->stdoutText() + program->stderrText();
    const std::string hostOut = host->stdoutText().substr(hostFrom);
    // Key frames per five seconds, from the host's statistics lines.
    std::vector<int> keys;
    for (size_t p = 0; (p = hostOut.find(", key ", p)) != std::string::npos; ++p)
        keys.push_back(std::atoi(hostOut.c_str() + p + 6));
    nlohmann::ordered_json result{{"bench", "viewer_screen"},
                                  {"width", 1920},
                                  {"height", 1080},
                                  {"fps", 60},
                                  {"seconds", seconds},
                                  {"samples", latencyMs.size()},
                                  {"shown_fps", static_cast<double>(shown) / seconds},
                                  {"draw_to_screen_p50_ms", percentile(latencyMs, 0.5)},
                                  {"draw_to_screen_p95_ms", percentile(latencyMs, 0.95)},
                                  {"draw_to_screen_p99_ms", percentile(latencyMs, 0.99)},
                                  {"draw_to_screen_max_ms", percentile(latencyMs, 1.0)},
                                  {"viewer_skips", count(out, "skipping to the next key frame")},
                                  {"one_core", oneCore},
                                  {"host_key_frames_per_5s", keys},
                                  {"adapt_decode", count(hostOut, "adapt [decode]")},
                                  {"adapt_any", count(hostOut, "adapt [")},
                                  {"load_avg_1m", load[0]},
                                  {"cores", sysconf(_SC_NPROCESSORS_ONLN)}};
    std::printf("%s\n", result.dump().c_str());
    if (showLog) std::fprintf(stderr, "--- viewer\n%s--- host\n%s", out.c_str(), hostOut.c_str());
    return 0;
}
