// Discovery under flood: a live ovrin-host on a private 1280x720 Xvfb whose picture changes,
// streaming to the wire-level test client. Each phase prints one JSON line:
//  - "answered": of `tries` saved-host probes made as the app makes them (three sends within
//    0.45 s), how many the host answered;
//  - "p50_ms"/"p95_ms"/"max_ms"/"lost": a single probe's reply time (lost: none within 0.5 s);
//  - "host_cores"/"xvfb_cores": CPU the host and the X server used, in cores;
//  - "x_connects_per_s": X connections the host opened;
//  - "host_rss_kb", "flood_sent_per_s", "flood_replies_per_s";
//  - "stream_fps" and "stream_p95_ms" (capture to last fragment) of the running session.
// Phases: idle, every core busy, floods of 1000/s, 5000/s and unbounded from one socket, from
// eight alias addresses, and the last with every core busy. Usage:
//   bench_discovery_flood [tries=20] [folder holding ovrin-host]
// Never fails; the numbers are for reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "core/discovery.h"
#include "support/host_program.h"
#include "support/machine_load.h"
#include "support/probe_flood.h"
#include "support/test_client.h"
#include "wire/discovery.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Reply times of single probes, one every 20 ms from a socket of its own; -1 for none within
// 0.5 s.
std::vector<double> probeTimes(uint16_t port, int count) {
    std::vector<double> out;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port + 2));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Bytes probe = wire::encodeDiscoveryProbe();
    uint8_t buf[4096];
    for (int i = 0; i < count; ++i) {
        // A socket of its own for each, as the app probes.
        Fd fd = openBoundSocket(SOCK_DGRAM, 0).fd;
        const auto t0 = Clock::now();
        sendDatagram(fd.get(), probe, to);
        double ms = -1;
        while (Clock::now() - t0 < 500ms) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(500ms - (Clock::now() - t0))
                    .count());
            if (!waitReadable(fd.get(), std::max(left, 1))) continue;
            if (::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
                ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                break;
            }
        }
        out.push_back(ms);
        std::this_thread::sleep_for(20ms);
    }
    return out;
}

struct Busy {
    explicit Busy(bool on) {
        if (!on) return;
        turn = std::make_unique<EveryCoreTurn>(std::chrono::seconds(300));
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
            threads.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop) x = x + 1;
            });
    }
    ~Busy() {
        stop = true;
        for (auto& t : threads) t.join();
    }
    std::unique_ptr<EveryCoreTurn> turn;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

struct Phase {
    const char* name;
    double perSecond;  // flood rate; < 0: no flood
    int sources;       // alias addresses 127.0.0.2...
    bool busy;
};

}  // namespace

int main(int argc, char** argv) {
    const int tries = argc > 1 ? std::atoi(argv[1]) : 20;
    if (argc > 2) setenv("OVRIN_BUILD_DIR", argv[2], 1);
    std::string why;
    Xvfb::Options xo{1280, 720, 24, {}};
    xo.auditConnections = true;
    auto desktop = startChangingDesktop(xo, 16ms, &why);
    if (!desktop) {
        std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
        return 0;
    }
    const std::string home = "/tmp/ovrin-discovery-bench-" + std::to_string(getpid());
    uint16_t port = 0;
    auto host = startHostProgram(port, "123456", programEnv(home, desktop->xvfb->display()));
    if (!host) {
        std::fprintf(stderr, "ovrin-host did not start\n");
        return 0;
    }
    auto client = TestClient::connect(viewerOptions(port, "123456", 8000), &why);
    if (client) client->startMedia();

    const Phase phases[] = {
        {"idle", -1, 1, false},
        {"busy", -1, 1, true},
        {"flood_1000", 1000, 1, false},
        {"flood_5000", 5000, 1, false},
        {"flood_max", 0, 1, false},
        {"flood_max_8_addresses", 0, 8, false},
        {"flood_max_8_addresses_busy", 0, 8, true},
    };
    for (const Phase& ph : phases) {
        Busy busy(ph.busy);
        std::unique_ptr<ProbeFlood> flood;
        if (ph.perSecond >= 0) {
            ProbeFlood::Options fo;
            fo.port = static_cast<uint16_t>(port + 2);
            fo.perSecond = ph.perSecond;
            for (int i = 0; i < ph.sources; ++i)
                fo.from.push_back("127.0.0." + std::to_string(2 + i));
            flood = ProbeFlood::start(fo, &why);
            if (!flood) std::fprintf(stderr, "no flood: %s\n", why.c_str());
            std::this_thread::sleep_for(1s);  // let it reach its pace before measuring
        }
        const auto t0 = Clock::now();
        const double host0 = cpuSeconds(host->pid()), x0 = cpuSeconds(desktop->xvfb->pid());
        const size_t conn0 = desktop->xvfb->connectionsFrom(host->pid());
        const uint64_t sent0 = flood ? flood->sent() : 0, rep0 = flood ? flood->replies() : 0;
        const size_t frames0 = client ? client->frames().size() : 0;

        int answered = 0;
        for (int i = 0; i < tries; ++i)
            if (core::discovery::probe("127.0.0.1", port, 450ms)) ++answered;
        auto times = probeTimes(port, 100);

        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::vector<double> got;
        int lost = 0;
        for (double t : times) t < 0 ? ++lost : (got.push_back(t), 0);
        std::sort(got.begin(), got.end());
        auto pct = [&](double p) {
            return got.empty() ? -1.0
                               : got[std::min(got.size() - 1, static_cast<size_t>(p * got.size()))];
        };
        double fps = 0, streamP95 = -1;
        if (client) {
            auto frames = client->frames();
            std::vector<double> lat;
            for (size_t i = frames0; i < frames.size(); ++i)
                lat.push_back((frames[i].completeUs - frames[i].captureUs) / 1000.0);
            fps = static_cast<double>(lat.size()) / secs;
            std::sort(lat.begin(), lat.end());
            if (!lat.empty()) streamP95 = lat[std::min(lat.size() - 1, lat.size() * 95 / 100)];
        }
        nlohmann::json j{
            {"bench", "discovery_flood"},
            {"phase", ph.name},
            {"tries", tries},
            {"answered", answered},
            {"p50_ms", pct(0.5)},
            {"p95_ms", pct(0.95)},
            {"max_ms", got.empty() ? -1.0 : got.back()},
            {"lost", lost},
            {"host_cores", (cpuSeconds(host->pid()) - host0) / secs},
            {"xvfb_cores", (cpuSeconds(desktop->xvfb->pid()) - x0) / secs},
            {"x_connects_per_s",
             static_cast<double>(desktop->xvfb->connectionsFrom(host->pid()) - conn0) / secs},
            {"host_rss_kb", rssKb(host->pid())},
            {"flood_sent_per_s", flood ? static_cast<double>(flood->sent() - sent0) / secs : 0.0},
            {"flood_replies_per_s",
             flood ? static_cast<double>(flood->replies() - rep0) / secs : 0.0},
            {"stream_fps", fps},
            {"stream_p95_ms", streamP95},
        };
        std::printf("%s\n", j.dump().c_str());
        std::fflush(stdout);
    }
    client.reset();
    host->terminate();
    std::system(("rm -rf " + home).c_str());
    return 0;
}
