// The host's defences as an attacker or a careless environment would test them: password
// guessing from many addresses, silent connections, thread limits, hosting switched off during a
// handshake, the audio flag told truthfully, files cut short, and the discovery port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/main_queue.h"
#include "base/socket.h"
#include "host/host_error.h"
#include "host/session/stream_resize.h"
#include "host/transport/control_server.h"
#include "host/transport/discovery_responder.h"
#include "host/transport/pacing.h"
#include "host/transport/refusal_log.h"
#include "host/transport/telemetry_log.h"
#include "support/idle_connections.h"
#include "support/test_client.h"
#include "support/wait.h"
#include "wire/control.h"

using namespace ovrin;
using namespace ovrin::host;
using namespace std::chrono_literals;
using wire::ControlMessageType;

namespace {

// --- Password throttle ----------------------------------------------------------------------

// One attempt from `ip` at `now`, checked at its slot and found wrong (or right); the slot, or
// none when it was refused unchecked.
std::optional<uint64_t> guess(PasswordThrottle& t, uint32_t ip, uint64_t now, bool right = false) {
    const auto ticket = t.ticketFor(ip, now);
    auto slot = t.admit(ticket, now);
    if (!slot) return slot;
    if (right)
        t.succeeded(ticket, *slot);
    else
        t.failed(ticket, *slot);
    return slot;
}

TEST(PasswordThrottle, OnlyAnAddresssOwnFailuresSlowIt) {
    PasswordThrottle t;
    const uint64_t now = 1'000'000'000;
    // Guessing from 1000 addresses at once, each until it is slowed down.
    for (uint32_t ip = 1000; ip < 2000; ++ip)
        for (int i = 0; i < 6; ++i)
            if (!guess(t, ip, now)) break;
    struct Case {
        const char* who;
        uint32_t ip;
        int ownFailures;
        bool waits;
    } cases[] = {{"an address that never failed", 1, 0, false},
                 {"an address with a typo or two", 2, 2, false},
                 {"an address past its free failures", 3, 3, true},
                 {"one of the guessers", 1500, 0, true}};
    for (const auto& c : cases) {
        for (int i = 0; i < c.ownFailures; ++i) ASSERT_TRUE(guess(t, c.ip, now));
        auto slot = t.admit(c.ip, now);
        ASSERT_TRUE(slot) << c.who << " was refused";
        EXPECT_EQ(*slot > now, c.waits) << c.who << " waits " << (*slot - now) << " us";
        EXPECT_TRUE(t.hasFailures(c.ip, now) == (c.ownFailures > 0 || c.ip == 1500)) << c.who;
    }
}

TEST(PasswordThrottle, AnAttemptThatMayNotWaitIsRefusedAndLeavesNoTrace) {
    PasswordThrottle::Policy p;
    p.freeFailures = 1;
    PasswordThrottle t(p);
    const uint64_t now = 1'000'000'000;
    ASSERT_TRUE(guess(t, 7, now));
    EXPECT_FALSE(t.admit(7, now, false));
    EXPECT_TRUE(t.admit(1, now, false)) << "an attempt with no wait ahead was refused";
    auto slot = t.admit(7, now);
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, now + static_cast<uint64_t>(p.baseDelay.count()))
        << "the refused attempt still counted";
}

TEST(PasswordThrottle, AnAttemptGivenUpBeforeItsCheckCountsForNothing) {
    PasswordThrottle::Policy p;
    p.freeFailures = 1;
    p.baseDelay = 4s;
    PasswordThrottle t(p);
    uint64_t now = 1'000'000'000;
    ASSERT_TRUE(guess(t, 7, now));
    // The next attempt waits 4 s; the viewer gives up after one and tries again.
    const auto ticket = t.ticketFor(7, now);
    auto slot = t.admit(ticket, now);
    ASSERT_EQ(slot, now + 4'000'000);
    now += 1'000'000;
    t.abandoned(ticket, *slot);
    EXPECT_EQ(t.failures(7, now), 1) << "an attempt never checked was counted";
    // Many attempts opened and given up gain nothing, nor cost the next one more than its
    // own delay.
    for (int i = 0; i < 50; ++i) {
        const auto tk = t.ticketFor(7, now);
        auto s = t.admit(tk, now);
        ASSERT_EQ(s, now + 4'000'000) << "the try again waits more than its delay";
        t.abandoned(tk, *s);
    }
    EXPECT_EQ(t.failures(7, now), 1);
}

TEST(PasswordThrottle, ThrottledAddressIsNotForgottenWhenTheTableFills) {
    PasswordThrottle::Policy p;
    p.maxAddresses = 4;
    PasswordThrottle t(p);
    uint64_t now = 1'000'000'000;
    const uint32_t guesser = 0x0A000001;
    for (int i = 0; i < 6; ++i) {
        auto slot = guess(t, guesser, now);
        ASSERT_TRUE(slot);
        now = *slot;
    }
    // Many other addresses come and go, one failure each (not throttled); those past the
    // table's bound share one throttle, which soon refuses them.
    for (uint32_t ip = 100; ip < 120; ++ip) {
        now += 1000;
        guess(t, ip, now);
    }
    now += 1000;
    auto slot = t.admit(guesser, now);
    ASSERT_TRUE(slot);
    EXPECT_GT(*slot, now) << "the guessing address got a free attempt after the table filled";
}

