#include "core/headless.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "core/log.h"
#include "core/net.h"
#include "support/fake_host.h"
#include "wire/control.h"
#include "wire/media.h"

namespace ovrin::core::headless {
namespace {

using namespace std::chrono_literals;

// --- AudioQueue -------------------------------------------------------------------------------

std::vector<int16_t> samples(size_t n, int16_t v = 1) {
    return std::vector<int16_t>(n, v);
}

TEST(AudioQueue, SequenceGapsCountLossAndDropRepeats) {
    struct Case {
        uint32_t first, second;
        uint64_t lost;
        size_t length;  // after both pushes of 10 samples
    };
    const Case cases[] = {
        {5, 6, 0, 20},    {5, 7, 1, 20}, {5, 5, 0, 10},  // repeated: dropped
        {5, 2, 0, 10},                                   // older: dropped
        {5, 2000, 0, 10},  // far jump: a resync, the queue starts over with the new packet
    };
    for (const auto& c : cases) {
        AudioQueue q;
        q.push(c.first, 48000, 2, samples(10));
        q.push(c.second, 48000, 2, samples(10));
        EXPECT_EQ(q.lost.load(), c.lost) << c.first << "->" << c.second;
        EXPECT_EQ(q.length(), c.length) << c.first << "->" << c.second;
    }
}

TEST(AudioQueue, AfterAFarJumpLaterPacketsAreAcceptedAgain) {
    AudioQueue q;
    q.push(5, 48000, 2, samples(10));
    q.push(2000, 48000, 2, samples(10));
    q.push(2001, 48000, 2, samples(10));
    q.push(2003, 48000, 2, samples(10));
    EXPECT_EQ(q.packets.load(), 4u);
    EXPECT_EQ(q.length(), 30u);
    EXPECT_EQ(q.lost.load(), 1u);
}

TEST(AudioQueue, FormatChangeEmptiesAndLongQueueIsCutToAbout40ms) {
    AudioQueue q;
    q.push(1, 48000, 2, samples(100));
    q.push(2, 48000, 1, samples(10));
    EXPECT_EQ(q.length(), 10u);
    AudioQueue big;
    big.push(1, 48000, 2, samples(11520));
    EXPECT_EQ(big.length(), 11520u) << "exactly 120 ms stays";
    big.push(2, 48000, 2, samples(2));
    EXPECT_EQ(big.length(), 3840u);
}

TEST(AudioQueue, PopWaitsForPrebufferAndZeroFills) {
    AudioQueue q;
    std::vector<int16_t> out(960, 7);
    EXPECT_EQ(q.pop(out, 0), 0u);
    EXPECT_EQ(out, std::vector<int16_t>(960, 0));
    q.push(1, 48000, 2, samples(480, 3));
    EXPECT_EQ(q.pop(out, 10), 0u) << "10 ms is 960 samples";
    EXPECT_EQ(q.pop(out, 0), 480u);
    EXPECT_EQ(out[479], 3);
    EXPECT_EQ(out[480], 0);
    q.push(2, 48000, 2, samples(2880));
    EXPECT_TRUE(q.holds_more_than_ms(20));
    q.pop(out, 0);
    EXPECT_FALSE(q.holds_more_than_ms(20)) << "1920 samples are exactly 20 ms";
}

// --- Stats and telemetry ----------------------------------------------------------------------

TEST(HeadlessStats, WindowsCapAt512AndPercentilesFollowTheRule) {
    Stats s;
    for (int i = 0; i < 513; ++i) s.record_rtt(1000 + i);
    EXPECT_EQ(s.last_rtt_us.load(), 1512u);
    auto w = s.take_window();
    EXPECT_EQ(w.rtt.size(), 512u);
    std::vector<uint32_t> twenty;
    for (uint32_t i = 20; i >= 1; --i) twenty.push_back(i);
    EXPECT_EQ(sample_p95(twenty), 19u);
    EXPECT_EQ(sample_p95({42}), 42u);
    EXPECT_EQ(sample_avg({1, 2}), 1u);
    EXPECT_EQ(sample_avg({0xFFFFFFFF, 0xFFFFFFFF}), 0xFFFFFFFFu);
    s.record_end_to_end(5);
    s.record_end_to_end(3);
    EXPECT_EQ(s.e2e_max_us.load(), 5u);
}

TEST(HeadlessStats, TelemetryReportEmptiesWindowsAndKeepsTotals) {
    Stats s;
    s.record_rtt(800);
    s.record_rtt(1200);
    s.record_reasm(300);
    s.frames_rx = 10;
    s.pkts_expected_big = 99;
    Bytes first = build_telemetry_report(s, true, 500, 1, 77, 0xABCD);
    ASSERT_EQ(first.size(), 120u);
    auto r = wire::TelemetryReport::decode(first);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->token, 0xABCDu);
    EXPECT_EQ(r->telemetry.flags, 1);
    EXPECT_EQ(r->telemetry.rttMinUs, 800u);
    EXPECT_EQ(r->telemetry.rttP95Us, 1200u);
    EXPECT_EQ(r->telemetry.reasmAvgUs, 300u);
    EXPECT_EQ(r->telemetry.lastFrameId, 77u);
    auto again = wire::TelemetryReport::decode(build_telemetry_report(s, false, 100000, 2, 77, 1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->telemetry.rttMinUs, 0u);
    EXPECT_EQ(again->telemetry.reasmP95Us, 0u);
    EXPECT_EQ(again->telemetry.framesRx, 10u);
    EXPECT_EQ(again->telemetry.pktsExpectedBig, 99u);
    EXPECT_EQ(again->telemetry.intervalMs, 65535);
    EXPECT_EQ(again->telemetry.flags, 0);
}

// --- Keyframe requests ------------------------------------------------------------------------

TEST(InputSender, KeyframeRequestsAtMostEvery200ms) {
    struct Case {
        uint64_t apartMs;
        int sent;
    };
    for (Case c : {Case{100, 1}, Case{199, 1}, Case{200, 2}}) {
        ManualClock clock(1'000'000);
        auto stats = std::make_shared<Stats>();
        auto [tx, rx] = Channel<Bytes>::make();
        InputSender in(tx, stats, Fd(), clock.fn());
        in.request_keyframe();
        clock.advance(c.apartMs * 1000);
        in.request_keyframe();
        int n = 0;
        while (auto m = rx.tryRecv().value) {
            EXPECT_EQ(*m, (Bytes{1, 0, 0, 0, 6}));
            ++n;
        }
        EXPECT_EQ(n, c.sent) << c.apartMs << " ms apart";
        EXPECT_EQ(stats->keyframe_requests.load(), uint64_t(c.sent));
        EXPECT_EQ(stats->keyframe_reqs.load(), uint32_t(c.sent));
    }
}

// --- Media receiver steps on a manual clock ----------------------------------------------------

// A UDP socket bound to an ephemeral loopback port.
Fd loopbackUdp(uint16_t* port) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// The receiver with its socket aimed at a loopback "host" socket the test reads; the receiver's
// clock is a manual one.
struct Receiver {
    ManualClock clock{10'000'000};
    std::shared_ptr<Stats> stats = std::make_shared<Stats>();
    std::shared_ptr<ClockSync> sync = std::make_shared<ClockSync>();
    Fd host;
    std::optional<UdpRx> rx;
    Channel<Frame>::Receiver frames;
    Channel<Bytes>::Receiver tcp;

