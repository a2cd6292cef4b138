// The LAN scanner against a scripted network: one turn's timing, which saved hosts are asked
// directly, kicks and pauses, and hosts appearing and leaving in the state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/interface_kinds.h"
#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/state.h"
#include "ui/threads.h"

namespace ovrin::ui {
namespace {

using namespace std::chrono_literals;
using core::discovery::Found;
using ::testing::ElementsAre;

Found host(const char* name, uint32_t addr, uint16_t port = 47800) {
    Found f;
    f.name = name;
    f.addr = addr;
    f.port = port;
    return f;
}

// A network whose broadcast answers with `lan` and whose direct probes answer from `direct`.
class ScriptedNet : public ScanNet {
  public:
    std::vector<Found> discover(uint16_t port, std::chrono::milliseconds listen) override {
        std::lock_guard lock(mutex);
        calls.push_back("discover " + std::to_string(port) + " " + std::to_string(listen.count()));
        if (on_discover) on_discover();
        return lan;
    }
    std::optional<Found> probe(const std::string& h, uint16_t port,
                               std::chrono::milliseconds limit) override {
        std::lock_guard lock(mutex);
        calls.push_back("probe " + h + ":" + std::to_string(port) + " " +
                        std::to_string(limit.count()));
        auto it = direct.find(h);
        if (it == direct.end()) return std::nullopt;
        return it->second;
    }
    void finish(std::vector<Found>& list) override {
        std::lock_guard lock(mutex);
        calls.push_back("finish " + std::to_string(list.size()));
    }
    void set_lan(std::vector<Found> l) {
        std::lock_guard lock(mutex);
        lan = std::move(l);
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<Found> lan;
    std::map<std::string, Found> direct;
    std::function<void()> on_discover;
};

struct Posted {
    std::vector<std::string> log;
    std::vector<Found> last;
};

class ScannerTest : public test::UiTest {
  protected:
    ScannerTest()
        : pump([this](Msg m) {
              if (auto* s = std::get_if<msg::Scanning>(&m))
                  posted.log.push_back(s->on ? "scanning" : "idle");
              if (auto* f = std::get_if<msg::Found>(&m)) {
                  posted.log.push_back("found " + std::to_string(f->hosts.size()));
                  posted.last = f->hosts;
              }
          }) {}

    Scanner scanner() {
        return Scanner(shared, pump.sender(), net, [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            if (on_sleep) on_sleep(sleeps.size());
        });
    }

