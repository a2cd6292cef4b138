#include "host/awdl_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/socket.h"

using namespace ovrin;
using namespace ovrin::host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// awdl0 as a flag the fake commands flip; every command line is recorded.
class FakeSystem : public AwdlSystem {
  public:
    std::optional<std::string> interfaceNameForIPv4(uint32_t addr) override {
        if (addr == inet_addr("192.168.1.20")) return "wlan0";
        if (addr == inet_addr("10.0.0.2")) return "eth0";
        return std::nullopt;
    }
    std::set<std::string> wifiInterfaceNames() override { return {"wlan0"}; }
    bool isInterfaceUp(const std::string& name) override { return name == "awdl0" && exists && up; }
    bool interfaceExists(const std::string& name) override { return name == "awdl0" && exists; }
    bool runPrivileged(const std::vector<std::string>& args) override {
        std::string line = "/usr/bin/sudo";
        for (const auto& a : args) line += " " + a;
        commands.push_back(line);
        if (!allow) return false;
        if (args.back() == "down") up = false;
        if (args.back() == "up") up = true;
        return true;
    }
    std::atomic<bool> up{true};
    std::atomic<bool> exists{true};
    std::atomic<bool> allow{true};
    std::vector<std::string> commands;  // read after state() has synced the queue
};

// Waits for a condition the guard's own timer brings about; the deadline only bounds a failure,
// so a loaded machine makes the test slower, never red.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

const uint32_t kWifi = inet_addr("192.168.1.20");
const std::string kDown = "/usr/bin/sudo -n /sbin/ifconfig awdl0 down";
const std::string kUp = "/usr/bin/sudo -n /sbin/ifconfig awdl0 up";

class AwdlGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("ovrin-awdl-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        marker = dir / "ovrin" / "awdl-down";
        sys = std::make_shared<FakeSystem>();
        guard = AwdlGuard::make(sys, marker, timing);
    }
    void TearDown() override {
        guard.reset();
        fs::remove_all(dir);
    }
    // Long enough that a test's next call after a release comes before the restore even on a
    // loaded machine; the tests that want the restore wait for it.
    AwdlGuard::Timing timing{20ms, 1s};
    fs::path dir, marker;
    std::shared_ptr<FakeSystem> sys;
    std::shared_ptr<AwdlGuard> guard;
};