    explicit Receiver(bool telemetry) {
        uint16_t hostPort = 0, rxPort = 0;
        host = loopbackUdp(&hostPort);
        UdpRxParams p;
        auto [ftx, frx] = Channel<Frame>::make();
        auto [ttx, trx] = Channel<Bytes>::make();
        frames = std::move(frx);
        tcp = std::move(trx);
        p.frames = std::move(ftx);
        p.hostAddr = htonl(INADDR_LOOPBACK);
        p.hostPort = hostPort;
        p.input = std::make_shared<InputSender>(std::move(ttx), stats, Fd(), clock.fn());
        p.stats = stats;
        p.clock = sync;
        p.audio = std::make_shared<AudioQueue>();
        p.stop = std::make_shared<std::atomic<bool>>(false);
        p.socket = loopbackUdp(&rxPort);
        p.token = 77;
        p.telemetry = telemetry;
        p.now = clock.fn();
        rx.emplace(std::move(p));
    }
    // The kinds of the packets the receiver sent, in order (loopback delivers at once).
    std::vector<wire::MediaKind> sent() {
        std::vector<wire::MediaKind> out;
        uint8_t buf[2048];
        ssize_t n;
        while ((n = ::recv(host.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
            if (auto h = wire::UdpHeader::read(ByteSpan(buf, size_t(n))))
                out.push_back(h->mediaKind());
        return out;
    }
    // Ticks every millisecond up to `untilUs` past now; the kinds sent on the way.
    std::vector<wire::MediaKind> runFor(uint64_t untilUs) {
        const uint64_t end = clock.now() + untilUs;
        while (clock.now() < end) {
            clock.advance(1000);
            rx->tick(clock.now());
        }
        return sent();
    }
};

size_t countOf(const std::vector<wire::MediaKind>& v, wire::MediaKind k) {
    return size_t(std::count(v.begin(), v.end(), k));
}

TEST(MediaReceiver, NoUdpHelloBeforeReadyThenHellosEvery50msUntilVideo) {
    Receiver r(false);
    auto before = r.runFor(1'000'000);
    EXPECT_EQ(countOf(before, wire::MediaKind::UdpHello), 0u) << "not before the caller is ready";
    // Pings run from the start, every 200 ms: 5 in a second.
    EXPECT_EQ(countOf(before, wire::MediaKind::Ping), 5u);
    r.stats->ready = true;
    auto after = r.runFor(1'000'000);
    // The first tick after ready sends one at once, then one every 50 ms while no video came.
    EXPECT_EQ(countOf(after, wire::MediaKind::UdpHello), 20u);
    EXPECT_EQ(countOf(after, wire::MediaKind::TelemetryReport), 0u) << "the host did not ask";
}

TEST(MediaReceiver, TelemetrySessionsPingEvery50msAndReportEvery500ms) {
    Receiver r(true);
    r.stats->ready = true;
    r.runFor(1000);
    auto got = r.runFor(2'000'000);
    EXPECT_EQ(countOf(got, wire::MediaKind::Ping), 40u);
    EXPECT_EQ(countOf(got, wire::MediaKind::TelemetryReport), 4u);
}

TEST(MediaReceiver, PongsFeedTheRoundTripAndTheHostClockOffset) {
    Receiver r(false);
    EXPECT_FALSE(r.sync->valid());
    // Sent at 10.000 s, held 100 µs by a host whose clock is 5 s ahead, back at 10.002 s.
    wire::Pong p;
    p.token = 77;
    p.clientSendUs = 10'000'000;
    p.hostRecvUs = 15'000'950;
    p.hostSendUs = 15'001'050;
    r.clock.set(10'002'000);
    r.rx->handle(p.encode());
    EXPECT_TRUE(r.sync->valid());
    EXPECT_EQ(r.sync->offset_us(), 5'000'000);
    EXPECT_EQ(r.stats->last_rtt_us.load(), 1900u);
    EXPECT_EQ(r.stats->last_heard_us.load(), 10'002'000u);
    // Another session's token changes nothing.
    p.token = 78;
    p.hostSendUs = 99'000'000;
    r.clock.set(10'003'000);
    r.rx->handle(p.encode());
    EXPECT_EQ(r.sync->offset_us(), 5'000'000);
    EXPECT_EQ(r.stats->last_heard_us.load(), 10'002'000u);
}

TEST(MediaReceiver, StallLinesAreCappedPerConnection) {
    static std::atomic<int> lines{0};
    set_log_sink([](std::string_view l) {
        if (l.starts_with("udp-rx stall: ")) ++lines;
    });
    Receiver r(false);
    const int before = lines.load();
    r.rx->notePass(10'000, 10'000, "recv", "none");  // not a stall
    EXPECT_EQ(lines.load(), before);
    for (int i = 0; i < 250; ++i) r.rx->notePass(60'000, 0, "recv", "timed out");
    EXPECT_EQ(lines.load() - before, UdpRx::maxStallLines);
}

// --- Clock ------------------------------------------------------------------------------------

Bytes pong(uint64_t client, std::optional<uint64_t> recv, uint64_t send) {
    wire::Pong p;
    p.token = 1;
    p.clientSendUs = client;
    p.hostRecvUs = recv;
    p.hostSendUs = send;
    return p.encode();
}

TEST(ClockOffset, PongGivesRttWithoutHostDelayAndFlooredOffset) {
    struct Case {
        Bytes packet;
        uint64_t now;
        PongSample expect;
    };
    const Case cases[] = {
        // 32 bytes: rtt 1000 - 200 held at the host; offset ((5100+5300)-(1000+2000))/2 = 3700.
        {pong(1000, 5100, 5300), 2000, {800, 3700}},
        // Odd negative sum rounds down: ((10+10)-(100+101))/2 = -90.5 -> -91.
        {pong(100, 10, 10), 101, {1, -91}},
        // Host delay longer than the round trip: rtt 0.
        {pong(1000, 100, 5000), 2000, {0, 1050}},
        // 24 bytes: plain round trip, half of it for the offset.
        {pong(1000, std::nullopt, 9000), 2001, {1001, 7500}},
        // Now before the send time (hostile or clock trouble): saturated, not wrapped.
        {pong(5000, std::nullopt, 9000), 2000, {0, 4000}},
        // Huge host times do not overflow.
        {pong(0, UINT64_MAX, UINT64_MAX), 0, {0, INT64_MAX}},
    };
    for (const auto& c : cases) {
        auto s = pong_sample(c.packet, c.now);
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, c.expect);
    }
    EXPECT_FALSE(pong_sample(ByteSpan(cases[0].packet.data(), 23), 0));
}

TEST(ClockOffset, LowestRttOfTheLast32Samples) {
    ClockSync c;
    EXPECT_FALSE(c.valid());
    c.add(10, -5);  // the best, but pushed out by 32 later samples
    for (int i = 0; i < 32; ++i) c.add(100 + (i == 20 ? -50 : i), i);
    EXPECT_TRUE(c.valid());
    EXPECT_EQ(c.offset_us(), 20);
}

// --- Control messages -------------------------------------------------------------------------

std::optional<net::Event> ev(wire::ControlMessageType t, const Bytes& p, Stats& s,
                             std::optional<uint32_t>& rev) {
    return net::control_event(static_cast<uint8_t>(t), p, s, rev);
}

TEST(ControlEvents, RateUpdateRulesKeepTargetsAndRevision) {
    Stats s;
    s.target_fps = 60;
    s.target_kbps = 8000;
    std::optional<uint32_t> rev;
    using T = wire::ControlMessageType;
    Bytes ok = wire::rateUpdatePayload(3, 0, 5000, 10);
    Bytes longer = ok;
    longer.push_back(0);
    Bytes v2 = ok;
    v2[0] = 2;
    EXPECT_FALSE(ev(T::RateUpdate, Bytes(ok.begin(), ok.end() - 1), s, rev));
    EXPECT_FALSE(ev(T::RateUpdate, longer, s, rev));
    EXPECT_FALSE(ev(T::RateUpdate, v2, s, rev));
    EXPECT_EQ(s.target_kbps.load(), 8000u);
    auto e = ev(T::RateUpdate, ok, s, rev);
    ASSERT_TRUE(e && std::holds_alternative<net::event::StreamTargets>(*e));
    EXPECT_EQ(s.target_fps.load(), 60u) << "fps 0 keeps the target";
    EXPECT_EQ(s.target_kbps.load(), 5000u);
    auto older = ev(T::RateUpdate, wire::rateUpdatePayload(3, 30, 3000, 9), s, rev);
    ASSERT_TRUE(older) << "an older revision is still reported";
    EXPECT_EQ(std::get<net::event::StreamTargets>(*older).revision, 9u);
    EXPECT_EQ(s.target_fps.load(), 60u);
    EXPECT_EQ(s.target_kbps.load(), 5000u);
}

TEST(ControlEvents, MalformedMessagesGiveNoEvent) {
    Stats s;
    std::optional<uint32_t> rev;
    using T = wire::ControlMessageType;
    // A cursor claiming 65535 x 65535 pixels: the size check must not wrap.
    Bytes huge = ByteWriter().u32(1).u16(0).u16(0).u16(65535).u16(65535).u32(0).take();
    EXPECT_FALSE(ev(T::CursorShape, huge, s, rev));
    Bytes cursor = ByteWriter().u32(0xAB).u16(1).u16(2).u16(1).u16(1).u32(0x01020304).u8(9).take();
    auto c = ev(T::CursorShape, cursor, s, rev);
    ASSERT_TRUE(c);
    EXPECT_EQ(std::get<net::event::CursorShape>(*c).pixels, (Bytes{4, 3, 2, 1}));
    EXPECT_FALSE(ev(T::ClipboardText, Bytes{1, 'a'}, s, rev));
    auto clip = ev(T::ClipboardText, Bytes{0, 0xFF, 'A'}, s, rev);
    ASSERT_TRUE(clip);
    EXPECT_EQ(std::get<net::event::Clipboard>(*clip).text,
              "\xEF\xBF\xBD"
              "A");
    EXPECT_FALSE(ev(T::Bye, Bytes{}, s, rev)) << "an empty Bye is not a Bye here";
    EXPECT_FALSE(ev(T::CursorSet, Bytes{1, 2, 3}, s, rev));
    EXPECT_FALSE(ev(T::StreamSize, wire::StreamSize{1280, 720, 500}.encode(), s, rev));
    EXPECT_EQ(s.stream_size.load(), (1280ull << 48) | (720ull << 32) | 500);
}

// --- Environment and text ---------------------------------------------------------------------

TEST(HeadlessEnv, DropAndViewportValues) {
    EXPECT_DOUBLE_EQ(parse_drop("5"), 0.05);
    EXPECT_DOUBLE_EQ(parse_drop("abc"), 0);
    EXPECT_DOUBLE_EQ(parse_drop(nullptr), 0);
    EXPECT_DOUBLE_EQ(parse_drop("2.5x"), 0);
    using V = std::optional<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(parse_viewport("1920x1080"), V({1920, 1080}));
    EXPECT_EQ(parse_viewport("+70000x800"), V({70000, 800}));
    EXPECT_EQ(parse_viewport("1920 x 1080"), std::nullopt);
    EXPECT_EQ(parse_viewport("-5x5"), std::nullopt);
    EXPECT_EQ(parse_viewport("5x"), std::nullopt);
    EXPECT_EQ(parse_viewport("4294967296x1"), std::nullopt);
}

TEST(HeadlessEnv, ClipboardPreviewEscapesQuotesAndControls) {
    EXPECT_EQ(quoted("a\"b\\c\n\x1b[2J"), "\"a\\\"b\\\\c\\n\\u{1b}[2J\"");
    EXPECT_EQ(quoted("中文"), "\"中文\"");
}

// --- Handshake against the fake host ------------------------------------------------------------

StreamParams params() {
    StreamParams p;
    p.password = "secret";
    p.kbps = 20000;
    p.width = 1920;
    p.height = 1080;
    p.fps = 60;
    p.audio = true;
    return p;
}

std::string connectError(test::FakeHost::Options o) {
    auto host = test::FakeHost::start(o);
    if (!host) return "fake host failed";
    auto c = net::connect("127.0.0.1", host->port(), params());
    return c ? "connected" : c.error().text();
}

TEST(HeadlessConnect, HandshakeFailuresHaveTheirTexts) {
    using O = test::FakeHost::Options;
    O cursor;
    cursor.replyInstead = {{7, wire::CursorSet{1}.encode()}};
    EXPECT_EQ(connectError(cursor), "unexpected reply type 0x7");
    O statusOnly;
    statusOnly.replyInstead = {{2, Bytes{0}}};
    EXPECT_EQ(connectError(statusOnly), "short HelloAck");
    O zeroLength;
    zeroLength.rawReply = Bytes{0, 0, 0, 0};
    EXPECT_EQ(connectError(zeroLength), "waiting for HelloAck: bad message length");
    struct S {
        uint8_t status;
        const char* text;
    };
    for (S s :
         {S{1, "密码错误 (wrong password)"},
          S{2, "版本不匹配：请把被控端和控制端更新到同一版本 (protocol mismatch)"},
          S{3,
            "被控端无法开始采集/编码，请检查 Linux 被控端的 X 显示和 MIT-SHM (host failed to start "
            "capture)"}}) {
        O o;
        o.status = s.status;
        EXPECT_EQ(connectError(o), s.text);
    }
    auto r = net::connect("no-such-host.invalid", 47800, params());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "resolve no-such-host.invalid");
    EXPECT_NE(r.error().cause(), nullptr);
}

TEST(HeadlessConnect, RefusedConnectionNamesTheAddress) {
    uint16_t port;
    {
        auto host = test::FakeHost::start({});
        ASSERT_TRUE(host);
        port = host->port();
    }
    auto r = net::connect("127.0.0.1", port, params());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connect 127.0.0.1:" + std::to_string(port));
    ASSERT_NE(r.error().cause(), nullptr);
}

TEST(HeadlessConnect, HelloCarriesTheParametersAndNoViewportOfWidthZero) {
    auto host = test::FakeHost::start({});
    ASSERT_TRUE(host);
    StreamParams p = params();
    p.viewport = std::make_pair(uint16_t{0}, uint16_t{600});
    auto c = net::connect("127.0.0.1", host->port(), p);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(host->waitForHello(2s));
    auto h = host->hello();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->password, "secret");
    EXPECT_EQ(h->kbps, 20000u);
    EXPECT_EQ(h->flags, wire::HelloFlags::audio | wire::HelloFlags::telemetry);
    auto encoded = h->encode();
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->size(), 20u + 6u) << "the payload ends after the password";
    EXPECT_EQ(c->info.host_name, "fake-host");
    EXPECT_EQ(c->info.host_os, 2);
    EXPECT_TRUE(c->info.telemetry);
    EXPECT_EQ(c->stats->target_fps.load(), 60u);
}

// Hands the run loop the connection's next `n` events at once, so that its first pass finds them
// waiting together, as events that arrive between two passes are.
void takeTogether(net::Connection& c, size_t n) {
    auto [tx, rx] = Channel<net::Event>::make();
    for (size_t i = 0; i < n; ++i) {
        auto e = c.events.recvUntil(std::chrono::steady_clock::now() + 10s);
        ASSERT_EQ(e.status, Channel<net::Event>::Status::value) << "event " << i;
        tx.send(std::move(*e.value));
    }
    c.events = std::move(rx);
}

// The host's Bye is an end the user accepts (success, its reason printed), whether the close
// that follows it waits beside it for the same pass or comes in a later one. A control
// connection that dies without a Bye is a lost connection: an error with its reason, so the
// program exits 1.
TEST(HeadlessConnect, TheHostsByeNamesTheEndAndOnlyACloseWithoutByeIsAnError) {
    const std::string closed = "the host closed the connection";
    const struct {
        uint8_t bye;  // 0: none
        size_t together;
        std::string text;
        bool ok;
    } cases[] = {
        {2, 2, "被控端那边断开了连接", true},
        {1, 2, "另一台设备连接了被控端，本会话已被顶替", true},
        {1, 1, "另一台设备连接了被控端，本会话已被顶替", true},
        {0, 1, closed, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "bye " << int{k.bye} << ", together " << k.together);
        auto host = test::FakeHost::start({});
        ASSERT_TRUE(host);
        auto c = net::connect("127.0.0.1", host->port(), params());
        ASSERT_TRUE(c);
        if (k.bye) host->sendControl(11, Bytes{k.bye});
        host->closeControl();
        ASSERT_NO_FATAL_FAILURE(takeTogether(*c, k.together));
        std::ostringstream err;
        auto r = run(std::move(*c), Options{}, err);
        std::string out = err.str();
        EXPECT_NE(out.find("received 0 frames (0 keyframes)\n"), std::string::npos) << out;
        if (k.ok) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_TRUE(out.ends_with("keyframes)\n" + k.text + "\n")) << out;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), k.text);
        }
    }
}