// As an attacker fills it: every place taken by an address told "wrong password" three times,
// then 200 more addresses guessing for 30 s, each again as soon as its attempt is over, with
// one waiting place per throttle as the server gives. The viewer that logged in before the
// flood and the owner afterwards.
TEST(PasswordThrottle, AddressesWithoutAPlaceShareOneThrottle) {
    PasswordThrottle t;  // 4096 places, 3 free failures, delays from 0.5 s to 8 s
    uint64_t now = 1'000'000'000;
    const uint32_t owner = 0x0A000001;
    ASSERT_EQ(guess(t, owner, now, true), now);
    for (uint32_t ip = 0; ip < 4096; ++ip)
        for (int i = 0; i < 3; ++i) ASSERT_EQ(guess(t, 0x7F0A0000 + ip, now), now);
    ASSERT_TRUE(t.full());

    struct Pending {
        PasswordThrottle::Ticket ticket;
        uint64_t slot;
    };
    std::vector<std::optional<Pending>> flood(200);
    uint64_t checks = 0;
    const uint64_t end = now + 30'000'000;
    for (; now < end; now += 10'000) {
        for (size_t i = 0; i < flood.size(); ++i) {
            auto& p = flood[i];
            if (p && p->slot <= now) {
                t.failed(p->ticket, now);
                ++checks;
                p.reset();
            }
            if (p) continue;
            const auto ticket = t.ticketFor(0x7F1E0000 + static_cast<uint32_t>(i), now);
            EXPECT_EQ(ticket.kind, PasswordThrottle::Ticket::Kind::shared);
            const bool placeTaken = std::any_of(flood.begin(), flood.end(), [&](const auto& o) {
                return o && o->slot > now && o->ticket.sameThrottle(ticket);
            });
            if (auto slot = t.admit(ticket, now, !placeTaken)) p = Pending{ticket, *slot};
        }
        // The viewer that got in before the flood is checked at once all through it.
        if (now % 1'000'000 == 0) {
            ASSERT_EQ(guess(t, owner, now, true), now);
        }
    }
    // 3 free, then 0.5, 1, 2, 4 and 8 s apart.
    EXPECT_LE(checks, 12u) << "the flood's addresses got checks of their own";
    EXPECT_GE(checks, 5u);
    EXPECT_LE(t.size(), 4096u);

    // The flood is over; its connections close, giving up their waiting places.
    for (auto& p : flood)
        if (p) t.abandoned(p->ticket, p->slot);
    // The owner at an address never seen before shares the throttle too:
    // checked after the shared delay, no later than the longest delay.
    now += 1'000'000;
    auto slot = t.admit(0x0A000002, now);
    ASSERT_TRUE(slot);
    EXPECT_LE(*slot - now, 8'000'000u);
    t.succeeded(t.ticketFor(0x0A000002, *slot), *slot);
    // The table's addresses quiet for ten minutes are forgotten: a newcomer has a place again
    // and is checked at once.
    now += 11ull * 60 * 1'000'000;
    EXPECT_EQ(t.admit(0x0A000003, now), now);
    EXPECT_EQ(t.ticketFor(0x0A000004, now).kind, PasswordThrottle::Ticket::Kind::own);
}

TEST(PasswordThrottle, AddressesThatGaveTheRightPasswordAreABoundedListOfTheirOwn) {
    PasswordThrottle::Policy p;
    p.maxAddresses = 2;
    p.maxKnown = 3;
    p.freeFailures = 1;
    PasswordThrottle t(p);
    uint64_t now = 1'000'000'000;
    for (uint32_t ip : {1u, 2u, 3u, 4u}) {
        now += 1000;
        ASSERT_EQ(guess(t, ip, now, true), now);
    }
    for (uint32_t ip : {10u, 11u, 12u, 13u}) ASSERT_TRUE(guess(t, ip, now));
    ASSERT_TRUE(t.full());
    using Kind = PasswordThrottle::Ticket::Kind;
    // The oldest success gave way to the newest; the shared throttle now holds up the rest.
    EXPECT_EQ(t.ticketFor(1, now).kind, Kind::shared);
    for (uint32_t ip : {2u, 3u, 4u}) {
        EXPECT_EQ(t.ticketFor(ip, now).kind, Kind::known) << ip;
        EXPECT_EQ(guess(t, ip, now, true), now) << ip;
    }
    // A known address that guesses is slowed by its own failures, and only it.
    ASSERT_TRUE(guess(t, 5, now, true));  // after the shared throttle's delay
    ASSERT_EQ(guess(t, 5, now), now);
    EXPECT_GT(*t.admit(5, now), now);
    EXPECT_EQ(guess(t, 3, now, true), now);
    // An address in a shared slot that gives the right password joins the list, and the
    // shared throttle keeps its count.
    const int64_t shared = t.failures(20, now);
    ASSERT_GT(shared, 0);
    auto slot = guess(t, 20, now, true);
    ASSERT_TRUE(slot);
    EXPECT_EQ(t.ticketFor(20, *slot).kind, Kind::known);
    EXPECT_EQ(t.failures(21, *slot), shared);
}

