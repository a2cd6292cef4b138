// ovrin-host as an operator stops it, as a desktop changes under it and as a neighbour on the LAN
// or a hung sound server would treat it: signals end the session the normal way (no key left
// held on the X server), a missing X display is one clear line, the pointer mapping follows a
// monitor that moved, idle connections keep no viewer out, and a frozen PulseAudio neither
// holds the viewer's keys down nor the session's end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/socket.h"
#include "core/net.h"
#include "platform/x11_recorder.h"
#include "support/host_program.h"
#include "support/idle_connections.h"
#include "support/password_flood.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/test_client.h"
#include "support/test_folder.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "wire/control.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class HostHardening : public ::testing::Test {
  protected:
    void startX(const Xvfb::Options& o) {
        std::string why;
        xvfb = Xvfb::start(o, &why);
        ASSERT_TRUE(xvfb) << why;
        home = freshTestFolder("ovrin-hardening");
    }
    // ovrin-host with the password "123456" on a 640x480 screen of its own; sets `port`.
    std::unique_ptr<Process> startHost(uint16_t& port) {
        startX({640, 480, 24, {}});
        if (!xvfb) return nullptr;
        auto host = startHostProgram(port, "123456", programEnv(home, xvfb->display()));
        EXPECT_TRUE(host) << "host did not start";
        return host;
    }
    void TearDown() override {
        if (!home.empty()) fs::remove_all(home);
    }
    std::unique_ptr<TestClient> connect(uint16_t port) {
        std::string why;
        auto c = TestClient::connect(viewerOptions(port, "123456", 4000), &why);
        EXPECT_TRUE(c) << why;
        if (c) {
            EXPECT_EQ(c->ack().status, 0);
        }
        return c;
    }
    // Lines of the host's output containing `text`.
    static size_t countIn(const std::string& out, const std::string& text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
    template <class Pred>
    static bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
        return test::waitUntil(pred, timeout, 5ms);
    }
    static bool keyDown(unsigned keycode) {
        auto down = serverKeysDown();
        return std::find(down.begin(), down.end(), keycode) != down.end();
    }

    std::unique_ptr<Xvfb> xvfb;
    fs::path home;
};

class StopSignal : public HostHardening, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsTheSessionWithByeAndReleasesHeldKeys) {
    uint16_t port = 0;
    auto host = startHost(port);
    ASSERT_TRUE(host);
    auto client = connect(port);
    ASSERT_TRUE(client);
    client->startMedia();
    ASSERT_TRUE(client->sendKey(0x2A, true));  // left Shift, X keycode 50
    bool held = false;
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         !held && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
        held = keyDown(50);
    ASSERT_TRUE(held) << "the host never pressed Shift";