// How a host on loopback ends its side of the control connection once it has the client's Hello.
enum class HostEnd {
    Close,      // FIN: the host's program closed the socket
    Reset,      // RST: SO_LINGER 0, as a program killed mid-stream or a host that drops it
    Malformed,  // a frame with a length of 0
    Silent,     // the socket stays open and nothing more comes, on TCP or UDP
    Swamped,    // nothing is accepted: the queue of connections waiting for it is full
};

// A host on real loopback sockets: it takes one client's Hello, grants it (unless `beforeAck`)
// and then ends as `end` says. Its UDP port is bound but never answers.
class EndingHost {
  public:
    EndingHost(HostEnd end, bool beforeAck) {
        listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            ::listen(listener_.get(), end == HostEnd::Swamped ? 0 : 1) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return;
        if (end == HostEnd::Swamped) {
            // The one connection a backlog of 0 queues fills it: the system drops every later
            // connection request unanswered, as a host too busy or stopped to accept.
            waiting_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(waiting_.get(), reinterpret_cast<sockaddr*>(&at), len) == 0)
                port_ = ntohs(at.sin_port);
            return;
        }
        port_ = ntohs(at.sin_port);
        media_ = openBoundSocket(SOCK_DGRAM, 0).fd;
        served_ = std::async(std::launch::async, [this, end, beforeAck] {
            if (!waitReadable(listener_.get(), 10'000)) return Fd();
            Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c || wire::readControlMessage(c.get(), monotonicUs() + 10'000'000).status !=
                          wire::ReadStatus::ok)
                return Fd();
            if (!beforeAck) {
                wire::HelloAck ack;
                ack.token = 7;
                ack.udpPort = localPort(media_.get());
                ack.width = 1280;
                ack.height = 720;
                ack.fps = 30;
                ack.kbps = 4000;
                ack.displays = {{1, 1280, 720, true, "Main"}};
                ack.hostName = "ending-host";
                auto frame = wire::controlFrame(
                    static_cast<uint8_t>(wire::ControlMessageType::HelloAck), ack.encode());
                if (!frame || sendAll(c.get(), *frame, 5000) != IoStatus::ok) return Fd();
                // The client's first datagram says it has the answer, so a reset cannot take
                // the answer with it.
                if (!waitReadable(media_.get(), 10'000)) return Fd();
            }
            switch (end) {
                case HostEnd::Close:
                    ::shutdown(c.get(), SHUT_WR);
                    break;
                case HostEnd::Reset: {
                    const linger hard{1, 0};
                    ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    c.reset();
                    break;
                }
                case HostEnd::Malformed:
                    sendAll(c.get(), Bytes{0, 0, 0, 0}, 5000);
                    break;
                case HostEnd::Silent:
                case HostEnd::Swamped:
                    break;
            }
            return c;
        });
    }
    ~EndingHost() {
        if (served_.valid()) served_.wait();
    }
    uint16_t port() const { return port_; }

  private:
    Fd listener_, media_, waiting_;
    uint16_t port_ = 0;
    std::future<Fd> served_;  // holds the client's socket open until the test ends
};

// A session lost on the control connection says how, in words a person follows: the host closed
// it, it was reset, the host sent nonsense, or nothing came for the silence limit. Each ends the
// run as an error, so the program prints "error: " and the text and exits 1.
TEST(HeadlessConnect, ALostConnectionNamesHowItEnded) {
    const struct {
        HostEnd end;
        std::string text;
    } cases[] = {
        {HostEnd::Close, "the host closed the connection"},
        {HostEnd::Reset, "the connection was reset"},
        {HostEnd::Malformed, "the host sent a malformed message: bad message length"},
        {HostEnd::Silent, hostSilentText},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        EndingHost host(k.end, false);
        ASSERT_NE(host.port(), 0);
        auto c = net::connect("127.0.0.1", host.port(), params());
        ASSERT_TRUE(c) << c.error().text();
        std::ostringstream err;
        const uint64_t began = monotonicUs();
        auto r = run(std::move(*c), Options{}, err);
        const uint64_t took = monotonicUs() - began;
        ASSERT_FALSE(r) << err.str();
        EXPECT_EQ(r.error().text(), k.text);
        if (k.end == HostEnd::Silent) {
            EXPECT_GE(took, hostSilenceLimitUs);
            EXPECT_LT(took, hostSilenceLimitUs + 10'000'000) << "a generous bound for load";
        }
    }
}

// The same words while the client still waits for the host's answer; a host that stays silent
// (stopped, hung, or a listener that is no host) is named as silent for the limit it let pass,
// once that limit has passed and not long after.
TEST(HeadlessConnect, AHostThatEndsOrStaysSilentBeforeItAnswersIsNamed) {
    const net::ConnectLimits limits{.connectMs = 1000, .helloAckMs = 1500};
    const struct {
        HostEnd end;
        std::string text;
        uint32_t limitMs;  // 0: the end comes at once
    } cases[] = {
        {HostEnd::Close, "waiting for HelloAck: the host closed the connection", 0},
        {HostEnd::Reset, "waiting for HelloAck: the connection was reset", 0},
        {HostEnd::Silent, "waiting for HelloAck: the host did not answer within 1500 ms",
         limits.helloAckMs},
        {HostEnd::Swamped, ": the host did not answer within 1 s", limits.connectMs},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        EndingHost host(k.end, true);
        ASSERT_NE(host.port(), 0);
        const uint64_t began = monotonicUs();
        auto c = net::connect("127.0.0.1", host.port(), params(), limits);
        const uint64_t tookMs = (monotonicUs() - began) / 1000;
        ASSERT_FALSE(c);
        if (k.end == HostEnd::Swamped)
            EXPECT_EQ(c.error().text(),
                      "connect 127.0.0.1:" + std::to_string(host.port()) + k.text);
        else
            EXPECT_EQ(c.error().text(), k.text);
        if (k.limitMs) {
            EXPECT_GE(tookMs, k.limitMs);
            EXPECT_LT(tookMs, k.limitMs + 10'000) << "a generous bound for load";
        }
    }
}

// The host's clipboard can hold anything; the preview line on the user's terminal must not carry
// a host's escape sequences (title changes, screen clears) through.
TEST(HeadlessConnect, ClipboardPreviewLineEscapesTheHostsControlBytes) {
    auto host = test::FakeHost::start({});
    ASSERT_TRUE(host);
    auto c = net::connect("127.0.0.1", host->port(), params());
    ASSERT_TRUE(c);
    host->sendControl(10, wire::ClipboardText{"\x1b]0;owned\x07\x1b[2Jok"}.encode());
    host->sendControl(11, Bytes{0});
    host->closeControl();
    std::ostringstream err;
    auto r = run(std::move(*c), Options{}, err);
    ASSERT_TRUE(r) << r.error().text();
    std::string out = err.str();
    EXPECT_NE(out.find("clipboard from host: 16 chars: \"\\u{1b}]0;owned\\u{7}\\u{1b}[2Jok\"\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace ovrin::core::headless
