/*
 * Runs a real control server on loopback TCP, talks to it with raw clients, and checks the frames
 * they get back, the order of pipeline work, the status callbacks and the telemetry records.
 * FakeEnv plays the host: it gives a session a FakePipeline, and both write to one shared Journal
 * whose line order the tests compare. Failures and pauses are chosen by peer address, which is why
 * clients bind to different 127.x sources. Status changes land in a plain list when a test runs
 * the RunLoop installed as main queue. Three tests near the end drive PasswordThrottle alone, with
 * a made-up clock.
 */
#include "host/transport/control_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/main_queue.h"
#include "base/socket.h"
#include "core/headless.h"
#include "core/net.h"
#include "host/host_error.h"
#include "host/session/session.h"
#include "host/transport/telemetry_log.h"
#include "viewer/viewer_session.h"
#include "wire/control.h"

using namespace ovrin;
using namespace ovrin::host;
using namespace std::chrono_literals;
using wire::ControlMessageType;

namespace {

// What the fake pipelines did, in order, each line tagged with the session's peer address.
class Journal {
  public:
    // Called from session threads. Wakes every waiter, because two of them may be looking for
    // different lines.
    void add(std::string line) {
        std::lock_guard l(mu_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
    }
    // Returns a copy, so a test can search it without the lock while sessions go on appending.
    std::vector<std::string> lines() const {
        std::lock_guard l(mu_);
        return lines_;
    }
    // Searches the whole list, so a line added before the call succeeds at once. A repeated line
    // looks the same as its first occurrence; use count() to tell them apart. Returns false on
    // timeout.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, timeout, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    // A snapshot: zero means "not so far", so a test that expects absence has to give the line
    // time to appear first.
    size_t count(const std::string& line) const {
        std::lock_guard l(mu_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }

  private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Declared ahead because FakePipeline keeps a reference to it. The pipeline's method bodies come
// after the full definition, since they use its members.
struct FakeEnv;

// Does no media work: it journals its calls and obeys the per-peer switches in FakeEnv.
class FakePipeline : public SessionPipeline {
  public:
    FakePipeline(FakeEnv& env, PipelineContext ctx);
    StartResult start(const StartRequest& request) override;
    void handleMessage(uint8_t type, ByteSpan payload) override;
    void stop() override;

  private:
    // Not owned, so the environment must outlive the pipeline. TearDown checks that by waiting
    // until the fixture holds the last reference.
    FakeEnv& env_;
    PipelineContext ctx_;
    // The peer's address as text: both the suffix of the journal lines and the key looked up in
    // the environment's peer sets.
    std::string tag_;
};

// The switches below are keyed by peer address, so one test can hold or fail one client while
// another goes through normally.
struct FakeEnv : SessionEnvironment {
    Journal journal;
    // The main display is deliberately second, so "first in the list" and "main" give different
    // answers in the negotiation test.
    std::vector<wire::DisplayInfo> displays{{5, 2560, 1440, false, "left"},
                                            {9, 1920, 1080, true, "main"}};
    // Guards the last request, the peer sets, the release flag and the session list, which session
    // threads and the test thread share. The journal has its own lock.
    std::mutex mu;
    std::condition_variable cv;
    // Empty until a pipeline starts, then overwritten by later starts.
    std::optional<StartRequest> lastRequest;
    std::set<std::string> failStartFor;  // peers whose start throws
    std::set<std::string> holdStartFor;  // peers whose start waits for `releaseStart`
    std::set<std::string> holdHoldsFor;  // peers whose holds (after HelloAck) wait for it too
    // One flag frees both kinds of hold. Nothing sets it back, so a hold reached after the release
    // passes straight through.
    bool startReleased = false;
    // Weak, because sessions keep the environment alive: strong pointers here would form a cycle
    // and TearDown would never see the last reference go. Indexed in order of createPipeline
    // calls.
    std::vector<std::weak_ptr<Session>> sessions;

    std::vector<wire::DisplayInfo> listDisplays() override { return displays; }
    // The port announced in HelloAck; a test may put the port of its own socket here.
    uint16_t udp = 47801;
    uint16_t udpPort() override { return udp; }
    std::string hostName() override { return "test-host"; }
    // Notes the session before its pipeline starts, so a test can reach it through session() while
    // start is still held.
    std::unique_ptr<SessionPipeline> createPipeline(const PipelineContext& ctx) override {
        {
            std::lock_guard l(mu);
            sessions.push_back(ctx.session);
        }
        return std::make_unique<FakePipeline>(*this, ctx);
    }
    // Journals before it waits, so a test that sees the "holds" line knows the session has got as
    // far as this call. The returned function writes the matching "release" line when the session
    // gives its holds back.
    std::function<void()> acquireHolds(int, const std::string& peer) override {
        journal.add("holds " + peer);
        {
            std::unique_lock l(mu);
            // The 10 s cap lets the session thread finish even if a test fails before it calls
            // releaseStart.
            if (holdHoldsFor.contains(peer)) cv.wait_for(l, 10s, [&] { return startReleased; });
        }
        // The peer is captured by value because the function is called long after this parameter
        // is gone.
        return [this, peer] { journal.add("release " + peer); };
    }
    void releaseStart() {
        std::lock_guard l(mu);
        startReleased = true;
        cv.notify_all();
    }
    // Null both when no such session was made yet and when it is already destroyed. The returned
    // pointer keeps the session alive, so drop it before expecting the session to disappear.
    std::shared_ptr<Session> session(size_t i) {
        std::lock_guard l(mu);
        return i < sessions.size() ? sessions[i].lock() : nullptr;
    }
};

// The tag is built from ctx_, not from the parameter, which has been moved from by then. This
// relies on ctx_ being declared before tag_.
FakePipeline::FakePipeline(FakeEnv& env, PipelineContext ctx)
    : env_(env), ctx_(std::move(ctx)), tag_(ipv4Text(ctx_.peerIP)) {}

// Writes "start" before a possible hold and "started" after it, so a test can see a start that is
// under way but not finished. Runs without the environment's lock while journalling.
StartResult FakePipeline::start(const StartRequest& request) {
    env_.journal.add("start " + tag_);
    {
        std::unique_lock l(env_.mu);
        env_.lastRequest = request;
        // The wait gives up the lock, so the test can still read the environment and call
        // releaseStart meanwhile.
        if (env_.holdStartFor.contains(tag_))
            env_.cv.wait_for(l, 10s, [&] { return env_.startReleased; });
    }
    // Marks the end of the hold, not success: a start that is about to throw writes this line too.
    env_.journal.add("started " + tag_);
    bool fail;
    {
        std::lock_guard l(env_.mu);
        fail = env_.failStartFor.contains(tag_);
    }
    if (fail) throw HostError::encoder("no encoder here");
    // The size ignores the request, so an ack of 1280x720 after asking for 1920x1080 proves the
    // values come from the pipeline's result. The 7 turns up again as the last value of the first
    // RateUpdate.
    StartResult result{1280, 720, request.fps, request.kbps, 7};
    result.audio = request.flags & wire::HelloFlags::audio;  // audio works here
    return result;
}

void FakePipeline::handleMessage(uint8_t type, ByteSpan payload) {
    env_.journal.add("msg " + tag_ + " " + std::to_string(type) + "/" +
                     std::to_string(payload.size()));
    // A keyframe request answers with a queued CursorSet, as the main thread's cursor path would.
    if (type == static_cast<uint8_t>(ControlMessageType::KeyframeRequest))
        if (auto s = ctx_.session.lock())
            s->queueMessage(ControlMessageType::CursorSet, wire::CursorSet{42}.encode());
}

// Written on each call, so counting the line shows whether a session was torn down twice.
void FakePipeline::stop() {
    env_.journal.add("stop " + tag_);
}

// A raw TCP client on loopback, from a chosen 127.x source address.
struct Client {
    Fd fd;

    static Client connect(uint16_t port, const char* source = "127.0.0.1") {
        Client c;
        c.fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, source, &src.sin_addr);
        // Must come before connect. The source port stays 0, so the kernel picks a free one and
        // several clients can share an address.
        EXPECT_EQ(::bind(c.fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        EXPECT_EQ(::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
        return c;
    }
    // A failed ASSERT leaves this function but not the calling test, which carries on to its own
    // checks.
    void raw(ByteSpan bytes) { ASSERT_EQ(sendAll(fd.get(), bytes, 2000), IoStatus::ok); }
    // The frame is dereferenced without a check, so the payload must be one controlFrame accepts.
    void send(ControlMessageType type, ByteSpan payload) {
        raw(*wire::controlFrame(type, payload));
    }
    void hello(const wire::Hello& h) { send(ControlMessageType::Hello, *h.encode()); }
    // The reader takes an absolute deadline in microseconds: 5 s becomes now + 5000 * 1000.
    wire::ControlRead read(std::chrono::milliseconds timeout = 5s) {
        return wire::readControlMessage(fd.get(), monotonicUs() + timeout.count() * 1000);
    }
    // The server closed the connection (end of stream) with nothing more sent.
    bool endsWithoutMore(std::chrono::milliseconds timeout = 5s) {
        // A timeout and a further message both give a status other than eof, so both count as
        // failure.
        return read(timeout).status == wire::ReadStatus::eof;
    }
    // Also fits refusals, whose payload is a single status byte. If decoding fails the test is
    // marked failed and goes on with a default ack.
    wire::HelloAck ack() {
        auto r = read();
        EXPECT_EQ(r.status, wire::ReadStatus::ok);
        EXPECT_EQ(r.message.type, static_cast<uint8_t>(ControlMessageType::HelloAck));
        auto a = wire::HelloAck::decode(r.message.payload);
        EXPECT_TRUE(a.has_value());
        return a.value_or(wire::HelloAck{});
    }
};

// A Hello the fake host accepts: display 5 exists in FakeEnv and the password is the one
// startServer sets. Telemetry makes a RateUpdate follow the ack, so tests that want the next frame
// to be something else pass 0.
wire::Hello goodHello(uint8_t flags = wire::HelloFlags::telemetry) {
    wire::Hello h;
    h.width = 1920;
    h.height = 1080;
    h.fps = 60;
    h.kbps = 50000;
    h.flags = flags;
    h.displayId = 5;
    h.password = "123456";
    return h;
}

// A test adjusts tuning first, then calls startServer, then connects clients.
class ControlServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installed as main queue before any server exists, so status callbacks wait here until a
        // test runs the loop on its own thread.
        loop = std::make_shared<RunLoop>();
        setMainQueue(loop);
        // A parameterised test's name holds a "/": one folder, all of it removed at the end.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        // The process id keeps test runs going on at the same time out of each other's folder.
        dir = std::filesystem::temp_directory_path() /
              ("ovrin-control-" + std::to_string(getpid()) + "-" + name);
        // Clears what a crashed run with the same process id may have left, since old telemetry
        // lines would upset the record counts.
        std::filesystem::remove_all(dir);
        // Lets the kernel choose a free port; clients ask the server for the real one.
        opts.port = 0;
        // These two ceilings are what the negotiation test expects for oversized requests.
        opts.maxFps = 144;
        opts.maxBitrateKbps = 400000;
        opts.telemetryLogPath = (dir / "telemetry.jsonl").string();
        // Long enough that no client of a loaded machine is cut off before its Hello; the test
        // of the timeout itself shortens it.
        tuning.limits.helloTimeout = 10s;
        tuning.limits.writeTimeout = 300ms;
    }
    // Not part of SetUp, because create is given the tuning here and several tests change it
    // first.
    void startServer() {
        server = ControlServer::create(opts, env, "123456", tuning);
        // Registered before start so that no early status is missed. An empty status is stored as
        // "none".
        server->setOnStatus([this](const std::optional<SessionStatus>& s) {
            statuses.push_back(s ? s->peer : "none");
        });
        server->start();
    }
    // Closes the live session, drops the server, then waits for session threads before removing
    // what they may still use.
    void TearDown() override {
        if (server) {
            if (auto s = server->current()) s->close("test over", 0);
            server.reset();
        }
        // Every session holds the environment: wait for their threads to let go.
        for (int i = 0; i < 500 && env.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
        // The loop above allows 500 rounds of 10 ms, about 5 s. A count of 1 is the fixture's own
        // pointer.
        EXPECT_EQ(env.use_count(), 1) << "a session thread outlived its test";
        // Done after the wait, so sessions that are still ending have a queue to post to.
        setMainQueue(nullptr);
        std::filesystem::remove_all(dir);
    }
    // Runs the main queue until the status list ends with `last`.
    bool statusBecomes(const std::string& last) {
        // Looks at the last entry alone and returns at once if it already matches. Tests that care
        // about the states in between compare the whole list.
        return loop->runUntil([&] { return !statuses.empty() && statuses.back() == last; }, 5s);
    }
    // Flushes first so that records already logged can be read back from the file. A malformed
    // line makes parse throw, which fails the test. Needs a running server.
    std::vector<nlohmann::json> records() {
        server->telemetry()->flush();
        std::vector<nlohmann::json> out;
        std::ifstream in(dir / "telemetry.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    Client connect(const char* source = "127.0.0.1") {
        return Client::connect(server->port(), source);
    }

    std::shared_ptr<RunLoop> loop;
    std::filesystem::path dir;
    HostOptions opts;
    ControlServer::Tuning tuning;
    // Shared because sessions keep it too. The test framework builds a new fixture per test, so
    // switches and journal start fresh.
    std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>();
    std::shared_ptr<ControlServer> server;
    // Needs no lock: the callback appends while the test thread is running the loop.
    std::vector<std::string> statuses;
};

// --- Refusals ----------------------------------------------------------------------------------

Bytes frameWithLength(uint32_t len, uint8_t type, size_t bodyBytes) {
    // The declared length is independent of the body, so frames can lie. The length counts the
    // type byte: (2, 1, 1) is consistent, (0, 1, 0) leaves no room for a type, and (0x100001, 1,
    // 16) must be refused from the length alone, as the announced body never comes.
    ByteWriter w;
    w.u32(len).u8(type);
    w.raw(Bytes(bodyBytes, 0));
    return w.take();
}

// Well-formed but unacceptable Hellos get a status, 2 for the version and 1 for the password;
// malformed input gets just a close. With PasswordThrottle's defaults three failures are free, so
// these three wrong passwords are not delayed.
TEST_F(ControlServerTest, HandshakeRefusalsAnswerWithTheRightStatusOrNothing) {
    startServer();
    // Starts from a valid Hello and changes one field, so a refusal can have just one cause.
    auto hello = [](auto edit) {
        wire::Hello h = goodHello();
        edit(h);
        return *wire::controlFrame(ControlMessageType::Hello, *h.encode());
    };
    // Cut before framing, so the frame's length is correct and it is the Hello itself that is too
    // short.
    Bytes eightBytes = *wire::Hello{}.encode();
    eightBytes.resize(8);
    struct Case {
        const char* name;
        Bytes frame;
        std::optional<uint8_t> status;  // none: no reply at all
    };
    const Case cases[] = {
        {"version 3", hello([](wire::Hello& h) { h.version = 3; }), 2},
        {"wrong password", hello([](wire::Hello& h) { h.password = "654321"; }), 1},
        {"password one byte longer", hello([](wire::Hello& h) { h.password = "1234567"; }), 1},
        {"empty password", hello([](wire::Hello& h) { h.password = ""; }), 1},
        {"Hello of 8 bytes", *wire::controlFrame(ControlMessageType::Hello, eightBytes), {}},
        {"Hello of 1 byte", frameWithLength(2, 1, 1), {}},
        {"first message not Hello",
         *wire::controlFrame(ControlMessageType::KeyframeRequest, {}),
         {}},
        {"length 0", frameWithLength(0, 1, 0), {}},
        {"length above 0x100000", frameWithLength(0x100001, 1, 16), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client cl = connect();
        cl.raw(c.frame);
        if (c.status) {
            auto r = cl.read();
            ASSERT_EQ(r.status, wire::ReadStatus::ok);
            EXPECT_EQ(r.message.type, static_cast<uint8_t>(ControlMessageType::HelloAck));
            EXPECT_EQ(r.message.payload, Bytes{*c.status});  // the status byte is the whole payload
        }
        EXPECT_TRUE(cl.endsWithoutMore());
    }
    // None of them became current or built a pipeline.
    EXPECT_EQ(server->current(), nullptr);
    EXPECT_TRUE(env->journal.lines().empty());
    // Status callbacks wait in the loop, so without running it the empty list below would prove
    // nothing.
    loop->run(50ms);
    EXPECT_TRUE(statuses.empty());
}

// Two routes to status 3: no display to stream, and a pipeline whose start throws. Both clients
// get an answer before the close.
TEST_F(ControlServerTest, NoDisplayOrFailedStartAnswersStartFailed) {
    startServer();
    env->displays.clear();
    Client a = connect();
    a.hello(goodHello());
    EXPECT_EQ(a.ack().status, 3);
    EXPECT_TRUE(a.endsWithoutMore());

    env->displays = {{1, 800, 600, true, "only"}};
    {
        std::lock_guard l(env->mu);
        env->failStartFor.insert("127.0.0.1");
    }
    Client b = connect();
    b.hello(goodHello());
    EXPECT_EQ(b.ack().status, 3);
    EXPECT_TRUE(b.endsWithoutMore());
    // The failed start's leftovers (its UDP session) are torn down.
    EXPECT_TRUE(env->journal.waitFor("stop 127.0.0.1"));
    // A session that never got going must not log an end, which would have no matching start.
    for (const auto& r : records()) EXPECT_NE(r["event"], "session_end");
}

TEST_F(ControlServerTest, SilentConnectionIsClosedAfterTheHelloTimeout) {
    // The 20 s allowed below is merely an upper bound for a slow machine.
    tuning.limits.helloTimeout = 300ms;
    startServer();
    Client silent = connect();
    EXPECT_TRUE(silent.endsWithoutMore(20s));
    // The server keeps serving.
    Client next = connect();
    next.hello(goodHello());
    EXPECT_EQ(next.ack().status, 0);
}

TEST_F(ControlServerTest, DisabledServerClosesNewConnectionsAtOnce) {
    startServer();
    server->setEnabled(false);
    Client c = connect();
    // Connecting still succeeds; the close follows. The 1 s limit is far below the 10 s Hello
    // timeout, so the timeout cannot be what ends this silent connection.
    EXPECT_TRUE(c.endsWithoutMore(1s));
    server->setEnabled(true);
    Client d = connect();
    d.hello(goodHello());
    EXPECT_EQ(d.ack().status, 0);
}

// --- Accepted sessions -------------------------------------------------------------------------

TEST_F(ControlServerTest, HelloAckCarriesTheSessionThenTheInitialRateUpdate) {
    // The expected values have several sources: the size comes from the fake pipeline, fps and
    // bitrate from the request, port, displays and name from FakeEnv. The telemetry bit in 0xFF is
    // what brings the RateUpdate.
    startServer();
    Client c = connect();
    wire::Hello h = goodHello(0xFF);  // bits 4..7 are dropped from the echo
    h.hevc = 1;
    c.hello(h);
    auto r = c.read();
    ASSERT_EQ(r.status, wire::ReadStatus::ok);
    auto ack = wire::HelloAck::decode(r.message.payload).value();
    EXPECT_EQ(ack.status, 0);
    EXPECT_NE(ack.token, 0u);
    EXPECT_EQ(ack.udpPort, 47801);
    EXPECT_EQ(ack.width, 1280);
    EXPECT_EQ(ack.height, 720);
    EXPECT_EQ(ack.fps, 60);
    EXPECT_EQ(ack.kbps, 50000u);
    EXPECT_EQ(ack.hevc, 1);
    EXPECT_EQ(ack.flags, 0x0F);
    EXPECT_EQ(ack.displayId, 5u);
    EXPECT_EQ(ack.displays, env->displays);
    EXPECT_EQ(ack.hostName, "test-host");
    // The OS is the last byte on the wire, so it is checked on the raw payload.
    EXPECT_EQ(r.message.payload.back(), wire::HostOS::linux_);

    auto ru = c.read();
    ASSERT_EQ(ru.status, wire::ReadStatus::ok);
    ASSERT_EQ(ru.message.type, static_cast<uint8_t>(ControlMessageType::RateUpdate));
    EXPECT_EQ(ru.message.payload, wire::rateUpdatePayload(0, 60, 50000, 7));

    // The ack is sent before the holds are taken, so receiving it does not mean the session is
    // fully started. Waiting for the status keeps the record and journal checks below from racing
    // with it.
    ASSERT_TRUE(statusBecomes("127.0.0.1"));
    auto rec = records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["event"], "session_start");
    EXPECT_EQ(rec[0]["codec"], "HEVC");
    EXPECT_EQ(rec[0]["target_kbps"], 50000);
    EXPECT_EQ(rec[0]["telemetry_enabled"], true);
    EXPECT_EQ(
        env->journal.lines(),
        (std::vector<std::string>{"start 127.0.0.1", "started 127.0.0.1", "holds 127.0.0.1"}));
}

// Low requests are raised to a floor (0 fps to 10, 500 kbps to 2000) and high ones cut to the
// options (500 fps to 144, 1,000,000,000 kbps to 400000).
TEST_F(ControlServerTest, NegotiationClampsToOptionsAndChoosesTheDisplay) {
    startServer();
    std::vector<wire::DisplayInfo> noMain{{5, 100, 100, false, "a"}, {9, 100, 100, false, "b"}};
    struct Case {
        uint16_t fps;
        uint32_t kbps;
        uint32_t displayId;
        std::vector<wire::DisplayInfo> displays;
        uint16_t wantFps;
        uint32_t wantKbps;
        uint32_t wantDisplay;
    };
    const std::vector<Case> cases = {
        {0, 500, 5, env->displays, 10, 2000, 5},
        {500, 1'000'000'000, 9, env->displays, 144, 400000, 9},
        {60, 50000, 77, env->displays, 60, 50000, 9},  // unknown id: the main display
        {30, 8000, 77, noMain, 30, 8000, 5},           // no main display: the first
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.fps) + " fps, display " + std::to_string(k.displayId));
        env->displays = k.displays;
        wire::Hello h = goodHello(0);
        h.fps = k.fps;
        h.kbps = k.kbps;
        h.displayId = k.displayId;
        Client c = connect();
        c.hello(h);
        auto ack = c.ack();
        EXPECT_EQ(ack.status, 0);
        EXPECT_EQ(ack.fps, k.wantFps);
        EXPECT_EQ(ack.kbps, k.wantKbps);
        EXPECT_EQ(ack.displayId, k.wantDisplay);
        // The ack carries the result of start, which stores the request first, so lastRequest is
        // set by now. The lock is still needed for the read.
        std::lock_guard l(env->mu);
        EXPECT_EQ(env->lastRequest->requestedFps, k.fps);  // the pipeline also sees the raw ask
    }
}

TEST_F(ControlServerTest, ViewportTailIsIgnoredAndWithoutTelemetryNoRateUpdateFollows) {
    startServer();
    wire::Hello h = goodHello(wire::HelloFlags::clipboard);
    // Differs from the Hello's 1920x1080, so the width the pipeline receives shows which of the
    // two was used.
    h.viewport = std::make_pair(uint16_t{1600}, uint16_t{900});
    Client c = connect();
    c.hello(h);
    auto ack = c.ack();
    EXPECT_EQ(ack.status, 0);
    EXPECT_EQ(ack.flags, wire::HelloFlags::clipboard);
    {
        std::lock_guard l(env->mu);
        EXPECT_EQ(env->lastRequest->requestedWidth, 1920);
        EXPECT_FALSE(env->lastRequest->telemetry);
    }
    // Messages after the handshake reach the pipeline; the next frame from the host is the
    // CursorSet the pipeline queues in answer, so no RateUpdate came before it.
    c.send(ControlMessageType::KeyEvent, wire::KeyEvent{0x1E, 1}.encode());
    c.send(ControlMessageType::KeyframeRequest, {});
    auto next = c.read();
    ASSERT_EQ(next.status, wire::ReadStatus::ok);
    EXPECT_EQ(next.message.type, static_cast<uint8_t>(ControlMessageType::CursorSet));
    // No wait needed: the key event was sent first on the same connection, and the answer to the
    // later request has already arrived.
    EXPECT_EQ(env->journal.count("msg 127.0.0.1 3/3"), 1u);
}

// --- Replacement and close ---------------------------------------------------------------------

TEST_F(ControlServerTest, NewViewerReplacesTheOldOneWithByeAndStatusFollowsTheNewPeer) {
    // Both clients leave telemetry off, so the first frame A gets after its ack is the Bye.
    startServer();
    Client a = connect("127.0.0.1");
    a.hello(goodHello(0));
    EXPECT_EQ(a.ack().status, 0);
    ASSERT_TRUE(statusBecomes("127.0.0.1"));

    Client b = connect("127.0.0.2");
    b.hello(goodHello(0));
    auto r = a.read();
    ASSERT_EQ(r.status, wire::ReadStatus::ok);
    EXPECT_EQ(r.message.type, static_cast<uint8_t>(ControlMessageType::Bye));
    // Code 1 means replaced; the tests that end a session through close pass 2 instead.
    EXPECT_EQ(r.message.payload, Bytes{1});
    EXPECT_TRUE(a.endsWithoutMore());
    EXPECT_EQ(b.ack().status, 0);

    ASSERT_TRUE(statusBecomes("127.0.0.2"));
    // Extra time for a stray status to show up. A replaced session must not report "none" in
    // between.
    loop->run(100ms);
    EXPECT_EQ(statuses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    // The old pipeline and its holds were gone before the new one started.
    auto lines = env->journal.lines();
    // A missing line gets the position past the end, so an absent "stop" or "release" fails the
    // comparisons below.
    auto at = [&](const std::string& s) {
        return std::find(lines.begin(), lines.end(), s) - lines.begin();
    };
    EXPECT_LT(at("stop 127.0.0.1"), at("start 127.0.0.2"));
    EXPECT_LT(at("release 127.0.0.1"), at("start 127.0.0.2"));
    auto rec = records();
    // Start of A, end of A, start of B, in that order, so index 1 is the end.
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[1]["event"], "session_end");
    EXPECT_EQ(rec[1]["reason"], "replaced by new connection");
}

TEST_F(ControlServerTest, SessionReplacedDuringItsStartLeavesNothingRunning) {
    // A is parked inside its pipeline's start, so the replacement arrives before A has sent a
    // HelloAck.
    env->holdStartFor.insert("127.0.0.1");
    startServer();
    Client a = connect("127.0.0.1");
    a.hello(goodHello(0));
    // Makes sure A is inside start before B connects; otherwise B might come first and A would be
    // the one to replace it.
    ASSERT_TRUE(env->journal.waitFor("start 127.0.0.1"));

    Client b = connect("127.0.0.2");
    b.hello(goodHello(0));
    // B waits for A's start to finish and be undone before building anything.
    std::this_thread::sleep_for(100ms);
    // Absence can only be watched for a while: the 100 ms above give a premature start the chance
    // to show.
    EXPECT_EQ(env->journal.count("start 127.0.0.2"), 0u);
    env->releaseStart();
    // A was closed before its HelloAck: rather than left waiting for one, it is told it was
    // replaced, the way a started session is.
    EXPECT_EQ(a.ack().status, 0);
    auto bye = a.read();
    ASSERT_EQ(bye.status, wire::ReadStatus::ok);
    EXPECT_EQ(bye.message.type, static_cast<uint8_t>(ControlMessageType::Bye));
    EXPECT_EQ(bye.message.payload, Bytes{1});
    EXPECT_TRUE(a.endsWithoutMore());
    EXPECT_EQ(b.ack().status, 0);

    auto lines = env->journal.lines();
    // Compares four lines because B may or may not have written its later ones yet. B's ack
    // guarantees that its "start" is there.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"start 127.0.0.1", "started 127.0.0.1", "stop 127.0.0.1",
                                        "start 127.0.0.2"}));
    // A was undone before reaching the holds, so there are none to release, and its pipeline is
    // stopped exactly once.
    EXPECT_EQ(env->journal.count("holds 127.0.0.1"), 0u);
    EXPECT_EQ(env->journal.count("stop 127.0.0.1"), 1u);
    ASSERT_TRUE(statusBecomes("127.0.0.2"));
}

// A session ended while its start runs, and what each client then shows its user: the viewer
// session's close reason (the viewer window's text) and the headless client's last line.
struct EndedDuringStart {
    const char* name;
    bool replaced;  // else hosting is switched off
    bool headless;  // else the viewer engine
    // Looked for as a part of what the client shows, so other output around it does not matter.
    const char* text;
};

class SessionEndedDuringItsStart : public ControlServerTest,
                                   public ::testing::WithParamInterface<EndedDuringStart> {};

// The client runs on another thread, because its connect waits for a HelloAck that the held start
// keeps back. This thread ends the session, waits until it is stopped, lets start go on, and then
// reads what the client showed.
TEST_P(SessionEndedDuringItsStart, TheClientSaysWhy) {
    // The clients' UDP goes to a socket of this test, not to whatever owns a fixed port.
    Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    // The socket was bound to port 0, so the real port is read back. It must be set before a
    // client connects, since HelloAck carries it.
    env->udp = localPort(udp.get());
    env->holdStartFor.insert("127.0.0.1");
    startServer();

    std::future<std::string> shown;
    if (GetParam().headless) {
        // launch::async matters: a deferred task would not run until asked for its result, and the
        // wait for "start" below would fail. If an ASSERT leaves the test early, the future's
        // destructor still waits for the client thread.
        shown = std::async(std::launch::async, [port = server->port()] {
            core::StreamParams p;
            p.password = "123456";
            p.kbps = 8000;
            p.fps = 30;
            auto c = core::net::connect("127.0.0.1", port, p);
            if (!c) return "refused: " + c.error().text();
            std::ostringstream err;
            auto r = core::headless::run(std::move(*c), core::headless::Options{}, err);
            return err.str() + (r ? "" : "error: " + r.error().text());
        });
    } else {
        shown = std::async(std::launch::async, [port = server->port()] {
            viewer::ViewerParams p;
            p.host = "127.0.0.1";
            p.port = port;
            p.password = "123456";
            std::shared_ptr<viewer::ViewerSession> session;
            try {
                session = viewer::ViewerSession::connect(p);
            } catch (const viewer::ViewerError& e) {
                return "refused: " + e.description();
            }
            // Shared with the callback, which a receive thread may still hold after we return.
            auto closed = std::make_shared<std::promise<std::string>>();
            // Setting a promise twice throws, so a second Closed event has to be ignored.
            auto once = std::make_shared<std::once_flag>();
            auto reason = closed->get_future();
            session->setOnEvent([closed, once](const viewer::ViewerEvent& e) {
                if (auto c = std::get_if<viewer::ViewerEvent::Closed>(&e.value))
                    std::call_once(*once, [&] { closed->set_value(c->reason); });
            });
            // Comes after the callback is set, so an early Closed event is not lost.
            session->start();
            std::string text = reason.wait_for(10s) == std::future_status::ready
                                   ? reason.get()
                                   : std::string("no close");
            session->close();
            session->waitForThreads(5s);
            return text;
        });
    }
    ASSERT_TRUE(env->journal.waitFor("start 127.0.0.1", 10s));
    // Declared outside the branch so that the second connection stays open until its ack is read
    // at the end.
    std::optional<Client> newer;
    if (GetParam().replaced) {
        newer = connect("127.0.0.2");
        newer->hello(goodHello(0));
    } else {
        // As the host object switches hosting off.
        server->setEnabled(false);
        // The session is current although its start is still running, so closing it here reaches
        // it before its HelloAck.
        if (auto s = server->current()) s->close(endedHereReason, 2);
    }
    // Only once the first session is closed does its start go on.
    auto first = env->session(0);
    ASSERT_TRUE(first);
    const uint64_t deadline = monotonicUs() + 10'000'000;
    while (!first->stopped() && monotonicUs() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(first->stopped());
    // Gives up this thread's reference so that it does not keep the session alive.
    first.reset();
    env->releaseStart();
    ASSERT_EQ(shown.wait_for(20s), std::future_status::ready);
    const std::string text = shown.get();
    EXPECT_NE(text.find(GetParam().text), std::string::npos) << text;
    // The session was ended on purpose, so the text must not speak of capture, which is the word
    // searched for.
    EXPECT_EQ(text.find("采集"), std::string::npos) << text;
    if (newer) {
        EXPECT_EQ(newer->ack().status, 0);
    }
}

// Two ways to end a session times two kinds of client. The last argument names the cases; the
// framework accepts letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Ends, SessionEndedDuringItsStart,
    ::testing::Values(EndedDuringStart{"ReplacedViewer", true, false,
                                       "另一个控制端连上了这台电脑，本连接已被取代"},
                      EndedDuringStart{"ReplacedHeadless", true, true,
                                       "另一台设备连接了被控端，本会话已被顶替\n"},
                      EndedDuringStart{"HostingOffViewer", false, false, "被控端断开了连接"},
                      EndedDuringStart{"HostingOffHeadless", false, true,
                                       "被控端那边断开了连接\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlServerTest, SessionReplacedAfterItsHelloAckButBeforeItStartedGetsTheBye) {
    // A gets its HelloAck and then stalls while taking its holds, the gap between being answered
    // and being fully started.
    env->holdHoldsFor.insert("127.0.0.1");
    startServer();
    Client a = connect("127.0.0.1");
    a.hello(goodHello(0));
    EXPECT_EQ(a.ack().status, 0);
    ASSERT_TRUE(env->journal.waitFor("holds 127.0.0.1"));

    Client b = connect("127.0.0.2");
    b.hello(goodHello(0));
    // B is answered while A is still stalled, so a replacement waits for the old session's start
    // but not for its holds.
    EXPECT_EQ(b.ack().status, 0);
    env->releaseStart();
    auto r = a.read();
    ASSERT_EQ(r.status, wire::ReadStatus::ok) << "the replaced viewer was only hung up on";
    EXPECT_EQ(r.message.type, static_cast<uint8_t>(ControlMessageType::Bye));
    EXPECT_EQ(r.message.payload, Bytes{1});
    EXPECT_TRUE(a.endsWithoutMore());
    ASSERT_TRUE(statusBecomes("127.0.0.2"));
}

// The old session is ended before the new one is tried, so when the new start fails there is
// nothing to fall back to and the status becomes "none".
TEST_F(ControlServerTest, ReplacementWhoseStartFailsReportsNoSession) {
    startServer();
    Client a = connect("127.0.0.1");
    a.hello(goodHello(0));
    EXPECT_EQ(a.ack().status, 0);
    ASSERT_TRUE(statusBecomes("127.0.0.1"));

    {
        std::lock_guard l(env->mu);
        env->failStartFor.insert("127.0.0.2");
    }
    Client b = connect("127.0.0.2");
    b.hello(goodHello(0));
    EXPECT_EQ(a.read().message.payload, Bytes{1});
    EXPECT_EQ(b.ack().status, 3);
    ASSERT_TRUE(statusBecomes("none"));
    EXPECT_EQ(server->current(), nullptr);
}

TEST_F(ControlServerTest, CloseIsIdempotentAndTearsDownInOrder) {
    startServer();
    Client c = connect();
    c.hello(goodHello(0));
    EXPECT_EQ(c.ack().status, 0);
    ASSERT_TRUE(statusBecomes("127.0.0.1"));
    auto s = server->current();
    ASSERT_TRUE(s);
    // Races two closes on one session. The lambda holds its own pointer. One Bye, one "stop", one
    // "release" and one end record must come out of both calls.
    std::thread other([s] { s->close(endedHereReason, 2); });
    s->close(endedHereReason, 2);
    other.join();

    auto bye = c.read();
    ASSERT_EQ(bye.status, wire::ReadStatus::ok);
    EXPECT_EQ(bye.message.type, static_cast<uint8_t>(ControlMessageType::Bye));
    EXPECT_EQ(bye.message.payload, Bytes{2});
    EXPECT_TRUE(c.endsWithoutMore());
    ASSERT_TRUE(statusBecomes("none"));
    // A closed session refuses new messages by returning false.
    EXPECT_FALSE(s->queueMessage(ControlMessageType::CursorSet, wire::CursorSet{1}.encode()));

    // The pipeline stops before the holds are released, so the holds cover the pipeline's whole
    // life.
    EXPECT_EQ(env->journal.lines(),
              (std::vector<std::string>{"start 127.0.0.1", "started 127.0.0.1", "holds 127.0.0.1",
                                        "stop 127.0.0.1", "release 127.0.0.1"}));
    auto rec = records();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[1]["event"], "session_end");
    EXPECT_EQ(rec[1]["reason"], endedHereReason);
    loop->run(50ms);
    // The loop ran a little longer first, so a second "none" from the other close would show here.
    EXPECT_EQ(statuses, (std::vector<std::string>{"127.0.0.1", "none"}));
}

// --- Writes ------------------------------------------------------------------------------------

TEST_F(ControlServerTest, FramesQueuedFromManyThreadsArriveWhole) {
    // The letter identifies the sending thread and the length its position, so a torn, mixed or
    // reordered frame shows up as a wrong string. Lengths run from 1000 to 1000 + 997 * 49 =
    // 49,853.
    startServer();
    Client c = connect();
    c.hello(goodHello(0));
    EXPECT_EQ(c.ack().status, 0);
    auto s = env->session(0);
    ASSERT_TRUE(s);
    constexpr int threads = 4, perThread = 50;
    std::vector<std::thread> senders;
    // The thread number is copied into the lambda, because the loop variable changes while the
    // threads run.
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                wire::ClipboardText text{std::string(1000 + 997 * i, static_cast<char>('a' + t))};
                EXPECT_TRUE(s->queueMessage(ControlMessageType::ClipboardText, text.encode()));
            }
        });
    // Reading starts after the last sender is done, so about 5 MB in total has to fit in the queue
    // and socket buffers.
    for (auto& t : senders) t.join();
    std::map<char, int> seen;
    for (int i = 0; i < threads * perThread; ++i) {
        auto r = c.read();
        ASSERT_EQ(r.status, wire::ReadStatus::ok);
        auto text = wire::ClipboardText::decode(r.message.payload);
        ASSERT_TRUE(text);
        char ch = text->text[0];
        // Threads may interleave, but each one's frames keep their order: the third frame of 'b'
        // finds seen at 2 and must be 1000 + 1994 = 2994 letters long.
        EXPECT_EQ(text->text, std::string(1000 + 997 * seen[ch], ch));  // in order, intact
        seen[ch] += 1;
    }
}

