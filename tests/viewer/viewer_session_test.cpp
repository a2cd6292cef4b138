// The viewer session against a scripted host on loopback: handshake and its refusals, the TCP
// events, the senders, round-trip and telemetry, and reassembly driven with a manual clock.
#include "viewer/viewer_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "base/clock.h"
#include "core/headless.h"
#include "viewer/scripted_host.h"
#include "viewer/streaming.h"

using namespace std::chrono_literals;
using namespace ovrin;
using namespace ovrin::viewer;
using test::expectInOrderAndIntact;
using test::FrameLog;
using test::pattern;
using test::ScriptedHost;
using test::streamFrames;

namespace {

constexpr uint32_t kToken = 0xC0FFEE;

uint8_t type(wire::ControlMessageType t) {
    return static_cast<uint8_t>(t);
}

ViewerParams paramsFor(const ScriptedHost& host) {
    ViewerParams p;
    p.host = "127.0.0.1";
    p.port = host.tcpPort();
    p.password = "secret";
    return p;
}

// Runs connect on a thread of its own while the test plays the host.
std::future<std::shared_ptr<ViewerSession>> connectAsync(ViewerParams p, ConnectOptions o = {}) {
    return std::async(std::launch::async, [p, o] { return ViewerSession::connect(p, o); });
}

std::string connectError(std::future<std::shared_ptr<ViewerSession>>& f) {
    try {
        f.get();
    } catch (const ViewerError& e) {
        return e.description();
    }
    return "(connected)";
}

// A connected session (not started) with a manual clock, and the host that accepted it.
struct Connected {
    ScriptedHost host;
    ManualClock clock{10'000'000};
    std::shared_ptr<ViewerSession> session;
    std::optional<wire::Hello> hello;

    explicit Connected(bool telemetry = false, ViewerParams params = {}, bool manualClock = true) {
        if (params.host.empty()) params = paramsFor(host);
        params.port = host.tcpPort();
        ConnectOptions o;
        if (manualClock) o.clock = clock.fn();
        auto f = connectAsync(params, o);
        auto first = host.acceptFirst(3s);
        if (first) hello = wire::Hello::decode(first->payload);
        host.sendControl(type(wire::ControlMessageType::HelloAck),
                         ScriptedHost::okAck(kToken, host.udpPort(), telemetry).encode());
        session = f.get();
    }

    // The session's UDP address as the host sees it: learnt from one Hello.
    void learnViewer() {
        session->sendHello(clock.now());
        ASSERT_TRUE(host.recvUdp(1s, 17));
    }

    std::vector<Bytes> drainUdp(uint8_t kind = 0) {
        std::vector<Bytes> out;
        while (auto p = host.recvUdp(30ms, kind)) out.push_back(*p);
        return out;
    }
};

}  // namespace

// --- Handshake ---------------------------------------------------------------------------------

TEST(ViewerConnect, HelloCarriesClampedParamsAndAckFillsInfo) {
    ScriptedHost host;
    ViewerParams p = paramsFor(host);
    p.width = -5;
    p.height = 70000;
    p.fps = 144;
    p.kbps = 1LL << 40;
    p.hevc = true;
    p.audio = false;
    p.clipboard = true;
    p.cursorInVideo = true;
    p.displayId = 9;
    p.viewport = std::pair<int64_t, int64_t>{1280, 70000};
    auto f = connectAsync(p);
    auto first = host.acceptFirst(3s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, type(wire::ControlMessageType::Hello));
    auto hello = wire::Hello::decode(first->payload);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->version, 2);
    EXPECT_EQ(hello->width, 0);
    EXPECT_EQ(hello->height, 0xFFFF);
    EXPECT_EQ(hello->fps, 144);
    EXPECT_EQ(hello->kbps, 0xFFFFFFFFu);
    EXPECT_EQ(hello->hevc, 1);
    EXPECT_EQ(hello->flags, wire::HelloFlags::cursorInVideo | wire::HelloFlags::clipboard |
                                wire::HelloFlags::telemetry);
    EXPECT_EQ(hello->displayId, 9u);
    EXPECT_EQ(hello->password, "secret");
    // Viewport tail: u16 1280, u16 0xFFFF after the password.
    ASSERT_EQ(first->payload.size(), 20 + 6 + 4u);
    EXPECT_EQ(first->payload[26], 1280 & 0xFF);
    EXPECT_EQ(first->payload[28], 0xFF);

    auto ack = ScriptedHost::okAck(kToken, 4321, true);
    ack.hevc = 1;
    ack.displays.push_back({11, 2560, 1440, false, "HDMI-1"});
    host.sendControl(type(wire::ControlMessageType::HelloAck), ack.encode());
    auto s = f.get();
    const ViewerInfo& i = s->info();
    EXPECT_EQ(i.token, kToken);
    EXPECT_EQ(i.udpPort, 4321);
    EXPECT_EQ(i.width, 1920);
    EXPECT_EQ(i.fps, 60);
    EXPECT_TRUE(i.hevc);
    EXPECT_TRUE(i.audio);
    EXPECT_TRUE(i.telemetry);
    EXPECT_EQ(i.displayId, 7u);
    ASSERT_EQ(i.displays.size(), 2u);
    EXPECT_EQ(i.displays[1], (RemoteDisplay{11, 2560, 1440, false, "HDMI-1"}));
    EXPECT_EQ(i.hostName, "test-host");
    EXPECT_EQ(i.hostOS, wire::HostOS::linux_);
    s->close();
}

TEST(ViewerConnect, ViewportWithAZeroSideAddsNothing) {
    ScriptedHost host;
    ViewerParams p = paramsFor(host);
    p.viewport = std::pair<int64_t, int64_t>{0, 600};
    auto f = connectAsync(p);
    auto first = host.acceptFirst(3s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.size(), 20 + 6u);
    host.closeConnection();
    EXPECT_EQ(connectError(f), "等待被控端回应超时或连接被关闭");
}

TEST(ViewerConnect, AckEndingAfterHostNameGivesHostOsZero) {
    ScriptedHost host;
    auto f = connectAsync(paramsFor(host));
    ASSERT_TRUE(host.acceptFirst(3s));
    Bytes ack = ScriptedHost::okAck(kToken, 1000).encode();
    ack.pop_back();  // the host OS byte
    host.sendControl(type(wire::ControlMessageType::HelloAck), ack);
    EXPECT_EQ(f.get()->info().hostOS, 0);
}