    std::shared_ptr<ScanShared> shared = std::make_shared<ScanShared>();
    std::shared_ptr<ScriptedNet> net = std::make_shared<ScriptedNet>();
    Posted posted;
    MsgPump pump;
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(size_t)> on_sleep;
};

TEST_F(ScannerTest, ATurnBroadcastsProbesMissedSavedHostsPostsAndWaitsFourSeconds) {
    net->lan = {host("a", 0x0A000005), host("b", 0x0A000006, 5000)};
    net->direct["10.0.0.9"] = host("c", 0x0A000009);
    net->direct["b.local"] = host("b", 0x0A000006, 5000);  // same as a broadcast answer
    shared->set_targets({{"10.0.0.5", 47800},              // answered the broadcast: not asked
                         {"10.0.0.9", 47800},              // asked, appended
                         {"b.local", 5000},                // a name: asked, reply discarded
                         {"010.0.0.5", 47800},             // leading zero: textually new, asked
                         {"10.0.0.6", 47800}});            // right address, other port: asked
    ASSERT_TRUE(scanner().turn());
    EXPECT_THAT(net->calls, ElementsAre("discover 47800 800", "probe 10.0.0.9:47800 450",
                                        "probe b.local:5000 450", "probe 010.0.0.5:47800 450",
                                        "probe 10.0.0.6:47800 450", "finish 3"));
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(40, 100ms));
    pump.drain();
    EXPECT_THAT(posted.log, ElementsAre("scanning", "found 3", "idle"));
    EXPECT_EQ(posted.last.back().name, "c");
}

TEST_F(ScannerTest, AKickDuringTheScanEndsTheFollowingWaitBeforeItsFirstSleep) {
    net->on_discover = [this] { shared->kick = true; };
    ASSERT_TRUE(scanner().turn());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_FALSE(shared->kick);  // swapped back
}

TEST_F(ScannerTest, AKickDuringTheWaitEndsItAtTheNextStep) {
    on_sleep = [this](size_t n) {
        if (n == 5) shared->kick = true;
    };
    ASSERT_TRUE(scanner().turn());
    EXPECT_EQ(sleeps.size(), 5u);
}

TEST_F(ScannerTest, WhilePausedItOnlyWaitsAndAKickMakesItLookAgain) {
    shared->stop = true;
    on_sleep = [this](size_t n) {
        if (n == 2) shared->kick = true;
    };
    ASSERT_TRUE(scanner().turn());
    EXPECT_TRUE(net->calls.empty());
    EXPECT_EQ(sleeps.size(), 2u);
    pump.drain();
    EXPECT_TRUE(posted.log.empty());
}

TEST_F(ScannerTest, AClosedChannelEndsTheThread) {
    pump.close();
    EXPECT_FALSE(scanner().turn());
}

TEST_F(ScannerTest, HostsAppearAndLeaveInTheStateThroughTheRealThread) {
    test::FakeHooks fake;
    net->set_lan({host("a", 0x0A000005)});
    // Real 100 ms steps; kicks make each new turn start at once.
    AppStateOptions options;
    options.scan_net = net;
    auto state = std::make_unique<AppState>(fake.hooks(), std::move(options));
    auto names = [&] {
        std::vector<std::string> n;
        for (const auto& f : state->found) n.push_back(f.name);
        return n;
    };
    ASSERT_TRUE(test::wait_until([&] { return names() == std::vector<std::string>{"a"}; }));
    net->set_lan({host("a", 0x0A000005), host("b", 0x0A000006)});
    state->scan->kick = true;
    ASSERT_TRUE(test::wait_until([&] { return names() == std::vector<std::string>{"a", "b"}; }));
    net->set_lan({host("b", 0x0A000006)});
    state->scan->kick = true;
    ASSERT_TRUE(test::wait_until([&] { return names() == std::vector<std::string>{"b"}; }));
    EXPECT_TRUE(test::wait_until([&] { return !state->scanning; }));
    // The thread ends at its next post once the state is gone.
    state->scan->kick = true;
    state.reset();
}

// No host answers, but links are labelled for real (`discovery::finish` reads the process's
// interface-kind table). Once armed, the labelling of the next scan waits for the process to
// exit and then goes on labelling for as long as the process lasts: a scan kicked by a
// session's end that is still under way when the user quits, widened so that it always
// overlaps the exit.
class LabellingThroughExit : public ScanNet {
  public:
    std::vector<Found> discover(uint16_t, std::chrono::milliseconds) override { return {}; }
    std::optional<Found> probe(const std::string&, uint16_t, std::chrono::milliseconds) override {
        return std::nullopt;
    }
    void finish(std::vector<Found>& list) override {
        if (!armed) {
            core::discovery::finish(list);
            return;
        }
        reached = true;
        while (!exiting) std::this_thread::sleep_for(5ms);
        for (;;) {
            core::discovery::finish(list);
            ++labelled;
        }
    }
    std::atomic<bool> armed{false}, reached{false}, exiting{false};
    std::atomic<uint64_t> labelled{0};
};

// Destroyed at exit after the libraries' own objects (this file's objects are initialised
// before theirs): holds the exit until the scan has labelled links a few more times, so that a
// read of anything the exit destroyed is caught (and reported) while the process still runs.
struct HoldExitForTheScan {
    std::shared_ptr<LabellingThroughExit> net;
    ~HoldExitForTheScan() {
        if (!net) return;
        net->exiting = true;
        const uint64_t seen = net->labelled;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (net->labelled < seen + 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
} holdExit;

// Quitting right after a session: the session's end sets the scanner scanning again, and that
// scan reads the interface-kind table while the process exits. Under ASan a table destroyed at
// exit shows as a read of freed memory when this test's process ends.
TEST_F(ScannerTest, AScanStillRunningAtExitReadsALiveInterfaceTable) {
    core::set_interface_kinds({{"eth-test", core::InterfaceKindCode::wired},
                               {"wlan-test", core::InterfaceKindCode::wifi}});
    test::FakeHooks fake;
    fake.set_end(test::session_end("studio"));
    auto through_exit = std::make_shared<LabellingThroughExit>();
    AppStateOptions options;
    options.scan_net = through_exit;
    int quits = 0;
    options.quit = [&quits] { ++quits; };
    auto state = std::make_unique<AppState>(fake.hooks(), std::move(options));
    state->start_session(test::request_to("10.0.0.5", "pw", 47800), true);
    ASSERT_TRUE(fake.wait_for_sessions(1));
    through_exit->armed = true;
    state->quit();
    ASSERT_TRUE(test::wait_until([&] { return quits == 1; }));
    ASSERT_TRUE(test::wait_until([&] { return through_exit->reached.load(); }));
    holdExit.net = through_exit;
    state.reset();
}

}  // namespace
}  // namespace ovrin::ui