// --- Log of refusals --------------------------------------------------------------------------

TEST(RefusalLog, RepeatsOfOneKindFromOneSourceBecomeOneLineASecond) {
    RefusalLog log;  // the first 3 of a kind and source written, then one line a second
    uint64_t now = 5'000'000;
    std::vector<std::string> written;
    auto add = [&](const char* kind, const char* ip, const std::string& line) {
        for (auto& l : log.add(kind, ip, line, now)) written.push_back(l);
    };
    auto tick = [&](uint64_t us) {
        now += us;
        for (auto& l : log.due(now)) written.push_back(l);
    };
    add("wrong password", "10.0.0.7", "wrong password from 10.0.0.7");
    add("wrong password", "10.0.0.8", "wrong password from 10.0.0.8");
    add("connection", "10.0.0.7", "TCP connection from 10.0.0.7");
    EXPECT_EQ(written.size(), 3u) << "a first line of its kind and source was held back";
    for (int i = 0; i < 49; ++i) {
        tick(10'000);
        add("wrong password", "10.0.0.7", "wrong password from 10.0.0.7");
    }
    EXPECT_EQ(written.size(), 5u);
    ASSERT_TRUE(log.nextDueUs());
    tick(*log.nextDueUs() - now);
    // The two quiet ones say nothing more; the repeated one says how often.
    ASSERT_EQ(written.size(), 6u);
    EXPECT_EQ(written[5], "wrong password from 10.0.0.7 (47 more like this in the last 1.0 s)");
    // Still flooding: one line a second, nothing in between.
    for (int i = 0; i < 99; ++i) {
        tick(10'000);
        add("wrong password", "10.0.0.7", "wrong password from 10.0.0.7");
    }
    EXPECT_EQ(written.size(), 6u);
    tick(20'000);
    ASSERT_EQ(written.size(), 7u);
    EXPECT_EQ(written[6], "wrong password from 10.0.0.7 (99 more like this in the last 1.0 s)");
    // The flood ended: after a quiet second the next ones are news again.
    tick(1'000'000);
    EXPECT_FALSE(log.nextDueUs());
    add("wrong password", "10.0.0.7", "wrong password from 10.0.0.7");
    add("wrong password", "10.0.0.7", "wrong password from 10.0.0.7");
    EXPECT_EQ(written.size(), 9u);
}

TEST(RefusalLog, SourcesPastTheBoundShareOneCountPerKind) {
    RefusalLog::Policy p;
    p.burst = 1;
    p.maxEntries = 2;
    RefusalLog log(p);
    uint64_t now = 5'000'000;
    std::vector<std::string> written;
    for (int ip = 1; ip <= 10; ++ip)
        for (auto& l : log.add("wrong password", "10.0.0." + std::to_string(ip),
                               "wrong password from 10.0.0." + std::to_string(ip), now))
            written.push_back(l);
    // Two of their own, the third for all the others.
    EXPECT_EQ(written, (std::vector<std::string>{"wrong password from 10.0.0.1",
                                                 "wrong password from 10.0.0.2",
                                                 "wrong password from 10.0.0.3"}));
    EXPECT_EQ(log.due(now + 1'000'000),
              (std::vector<std::string>{"wrong password: 7 more from other addresses in the last "
                                        "1.0 s"}));
}

TEST(RefusalLog, AMinuteOfFloodingFromManyAddressesCostsAFewHundredKilobytes) {
    RefusalLog log;
    uint64_t now = 5'000'000;
    size_t bytes = 0;
    const char* kinds[] = {"connection", "wrong password", "throttled", "no room", "dropped"};
    // 2000 addresses, 5000 events a second, for a minute.
    for (int i = 0; i < 300'000; ++i) {
        now += 200;
        const std::string ip =
            "10.0." + std::to_string(i % 2000 / 250) + "." + std::to_string(i % 250);
        const char* kind = kinds[i % 5];
        for (auto& l : log.add(kind, ip, std::string(kind) + " from " + ip + " and then some", now))
            bytes += l.size() + 12;  // with the time stamp
    }
    EXPECT_LT(bytes, 300'000u);
}

// --- Session start decisions ----------------------------------------------------------------

TEST(SessionPace, StartsAt750AndMayClimbToTheProcessCap) {
    const int64_t saved = paceCapMbps();
    setPaceCapMbps(900);
    PaceController p = sessionPaceController();
    EXPECT_EQ(p.mbps, 750);
    EXPECT_EQ(p.capMbps, 900);
    // Clean seconds with fresh reports raise it past the start rate.
    uint64_t now = 10'000'000;
    for (int i = 0; i < 30; ++i) {
        now += 1'000'000;
        p.step(10000, 0, 5000, 0, true, now);
    }
    EXPECT_GT(p.mbps, 750);
    EXPECT_LE(p.mbps, 900);
    setPaceCapMbps(saved);
}

TEST(StartStreamSize, TinyRequestsGetTheSmallestEncodableSizeInTheDisplaysShape) {
    struct Case {
        FrameSize native;
        int w, h;
        FrameSize expected;
    } cases[] = {
        {{1920, 1080}, 1, 1, {28, 16}},          {{1920, 1080}, 3, 2, {28, 16}},
        {{1080, 1920}, 2, 3, {16, 28}},          {{1920, 1080}, 0, 0, {1920, 1080}},
        {{1920, 1080}, 1280, 720, {1280, 720}},  {{1920, 1080}, 4000, 4000, {1920, 1080}},
        {{2560, 1440}, 1280, 1000, {1280, 720}}, {{1365, 767}, 5000, 5000, {1364, 766}},
    };
    for (const auto& c : cases) {
        FrameSize got = startStreamSize(c.native, c.w, c.h);
        EXPECT_EQ(got, c.expected) << c.native.width << "x" << c.native.height << " asked " << c.w
                                   << "x" << c.h << " got " << got.width << "x" << got.height;
        EXPECT_GE(got.width, minStreamSide);
        EXPECT_GE(got.height, minStreamSide);
        EXPECT_EQ(got.width % 2, 0);
        EXPECT_EQ(got.height % 2, 0);
    }
}

// --- Control server --------------------------------------------------------------------------

struct Env : SessionEnvironment {
    std::atomic<int> starts{0};
    std::atomic<bool> audioWorks{true};

    struct Pipeline : SessionPipeline {
        Env& env;
        explicit Pipeline(Env& e) : env(e) {}
        StartResult start(const StartRequest& r) override {
            env.starts++;
            StartResult out{1280, 720, r.fps, r.kbps, 1};
            out.audio = (r.flags & wire::HelloFlags::audio) && env.audioWorks;
            return out;
        }
        void handleMessage(uint8_t, ByteSpan) override {}
        void stop() override {}
    };

    std::vector<wire::DisplayInfo> listDisplays() override {
        return {{1, 1280, 720, true, "main"}};
    }
    uint16_t udpPort() override { return 47801; }
    std::string hostName() override { return "test-host"; }
    std::unique_ptr<SessionPipeline> createPipeline(const PipelineContext&) override {
        return std::make_unique<Pipeline>(*this);
    }
    std::function<void()> acquireHolds(int, const std::string&) override { return {}; }
};

struct Conn {
    Fd fd;
    static Conn open(uint16_t port, const std::string& source = "127.0.0.1") {
        Conn c;
        c.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &src.sin_addr);
        EXPECT_EQ(::bind(c.fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
        return c;
    }
    void hello(uint8_t flags = wire::HelloFlags::telemetry,
               const std::string& password = "123456") {
        wire::Hello h;
        h.width = 1280;
        h.height = 720;
        h.fps = 60;
        h.kbps = 20000;
        h.flags = flags;
        h.displayId = 1;
        h.password = password;
        ASSERT_EQ(
            sendAll(fd.get(), *wire::controlFrame(ControlMessageType::Hello, *h.encode()), 2000),
            IoStatus::ok);
    }
    wire::ControlRead read(std::chrono::milliseconds timeout) {
        return wire::readControlMessage(fd.get(), monotonicUs() + timeout.count() * 1000);
    }
    std::optional<wire::HelloAck> ack() {
        auto r = read(20s);
        if (r.status != wire::ReadStatus::ok ||
            r.message.type != static_cast<uint8_t>(ControlMessageType::HelloAck))
            return std::nullopt;
        return wire::HelloAck::decode(r.message.payload);
    }
};

class HostServer : public ::testing::Test {
  protected:
    void SetUp() override {
        loop = std::make_shared<RunLoop>();
        setMainQueue(loop);
        opts.port = 0;
        opts.telemetryLogPath = "";
        tuning.limits.helloTimeout = 15s;
    }
    void TearDown() override {
        if (server) {
            if (auto s = server->current()) s->close("test over", 0);
            server.reset();
        }
        for (int i = 0; i < 1000 && env.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
        setMainQueue(nullptr);
    }
    void start() {
        server = ControlServer::create(opts, env, "123456", tuning);
        server->setOnStatus([this](const std::optional<SessionStatus>& s) {
            if (s) statuses.push_back(*s);
        });
        server->start();
    }
    bool handshakesBecome(size_t n) {
        return test::waitUntil([&] { return server->handshakes() == n; }, 20s, 2ms);
    }

    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<Env> env = std::make_shared<Env>();
    HostOptions opts;
    ControlServer::Tuning tuning;
    std::shared_ptr<ControlServer> server;
    std::vector<SessionStatus> statuses;
};

// Idle connections held to lock viewers out: all from one address, or a few from each of many.
struct Lockout {
    const char* name;
    int addresses;  // 127.0.0.2 onwards
    int each;
    size_t heldAfter;  // of them still open once the viewer is in
};

class IdleLockout : public HostServer, public ::testing::WithParamInterface<Lockout> {};

TEST_P(IdleLockout, ViewerWithThePasswordGetsInWithinTwoSeconds) {
    // Only the bounds may make room here, not the deadline for a Hello.
    tuning.limits.helloTimeout = 60s;
    start();
    test::IdleConnections idle;
    // Each taken in (holding a handshake, or closed) before the next, so the listen backlog
    // never overflows into the client's SYN retries.
    auto takenIn = [&] {
        return test::waitUntil(
            [&] { return idle.closedByHost() + server->handshakes() == idle.size(); }, 20s, 1ms);
    };
    for (int a = 0; a < GetParam().addresses; ++a)
        for (int i = 0; i < GetParam().each; ++i) {
            ASSERT_TRUE(idle.open("127.0.0." + std::to_string(2 + a), server->port()));
            ASSERT_TRUE(takenIn());
        }

    test::TestClient::Options o;
    o.port = server->port();
    o.hello.fps = 30;
    o.hello.kbps = 8000;
    o.hello.password = "123456";
    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    auto viewer = test::TestClient::connect(o, &why);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(viewer) << "the viewer was locked out: " << why;
    EXPECT_EQ(viewer->ack().status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
    EXPECT_LT(took, 2s);
    EXPECT_LE(idle.size() - idle.closedByHost(), GetParam().heldAfter)
        << "idle connections took more than their share";
}

INSTANTIATE_TEST_SUITE_P(Shapes, IdleLockout,
                         ::testing::Values(Lockout{"OneAddressWith64", 1, 64, 4},
                                           Lockout{"SixteenAddressesWith4Each", 16, 4, 15}),
                         [](const auto& info) { return std::string(info.param.name); });

// Something readable on a connection the host never writes to is its end.
bool closedByHost(const Conn& c) {
    pollfd p{c.fd.get(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::recv(c.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

TEST_F(HostServer, AttemptsWaitingOutTheirThrottleHoldNoPlace) {
    tuning.maxHandshakes = 3;
    // An address's second wrong password waits 5 s before it is checked.
    tuning.throttle.freeFailures = 1;
    tuning.throttle.baseDelay = 5s;
    start();
    std::vector<Conn> waiting;
    for (int i = 0; i < 3; ++i) {
        const std::string ip = "127.0.0." + std::to_string(2 + i);
        Conn first = Conn::open(server->port(), ip);
        first.hello(wire::HelloFlags::telemetry, "000000");
        auto refused = first.ack();
        ASSERT_TRUE(refused);
        ASSERT_EQ(refused->status, static_cast<uint8_t>(wire::HelloAckStatus::wrongPassword));
        // The refused attempt gives up its place once the host has finished with it; until
        // then a fourth attempt would find every place taken on a slow machine.
        test::waitUntil([&] { return server->handshakes() == waiting.size(); }, 10s, 2ms);
        ASSERT_EQ(server->handshakes(), waiting.size());
        waiting.push_back(Conn::open(server->port(), ip));
        waiting.back().hello(wire::HelloFlags::telemetry, "000000");
        // Each waits out its delay before the next address comes, as a flood's would.
        test::waitUntil([&] { return server->waitingHandshakes() == waiting.size(); }, 10s, 2ms);
        ASSERT_EQ(server->waitingHandshakes(), waiting.size());
    }
    test::waitUntil([&] { return server->waitingHandshakes() == 3; }, 20s, 2ms);
    ASSERT_EQ(server->waitingHandshakes(), 3u);

    Conn viewer = Conn::open(server->port());
    viewer.hello();
    auto ack = viewer.ack();
    ASSERT_TRUE(ack) << "no place for the viewer while wrong passwords waited their turn";
    EXPECT_EQ(ack->status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
    EXPECT_EQ(server->waitingHandshakes(), 3u) << "the viewer was held up behind them";
    for (Conn& c : waiting) {
        auto refused = c.ack();
        ASSERT_TRUE(refused) << "an attempt waiting its turn was dropped";
        EXPECT_EQ(refused->status, static_cast<uint8_t>(wire::HelloAckStatus::wrongPassword));
    }
}

TEST_F(HostServer, AnAddressWaitsOutItsOwnDelayWhateverOtherAddressesDo) {
    // An address's first wrong password is free, its next attempt waits 3 s, the one after 6 s.
    tuning.throttle.freeFailures = 1;
    tuning.throttle.baseDelay = 3s;
    tuning.maxWaiting = 4;
    start();
    auto wrongPassword = [&](Conn& c) {
        auto a = c.ack();
        return a && a->status == static_cast<uint8_t>(wire::HelloAckStatus::wrongPassword);
    };
    auto guess = [&](const std::string& ip) {
        Conn c = Conn::open(server->port(), ip);
        c.hello(wire::HelloFlags::telemetry, "000000");
        return c;
    };
    // Four guessing addresses with two failures each, the second after its 3 s wait.
    const std::vector<std::string> guessers{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (const auto& ip : guessers) {
        Conn c = guess(ip);
        ASSERT_TRUE(wrongPassword(c));
    }
    {
        std::vector<Conn> second;
        for (const auto& ip : guessers) second.push_back(guess(ip));
        for (Conn& c : second) ASSERT_TRUE(wrongPassword(c));
    }
    // Each now opens three attempts at once: one waits its 6 s, the others are refused at once
    // without a reply. The four waiting fill every waiting place.
    std::vector<Conn> flood;
    for (int i = 0; i < 3; ++i)
        for (const auto& ip : guessers) flood.push_back(guess(ip));
    auto refused = [&] {
        return static_cast<size_t>(std::count_if(flood.begin(), flood.end(), closedByHost));
    };
    test::waitUntil([&] { return refused() == 8 && server->waitingHandshakes() == 4; }, 20s, 2ms);
    ASSERT_EQ(server->waitingHandshakes(), 4u) << "one waiting attempt per address";
    ASSERT_EQ(refused(), 8u);

    // A viewer that mistyped once: the right password is checked after its own 3 s, the place
    // taken from a guesser with more failures.
    Conn typo = Conn::open(server->port());
    typo.hello(wire::HelloFlags::telemetry, "12345");
    ASSERT_TRUE(wrongPassword(typo));
    const uint64_t t0 = monotonicUs();
    Conn viewer = Conn::open(server->port());
    viewer.hello();
    auto ack = viewer.ack();
    const uint64_t tookUs = monotonicUs() - t0;
    ASSERT_TRUE(ack) << "refused unchecked while the waiting places were taken";
    EXPECT_EQ(ack->status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
    EXPECT_GE(tookUs, 3'000'000u);
    EXPECT_LT(tookUs, 5'500'000u) << "held up behind the guessers' 6 s";
    EXPECT_EQ(refused(), 9u) << "the guesser that gave its place was not told so at once";
    EXPECT_LE(server->waitingHandshakes(), 4u);
}

// A viewer gives up its attempt while it waits out its throttle, and tries again: once the host
// has seen it go, or at once, before the host's thread of the attempt given up has woken.
class GivenUp : public HostServer, public ::testing::WithParamInterface<bool> {};

TEST_P(GivenUp, AnAttemptGivenUpGivesUpItsWaitingPlaceAndIsNeverChecked) {
    const bool atOnce = GetParam();
    // After one typo, the next attempt from the address waits 3 s before it is checked.
    tuning.throttle.freeFailures = 1;
    tuning.throttle.baseDelay = 3s;
    start();
    Conn typo = Conn::open(server->port());
    typo.hello(wire::HelloFlags::telemetry, "12345");
    auto wrong = typo.ack();
    ASSERT_TRUE(wrong);
    ASSERT_EQ(wrong->status, static_cast<uint8_t>(wire::HelloAckStatus::wrongPassword));
    ASSERT_TRUE(handshakesBecome(0));

    // The right password, waiting its turn; the user gives up after a moment.
    {
        Conn given = Conn::open(server->port());
        given.hello();
        test::waitUntil([&] { return server->waitingHandshakes() == 1; }, 20s, 2ms);
        ASSERT_EQ(server->waitingHandshakes(), 1u);
    }
    if (!atOnce) {
        ASSERT_TRUE(handshakesBecome(0)) << "the attempt given up still holds its place";
    }

    // Trying again is checked, after this address's own delay, not refused unchecked.
    const uint64_t t0 = monotonicUs();
    Conn again = Conn::open(server->port());
    again.hello();
    auto ack = again.ack();
    ASSERT_TRUE(ack) << "the try again was refused unchecked";
    EXPECT_EQ(ack->status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
    EXPECT_GE(monotonicUs() - t0, 2'900'000u) << "checked before its delay was over";
    // The slot of the attempt given up was due before this one's: had it been checked, it
    // would have been by now.
    EXPECT_EQ(server->passwordChecks(), 2u) << "the attempt given up was checked";
    EXPECT_EQ(env->starts.load(), 1) << "a session started for a closed connection";
}

INSTANTIATE_TEST_SUITE_P(TryAgain, GivenUp, ::testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "AtOnce" : "OnceTheHostSawItGo");
});

TEST_F(HostServer, GuessingAddressesNeverPushOutAViewersFreshConnection) {
    tuning.maxHandshakes = 3;
    tuning.limits.helloTimeout = 60s;
    start();
    for (int i = 0; i < 3; ++i) {
        Conn c = Conn::open(server->port(), "127.0.0." + std::to_string(2 + i));
        c.hello(wire::HelloFlags::telemetry, "000000");
        auto refused = c.ack();
        ASSERT_TRUE(refused);
        ASSERT_EQ(refused->status, static_cast<uint8_t>(wire::HelloAckStatus::wrongPassword));
    }
    ASSERT_TRUE(handshakesBecome(0));

    // The guessers' connections stay silent, as the viewer's does for a moment after connecting.
    test::IdleConnections guessers;
    std::optional<Conn> viewer;
    auto takenIn = [&] {
        const size_t opened = guessers.size() + (viewer ? 1 : 0);
        auto accounted = [&] {
            return guessers.closedByHost() + (viewer && closedByHost(*viewer) ? 1 : 0) +
                       server->handshakes() ==
                   opened;
        };
        return test::waitUntil(accounted, 20s, 1ms);
    };
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(guessers.open("127.0.0." + std::to_string(2 + i), server->port()));
        ASSERT_TRUE(takenIn());
    }
    viewer = Conn::open(server->port());
    ASSERT_TRUE(takenIn());
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(guessers.open("127.0.0." + std::to_string(2 + i % 3), server->port()));
        ASSERT_TRUE(takenIn());
    }
    EXPECT_EQ(guessers.size() - guessers.closedByHost(), 2u);
    viewer->hello();
    auto ack = viewer->ack();
    ASSERT_TRUE(ack) << "a guesser's connection pushed the viewer's out";
    EXPECT_EQ(ack->status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
}

TEST_F(HostServer, AGuesserNeverPushesOutTheConnectionOfAnAddressThatMistypedLess) {
    tuning.maxHandshakes = 2;
    tuning.limits.helloTimeout = 60s;
    tuning.throttle.freeFailures = 10;  // failures here are counted, never waited for
    start();
    auto wrong = [&](const std::string& ip, int times) {
        for (int i = 0; i < times; ++i) {
            Conn c = Conn::open(server->port(), ip);
            c.hello(wire::HelloFlags::telemetry, "000000");
            auto a = c.ack();
            ASSERT_TRUE(a);
            ASSERT_EQ(a->status, static_cast<uint8_t>(wire::HelloAckStatus::wrongPassword));
            // A refused handshake holds its place until its thread is through, and two places
            // are all there are.
            ASSERT_TRUE(handshakesBecome(0));
        }
    };
    wrong("127.0.0.1", 1);  // the viewer mistyped once
    wrong("127.0.0.2", 3);  // the guesser

    // The viewer's connection is the oldest; the guesser's keep coming, silent.
    Conn viewer = Conn::open(server->port());
    ASSERT_TRUE(handshakesBecome(1));
    test::IdleConnections guesser;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(guesser.open("127.0.0.2", server->port()));
        test::waitUntil(
            [&] {
                return guesser.closedByHost() + (closedByHost(viewer) ? 1 : 0) +
                           server->handshakes() ==
                       guesser.size() + 1;
            },
            20s, 1ms);
    }
    EXPECT_FALSE(closedByHost(viewer)) << "a guesser's connection pushed the viewer's out";
    viewer.hello();
    auto ack = viewer.ack();
    ASSERT_TRUE(ack) << "a guesser's connection pushed the viewer's out";
    EXPECT_EQ(ack->status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
}

TEST_F(HostServer, NoNewcomerTakesThePlaceOfAnAddressThatLoggedInBefore) {
    tuning.maxHandshakes = 2;
    tuning.limits.helloTimeout = 60s;
    start();
    {
        Conn before = Conn::open(server->port());
        before.hello();
        auto a = before.ack();
        ASSERT_TRUE(a);
        ASSERT_EQ(a->status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
    }
    ASSERT_TRUE(handshakesBecome(0));

    // The owner's viewer connects and has not sent its Hello yet, as on a busy machine, while
    // newcomers from addresses that never gave a password keep coming, silent: the start of a
    // flood, before any of its guesses was checked.
    Conn viewer = Conn::open(server->port());
    ASSERT_TRUE(handshakesBecome(1));
    test::IdleConnections newcomers;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(newcomers.open("127.0.0." + std::to_string(2 + i), server->port()));
        test::waitUntil(
            [&] {
                return newcomers.closedByHost() + (closedByHost(viewer) ? 1 : 0) +
                           server->handshakes() ==
                       newcomers.size() + 1;
            },
            20s, 1ms);
    }
    EXPECT_FALSE(closedByHost(viewer)) << "a newcomer took the place of the owner's connection";
    EXPECT_EQ(newcomers.size() - newcomers.closedByHost(), 1u) << "they took each other's place";
    viewer.hello();
    auto ack = viewer.ack();
    ASSERT_TRUE(ack) << "a newcomer took the place of the owner's connection";
    EXPECT_EQ(ack->status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
}

TEST_F(HostServer, AThreadThatCannotBeStartedEndsOnlyItsConnection) {
    // Which of the server's thread starts fail: the nth (1-based) of the calls so far.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto failing = std::make_shared<std::set<int>>(std::set<int>{1, 3});
    tuning.threads = [calls, failing](std::function<void()> body) -> std::optional<std::thread> {
        int n = ++*calls;
        if (failing->contains(n)) return std::nullopt;  // as std::thread under a task limit
        return std::thread(std::move(body));
    };
    start();
    // 1: the connection's own thread fails: closed at once.
    Conn first = Conn::open(server->port());
    EXPECT_EQ(first.read(10s).status, wire::ReadStatus::eof);
    // 2: session thread, 3: its writer thread fails: refused, nothing started.
    Conn second = Conn::open(server->port());
    second.hello();
    auto refused = second.ack();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, static_cast<uint8_t>(wire::HelloAckStatus::startFailed));
    EXPECT_EQ(env->starts.load(), 0);
    // 4, 5: the server is still there and takes the next viewer.
    Conn third = Conn::open(server->port());
    third.hello();
    auto ok = third.ack();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
    EXPECT_TRUE(handshakesBecome(0));
}

TEST_F(HostServer, HostingTurnedOffDuringTheHandshakeRefusesTheSession) {
    // Every password check waits 3 s: the handshake is under way when hosting goes off.
    tuning.throttle.freeFailures = 0;
    tuning.throttle.baseDelay = 3s;
    start();
    Conn c = Conn::open(server->port());
    c.hello();
    ASSERT_TRUE(handshakesBecome(1));
    server->setEnabled(false);
    // Told the true reason, as a session ended on the host: not status 3, which sends the user
    // to check the host's capture permission.
    auto ack = c.ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
    auto bye = c.read(10s);
    ASSERT_EQ(bye.status, wire::ReadStatus::ok);
    EXPECT_EQ(bye.message.type, static_cast<uint8_t>(ControlMessageType::Bye));
    EXPECT_EQ(bye.message.payload, Bytes{static_cast<uint8_t>(wire::ByeReason::hostDisconnected)});
    EXPECT_EQ(c.read(10s).status, wire::ReadStatus::eof);
    EXPECT_EQ(env->starts.load(), 0);
    EXPECT_EQ(server->current(), nullptr);
}

TEST_F(HostServer, AudioFlagAndStatusSayWhatTheSessionSends) {
    start();
    struct Case {
        bool ask, works, expect;
    } cases[] = {{true, false, false}, {true, true, true}, {false, true, false}};
    for (const auto& k : cases) {
        env->audioWorks = k.works;
        statuses.clear();
        Conn c = Conn::open(server->port());
        c.hello(wire::clientHelloFlags(false, k.ask, false));
        auto ack = c.ack();
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
        EXPECT_EQ((ack->flags & wire::HelloFlags::audio) != 0, k.expect)
            << "asked " << k.ask << " works " << k.works;
        ASSERT_TRUE(loop->runUntil([&] { return !statuses.empty(); }, 10s));
        EXPECT_EQ(statuses.back().audio, k.expect) << "asked " << k.ask << " works " << k.works;
        if (auto s = server->current()) s->close("next case", 0);
    }
}

// --- Telemetry file ---------------------------------------------------------------------------

TEST(TelemetryShortWrite, OnlyWholeLinesStayInTheFile) {
    namespace fs = std::filesystem;
    fs::path dir =
        fs::temp_directory_path() / ("ovrin-telemetry-short-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "t.jsonl";
    // The file size limit cuts the second buffer's write short, as a full disk would. In a
    // child, so the limit never touches the test process.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        {
            TelemetryLogger logger(file.string());
            logger.log({{"event", "first"}, {"pad", std::string(40, 'a')}});
            logger.flush();
            rlimit lim{};
            ::getrlimit(RLIMIT_FSIZE, &lim);
            rlimit small = lim;
            small.rlim_cur = static_cast<rlim_t>(fs::file_size(file) + 30);
            ::setrlimit(RLIMIT_FSIZE, &small);
            logger.log({{"event", "second"}, {"pad", std::string(80, 'b')}});
            logger.flush();
            ::setrlimit(RLIMIT_FSIZE, &lim);
            logger.log({{"event", "third"}});
            logger.flush();
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(file);
    std::vector<std::string> events;
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "a broken line in the file: " << line;
        events.push_back(j.value("event", ""));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"first", "third"}));
    fs::remove_all(dir);
}

// --- Discovery port ---------------------------------------------------------------------------

TEST(DiscoveryPort, NoOtherSocketCanBindItToTakeTheProbes) {
    std::unique_ptr<DiscoveryResponder> responder;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && !responder; ++attempt) {
        port = static_cast<uint16_t>(40000 + (getpid() * 7 + attempt * 131) % 20000);
        try {
            responder = std::make_unique<DiscoveryResponder>(
                port, 47000, [] { return std::vector<wire::DisplayInfo>{}; },
                [] { return std::string("h"); });
        } catch (const HostError&) {
        }
    }
    ASSERT_TRUE(responder);
    responder->start();
    Fd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const int rc = ::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int err = errno;
    EXPECT_NE(rc, 0) << "another socket bound the discovery port";
    EXPECT_EQ(err, EADDRINUSE);
}

}  // namespace
