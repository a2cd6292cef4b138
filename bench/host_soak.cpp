// Soak: a live ovrin-host on a private 1280x720 Xvfb with changing content; N cycles of connect
// -> stream 1 s -> close by the wire-level test client. Every 10 cycles prints a JSON line with
// the host's RSS (kB), open descriptors and threads, so growth per session shows, and how many
// sessions so far were refused or streamed no frame. Usage:
//   bench_host_soak [cycles=200] [folder holding ovrin-host, e.g. a sanitizer build's bin]
//                   [Hello flags, default 8 = telemetry; 9 adds the cursor in the video]
// Never fails; the numbers are for reading.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/host_program.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;

namespace {

struct Usage {
    long rssKb = 0;
    long fds = 0;
    long threads = 0;
};

Usage usageOf(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
    }
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++u.fds;
        closedir(d);
    }
    return u;
}

void print(int cycle, const Usage& u, const char* phase, int failed) {
    nlohmann::json j{{"bench", "host_soak"}, {"phase", phase}, {"cycle", cycle},
                     {"rss_kb", u.rssKb},    {"fds", u.fds},   {"threads", u.threads},
                     {"failed", failed}};
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
}

// Usage once the host is idle again: descriptors and threads of a closed session go within a
// few seconds.
Usage settled(pid_t pid, const Usage& idle) {
    Usage u = usageOf(pid);
    for (int i = 0; i < 100 && (u.fds != idle.fds || u.threads != idle.threads); ++i) {
        std::this_thread::sleep_for(50ms);
        u = usageOf(pid);
    }
    return u;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
    const auto flags =
        static_cast<uint8_t>(argc > 3 ? std::atoi(argv[3]) : wire::HelloFlags::telemetry);
    std::string why;
    auto desktop = startChangingDesktop({1280, 720, 24, {}}, 50ms, &why);
    if (!desktop) {
        std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
        return 0;
    }
    const std::string home = "/tmp/ovrin-soak-" + std::to_string(getpid());
    auto env = programEnv(home, desktop->xvfb->display());
    if (argc > 2) setenv("OVRIN_BUILD_DIR", argv[2], 1);
    uint16_t port = 0;
    auto host = startHostProgram(port, "123456", env);
    if (!host) {
        std::fprintf(stderr, "ovrin-host did not start\n");
        return 0;
    }
    std::this_thread::sleep_for(1s);
    const Usage idle = usageOf(host->pid());
    print(0, idle, "idle", 0);
    int failed = 0;  // sessions refused or without a single frame
    for (int i = 1; i <= cycles; ++i) {
        {
            auto o = viewerOptions(port, "123456", 8000);
            o.hello.flags = flags;
            auto c = TestClient::connect(o, &why);
            if (c && c->ack().status == 0) {
                c->startMedia();
                std::this_thread::sleep_for(1s);
                if (c->frames().empty()) ++failed;
            } else {
                ++failed;
                std::this_thread::sleep_for(1s);
            }
        }
        if (!host->running()) {
            auto status = host->wait(1s);
            std::fprintf(stderr, "ovrin-host ended (status %d) at cycle %d:\n%s\n%s\n",
                         status.value_or(-1), i, host->stdoutText().c_str(),
                         host->stderrText().c_str());
            return 0;
        }
        if (i % 10 == 0) print(i, settled(host->pid(), idle), "after", failed);
    }
    host->terminate();
    std::system(("rm -rf " + home).c_str());
    return 0;
}