TEST_F(ControlServerTest, ViewerThatStopsReadingNeverBlocksQueueingAndIsCut) {
    // A 1 MiB queue fills after roughly 16 shapes of 128 * 128 * 4 = 65,536 bytes. The loop's 2000
    // tries offer about 125 MiB, enough to fill the socket buffers as well.
    tuning.limits.maxQueuedBytes = 1 << 20;
    startServer();
    Client c = connect();
    c.hello(goodHello(0));
    EXPECT_EQ(c.ack().status, 0);
    auto s = env->session(0);
    ASSERT_TRUE(s);
    // The client reads nothing more: socket buffers fill, then the queue, then the socket is
    // shut down and the session ends.
    wire::CursorShape shape{7, 0, 0, 128, 128, Bytes(128 * 128 * 4, 0x7F)};
    Bytes payload = shape.encode();
    bool refused = false;
    for (int i = 0; i < 2000 && !refused; ++i)
        refused = !s->queueMessage(ControlMessageType::CursorShape, payload);
    // Had queueing blocked, the loop would have hung; instead the call returns false.
    EXPECT_TRUE(refused);
    EXPECT_TRUE(env->journal.waitFor("stop 127.0.0.1"));
    ASSERT_TRUE(statusBecomes("none"));
}

// --- Password guessing -------------------------------------------------------------------------