// Each way the host can answer, and the text the user sees.
struct Refusal {
    const char* name;
    Bytes frame;  // raw bytes the host writes after reading Hello; empty = close the connection
    const char* text;
};

Bytes framed(uint8_t t, Bytes payload) {
    return *wire::controlFrame(t, payload);
}

class ViewerRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ViewerRefusal, ShowsItsText) {
    ScriptedHost host;
    auto f = connectAsync(paramsFor(host));
    ASSERT_TRUE(host.acceptFirst(3s));
    if (GetParam().frame.empty())
        host.closeConnection();
    else
        host.sendRaw(GetParam().frame);
    EXPECT_EQ(connectError(f), GetParam().text);
}

Bytes shortAck() {
    Bytes ack = ScriptedHost::okAck(kToken, 1000).encode();
    ack.resize(25);  // ends inside the display list
    return ack;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ViewerRefusal,
    testing::Values(
        Refusal{"WrongPassword", framed(2, {1}), "密码错误"},
        Refusal{"VersionMismatch", framed(2, {2}), "版本不匹配：请把两端更新到同一版本"},
        Refusal{"CannotStart", framed(2, {3}),
                "被控端无法开始采集/编码（Linux 被控端请检查 X 显示和 MIT-SHM）"},
        Refusal{"UnknownStatus", framed(2, {200}),
                "被控端无法开始采集/编码（Linux 被控端请检查 X 显示和 MIT-SHM）"},
        Refusal{"OtherType", framed(11, {2}), "被控端回应异常 (type 11)"},
        Refusal{"EmptyAck", framed(2, {}), "被控端回应异常 (type 2)"},
        Refusal{"ShortAck", framed(2, shortAck()), "HelloAck 太短"},
        Refusal{"Closed", {}, "等待被控端回应超时或连接被关闭"},
        Refusal{"LengthZero", Bytes{0, 0, 0, 0}, "等待被控端回应超时或连接被关闭"},
        Refusal{"LengthTooBig", Bytes{1, 0, 0x10, 0, 2}, "等待被控端回应超时或连接被关闭"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViewerConnect, RefusedPortSaysNoHostRuns) {
    uint16_t port;
    {
        ScriptedHost gone;  // a port that was free a moment ago and now has no listener
        port = gone.tcpPort();
    }
    ViewerParams p;
    p.host = "127.0.0.1";
    p.port = port;
    auto f = connectAsync(p);
    EXPECT_EQ(connectError(f),
              "无法连接 127.0.0.1:" + std::to_string(port) + "：对方没有运行被控端");
}

TEST(ViewerConnect, UnknownHostNameSaysNotFound) {
    ViewerParams p;
    p.host = "no-such-host.invalid";
    auto f = connectAsync(p);
    EXPECT_EQ(connectError(f), "找不到 no-such-host.invalid");
}

TEST(ViewerConnect, SilentHostTimesOutAtTheReplyDeadline) {
    ScriptedHost host;
    ConnectOptions o;
    o.replyTimeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto f = connectAsync(paramsFor(host), o);
    ASSERT_TRUE(host.acceptFirst(3s));
    EXPECT_EQ(connectError(f), "等待被控端回应超时或连接被关闭");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A port that never completes a TCP connect: a listener whose one-place accept queue is taken
// by a connection it never accepts, so the kernel drops every further SYN.
struct SynDroppingPort {
    Fd listener, filler;
    uint16_t port = 0;
    SynDroppingPort() {
        SocketOptions options;
        options.bindAddress = htonl(INADDR_LOOPBACK);
        OpenedSocket s = openBoundSocket(SOCK_STREAM, 0, options);
        if (!s || ::listen(s.fd.get(), 0) != 0) return;
        listener = std::move(s.fd);
        port = localPort(listener.get());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        filler = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connectWithin(filler.get(), to, 3000) != 0) port = 0;
    }
};

// Closing or quitting during a connect must not wait out the 5 s connect or the 15 s HelloAck:
// a cancel from another thread ends either at once, and one that came first opens nothing.
TEST(ViewerConnect, ACancelEndsTheConnectAndTheWaitForTheReplyAtOnce) {
    struct Case {
        const char* name;
        bool dropSyns;  // else the host accepts and never answers
    };
    for (const Case& c : {Case{"silent host", false}, Case{"SYNs dropped", true}}) {
        SCOPED_TRACE(c.name);
        ScriptedHost host;
        SynDroppingPort dropping;
        ViewerParams p = paramsFor(host);
        if (c.dropSyns) {
            ASSERT_NE(dropping.port, 0);
            p.port = dropping.port;
        }
        ConnectOptions o;  // the product's timeouts
        o.cancel = std::make_shared<ConnectCancel>();
        auto f = connectAsync(p, o);
        if (c.dropSyns) {
            // Still connecting after a while: the SYNs really go unanswered.
            ASSERT_EQ(f.wait_for(300ms), std::future_status::timeout);
        } else {
            ASSERT_TRUE(host.acceptFirst(3s));
        }
        o.cancel->cancel();
        // Well inside the 5 s connect and the 15 s reply it would otherwise wait out.
        ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
        EXPECT_EQ(connectError(f), "连接已取消");
    }
    ScriptedHost host;
    ConnectOptions o;
    o.cancel = std::make_shared<ConnectCancel>();
    o.cancel->cancel();
    auto f = connectAsync(paramsFor(host), o);
    EXPECT_EQ(connectError(f), "连接已取消");
}

// A host name goes through the resolver; the connect waits for its answer, and a cancel ends the
// wait for one that never comes (a resolver that does not answer holds getaddrinfo for seconds).
TEST(ViewerConnect, NamesGoThroughTheResolverWhoseWaitACancelEnds) {
    ScriptedHost host;
    struct Resolver {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> asked;
        bool released = false;
    };
    auto r = std::make_shared<Resolver>();
    const auto answering = [r](std::optional<uint32_t> answer) {
        return [r, answer](const std::string& name) {
            std::lock_guard lk(r->mu);
            r->asked.push_back(name);
            return answer;
        };
    };
    ViewerParams p = paramsFor(host);
    p.host = "viewer-test-host";

    ConnectOptions found;
    found.resolve = answering(htonl(INADDR_LOOPBACK));
    auto f = connectAsync(p, found);
    ASSERT_TRUE(host.acceptFirst(3s));
    host.sendControl(type(wire::ControlMessageType::HelloAck),
                     ScriptedHost::okAck(kToken, host.udpPort()).encode());
    EXPECT_EQ(f.get()->params().host, "viewer-test-host");

    ConnectOptions unknown;
    unknown.resolve = answering(std::nullopt);
    f = connectAsync(p, unknown);
    EXPECT_EQ(connectError(f), "找不到 viewer-test-host");

    ConnectOptions silent;
    silent.cancel = std::make_shared<ConnectCancel>();
    // Held until the end of the test; the lookup's thread then ends with nobody waiting for it.
    silent.resolve = [r](const std::string& name) -> std::optional<uint32_t> {
        std::unique_lock lk(r->mu);
        r->asked.push_back(name);
        r->cv.notify_all();
        r->cv.wait(lk, [&] { return r->released; });
        return htonl(INADDR_LOOPBACK);
    };
    f = connectAsync(p, silent);
    struct Release {
        std::shared_ptr<Resolver> r;
        void now() {
            {
                std::lock_guard lk(r->mu);
                r->released = true;
            }
            r->cv.notify_all();
        }
        ~Release() { now(); }
    } release{r};  // before the future's end, which waits for the connect
    {
        std::unique_lock lk(r->mu);
        ASSERT_TRUE(r->cv.wait_for(lk, 5s, [&] { return r->asked.size() >= 3; }));
    }
    silent.cancel->cancel();
    const bool ended = f.wait_for(3s) == std::future_status::ready;
    release.now();
    ASSERT_TRUE(ended) << "still waiting for the resolver after the cancel";
    EXPECT_EQ(connectError(f), "连接已取消");
    EXPECT_EQ(r->asked, std::vector<std::string>(3, "viewer-test-host"));
}

// A host that drips its reply one byte at a time must not stretch the wait: the deadline covers
// the whole reply, not each read.
TEST(ViewerConnect, DrippedReplyIsBoundByOneDeadline) {
    ScriptedHost host;
    ConnectOptions o;
    o.replyTimeout = 400ms;
    auto start = std::chrono::steady_clock::now();
    auto f = connectAsync(paramsFor(host), o);
    ASSERT_TRUE(host.acceptFirst(3s));
    Bytes reply = framed(2, ScriptedHost::okAck(kToken, 1000).encode());
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        for (size_t i = 0; i < reply.size() && !stop; ++i) {
            host.sendRaw(ByteSpan(&reply[i], 1));
            std::this_thread::sleep_for(100ms);
        }
    });
    std::string text = connectError(f);
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    drip.join();
    EXPECT_EQ(text, "等待被控端回应超时或连接被关闭");
    EXPECT_LT(took, 2s);
}

