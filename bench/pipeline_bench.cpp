// Whole-pipeline run: an in-process host on a 1920x1080 Xvfb with changing content streams to the
// wire-level test client on loopback for a few seconds; then the same content goes through
// ffmpeg's x11grab + libx264 (ultrafast, zerolatency) to a UDP receiver. Prints JSON lines:
// per-stage avg/p95 from the host's interval records, capture-to-received p50/p95, frames/s,
// Mbit/s, frames lost, host CPU ms per frame, and the ffmpeg comparison with the CPU ratio.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/socket.h"
#include "host/transport/control_server.h"
#include "host/session/session_pipeline.h"
#include "host/transport/telemetry_log.h"
#include "host/transport/udp_server.h"
#include "support/process.h"
#include "support/test_client.h"
#include "support/xvfb.h"
#include "viewer/video_decoder.h"
#include "viewer/video_sample.h"

using namespace ovrin;
using namespace std::chrono_literals;

namespace {

constexpr int kSeconds = 3;
const char* kPainter =
    "while true; do for c in '#c03020' '#2080f0' '#30c050' '#f0e020'; do xsetroot -solid \"$c\"; "
    "sleep 0.016; done; done";

double percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
}

// CPU ms of this process's threads that carry a name of their own (the host's threads; the
// client's threads and the main thread keep the program's name).
double namedThreadsCpuMs(const std::string& programName) {
    double ms = 0;
    long tick = sysconf(_SC_CLK_TCK);
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == programName.substr(0, 15)) continue;
        std::ifstream stat(base + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(s.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        ms += static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(tick);
    }
    closedir(d);
    return ms;
}

// The viewer's decode stage over the frames the client received, in order from the first key
// frame: per-frame decode time and capture-to-decoded (arrival plus decode; the decoder is idle
// when a frame arrives, as decode takes a fraction of the frame interval).
struct DecodeStage {
    std::vector<uint64_t> decodeUs, captureToDecodedUs;
    int failures = 0;
};
DecodeStage decodeFrames(const std::vector<test::TestClient::Frame>& frames, size_t measuredFrom,
                         bool hevc) {
    DecodeStage d;
    viewer::SampleBuilder builder(hevc);
    viewer::FormatDecoder decoder;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        const uint64_t t0 = monotonicUs();
        auto sample = builder.makeSampleBuffer(f.id, f.key, f.data);
        auto picture =
            sample ? decoder.decode(*sample) : Result<platform::PicturePtr>(fail("no sample"));
        const uint64_t spent = monotonicUs() - t0;
        if (!picture || !*picture) {
            if (i >= measuredFrom) ++d.failures;
            continue;
        }
        if (i < measuredFrom) continue;
        d.decodeUs.push_back(spent);
        if (f.completeUs >= f.captureUs)
            d.captureToDecodedUs.push_back(f.completeUs - f.captureUs + spent);
    }
    return d;
}

