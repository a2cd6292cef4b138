// A host streaming a 1920x1080 Xvfb screen to the wire-level test client on loopback while every
// core of the machine is kept busy. Built in-process and run as root, its media threads run above
// ordinary programs, so a busy CPU does not read as a bad network and the stream keeps its size.
// As the ovrin-host program of an ordinary user, whose threads may not be raised, the busy CPU is
// named as the cause of any step down and the stream comes back to full size after the load.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "host/session/session_pipeline.h"
#include "host/transport/control_server.h"
#include "host/transport/udp_server.h"
#include "platform/x11_draw.h"
#include "support/host_program.h"
#include "support/machine_load.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/stopping_thread.h"
#include "support/test_client.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
using wire::ControlMessageType;

// Another suite's every-core test runs a few minutes at most.
constexpr std::chrono::seconds kTurnPatience{180};
constexpr const char* kNoTurn =
    "another test kept every core of the machine busy for three minutes: a busy CPU of our own "
    "cannot be told from theirs";

struct SchedInfo {
    int policy = -1;
    int nice = 0;
};

// Scheduling class and nice value of this process's threads by the name the OS holds.
std::multimap<std::string, SchedInfo> threadScheduling() {
    std::multimap<std::string, SchedInfo> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream statFile(base + "/stat");
        std::string s((std::istreambuf_iterator<char>(statFile)), {});
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        // Fields after the name start at 3 (state); nice is 19, policy 41.
        std::istringstream rest(s.substr(close + 2));
        std::string field;
        SchedInfo info;
        for (int i = 3; i <= 41 && rest >> field; ++i) {
            if (i == 19) info.nice = std::stoi(field);
            if (i == 41) info.policy = std::stoi(field);
        }
        out.emplace(name, info);
    }
    closedir(d);
    return out;
}

struct TestHost {
    std::shared_ptr<host::UdpServer> udp;
    std::shared_ptr<host::ControlServer> server;

    explicit TestHost(const std::string& telemetryPath) {
        host::HostOptions opts;
        opts.port = 0;
        opts.telemetryLogPath = telemetryPath;
        udp = std::make_shared<host::UdpServer>(0);
        udp->start();
        host::PipelineDeps deps;
        deps.silenceLimit = std::chrono::seconds(30);
        deps.hostName = [] { return std::string("test-host"); };
        auto env = std::make_shared<host::LiveSessionEnvironment>(udp, opts, deps);
        server = host::ControlServer::create(opts, env, "secret");
        server->start();
    }
    ~TestHost() {
        if (auto s = server->current()) s->close("test over", 2);
        for (int i = 0; i < 500 && server->current(); ++i) std::this_thread::sleep_for(10ms);
    }
};

// One 1920x1080 X server for the program, started by the first test; it ends with the process,
// after the host's background X work.
Xvfb* screen(std::string& why) {
    static std::string whyNot;
    static Xvfb* const x = [] {
        Xvfb::Options o{1920, 1080, 24, {}};
        o.endsWithProcess = true;
        return Xvfb::start(o, &whyNot).release();
    }();
    why = whyNot;
    return x;
}

class HostBusyCpu : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!screen(why)) GTEST_SKIP() << "Xvfb unavailable: " << why;
        if (::geteuid() != 0) GTEST_SKIP() << "raising threads needs root (CI runs as root)";
        telemetry_ = "/tmp/ovrin-busy-cpu-" + std::to_string(getpid()) + ".jsonl";
        std::remove(telemetry_.c_str());
        host_ = std::make_unique<TestHost>(telemetry_);
    }
    void TearDown() override {
        client_.reset();
        host_.reset();
        std::remove(telemetry_.c_str());
    }
    void connect() {
        TestClient::Options o;
        o.port = host_->server->port();
        o.hello.fps = 60;
        o.hello.kbps = 20000;
        o.hello.flags = wire::HelloFlags::telemetry;
        o.hello.password = "secret";
        std::string why;
        client_ = TestClient::connect(o, &why);
        ASSERT_TRUE(client_) << why;
        ASSERT_EQ(client_->ack().status, 0);
        client_->startMedia();
        ASSERT_TRUE(client_->waitForFrameCount(1, 10s));
    }
    int intervalRecords() const {
        std::ifstream in(telemetry_);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == "interval" && j.contains("client")) ++n;
        }
        return n;
    }

    std::string telemetry_;
    std::unique_ptr<TestHost> host_;
    std::unique_ptr<TestClient> client_;
};