TEST(PasswordThrottle, DelaysGrowAfterFreeFailuresAndResetOnSuccess) {
    PasswordThrottle t;  // 3 free, 0.5 s doubling to 8 s
    const uint32_t ip = 0x0100007F;
    uint64_t now = 1'000'000;
    // Waits in microseconds for attempts made one after another: three free, then 0.5 s doubling.
    // The ninth would be 16 s but stays at the 8 s cap.
    const uint64_t expectedWait[] = {0,         0,         0,         500'000,  1'000'000,
                                     2'000'000, 4'000'000, 8'000'000, 8'000'000};
    for (uint64_t want : expectedWait) {
        // The calls go in this order: take a ticket, ask admit when the password may be checked,
        // then report the outcome with the same ticket.
        const auto ticket = t.ticketFor(ip, now);
        auto slot = t.admit(ticket, now);
        ASSERT_TRUE(slot);
        EXPECT_EQ(*slot - now, want);
        // Moves the clock past the slot, so the next wait measured is the new delay alone, without
        // a rest of the old one.
        now = *slot + 10;
        t.failed(ticket, now);
    }
    // Another address is not slowed by this one's failures.
    EXPECT_EQ(t.admit(0x0200007F, now), now);
    const auto ticket = t.ticketFor(ip, now);
    auto slot = t.admit(ticket, now);
    t.succeeded(ticket, *slot);
    // Getting the same moment back means no wait, so the failures before the success no longer
    // count.
    EXPECT_EQ(t.admit(ip, *slot), *slot);
}