double ovrinRun() {
    std::string telemetry = "/tmp/ovrin-bench-pipeline-" + std::to_string(getpid()) + ".jsonl";
    host::HostOptions opts;
    opts.port = 0;
    opts.telemetryLogPath = telemetry;
    auto udp = std::make_shared<host::UdpServer>(0);
    udp->start();
    auto env = std::make_shared<host::LiveSessionEnvironment>(udp, opts);
    auto server = host::ControlServer::create(opts, env, "bench");
    server->start();

    test::TestClient::Options o;
    o.port = server->port();
    o.hello.fps = 60;
    o.hello.kbps = 20000;
    o.hello.flags = wire::HelloFlags::telemetry | wire::HelloFlags::cursorInVideo;
    o.hello.password = "bench";
    std::string why;
    auto client = test::TestClient::connect(o, &why);
    if (!client) {
        std::printf("{\"bench\":\"pipeline\",\"error\":\"%s\"}\n", why.c_str());
        return 0;
    }
    client->startMedia();
    client->waitForFrameCount(1, 5s);
    std::this_thread::sleep_for(500ms);  // past the start-up frames
    size_t startFrames = client->frames().size();
    double cpu0 = namedThreadsCpuMs("bench_pipeline");
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    double cpu1 = namedThreadsCpuMs("bench_pipeline");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto frames = client->frames();
    auto stats = client->stats();
    std::vector<uint64_t> capToRx;
    uint64_t bytes = 0;
    for (size_t i = startFrames; i < frames.size(); ++i) {
        const auto& f = frames[i];
        if (f.completeUs >= f.captureUs) capToRx.push_back(f.completeUs - f.captureUs);
        bytes += f.data.size();
    }
    size_t n = frames.size() - startFrames;
    if (auto s = server->current()) s->close("bench over", 2);
    for (int i = 0; i < 300 && server->current(); ++i) std::this_thread::sleep_for(10ms);
    client.reset();
    const DecodeStage decoded = decodeFrames(frames, startFrames, o.hello.hevc != 0);
    if (server->telemetry()) server->telemetry()->flush();

    // Host stages from the interval records of the measured run (avg and p95 per 500 ms).
    nlohmann::json stages = nlohmann::json::object();
    struct Acc {
        double avg = 0, p95 = 0;
        int n = 0;
    };
    std::map<std::string, Acc> acc;
    std::ifstream in(telemetry);
    std::string line;
    const std::pair<const char*, const char*> keys[] = {{"capture_convert", "cap_delay"},
                                                        {"encode_queue", "enc_queue"},
                                                        {"encode", "encode"},
                                                        {"send_queue", "send_queue"},
                                                        {"send", "tx_pace"},
                                                        {"capture_to_send", "cap_to_tx"}};
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("event", "") != "interval") continue;
        const auto& h = j["host"];
        if (h.value("enc_fps", 0) == 0) continue;
        for (auto [name, key] : keys) {
            auto& a = acc[name];
            a.avg += h.value(std::string(key) + "_avg_us", 0.0) / 1000.0;
            a.p95 = std::max(a.p95, h.value(std::string(key) + "_p95_us", 0.0) / 1000.0);
            ++a.n;
        }
    }
    for (auto& [name, a] : acc)
        stages[name] = {{"avg_ms", a.n ? a.avg / a.n : 0.0}, {"p95_max_ms", a.p95}};
    std::remove(telemetry.c_str());

    nlohmann::json out = {
        {"bench", "pipeline"},
        {"impl", "ovrin"},
        {"width", 1920},
        {"height", 1080},
        {"seconds", secs},
        {"frames", n},
        {"fps", static_cast<double>(n) / secs},
        {"mbps", static_cast<double>(bytes) * 8 / secs / 1e6},
        {"frames_given_up", stats.givenUp.size()},
        {"capture_to_received_p50_ms", percentile(capToRx, 0.5)},
        {"capture_to_received_p95_ms", percentile(capToRx, 0.95)},
        {"host_cpu_ms_per_frame", n ? (cpu1 - cpu0) / static_cast<double>(n) : 0},
        {"decode_p50_ms", percentile(decoded.decodeUs, 0.5)},
        {"decode_p95_ms", percentile(decoded.decodeUs, 0.95)},
        {"decode_failures", decoded.failures},
        {"capture_to_decoded_p50_ms", percentile(decoded.captureToDecodedUs, 0.5)},
        {"capture_to_decoded_p95_ms", percentile(decoded.captureToDecodedUs, 0.95)},
        {"goal_capture_to_decoded_p50_ms", 12},
        {"stages", stages}};
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    return out["host_cpu_ms_per_frame"].get<double>();
}

double childCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

// ffmpeg's x11grab + libx264 of the same screen to a UDP receiver; returns its CPU ms per frame.
double ffmpegRun(const test::Xvfb& x) {
    Fd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread drain([&] {
        uint8_t buf[65536];
        while (!stop) {
            pollfd p{rx.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                ssize_t r = ::recv(rx.get(), buf, sizeof buf, 0);
                if (r > 0) received += static_cast<uint64_t>(r);
            }
        }
    });
    std::string log = "/tmp/ovrin-bench-ffmpeg-" + std::to_string(getpid()) + ".log";
    std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -stats -f x11grab -framerate 60 "
        "-video_size 1920x1080 -i " +
        x.display() + " -t " + std::to_string(kSeconds) +
        " -c:v libx264 -preset ultrafast -tune zerolatency -b:v 20M -f mpegts "
        "udp://127.0.0.1:" +
        std::to_string(ntohs(a.sin_port)) + " 2>" + log;
    double cpu0 = childCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = childCpuMs() - cpu0;
    stop = true;
    drain.join();
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::remove(log.c_str());
    long frames = 0;
    for (size_t p = text.find("frame="); p != std::string::npos; p = text.find("frame=", p + 1))
        frames = std::strtol(text.c_str() + p + 6, nullptr, 10);
    double perFrame = frames > 0 ? cpu / static_cast<double>(frames) : 0;
    nlohmann::json out = {{"bench", "pipeline"},
                          {"impl", "ffmpeg-x11grab-libx264"},
                          {"exit", rc},
                          {"seconds", secs},
                          {"frames", frames},
                          {"fps", secs > 0 ? static_cast<double>(frames) / secs : 0},
                          {"mbps", static_cast<double>(received.load()) * 8 / secs / 1e6},
                          {"host_cpu_ms_per_frame", perFrame}};
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    return perFrame;
}

}  // namespace

int main() {
    std::string why;
    auto x = test::Xvfb::start(test::Xvfb::Options{1920, 1080, 24, {}}, &why);
    if (!x) {
        std::printf("{\"bench\":\"pipeline\",\"error\":\"Xvfb: %s\"}\n", why.c_str());
        return 0;
    }
    auto painter = test::Process::start({"sh", "-c", kPainter});
    double ours = ovrinRun();
    double theirs = ffmpegRun(*x);
    nlohmann::json ratio = {{"bench", "pipeline"},
                            {"compare", "host_cpu_ms_per_frame ovrin/ffmpeg"},
                            {"ratio", theirs > 0 ? ours / theirs : 0.0}};
    std::printf("%s\n", ratio.dump().c_str());
    painter.reset();
    // Leave without static destructors: process-wide X connections must not outlive Xvfb's
    // shutdown noisily.
    std::fflush(stdout);
    x.reset();
    _exit(0);
}