TEST_F(AwdlGuardTest, OnlyIpv4SocketsOnWifiTakeAHold) {
    EXPECT_FALSE(guard->acquireForAddress(inet_addr("10.0.0.2"), "session for 10.0.0.9"));
    EXPECT_FALSE(guard->acquireForAddress(inet_addr("127.0.0.1"), "x"));
    Fd v6(socket(AF_INET6, SOCK_STREAM, 0));
    EXPECT_FALSE(guard->acquire(v6.get(), "x"));
    Fd lo(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lo.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_FALSE(guard->acquire(lo.get(), "x"));
    EXPECT_EQ(guard->state().holders, 0);
    EXPECT_TRUE(sys->commands.empty());
}

TEST_F(AwdlGuardTest, OverlappingHoldsTurnDownOnceAndRestoreAfterTheDelay) {
    auto h1 = guard->acquireForAddress(kWifi, "session for 192.168.1.5");
    auto h2 = guard->acquireForAddress(kWifi, "connection to studio");
    ASSERT_TRUE(h1 && h2);
    auto s = guard->state();
    EXPECT_EQ(s.holders, 2);
    EXPECT_TRUE(s.downedByUs);
    EXPECT_TRUE(s.timer);
    EXPECT_EQ(sys->commands, std::vector<std::string>{kDown});
    EXPECT_TRUE(fs::exists(marker));

    h1->release();
    h1->release();  // only the first release counts
    EXPECT_EQ(guard->state().holders, 1);
    h2->release();
    s = guard->state();
    EXPECT_EQ(s.holders, 0);
    EXPECT_TRUE(s.pendingRestore);
    EXPECT_TRUE(s.downedByUs);  // lingering: not yet restored
    ASSERT_TRUE(eventually([&] { return !guard->state().downedByUs; }));
    s = guard->state();
    EXPECT_FALSE(s.downedByUs);
    EXPECT_FALSE(s.timer);
    EXPECT_FALSE(s.pendingRestore);
    EXPECT_EQ(sys->commands, (std::vector<std::string>{kDown, kUp}));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AwdlGuardTest, NewHoldWhileLingeringCancelsTheRestore) {
    // A linger that cannot run out during the test: a loaded machine must not restore between
    // the release and the new hold.
    guard.reset();
    guard = AwdlGuard::make(sys, marker, {20ms, std::chrono::hours(1)});
    auto h1 = guard->acquireForAddress(kWifi, "a");
    h1->release();
    EXPECT_TRUE(guard->state().pendingRestore);
    auto h2 = guard->acquireForAddress(kWifi, "b");
    auto s = guard->state();
    EXPECT_FALSE(s.pendingRestore);
    EXPECT_TRUE(s.downedByUs);
    EXPECT_TRUE(s.timer);
    EXPECT_EQ(s.holders, 1);
    EXPECT_EQ(sys->commands, std::vector<std::string>{kDown});
    h2->release();
}

TEST_F(AwdlGuardTest, ReDownsAreCountedAndTheMarkerComesBack) {
    auto h = guard->acquireForAddress(kWifi, "a");
    guard->state();
    for (int i = 0; i < 4; ++i) {
        if (i == 1) fs::remove(marker);
        sys->up = true;  // the system brings it back; a tick of the guard takes it down again
        ASSERT_TRUE(eventually([&] { return !sys->up.load(); })) << "re-down " << i;
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    auto s = guard->state();
    EXPECT_EQ(s.reDowns, 4);
    EXPECT_TRUE(fs::exists(marker));
    h->release();
    guard->restoreNow("exiting");
    EXPECT_EQ(guard->state().reDowns, 0);
}

TEST_F(AwdlGuardTest, RefusedCommandWarnsOnceAndIsNotRepeated) {
    sys->allow = false;
    auto h = guard->acquireForAddress(kWifi, "a");
    ASSERT_TRUE(eventually([&] { return guard->state().denied; }));
    // Several ticks pass; none may try the refused command again.
    std::this_thread::sleep_for(100ms);
    auto s = guard->state();
    EXPECT_TRUE(s.denied);
    EXPECT_FALSE(s.downedByUs);
    EXPECT_EQ(sys->commands, std::vector<std::string>{kDown});
    EXPECT_FALSE(fs::exists(marker));
    h->release();
}

TEST_F(AwdlGuardTest, AlreadyDownAtFirstHoldIsNotOurs) {
    sys->up = false;
    auto h = guard->acquireForAddress(kWifi, "a");
    auto s = guard->state();
    EXPECT_FALSE(s.downedByUs);
    EXPECT_TRUE(sys->commands.empty());
    h->release();
    // The linger runs out with nothing of ours to bring back.
    ASSERT_TRUE(eventually([&] { return !guard->state().pendingRestore; }));
    EXPECT_FALSE(guard->state().downedByUs);
    EXPECT_TRUE(sys->commands.empty());
}

TEST_F(AwdlGuardTest, RestoreWhenAlreadyUpRunsNothingButClearsTheMarker) {
    guard = AwdlGuard::make(sys, marker, {10s, 10s});  // no re-check tick in between
    auto h = guard->acquireForAddress(kWifi, "a");
    guard->state();
    h->release();
    guard->state();
    sys->up = true;
    guard->restoreNow("session ended");
    auto s = guard->state();
    EXPECT_FALSE(s.downedByUs);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(sys->commands, std::vector<std::string>{kDown});
}

TEST_F(AwdlGuardTest, CrashLeftMarkerIsRestoredAtNextStart) {
    {
        auto h = guard->acquireForAddress(kWifi, "a");
        guard->state();
        ASSERT_TRUE(fs::exists(marker));
        // Simulate a crash: the guard vanishes without restoring (its lock goes with it).
        std::vector<std::string> seen = sys->commands;
        h.reset();
        guard.reset();
        EXPECT_EQ(seen, std::vector<std::string>{kDown});
    }
    ASSERT_TRUE(fs::exists(marker));
    auto sys2 = std::make_shared<FakeSystem>();
    sys2->up = false;
    auto next = AwdlGuard::make(sys2, marker, timing);
    next->installExitHook();
    auto s = next->state();
    EXPECT_FALSE(s.downedByUs);
    EXPECT_EQ(sys2->commands, std::vector<std::string>{kUp});
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AwdlGuardTest, StartUpOfASecondProcessLeavesALiveOwnersMarker) {
    auto h = guard->acquireForAddress(kWifi, "a");
    guard->state();
    ASSERT_TRUE(fs::exists(marker));
    auto sys2 = std::make_shared<FakeSystem>();
    sys2->up = false;
    auto other = AwdlGuard::make(sys2, marker, timing);  // another process starting up
    other->installExitHook();
    other->state();
    EXPECT_TRUE(sys2->commands.empty());
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(guard->state().downedByUs);
    h->release();
}

TEST_F(AwdlGuardTest, StaleMarkerWithoutTheInterfaceIsClearedAtStartAndNothingIsSpawned) {
    fs::create_directories(marker.parent_path());
    { std::ofstream(marker).put('\0'); }
    sys->exists = false;
    guard->installExitHook();
    // Handled before installExitHook returns: a program that exits right after must not
    // overlap it.
    EXPECT_FALSE(fs::exists(marker));
    guard->restoreNow("exiting");
    auto s = guard->state();
    EXPECT_FALSE(s.downedByUs);
    EXPECT_TRUE(sys->commands.empty());
}

TEST(AwdlGuardOnThisMachine, NothingIsEverSpawnedWithoutAwdl0) {
    auto dir = fs::temp_directory_path() / ("ovrin-awdl-real-" + std::to_string(getpid()));
    auto g = AwdlGuard::make(AwdlSystem::system(), dir / "awdl-down", AwdlGuard::Timing{});
    g->installExitHook();
    for (const auto& i : std::vector<std::string>{"127.0.0.1"})
        EXPECT_FALSE(g->acquireForAddress(inet_addr(i.c_str()), "x"));
    auto s = g->state();
    EXPECT_FALSE(s.downedByUs);
    EXPECT_FALSE(fs::exists(dir / "awdl-down"));
    fs::remove_all(dir);
}

}  // namespace