    ASSERT_EQ(::kill(host->pid(), GetParam()), 0);
    auto status = host->wait(20s);
    ASSERT_TRUE(status) << "the host did not exit";
    EXPECT_EQ(*status, 0) << host->stdoutText() << host->stderrText();
    EXPECT_FALSE(keyDown(50)) << "Shift stayed down on the X server";
    auto bye = client->waitForControl(wire::ControlMessageType::Bye, 5s);
    ASSERT_TRUE(bye) << "no Bye before the host went";
    ASSERT_EQ(bye->payload.size(), 1u);
    EXPECT_EQ(bye->payload[0], static_cast<uint8_t>(wire::ByeReason::hostDisconnected));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

TEST_F(HostHardening, WithoutAnXDisplayItSaysSoOnOneLineAndExitsOne) {
    startX({640, 480, 24, {}});
    auto env = programEnv(home, xvfb->display());
    env.env["DISPLAY"] = "";
    auto host = Process::start({builtProgram("ovrin-host"), "--port",
                                std::to_string(20000 + getpid() % 40000), "--password", "123456"},
                               env);
    ASSERT_TRUE(host);
    auto status = host->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << host->stdoutText() << host->stderrText();
    EXPECT_NE(host->stdoutText().find("fatal: cannot open the X display"), std::string::npos)
        << host->stdoutText() << host->stderrText();
}

TEST_F(HostHardening, PointerMappingFollowsTheStreamedMonitorWhenItMoves) {
    Xvfb::Options o;
    o.width = 1280;
    o.height = 480;
    o.monitors = {{"DP-1", 640, 480, 0, 0, true}, {"HDMI-1", 640, 480, 640, 0, false}};
    startX(o);
    auto recorder = EventRecorder::open();
    ASSERT_TRUE(recorder);
    uint16_t port = 0;
    auto host = startHostProgram(port, "123456", programEnv(home, xvfb->display()));
    ASSERT_TRUE(host) << "host did not start";
    auto client = connect(port);  // streams the main monitor, DP-1
    ASSERT_TRUE(client);
    client->startMedia();

    // A click in the middle of the streamed monitor lands where the monitor is now.
    auto clickLandsIn = [&](int minX, int maxX) {
        for (auto deadline = std::chrono::steady_clock::now() + 15s;
             std::chrono::steady_clock::now() < deadline;) {
            recorder->clear();
            client->sendMouseButton(0, true, 32768, 32768);
            client->sendMouseButton(0, false, 32768, 32768);
            for (auto until = std::chrono::steady_clock::now() + 300ms;
                 std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
                for (const auto& e : recorder->events())
                    if (e.kind == XInputEvent::buttonPress && e.x >= minX && e.x < maxX)
                        return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(clickLandsIn(0, 640));
    ASSERT_TRUE(
        xvfb->setMonitors({{"HDMI-1", 640, 480, 0, 0, false}, {"DP-1", 640, 480, 640, 0, true}}));
    EXPECT_TRUE(clickLandsIn(640, 1280)) << "clicks still land in the monitor's old rectangle\n"
                                         << host->stdoutText();
}

// Idle connections held to lock viewers out: all from one address, or a few from each of many.
struct Lockout {
    const char* name;
    int addresses;  // 127.0.0.2 onwards
    int each;
    size_t held;  // of them the host keeps: the per-address or the overall bound
};

class IdleLockout : public HostHardening, public ::testing::WithParamInterface<Lockout> {};

TEST_P(IdleLockout, ViewerWithThePasswordGetsInWithinTwoSeconds) {
    uint16_t port = 0;
    auto host = startHost(port);
    ASSERT_TRUE(host);
    IdleConnections idle;
    for (int a = 0; a < GetParam().addresses; ++a)
        for (int i = 0; i < GetParam().each; ++i)
            ASSERT_TRUE(idle.open("127.0.0." + std::to_string(2 + a), port));
    // All taken in: each past the bound made the host close an older one.
    ASSERT_TRUE(
        waitUntil([&] { return idle.size() - idle.closedByHost() == GetParam().held; }, 10s))
        << idle.closedByHost() << " closed\n"
        << host->stdoutText();

    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    auto viewer = TestClient::connect(viewerOptions(port, "123456", 4000), &why);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(viewer) << "the viewer was locked out: " << why << "\n" << host->stdoutText();
    EXPECT_EQ(viewer->ack().status, 0);
    EXPECT_LT(took, 2s);
}

INSTANTIATE_TEST_SUITE_P(Shapes, IdleLockout,
                         ::testing::Values(Lockout{"OneAddressWith64", 1, 64, 4},
                                           Lockout{"SixteenAddressesWith4Each", 16, 4, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// 16 neighbours guessing the password, 4 connections each, every one of them back at once when
// closed.
PasswordFlood::Options guessers(uint16_t port) {
    PasswordFlood::Options o;
    o.port = port;
    for (int a = 2; a <= 17; ++a) o.sources.push_back("127.0.0." + std::to_string(a));
    o.connectionsEach = 4;
    return o;
}

TEST_F(HostHardening, ViewerWithThePasswordGetsInWithinThreeSecondsDuringAPasswordFlood) {
    uint16_t port = 0;
    auto host = startHost(port);
    ASSERT_TRUE(host);
    PasswordFlood flood(guessers(port));
    // Under way: every guessing address has used up its free failures.
    ASSERT_TRUE(waitUntil([&] { return flood.attempts() >= 16 * 8; }, 20s)) << host->stdoutText();

    // The headless client's own handshake, timed from its connect to its HelloAck.
    core::StreamParams params;
    params.password = "123456";
    params.kbps = 4000;
    params.fps = 30;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto t0 = std::chrono::steady_clock::now();
        auto viewer = core::net::connect("127.0.0.1", port, params);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(viewer) << "the viewer was kept out: " << viewer.error().text();
        EXPECT_LT(took, 3s) << "in after "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
        viewer->stats->ready = true;
        auto frame = viewer->frames.recvUntil(std::chrono::steady_clock::now() + 15s);
        EXPECT_EQ(frame.status, core::Channel<core::headless::Frame>::Status::value)
            << "no picture";
    }
    // As a person runs it: the headless program gets in and ends normally.
    auto program =
        Process::start({builtProgram("ovrin"), "127.0.0.1", "--port", std::to_string(port),
                        "--headless", "--password", "123456", "--seconds", "1", "--no-audio"},
                       programEnv(home, xvfb->display()));
    ASSERT_TRUE(program);
    auto status = program->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << program->stderrText();
    EXPECT_NE(program->stderrText().find("connected to "), std::string::npos)
        << program->stderrText();
    EXPECT_GT(flood.attempts(), 16u * 8) << "the flood stalled";
}

// The headless client's handshake (from 127.0.0.1) with `password`, timed from its connect to its
// HelloAck.
struct Attempt {
    Result<core::net::Connection> conn;
    std::chrono::milliseconds took;
};
Attempt attempt(uint16_t port, const std::string& password) {
    core::StreamParams params;
    params.password = password;
    params.kbps = 4000;
    params.fps = 30;
    params.audio = false;
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = core::net::connect("127.0.0.1", port, params);
    return {std::move(conn), std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)};
}
// A first picture arrives.
bool streams(core::net::Connection& c) {
    c.stats->ready = true;
    return c.frames.recvUntil(std::chrono::steady_clock::now() + 15s).status ==
           core::Channel<core::headless::Frame>::Status::value;
}

// Every place in the host's table of guessing addresses taken, as an attacker takes them at the
// least cost: 4096 neighbours (127.10.0.0 to 127.10.15.255), each told "wrong password" once.
PasswordFlood::Options fillTheThrottle(uint16_t port) {
    PasswordFlood::Options o;
    o.port = port;
    for (int a = 0; a < 4096; ++a)
        o.sources.push_back("127.10." + std::to_string(a / 256) + "." + std::to_string(a % 256));
    o.connectionsEach = 1;
    o.answersEach = 1;
    return o;
}
// A few seconds on an idle machine; with every core busy several times over, a minute or two.
constexpr auto fillDeadline = 240s;

TEST_F(HostHardening, ANewAddressIsCheckedAtOnceWhenGuessersFillTheThrottle) {
    uint16_t port = 0;
    auto host = startHost(port);
    ASSERT_TRUE(host);
    // 4096 neighbours, each told "wrong password": the host's table of addresses is full, and
    // an address with a wrong password is never forgotten early.
    {
        PasswordFlood flood(fillTheThrottle(port));
        ASSERT_TRUE(waitUntil([&] { return flood.finished() == 4096; }, fillDeadline))
            << flood.finished() << " of 4096 addresses guessed\n"
            << host->stdoutText().substr(host->stdoutText().size() -
                                         std::min<size_t>(host->stdoutText().size(), 3000));
    }
    // An address that never guessed: checked at once, in and streaming.
    auto viewer = attempt(port, "123456");
    ASSERT_TRUE(viewer.conn) << "a viewer that never guessed was kept out: "
                             << viewer.conn.error().text() << "\n"
                             << host->stdoutText().substr(
                                    host->stdoutText().size() -
                                    std::min<size_t>(host->stdoutText().size(), 3000));
    EXPECT_LT(viewer.took, 3s) << "in after " << viewer.took.count() << " ms";
    EXPECT_TRUE(streams(*viewer.conn)) << "no picture";
    EXPECT_EQ(host->stdoutText().find("127.0.0.1 throttled"), std::string::npos);
}

TEST_F(HostHardening, MoreAddressesThanTheThrottleHoldsGuessAsSlowlyAsOne) {
    uint16_t port = 0;
    auto host = startHost(port);
    ASSERT_TRUE(host);
    auto tail = [&] {
        const std::string out = host->stdoutText();
        return out.substr(out.size() - std::min<size_t>(out.size(), 3000));
    };
    // The owner logs in before the flood.
    {
        auto owner = attempt(port, "123456");
        ASSERT_TRUE(owner.conn) << owner.conn.error().text();
    }
    // 4096 neighbours told "wrong password": every place in the host's table is taken.
    {
        PasswordFlood flood(fillTheThrottle(port));
        ASSERT_TRUE(waitUntil([&] { return flood.finished() == 4096; }, fillDeadline))
            << flood.finished() << " of 4096 addresses guessed\n"
            << tail();
    }
    // 200 more addresses, 4 connections each, each again as soon as it is closed. Every
    // HelloAck they get is a password the host compared; refusals unchecked get none.
    PasswordFlood::Options more;
    more.port = port;
    for (int a = 1; a <= 200; ++a) more.sources.push_back("127.30.0." + std::to_string(a));
    more.connectionsEach = 4;
    const size_t sharedBefore = countIn(host->stdoutText(), "share one throttle");

    // The owner's viewer connects as the flood begins, and its Hello comes only after the
    // flood's first tens of connections, as on a busy machine. The host takes its
    // connection first (the listener's queue keeps their order), and the flood's first come
    // from addresses that have not guessed yet.
    Fd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(late.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const auto t0 = std::chrono::steady_clock::now();
    PasswordFlood flood(more);
    ASSERT_TRUE(waitUntil([&] { return flood.attempts() >= 64; }, 60s)) << tail();
    {
        const auto hello = viewerOptions(port, "123456", 4000).hello;
        ASSERT_EQ(
            sendAll(late.get(),
                    *wire::controlFrame(wire::ControlMessageType::Hello, *hello.encode()), 5000),
            IoStatus::ok)
            << "the owner's connection was given up for the flood's\n"
            << tail();
        auto r = wire::readControlMessage(late.get(), monotonicUs() + 15'000'000);
        ASSERT_EQ(r.status, wire::ReadStatus::ok)
            << "the owner's connection was given up for the flood's\n"
            << tail();
        ASSERT_EQ(r.message.type, static_cast<uint8_t>(wire::ControlMessageType::HelloAck));
        auto ack = wire::HelloAck::decode(r.message.payload);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->status, 0);
        late.reset();
    }
    // The owner, from the address that logged in before, all through at least 30 s of it.
    int rounds = 0;
    std::chrono::milliseconds longest{0};
    while (std::chrono::steady_clock::now() - t0 < 30s || rounds < 3) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        auto owner = attempt(port, "123456");
        ASSERT_TRUE(owner.conn) << "the owner was kept out: " << owner.conn.error().text() << "\n"
                                << tail();
        // Checked at once: never refused unchecked (below), never held for the delay of the
        // throttle the flood shares (8 s once it is under way). The rest is the session's start,
        // which alone takes seconds on a busy machine.
        EXPECT_LT(owner.took, 8s) << "in after " << owner.took.count() << " ms";
        longest = std::max(longest, owner.took);
        if (rounds++ == 0) {
            EXPECT_TRUE(streams(*owner.conn)) << "no picture";
        }
        waitUntil([&] { return std::chrono::steady_clock::now() - t0 > rounds * 5s; }, 6s);
    }
    const uint64_t checks = flood.answered(), attempts = flood.attempts();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "flood of 200 more addresses: %llu attempts, %llu checked, in %.1f s; the owner "
        "in %d times, within %lld ms\n",
        static_cast<unsigned long long>(attempts), static_cast<unsigned long long>(checks), seconds,
        rounds, static_cast<long long>(longest.count()));
    EXPECT_GT(attempts, 1000u) << "the flood stalled";
    EXPECT_EQ(host->stdoutText().find("127.0.0.1 throttled"), std::string::npos) << tail();
    // As one address: 3 free, then 0.5, 1, 2 and 4 s apart, then one every 8 s.
    EXPECT_LE(static_cast<double>(checks), 8 + seconds / 8 + 2)
        << attempts << " attempts, " << checks << " checked in " << seconds << " s";
    // One line when the sharing starts, then a count every ten seconds.
    const size_t shared = countIn(host->stdoutText(), "share one throttle") - sharedBefore;
    EXPECT_GE(shared, 1u) << tail();
    EXPECT_LE(static_cast<double>(shared), 2 + seconds / 10) << tail();
}

TEST_F(HostHardening, AnAddressThatMistypedWaitsOnlyItsOwnDelayDuringAFloodFromManyAddresses) {
    uint16_t port = 0;
    auto host = startHost(port);
    ASSERT_TRUE(host);
    // 200 neighbours guessing, 4 connections each, each back at once when closed.
    PasswordFlood::Options o;
    o.port = port;
    for (int a = 1; a <= 200; ++a) o.sources.push_back("127.20.0." + std::to_string(a));
    o.connectionsEach = 4;
    PasswordFlood flood(o);
    // Under way: the guessers have used up their free failures and wait their turns.
    ASSERT_TRUE(waitUntil([&] { return flood.answered() >= 200 * 4; }, 60s)) << host->stdoutText();

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Three typos: each checked and called wrong; then the right password, checked after
        // this address's own delay of half a second.
        for (int typo = 0; typo < 3; ++typo) {
            auto wrong = attempt(port, "12345" + std::to_string(typo));
            ASSERT_FALSE(wrong.conn);
            EXPECT_EQ(wrong.conn.error().text(), "密码错误 (wrong password)");
        }
        auto viewer = attempt(port, "123456");
        ASSERT_TRUE(viewer.conn) << "the viewer was kept out: " << viewer.conn.error().text();
        EXPECT_GE(viewer.took, 450ms) << "checked before its delay was over";
        EXPECT_LT(viewer.took, 3s) << "in after " << viewer.took.count() << " ms";
        EXPECT_TRUE(streams(*viewer.conn)) << "no picture";
    }
    EXPECT_GT(flood.answered(), 200u * 4) << "the flood stalled";
}

TEST_F(HostHardening, ARetryRightAfterAnAttemptGivenUpWaitsItsOwnDelayAndIsChecked) {
    uint16_t port = 0;
    auto host = startHost(port);
    ASSERT_TRUE(host);
    core::StreamParams params;
    params.password = "123456";
    params.kbps = 4000;
    params.fps = 30;
    params.audio = false;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Six typos: three free, then 0.5, 1 and 2 s apart; the next attempt waits 4 s.
        for (int typo = 0; typo < 6; ++typo) {
            auto wrong = attempt(port, "12345" + std::to_string(typo));
            ASSERT_FALSE(wrong.conn);
            ASSERT_EQ(wrong.conn.error().text(), "密码错误 (wrong password)");
        }
        // The right password, given up after 1 s without an answer, and at once again.
        auto givenUp = core::net::connect("127.0.0.1", port, params, {5000, 1000});
        ASSERT_FALSE(givenUp) << "checked before its delay was over";
        auto again = attempt(port, "123456");
        ASSERT_TRUE(again.conn) << "the retry was kept out: " << again.conn.error().text() << "\n"
                                << host->stdoutText();
        EXPECT_GE(again.took, 3950ms) << "checked before its own delay was over";
        // Its own 4 s and the session's start; spaced behind the attempt given up, as if that
        // were still coming, it would wait 8 s more.
        EXPECT_LT(again.took, 8s) << "in after " << again.took.count() << " ms";
    }
    EXPECT_EQ(host->stdoutText().find("127.0.0.1 throttled"), std::string::npos)
        << host->stdoutText();
}

TEST_F(HostHardening, APasswordFloodAddsAFewKilobytesOfLogASecond) {
    uint16_t port = 0;
    auto host = startHost(port);
    ASSERT_TRUE(host);
    const size_t before = host->stdoutText().size();
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t attempts = 0;
    {
        PasswordFlood flood(guessers(port));
        waitUntil([&] { return flood.attempts() >= 5000; }, 20s);
        attempts = flood.attempts();
    }
    ASSERT_GE(attempts, 1000u) << "the flood stalled";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string out = host->stdoutText();
    const size_t bytes = out.size() - before;
    // Unfolded, each attempt costs two lines (about 90 bytes).
    EXPECT_LT(static_cast<double>(bytes), 16'000 + 8'000 * seconds)
        << attempts << " attempts in " << seconds << " s wrote " << bytes << " bytes of log:\n"
        << out.substr(out.size() - std::min<size_t>(out.size(), 4000));
    EXPECT_NE(out.find("wrong password from 127.0.0.", before), std::string::npos)
        << out.substr(before, 4000);
}

TEST_F(HostHardening, ConnectionThatSendsNoHelloIsClosedWithinAFewSeconds) {
    uint16_t port = 0;
    auto host = startHost(port);
    ASSERT_TRUE(host);
    IdleConnections idle;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(idle.open("127.0.0.2", port));
    ASSERT_TRUE(waitUntil([&] { return idle.closedByHost() == 1; }, 12s))
        << "a silent connection was still open after 12 s";
    EXPECT_LE(std::chrono::steady_clock::now() - t0, 6s);
}

TEST_F(HostHardening, FrozenSoundServerNeitherHoldsKeysNorTheSessionEnd) {
    OVRIN_PULSE_OR_SKIP(pulse);  // PULSE_SERVER of this process, so of the host it starts
    // The sound server always runs again at the end, whatever fails on the way.
    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{pulse->pid()};
    uint16_t port = 0;
    auto host = startHost(port);
    ASSERT_TRUE(host);
    auto recorder = EventRecorder::open(false);
    ASSERT_TRUE(recorder);
    auto options = viewerOptions(port, "123456", 4000);
    options.hello.flags |= wire::HelloFlags::audio;
    std::string why;
    auto client = TestClient::connect(options, &why);
    ASSERT_TRUE(client) << why;
    ASSERT_EQ(client->ack().status, 0);
    ASSERT_TRUE(client->ack().flags & wire::HelloFlags::audio) << host->stdoutText();
    client->startMedia();
    ASSERT_TRUE(waitUntil([&] { return client->stats().audioPackets > 0; }, 15s))
        << "no audio from the host";

    ASSERT_TRUE(client->sendKey(0x2A, true));  // left Shift, X keycode 50
    ASSERT_TRUE(client->sendMouseButton(0, true, 32768, 32768));
    ASSERT_TRUE(waitUntil([&] { return keyDown(50) && (recorder->buttonsDown() & 0x100); }, 15s))
        << "the host never pressed Shift and the left button";

    ASSERT_EQ(::kill(pulse->pid(), SIGSTOP), 0);
    // Audio stops coming once the host's read waits on the frozen server.
    uint64_t seen = client->stats().audioPackets;
    auto quietSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
            uint64_t now = client->stats().audioPackets;
            if (now != seen) {
                seen = now;
                quietSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quietSince > 500ms;
        },
        15s));

    const size_t endedBefore = countIn(host->stdoutText(), "session ended");
    client.reset();  // the viewer disconnects, Shift and the button still held
    const auto t0 = std::chrono::steady_clock::now();
    const bool ended =
        waitUntil([&] { return countIn(host->stdoutText(), "session ended") > endedBefore; }, 10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(keyDown(50)) << "Shift stayed down on the X server";
    EXPECT_EQ(recorder->buttonsDown() & 0x100, 0u) << "the left button stayed down";
    ASSERT_TRUE(ended) << "the session never ended\n" << host->stdoutText();
    EXPECT_LT(took, 1s);
}

}  // namespace