TEST(PasswordThrottle, OverlappingAttemptsAreSpacedAndTheBacklogIsBounded) {
    PasswordThrottle t;
    const uint32_t ip = 0x0100007F;
    const uint64_t now = 5'000'000;
    // All at once, none answered yet: the same schedule as one after another.
    const uint64_t expected[] = {0, 0, 0, 500'000, 1'500'000, 3'500'000, 7'500'000};
    for (uint64_t want : expected) EXPECT_EQ(t.admit(ip, now), now + want);
    EXPECT_EQ(t.admit(ip, now), std::nullopt);  // the next would wait past 10 s
}

TEST(PasswordThrottle, AddressIsForgottenAfterAQuietSpell) {
    PasswordThrottle t;
    const uint32_t ip = 0x0100007F;
    uint64_t now = 1'000'000;
    for (int i = 0; i < 6; ++i) {
        const auto ticket = t.ticketFor(ip, now);
        now = *t.admit(ticket, now);
        t.failed(ticket, now);
    }
    const auto ticket = t.ticketFor(ip, now);
    // Shows that the address really is being slowed, so the zero wait at the end can only come
    // from the quiet spell.
    EXPECT_GT(*t.admit(ticket, now) - now, 0u);
    t.failed(ticket, now);
    // Eleven minutes in microseconds.
    now += 11ull * 60 * 1'000'000;
    EXPECT_EQ(t.admit(ip, now), now);
}

TEST_F(ControlServerTest, RepeatedWrongPasswordsAreSlowed) {
    // With one free failure and a 2 s base, the first attempt is immediate, the second waits 2 s
    // and the third 4 s. That third one succeeds, so the fourth is quick again.
    tuning.throttle.freeFailures = 1;
    // A delay far above any round trip of a loaded machine, so "slowed" and "not slowed" can
    // be told apart by the clock without a race.
    tuning.throttle.baseDelay = 2s;
    startServer();
    auto attempt = [&](const char* pw) {
        wire::Hello h = goodHello();
        h.password = pw;
        Client c = connect();
        // Taken after connecting, so the time covers the Hello and its answer.
        uint64_t t0 = monotonicUs();
        c.hello(h);
        // The read gives up after 5 s, so the longest wait used here, 4 s, still fits.
        uint8_t status = c.ack().status;
        return std::make_pair(status, monotonicUs() - t0);
    };
    EXPECT_EQ(attempt("000000").first, 1);
    auto [status, tookUs] = attempt("000001");
    EXPECT_EQ(status, 1);
    EXPECT_GE(tookUs, 2'000'000u);
    // The right password is checked after the same wait, so it cannot be found faster.
    auto [ok, okUs] = attempt("123456");
    EXPECT_EQ(ok, 0);
    EXPECT_GE(okUs, 4'000'000u);
    // A success clears the address.
    EXPECT_LT(attempt("000002").second, 2'000'000u);
}

TEST_F(ControlServerTest, ThrottledAttemptIsRefusedWithoutBeingCalledAWrongPassword) {
    // Every attempt would have to wait longer than the longest wait handed out.
    tuning.throttle.freeFailures = 0;
    // The very first attempt is due a 5 s wait, above the 1 s maximum, so it is turned away at
    // once instead of being held.
    tuning.throttle.baseDelay = 5s;
    tuning.throttle.maxWait = 1s;
    startServer();
    testing::internal::CaptureStdout();
    Client c = connect("127.0.0.3");
    c.hello(goodHello());  // the right password, never compared
    auto reply = c.read();
    // Read after the connection has ended, so the log line must be written before the close.
    // Capturing stops here, ahead of the checks, so that their failure messages reach the real
    // output.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, wire::ReadStatus::eof)
        << "got message type " << int{reply.message.type} << " payload "
        << (reply.message.payload.empty() ? -1 : int{reply.message.payload[0]});
    EXPECT_NE(out.find("password attempt from 127.0.0.3 throttled"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong password"), std::string::npos) << out;
    EXPECT_EQ(server->current(), nullptr);
}

}  // namespace