TEST_F(HostBusyCpu, MediaThreadsRunAboveOrdinaryPrograms) {
    connect();
    auto raised = [] {
        auto t = threadScheduling();
        auto is = [&](const std::string& name, int policy, bool niceBelowZero) {
            auto it = t.find(name);
            return it != t.end() && it->second.policy == policy &&
                   (it->second.nice < 0) == niceBelowZero;
        };
        return is("udp.send", SCHED_RR, false) && is("udp.recv", SCHED_RR, false) &&
               is("capture", SCHED_OTHER, true) && is("encode", SCHED_OTHER, true);
    };
    for (int i = 0; i < 500 && !raised(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(raised());
    // Everything else keeps its class: the session's own threads and the test's.
    for (const auto& [name, info] : threadScheduling()) {
        if (name == "udp.send" || name == "udp.recv") continue;
        EXPECT_NE(info.policy, SCHED_RR) << name;
    }
}

// One busy loop per core, each ending by itself after a minute at the latest, while the whole
// screen changes at about 60 fps. The host must not take the busy CPU for a bad network: no rate
// cut for the network and no smaller stream, over at least ten seconds of the viewer's reports.
TEST_F(HostBusyCpu, AStreamKeepsItsSizeWhenEveryCoreIsBusy) {
    EveryCoreTurn turn(kTurnPatience);
    if (!turn.held()) GTEST_SKIP() << kNoTurn;
    StoppingThread painter([](const std::atomic<bool>& stop) { animateRoot(stop, 40, 16'000); });
    auto hogs = busyLoopOnEveryCore(std::chrono::seconds(60));
    {
        // Only the viewer's threads: the host's raise themselves, as they would in the program.
        ThreadsStartedAboveLoad viewerAbove;
        connect();
    }
    ASSERT_EQ(client_->ack().width, 1920);
    ASSERT_EQ(client_->ack().height, 1080);

    auto shrunk = [&] {
        for (const auto& m : client_->control()) {
            if (m.type == static_cast<uint8_t>(ControlMessageType::StreamSize)) return true;
            if (m.type != static_cast<uint8_t>(ControlMessageType::RateUpdate)) continue;
            auto r = wire::RateUpdate::decode(m.payload);
            if (r && r->reason == static_cast<uint8_t>(wire::RateUpdateReason::network))
                return true;
        }
        return false;
    };
    // Twenty half-second records with the viewer's reports, or an early cut.
    const auto deadline = std::chrono::steady_clock::now() + 50s;
    while (intervalRecords() < 20 && !shrunk() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    hogs.clear();
    painter.stop();
    EXPECT_GE(intervalRecords(), 20);
    for (const auto& m : client_->control()) {
        if (m.type == static_cast<uint8_t>(ControlMessageType::StreamSize)) {
            auto ss = wire::StreamSize::decode(m.payload);
            ASSERT_TRUE(ss);
            EXPECT_EQ(ss->width, 1920);
            EXPECT_EQ(ss->height, 1080);
        }
        if (m.type == static_cast<uint8_t>(ControlMessageType::RateUpdate)) {
            auto r = wire::RateUpdate::decode(m.payload);
            ASSERT_TRUE(r);
            EXPECT_NE(r->reason, static_cast<uint8_t>(wire::RateUpdateReason::network));
        }
    }
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The stream size the viewer was last told of; none when it never changed.
std::optional<std::pair<int, int>> lastStreamSize(const TestClient& client) {
    std::optional<std::pair<int, int>> size;
    for (const auto& m : client.control())
        if (m.type == static_cast<uint8_t>(ControlMessageType::StreamSize))
            if (auto ss = wire::StreamSize::decode(m.payload)) size = {ss->width, ss->height};
    return size;
}

// ovrin-host as an ordinary user (nobody when the tests run as root), with no RealtimeKit to ask:
// its threads stay at normal priority and a busy CPU may step the stream down, but it says the
// CPU did it, nowhere the network, and the full size comes back once the load is gone. The test's
// viewer runs above the load where it may, so what it reports is the host's doing; and the
// stream must come back once the machine is free for it, which other work beside the test may
// delay.
TEST(HostBusyCpuProgram, AsAnOrdinaryUserABusyCpuIsNamedAndTheStreamComesBack) {
    std::string why;
    Xvfb* x = screen(why);
    if (!x) GTEST_SKIP() << "Xvfb unavailable: " << why;
    EveryCoreTurn turn(kTurnPatience);
    if (!turn.held()) GTEST_SKIP() << kNoTurn;
    namespace fs = std::filesystem;
    const fs::path home = "/tmp/ovrin-busy-program-" + std::to_string(getpid());
    fs::remove_all(home);
    fs::create_directories(home);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    }
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{home};
    auto env = programEnv(home, x->display());
    env.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    std::unique_ptr<Process> host;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !host; ++attempt) {
        port = freePortTriple();
        std::vector<std::string> argv;
        if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        for (const std::string& a :
             {builtProgram("ovrin-host"), std::string("--port"), std::to_string(port),
              std::string("--password"), std::string("secret")})
            argv.push_back(a);
        auto p = Process::start(argv, env);
        if (p && p->waitForOutput("password: ", 10s)) host = std::move(p);
    }
    ASSERT_TRUE(host) << "ovrin-host did not start";

    StoppingThread painter([](const std::atomic<bool>& stop) { animateRoot(stop, 40, 16'000); });
    auto hogs = busyLoopOnEveryCore(std::chrono::seconds(90));
    const long cores = static_cast<long>(hogs.size());
    TestClient::Options o;
    o.port = port;
    o.hello.fps = 60;
    o.hello.kbps = 20000;
    o.hello.flags = wire::HelloFlags::telemetry;
    o.hello.password = "secret";
    std::unique_ptr<TestClient> client;
    {
        ThreadsStartedAboveLoad viewerAbove;
        client = TestClient::connect(o, &why);
    }
    ASSERT_TRUE(client) << why;
    ASSERT_EQ(client->ack().width, 1920);
    client->startMedia();
    ASSERT_TRUE(client->waitForFrameCount(1, 20s));

    // Under load until the stream was stepped down (or half a minute of it went by).
    const auto loadEnds = std::chrono::steady_clock::now() + 30s;
    while (!lastStreamSize(*client) && std::chrono::steady_clock::now() < loadEnds)
        std::this_thread::sleep_for(100ms);
    hogs.clear();

    // Back to full size, however small it was, within a minute of the machine being free for
    // it: a minute from the end of the test's load, or from the last second in which other work
    // kept more than half the cores busy. Without such a minute in two and a half, whether it
    // comes back cannot be judged.
    auto full = [&] {
        auto size = lastStreamSize(*client);
        return !size || *size == std::pair<int, int>{1920, 1080};
    };
    OtherLoad others({host->pid(), x->pid()});
    const auto loadEnded = std::chrono::steady_clock::now();
    auto freeSince = loadEnded;
    auto nextSample = loadEnded + 1s;
    double busiest = 0;
    bool judged = true;
    while (!full()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextSample) {
            nextSample = now + 1s;
            const double busy = others.cores();
            busiest = std::max(busiest, busy);
            if (busy > static_cast<double>(cores) / 2) freeSince = now;
        }
        if (now - freeSince >= 60s) break;
        if (now - loadEnded >= 150s) {
            judged = false;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    const std::string out = host->stdoutText();

    EXPECT_EQ(occurrences(out, "no real-time priority for the send and receive threads"), 1u)
        << out;
    EXPECT_EQ(occurrences(out, "adapt [network]"), 0u) << out;
    EXPECT_EQ(occurrences(out, "(congestion;"), 0u) << out;
    if (occurrences(out, "adapt [cpu]") > 0) {
        EXPECT_GT(occurrences(out, "kbps (cpu) | capture"), 0u) << out;
    }
    if (lastStreamSize(*client)) {
        EXPECT_GT(occurrences(out, "(cpu; window"), 0u) << out;
    }
    // The telemetry says the same.
    std::ifstream telemetry(home / "ovrin" / "telemetry.jsonl");
    std::string line;
    while (std::getline(telemetry, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        const std::string event = j.value("event", "");
        if (event == "rate_change") {
            EXPECT_NE(j.value("reason", ""), "network") << line;
        }
        if (event == "stream_resize") {
            EXPECT_NE(j.value("reason", ""), "congestion") << line;
        }
    }

    if (!full() && !judged) {
        if (!HasFailure())
            GTEST_SKIP() << "the CPU was named and the network never blamed, but whether the "
                            "stream comes back cannot be judged: other work kept more than half of "
                            "the "
                         << cores << " cores busy (up to " << busiest
                         << ") for most of the 150 s after the test's load ended";
        return;
    }
    EXPECT_TRUE(full()) << "the stream stayed small for a minute after the load ended, with the "
                           "machine free for it\n"
                        << out;
}

}  // namespace
}  // namespace ovrin::test