TEST(ViewerConnect, PasswordBeyondU16LengthIsRefusedBeforeConnecting) {
    ScriptedHost host;
    ViewerParams p = paramsFor(host);
    p.password.assign(65536, 'x');
    auto f = connectAsync(p);
    EXPECT_EQ(connectError(f), "密码太长（最多 65535 字节）");
    EXPECT_FALSE(host.acceptFirst(100ms));
    // 65,535 bytes still fit.
    p.password.assign(65535, 'x');
    auto g = connectAsync(p);
    auto first = host.acceptFirst(3s);
    ASSERT_TRUE(first);
    EXPECT_EQ(wire::Hello::decode(first->payload)->password.size(), 65535u);
    host.closeConnection();
    connectError(g);
}

// --- TCP events and lifecycle ------------------------------------------------------------------

struct EventLog {
    std::mutex mu;
    std::vector<ViewerEvent> events;
    void add(const ViewerEvent& e) {
        std::lock_guard lk(mu);
        events.push_back(e);
    }
    size_t size() {
        std::lock_guard lk(mu);
        return events.size();
    }
    bool waitFor(size_t n, std::chrono::milliseconds t) {
        auto end = std::chrono::steady_clock::now() + t;
        while (size() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        return size() >= n;
    }
};

TEST(ViewerTcp, HostMessagesRaiseEventsAndTheLastByeNamesTheClose) {
    Connected c(false, {}, false);
    EventLog log;
    c.session->setOnEvent([&](const ViewerEvent& e) { log.add(e); });
    c.session->start();

    ByteWriter shortShape;
    shortShape.u32(5).u16(1).u16(1).u16(2).u16(2).raw(Bytes(15, 0));  // needs 16 pixel bytes
    c.host.sendControl(7, shortShape.data());
    ByteWriter longShape;
    longShape.u32(6).u16(1).u16(0).u16(1).u16(1).raw(Bytes{1, 2, 3, 4, 9, 9});
    c.host.sendControl(7, longShape.data());
    c.host.sendControl(8, wire::CursorSet{42}.encode());
    c.host.sendControl(10, Bytes{1, 'x'});  // not plain text
    c.host.sendControl(10, Bytes{0, 'h', 'i', 0xFF});
    c.host.sendControl(15, wire::StreamSize{1280, 720, 99}.encode());
    c.host.sendControl(99, Bytes{1, 2, 3});  // unknown type
    c.host.sendControl(11, Bytes{1});
    c.host.sendControl(11, Bytes{2});
    c.host.closeConnection();

    ASSERT_TRUE(log.waitFor(5, 3s));
    EXPECT_TRUE(c.session->waitForThreads(3s));
    std::this_thread::sleep_for(20ms);
    std::lock_guard lk(log.mu);
    ASSERT_EQ(log.events.size(), 5u);
    auto& shape = std::get<ViewerEvent::CursorShape>(log.events[0].value);
    EXPECT_EQ(shape.cursorId, 6u);
    EXPECT_EQ(shape.hotX, 1);
    EXPECT_EQ(shape.pixels, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(std::get<ViewerEvent::CursorSet>(log.events[1].value).cursorId, 42u);
    EXPECT_EQ(std::get<ViewerEvent::Clipboard>(log.events[2].value).text, "hi\xEF\xBF\xBD");
    auto& size = std::get<ViewerEvent::StreamSize>(log.events[3].value);
    EXPECT_EQ(size.width, 1280);
    EXPECT_EQ(size.fromFrameId, 99u);
    EXPECT_EQ(std::get<ViewerEvent::Closed>(log.events[4].value).reason, "被控端断开了连接");
}

TEST(ViewerTcp, OnlyRateUpdatesTheWireReaderTakesRaiseAnEvent) {
    Connected c(false, {}, false);
    EventLog log;
    c.session->setOnEvent([&](const ViewerEvent& e) { log.add(e); });
    c.session->start();
    const auto withVersion = [](uint8_t version) {
        Bytes p = wire::rateUpdatePayload(3, 30, 9000, 9);
        p[0] = version;
        return p;
    };
    Bytes longer = wire::rateUpdatePayload(3, 30, 9000, 9);
    longer.push_back(0);
    Bytes shorter = wire::rateUpdatePayload(3, 30, 9000, 9);
    shorter.pop_back();
    const Bytes sent[] = {
        wire::rateUpdatePayload(0, 60, 20000, 4),  // taken
        wire::rateUpdatePayload(3, 30, 10000, 3),  // older revision
        wire::rateUpdatePayload(3, 30, 10000, 4),  // the same revision again
        wire::rateUpdatePayload(3, 0, 10000, 5),   // no frame rate
        wire::rateUpdatePayload(3, 30, 0, 5),      // no bit rate
        withVersion(2),                            // unknown version
        longer,                                    // 13 bytes
        shorter,                                   // 11 bytes
        wire::rateUpdatePayload(1, 45, 12000, 5),  // taken
    };
    for (const Bytes& p : sent) c.host.sendControl(12, p);
    c.host.closeConnection();

    ASSERT_TRUE(log.waitFor(3, 3s));
    EXPECT_TRUE(c.session->waitForThreads(3s));
    std::lock_guard lk(log.mu);
    ASSERT_EQ(log.events.size(), 3u);
    auto& first = std::get<ViewerEvent::RateUpdate>(log.events[0].value);
    EXPECT_EQ(first.fps, 60);
    EXPECT_EQ(first.kbps, 20000);
    auto& second = std::get<ViewerEvent::RateUpdate>(log.events[1].value);
    EXPECT_EQ(second.fps, 45);
    EXPECT_EQ(second.kbps, 12000);
    EXPECT_TRUE(std::holds_alternative<ViewerEvent::Closed>(log.events[2].value));
}

TEST(ViewerTcp, ByeReasonTexts) {
    struct Case {
        Bytes payload;
        const char* text;
    };
    for (const Case& k :
         {Case{{}, "被控端结束了会话"}, Case{{1}, "另一个控制端连上了这台电脑，本连接已被取代"},
          Case{{2}, "被控端断开了连接"}, Case{{7}, "被控端结束了会话"}}) {
        Connected c(false, {}, false);
        EventLog log;
        c.session->setOnEvent([&](const ViewerEvent& e) { log.add(e); });
        c.session->start();
        c.host.sendControl(11, k.payload);
        c.host.closeConnection();
        ASSERT_TRUE(log.waitFor(1, 3s));
        EXPECT_EQ(std::get<ViewerEvent::Closed>(log.events[0].value).reason, k.text);
    }
}

TEST(ViewerTcp, HostEndWithoutByeSaysConnectionLost) {
    Connected c(false, {}, false);
    EventLog log;
    c.session->setOnEvent([&](const ViewerEvent& e) { log.add(e); });
    c.session->start();
    c.host.sendRaw(Bytes{0, 0, 0, 0});  // bad length ends the loop like an end of stream
    ASSERT_TRUE(log.waitFor(1, 3s));
    EXPECT_EQ(std::get<ViewerEvent::Closed>(log.events[0].value).reason, "连接已断开");
    c.session->close();  // after the host closed: nothing more
    EXPECT_TRUE(c.session->waitForThreads(3s));
    EXPECT_EQ(log.size(), 1u);
}

// A host that vanishes (cable cut, crash without a FIN) leaves the control connection open: the
// silence on the media path ends the session with the lost-connection text instead of a frozen
// picture forever.
TEST(ViewerLifecycle, SilentHostEndsTheSessionAsLost) {
    Connected c;
    EventLog log;
    c.session->setOnEvent([&](const ViewerEvent& e) { log.add(e); });
    c.session->start();
    // The receive loop has read the clock once it sent its first Hello.
    ASSERT_TRUE(c.host.recvUdp(10s, 17));
    c.clock.advance(core::headless::hostSilenceLimitUs - 1'000'000);
    c.clock.advance(2'000'000);
    ASSERT_TRUE(log.waitFor(1, 10s));
    EXPECT_EQ(std::get<ViewerEvent::Closed>(log.events[0].value).reason, "连接已断开");
    EXPECT_TRUE(c.session->waitForThreads(10s));
}

TEST(ViewerLifecycle, CloseEndsBothThreadsWithoutAnEvent) {
    Connected c(false, {}, false);
    EventLog log;
    c.session->setOnEvent([&](const ViewerEvent& e) { log.add(e); });
    c.session->start();
    ASSERT_TRUE(c.host.recvUdp(2s, 17));  // the UDP thread is up and said hello
    c.session->close();
    c.session->close();
    EXPECT_TRUE(c.session->waitForThreads(2s));
    EXPECT_FALSE(c.host.readControl(1s));  // end of stream at the host
    // No more UDP after the socket closed: senders do nothing.
    c.drainUdp(0);
    c.session->sendMouseAbsolute(1, 2);
    EXPECT_FALSE(c.host.recvUdp(50ms));
    EXPECT_EQ(log.size(), 0u);
}

TEST(ViewerLifecycle, CloseBeforeStartClosesSocketsAndNeverStarts) {
    Connected c(false, {}, false);
    EventLog log;
    c.session->setOnEvent([&](const ViewerEvent& e) { log.add(e); });
    c.session->close();
    c.session->start();
    EXPECT_TRUE(c.session->waitForThreads(10ms));
    EXPECT_FALSE(c.host.readControl(1s));
    EXPECT_FALSE(c.host.recvUdp(50ms));  // the UDP thread never ran: no hello
    EXPECT_EQ(log.size(), 0u);
}

// Clearing a callback while the receive thread is raising it must be safe.
TEST(ViewerLifecycle, CallbacksClearedWhileEventsArrive) {
    Connected c(false, {}, false);
    std::atomic<int> calls{0};
    c.session->setOnEvent([&](const ViewerEvent&) { calls++; });
    c.session->start();
    std::thread flood([&] {
        for (int i = 0; i < 2000; ++i) c.host.sendControl(8, wire::CursorSet{uint32_t(i)}.encode());
    });
    for (int i = 0; i < 200; ++i) {
        c.session->setOnEvent(nullptr);
        c.session->setOnEvent([&](const ViewerEvent&) { calls++; });
    }
    flood.join();
    c.session->close();
    EXPECT_TRUE(c.session->waitForThreads(2s));
}

// --- Senders -----------------------------------------------------------------------------------

TEST(ViewerSenders, TcpSendersWriteTheirPayloadsInOrder) {
    Connected c;
    c.session->sendKey(0xE048, true, true);
    c.session->sendMouseButton(1, true, 100, 200, true);
    c.session->sendScroll(-120, 3);
    c.session->sendViewport(-5, 70000);
    std::string exact(0xFFFEF - 1, 'a');
    c.session->sendClipboard(exact);
    c.session->sendClipboard(exact + "b");  // one byte over: not sent
    c.session->sendTcp(9, {});

    struct Want {
        uint8_t type;
        Bytes payload;
    };
    std::vector<Want> want = {{3, {0x48, 0xE0, 3}},
                              {4, {1, 3, 100, 0, 200, 0}},
                              {5, {0x88, 0xFF, 3, 0}},
                              {14, {0, 0, 0xFF, 0xFF}}};
    for (const auto& w : want) {
        auto m = c.host.readControl(2s);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, w.type);
        EXPECT_EQ(m->payload, w.payload);
    }
    auto clip = c.host.readControl(2s);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->type, 10);
    EXPECT_EQ(clip->payload.size(), 0xFFFEFu);
    auto next = c.host.readControl(2s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, 9);
    c.session->close();
}

TEST(ViewerSenders, KeyframeRequestsAreThrottledTo200ms) {
    Connected c;
    c.session->requestKeyframe();  // t = 0: sent
    c.clock.advance(150'000);
    c.session->requestKeyframe();  // 150 ms: inside the window
    c.clock.advance(60'000);
    c.session->requestKeyframe();     // 210 ms: sent
    c.session->requestKeyframeNow();  // refresh: never throttled
    for (int i = 0; i < 3; ++i) {
        auto m = c.host.readControl(2s);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, 6);
        EXPECT_TRUE(m->payload.empty());
    }
    EXPECT_FALSE(c.host.readControl(100ms));
    EXPECT_EQ(c.session->stats().keyframeRequests, 3u);
    // The refresh request also restarts the window.
    c.clock.advance(100'000);
    c.session->requestKeyframe();
    EXPECT_EQ(c.session->stats().keyframeRequests, 3u);
    c.session->close();
}

TEST(ViewerSenders, MouseMovesShareOneSequenceFrom1) {
    Connected c;
    c.learnViewer();
    for (uint16_t i = 0; i < 3; ++i) c.session->sendMouseAbsolute(1000 + i, 65535);
    c.session->sendMouseRelative(-3, 4);
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        auto p = c.host.recvUdp(1s, 18);
        ASSERT_TRUE(p);
        auto m = wire::MouseMove::decode(*p);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->token, kToken);
        EXPECT_EQ(m->seq, seq);
        EXPECT_EQ(m->x, 999 + seq);
        EXPECT_EQ(m->y, 65535);
    }
    auto p = c.host.recvUdp(1s, 23);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 16u);
    auto r = wire::MouseRelative::decode(*p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq, 4u);
    EXPECT_EQ(r->dx, -3);
    EXPECT_EQ(r->dy, 4);
    c.session->close();
}

// --- Round trip, telemetry, audio ---------------------------------------------------------------

Bytes pong(uint64_t clientSend, std::optional<uint64_t> recv, uint64_t send) {
    wire::Pong p;
    p.token = kToken;
    p.clientSendUs = clientSend;
    p.hostRecvUs = recv;
    p.hostSendUs = send;
    return p.encode();
}

TEST(ViewerRtt, PongSamplesSmoothAndSubtractHostHoldingTime) {
    Connected c;
    uint64_t t0 = c.clock.now();
    struct Step {
        uint64_t elapsed;              // since the ping
        std::optional<uint64_t> hold;  // host holding time (32-byte Pong) or none (24-byte)
        uint64_t raw, smoothed;
    };
    // 1000 first; then 9000: min(((9000 + 7000) >> 3) + 200, 9000) = 2200; then a hold longer
    // than the trip gives 0, and the smoothed value falls to it at once.
    for (const Step& s : {Step{1000, std::nullopt, 1000, 1000}, Step{9500, 500, 9000, 2200},
                          Step{3000, 5000, 0, 0}}) {
        c.clock.set(t0 + s.elapsed);
        c.session->handleUdpPacket(pong(t0, s.hold ? std::optional<uint64_t>(100) : std::nullopt,
                                        s.hold ? 100 + *s.hold : 5));
        EXPECT_EQ(c.session->stats().rttUs, s.raw);
        EXPECT_EQ(c.session->smoothedRttUs(), s.smoothed);
    }
    // A Pong echoing a time in the future is a 0 sample, not a huge one.
    c.session->handleUdpPacket(pong(c.clock.now() + 50'000, std::nullopt, 0));
    EXPECT_EQ(c.session->stats().rttUs, 0u);
    c.session->close();
}

TEST(ViewerTelemetry, ReportCarriesRttPercentilesCountersAndSequence) {
    Connected c(true);
    c.learnViewer();
    uint64_t t0 = c.clock.now();
    for (uint64_t rtt : {500, 900, 700}) {
        c.clock.set(t0 + rtt);
        c.session->handleUdpPacket(pong(t0, std::nullopt, 0));
    }
    c.clock.set(t0 + 500'000);
    c.session->sendTelemetry(c.clock.now());
    auto p = c.host.recvUdp(1s, 25);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 120u);
    auto r = wire::TelemetryReport::decode(*p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->telemetry.schema, 2);
    EXPECT_EQ(r->telemetry.seq, 1u);
    EXPECT_EQ(r->telemetry.rttMinUs, 500u);
    EXPECT_EQ(r->telemetry.rttP95Us, 900u);
    c.clock.advance(100'000);
    c.session->sendTelemetry(c.clock.now());
    p = c.host.recvUdp(1s, 25);
    ASSERT_TRUE(p);
    r = wire::TelemetryReport::decode(*p);
    EXPECT_EQ(r->telemetry.seq, 2u);
    EXPECT_EQ(r->telemetry.intervalMs, 100);
    EXPECT_EQ(r->telemetry.rttMinUs, 0u);  // the list started again
    // Over 100 samples the p95 is the one at index 95.
    for (uint64_t i = 1; i <= 100; ++i) {
        c.clock.set(t0 + 1'000'000 + i * 10);
        c.session->handleUdpPacket(pong(t0 + 1'000'000, std::nullopt, 0));
    }
    c.session->sendTelemetry(c.clock.now());
    p = c.host.recvUdp(1s, 25);
    ASSERT_TRUE(p);
    EXPECT_EQ(wire::TelemetryReport::decode(*p)->telemetry.rttP95Us, 960u);
    c.session->close();
}

// The decoder's and the window's own figures, as the renderer and the view count them: each
// stage time, pictures painted, frames never shown and the deepest backlog reach the host, and
// the end-to-end time only once a Pong has told the host's clock.
TEST(ViewerTelemetry, ReportCarriesWhatTheDecoderAndTheWindowMeasured) {
    Connected c(true);
    c.learnViewer();
    auto stats = std::make_shared<FrameStats>();
    stats->queued(999);  // before the session had it: not this session's
    c.session->setFrameStats(stats);
    stats->queued(1000);
    stats->queued(3000);
    stats->decoded(5000);
    stats->decoded(9000);
    stats->presented(2000, 30'000);
    stats->presented(4000, 50'000);
    stats->notShown(3);
    stats->waiting(5);
    stats->waiting(2);
    auto report = [&] {
        c.clock.advance(500'000);
        c.session->sendTelemetry(c.clock.now());
        auto p = c.host.recvUdp(1s, 25);
        EXPECT_TRUE(p);
        auto r = p ? wire::TelemetryReport::decode(*p) : std::nullopt;
        EXPECT_TRUE(r);
        return r ? r->telemetry : wire::ClientTelemetry{};
    };
    wire::ClientTelemetry t = report();
    struct Field {
        const char* name;
        uint32_t got, want;
    };
    for (const Field& f :
         {Field{"queueAvgUs", t.queueAvgUs, 2000}, Field{"queueP95Us", t.queueP95Us, 3000},
          Field{"decodeAvgUs", t.decodeAvgUs, 7000}, Field{"decodeP95Us", t.decodeP95Us, 9000},
          Field{"presentAvgUs", t.presentAvgUs, 3000}, Field{"presentP95Us", t.presentP95Us, 4000},
          Field{"e2eAvgUs", t.e2eAvgUs, 0},  // no host clock yet
          Field{"e2eP95Us", t.e2eP95Us, 0}, Field{"framesRendered", t.framesRendered, 2},
          Field{"dropsDecode", t.dropsDecode, 3}, Field{"decodeQueueMax", t.decodeQueueMax, 5},
          Field{"clockValid", t.flags & 1u, 0}})
        EXPECT_EQ(f.got, f.want) << f.name;

    // A Pong gives the host's clock; the next window starts empty and the counts run on.
    c.session->handleUdpPacket(pong(c.clock.now() - 400, 7'000'000'000, 7'000'000'100));
    stats->presented(6000, 40'000);
    stats->notShown(1);
    t = report();
    EXPECT_EQ(t.flags & wire::ClientTelemetry::clockValid, wire::ClientTelemetry::clockValid);
    EXPECT_EQ(t.e2eAvgUs, 40'000u);
    EXPECT_EQ(t.e2eP95Us, 40'000u);
    EXPECT_EQ(t.presentAvgUs, 6000u);
    EXPECT_EQ(t.queueAvgUs, 0u);
    EXPECT_EQ(t.decodeP95Us, 0u);
    EXPECT_EQ(t.decodeQueueMax, 0u);
    EXPECT_EQ(t.framesRendered, 3u);
    EXPECT_EQ(t.dropsDecode, 4u);
    c.session->close();
}

// Frames carry their capture time on the viewer's clock once the host's clock is known: the
// host's time less its lead over this clock.
TEST(ViewerTelemetry, FramesCarryTheirCaptureTimeOnThisClockOnceTheHostClockIsKnown) {
    Connected c(true);
    std::vector<VideoFrame> got;
    c.session->setOnFrame([&](VideoFrame f) { got.push_back(std::move(f)); });
    auto keyFrame = [&](uint32_t id, uint64_t captureUs) {
        wire::VideoFragment f;
        f.token = kToken;
        f.frameId = id;
        f.index = 0;
        f.count = 1;
        f.keyframe = true;
        f.captureUs = captureUs;
        const Bytes payload(40, 0x11);
        f.payload = payload;
        c.session->handleUdpPacket(f.encode());
    };
    keyFrame(1, 5'000'000'000);
    // Sent at `now`, answered 1 ms later by a host whose clock runs 3 s ahead, held 200 µs.
    const uint64_t sent = c.clock.now();
    c.clock.advance(1000);
    c.session->handleUdpPacket(pong(sent, sent + 400 + 3'000'000'000, sent + 600 + 3'000'000'000));
    keyFrame(2, 3'000'000'000 + 9'000'000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].captureLocalUs, 0u);
    EXPECT_EQ(got[1].captureLocalUs, 9'000'000u);
    c.session->close();
}

TEST(ViewerAudio, OnlyExactlySizedPacketsReachOnAudio) {
    Connected c;
    std::vector<std::tuple<uint32_t, uint32_t, uint8_t, size_t>> got;
    c.session->setOnAudio([&](uint32_t seq, uint32_t rate, uint8_t ch, ByteSpan pcm) {
        got.emplace_back(seq, rate, ch, pcm.size());
    });
    std::vector<int16_t> samples(480, 7);
    Bytes good = wire::AudioPacket::encode(kToken, 5, 0, 48000, 2, samples);
    ASSERT_EQ(good.size(), 987u);
    Bytes longer = good;
    longer.push_back(0);
    Bytes foreign = wire::AudioPacket::encode(kToken + 1, 6, 0, 48000, 2, samples);
    c.session->handleUdpPacket(longer);
    c.session->handleUdpPacket(foreign);
    c.session->handleUdpPacket(good);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_tuple(5u, 48000u, uint8_t{2}, size_t{960}));
    EXPECT_EQ(c.session->stats().audioPackets, 1u);
    c.session->close();
}

TEST(ViewerUdp, DatagramsFromAnotherAddressAreIgnored) {
    Connected c(false, {}, false);
    std::atomic<int> audio{0};
    c.session->setOnAudio([&](uint32_t, uint32_t, uint8_t, ByteSpan) { audio++; });
    c.session->start();
    ASSERT_TRUE(c.host.recvUdp(2s, 17));
    std::vector<int16_t> samples(2, 1);
    Bytes pkt = wire::AudioPacket::encode(kToken, 1, 0, 48000, 1, samples);
    // Same port space, another loopback address.
    Fd other(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto viewer = c.host.viewerAddress();
    ASSERT_TRUE(viewer);
    ::sendto(other.get(), pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&*viewer),
             sizeof *viewer);
    // The host's own packet goes after the foreign one into the same receive queue (loopback
    // delivers at once), so once it has been handled the foreign one has been too.
    c.host.sendUdp(pkt);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (audio.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(audio.load(), 1) << "only the host's packet is played";
    EXPECT_EQ(c.session->stats().audioPackets, 1u);
    c.session->close();
    EXPECT_TRUE(c.session->waitForThreads(2s));
}

// --- Tick cadence ------------------------------------------------------------------------------

TEST(ViewerTick, HellosEvery50msUntilVideoAndPingsByTelemetryGrant) {
    for (bool telemetry : {false, true}) {
        Connected c(telemetry);
        c.learnViewer();
        c.session->sendPing(c.clock.now());
        c.drainUdp(0);
        int hellos = 0, pings = 0;
        for (int ms = 1; ms <= 400; ++ms) {
            c.clock.advance(1000);
            c.session->sessionTick(c.clock.now());
        }
        for (const auto& p : c.drainUdp(0)) {
            hellos += (*p.begin() == 0x56 && p[2] == 17);
            pings += (p[2] == 20);
        }
        EXPECT_EQ(hellos, 8) << telemetry;
        EXPECT_EQ(pings, telemetry ? 8 : 2) << telemetry;
        c.session->close();
    }
}

// --- Reassembly through the session, step by step on the manual clock -------------------------

// Frame `id` is `count` fragments of 1376 bytes with a 100-byte last one.
size_t frameLen(uint16_t count) {
    return size_t{count} * 1376 - 1276;
}
Bytes frameData(uint32_t id, uint16_t count) {
    return pattern(frameLen(count), id);
}

Bytes fragmentPacket(uint32_t id, uint16_t index, uint16_t count, bool key) {
    static thread_local Bytes data;
    data = frameData(id, count);
    wire::VideoFragment f;
    f.token = kToken;
    f.keyframe = key;
    f.frameId = id;
    f.index = index;
    f.count = count;
    size_t off = size_t{index} * 1376;
    f.payload = ByteSpan(data).subspan(off, std::min<size_t>(1376, data.size() - off));
    return f.encode();
}

struct Step {
    enum Kind { frag, announce, tick } kind;
    uint32_t id = 0;  // frag/announce: frame id; tick: milliseconds to run, one tick each
    uint16_t index = 0, count = 0;
    bool key = false;
};
Step F(uint32_t id, uint16_t index, uint16_t count, bool key = false) {
    return {Step::frag, id, index, count, key};
}
Step A(uint32_t id) {
    return {Step::announce, id};
}
Step T(uint32_t ms) {
    return {Step::tick, ms};
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint32_t> delivered;
    uint64_t dropped;
    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> nacks;
    uint64_t keyframeRequests;
};

class ViewerReassembly : public testing::TestWithParam<Scenario> {};

TEST_P(ViewerReassembly, DeliversNacksAndCounts) {
    const Scenario& sc = GetParam();
    Connected c;
    c.learnViewer();
    std::vector<VideoFrame> frames;
    c.session->setOnFrame([&](VideoFrame f) { frames.push_back(std::move(f)); });
    for (const Step& st : sc.steps) {
        switch (st.kind) {
            case Step::frag:
                c.session->handleUdpPacket(fragmentPacket(st.id, st.index, st.count, st.key));
                break;
            case Step::announce:
                c.session->handleUdpPacket(wire::FrameAnnounce{kToken, st.id}.encode());
                break;
            case Step::tick:
                for (uint32_t i = 0; i < st.id; ++i) {
                    c.clock.advance(1000);
                    c.session->sessionTick(c.clock.now());
                }
                break;
        }
    }
    std::vector<uint32_t> ids;
    for (const auto& f : frames) {
        ids.push_back(f.id);
        EXPECT_EQ(f.data, pattern(f.data.size(), f.id)) << f.id;
        EXPECT_EQ((f.data.size() + 1276) % 1376, 0u) << "ends at the last fragment's length";
    }
    EXPECT_EQ(ids, sc.delivered);
    ViewerStats st = c.session->stats();
    EXPECT_EQ(st.frames, sc.delivered.size());
    EXPECT_EQ(st.dropped, sc.dropped);
    EXPECT_EQ(st.keyframeRequests, sc.keyframeRequests);
    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> nacks;
    for (const auto& p : c.drainUdp(19)) {
        auto n = wire::Nack::decode(p);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->token, kToken);
        nacks.emplace_back(n->frameId, n->indices);
    }
    EXPECT_EQ(nacks, sc.nacks);
    EXPECT_EQ(st.nacks, sc.nacks.size());
    c.session->close();
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ViewerReassembly,
    testing::Values(
        Scenario{"ReverseOrderDeliversOnce",
                 {F(1, 2, 3, true), F(1, 1, 3, true), F(1, 1, 3, true), F(1, 0, 3, true)},
                 {1},
                 0,
                 {},
                 0},
        Scenario{"SingleFragmentKeyFirstStartsDelivery",
                 {F(5, 0, 1, true), F(6, 0, 1)},
                 {5, 6},
                 0,
                 {},
                 0},
        Scenario{"NonKeyFramesBeforeFirstKeyAreNotDeliveredNorDropped",
                 {F(3, 0, 1), F(4, 0, 1), F(6, 0, 1, true), F(7, 0, 1)},
                 {6, 7},
                 0,
                 {},
                 0},
        Scenario{"NewerKeyFrameSkipsAnIncompleteOne",
                 {F(1, 0, 1, true), F(2, 0, 2), F(3, 0, 1), F(7, 0, 1, true)},
                 {1, 7},
                 5,
                 {},
                 0},
        Scenario{"MissingFragmentOfAnOlderFrameIsNackedAtTheNextTick",
                 {F(1, 0, 1, true), F(2, 0, 3), F(2, 2, 3), F(3, 0, 1), T(1), F(2, 1, 3)},
                 {1, 2, 3},
                 0,
                 {{2, {1}}},
                 0},
        Scenario{"NoWholeFrameNackBefore3ms", {F(1, 0, 1, true), A(3), T(3)}, {1}, 0, {}, 0},
        Scenario{"WholeFrameNackForAPlaceholderAt3ms",
                 {F(1, 0, 1, true), A(3), T(4)},
                 {1},
                 0,
                 {{2, {}}},
                 0},
        Scenario{"StalledFrameGivenUpAt400msDropsTheNonKeyAfterItAndAsksForAKey",
                 {F(1, 0, 1, true), F(2, 0, 2), F(3, 0, 1), T(402)},
                 {1},
                 2,
                 {{2, {1}}},
                 1},
        Scenario{"KeyFrameAfterGiveUpResumesDelivery",
                 {F(1, 0, 1, true), F(2, 0, 2), F(3, 0, 1), T(402), F(4, 0, 1), F(5, 0, 1, true)},
                 {1, 5},
                 3,
                 {{2, {1}}},
                 1},
        Scenario{"NoKeyFrameWithin200msOfVideoAsksForOne", {F(4, 0, 1), T(202)}, {}, 0, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViewerReassemblyCounters, BytesCountStoredFragmentsOnce) {
    Connected c;
    c.session->handleUdpPacket(fragmentPacket(1, 0, 2, true));
    c.session->handleUdpPacket(fragmentPacket(1, 0, 2, true));  // duplicate
    c.session->handleUdpPacket(fragmentPacket(1, 1, 3, true));  // count disagrees
    c.session->handleUdpPacket(fragmentPacket(1, 1, 2, true));
    EXPECT_EQ(c.session->stats().bytes, 1376u + 100u);
    EXPECT_EQ(c.session->stats().frames, 1u);
    c.session->close();
}

// --- Streaming on loopback ---------------------------------------------------------------------

TEST(ViewerStream, FramesArriveWholeAndInOrderOnLoopback) {
    Connected c(true, {}, false);
    FrameLog log;
    streamFrames(c.host, *c.session, kToken, 60, log);
    EXPECT_EQ(log.size(), 60u);
    expectInOrderAndIntact(log);
    EXPECT_EQ(log.frames.front().id, 1u);
    EXPECT_TRUE(log.frames.front().key);
    EXPECT_EQ(c.session->stats().frames, 60u);
    // The first report spans the time since the UDP side started, not the clock's whole age.
    for (int i = 0; i < 500 && !c.host.firstTelemetry(); ++i) std::this_thread::sleep_for(4ms);
    auto t = c.host.firstTelemetry();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->seq, 1u);
    EXPECT_LT(t->intervalMs, 5000);
    c.session->close();
    EXPECT_TRUE(c.session->waitForThreads(2s));
}

// Loss repair end to end through the session's real Nack socket, on the manual clock: the test
// plays a host whose path loses about 5% of fragments (resends included), answers each Nack the
// session sends and ticks the session 1 ms at a time. Time only moves when the test moves it, so
// a loaded machine cannot turn a late resend into a given-up frame.
TEST(ViewerStream, NacksRecoverEveryFrameUnder5PercentLoss) {
    Connected c;
    c.learnViewer();
    std::vector<VideoFrame> frames;
    c.session->setOnFrame([&](VideoFrame f) { frames.push_back(std::move(f)); });
    std::mt19937 rng(42);
    uint64_t lost = 0;
    auto deliver = [&](uint32_t id, uint16_t index, uint16_t count) {
        if (rng() % 100 < 5) {
            ++lost;
            return;
        }
        c.session->handleUdpPacket(fragmentPacket(id, index, count, id == 1));
    };
    auto countOf = [](uint32_t id) { return static_cast<uint16_t>(1 + id % 9); };
    // One tick; every Nack it sent is read from the host's socket (it is known to be there, so
    // the wait is only a deadline) and answered through the lossy path.
    auto tick = [&] {
        uint64_t before = c.session->stats().nacks;
        c.clock.advance(1000);
        c.session->sessionTick(c.clock.now());
        for (uint64_t n = before; n < c.session->stats().nacks; ++n) {
            auto p = c.host.recvUdp(10s, static_cast<uint8_t>(wire::MediaKind::Nack));
            ASSERT_TRUE(p) << "a Nack the session counted never reached the host";
            auto nack = wire::Nack::decode(*p);
            ASSERT_TRUE(nack);
            uint16_t count = countOf(nack->frameId);
            if (nack->indices.empty())
                for (uint16_t i = 0; i < count; ++i) deliver(nack->frameId, i, count);
            for (uint16_t i : nack->indices) deliver(nack->frameId, i, count);
        }
    };
    constexpr uint32_t total = 150;
    for (uint32_t id = 1; id <= total; ++id) {
        for (uint16_t i = 0; i < countOf(id); ++i) deliver(id, i, countOf(id));
        for (int t = 0; t < 3; ++t) tick();  // frames 3 ms apart
    }
    for (int t = 0; t < 2000 && frames.size() < total; ++t) tick();
    ASSERT_EQ(frames.size(), total);
    for (uint32_t i = 0; i < total; ++i) {
        EXPECT_EQ(frames[i].id, i + 1);
        EXPECT_EQ(frames[i].data, frameData(i + 1, countOf(i + 1))) << i + 1;
    }
    ViewerStats st = c.session->stats();
    EXPECT_GT(lost, 0u);
    EXPECT_GT(st.nacks, 0u);
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_EQ(st.keyframeRequests, 0u);
    c.session->close();
}
