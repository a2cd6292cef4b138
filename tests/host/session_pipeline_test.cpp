// The live session pipeline with fake OS pieces (no X server, no audio server): what it starts
// with, what it refuses from the viewer, the pointer mapping following a moved monitor, forced
// key frames, the hidden-window rates, viewport resizes, the congestion ladder's resize and when
// an ended session is reported over. The encoder is the real x264 one on a fake display whose
// screen never changes, or a recording codec fed a picture that changes on every grab.
#include "host/session/session_pipeline.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/main_queue.h"
#include "base/socket.h"
#include "host/transport/control_server.h"
#include "host/transport/udp_server.h"
#include "support/test_client.h"
#include "wire/control.h"

using namespace ovrin;
using namespace ovrin::host;
using namespace std::chrono_literals;
using wire::ControlMessageType;

namespace {

// What the fakes saw, shared with the test.
struct Seen {
    std::mutex mu;
    std::vector<platform::PointerEvent> pointer;
    std::vector<std::string> clipboardWrites;
    std::atomic<int> cursorSources{0};
    std::atomic<int> audioStarts{0};
    std::atomic<int> audioStops{0};
    platform::Monitor monitor{7, "DP-1", 0, 0, 1920, 1080, true, 60};
};

struct StillGrabber : platform::ScreenGrabber {
    platform::Monitor m;
    explicit StillGrabber(platform::Monitor mon) : m(std::move(mon)) {}
    Grab grab() override { return {}; }
    void resize(int, int) override {}
    platform::Monitor monitor() const override { return m; }
};

struct RecordingSink : platform::InputSink {
    std::shared_ptr<Seen> seen;
    explicit RecordingSink(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    void key(const platform::KeyStroke&) override {}
    void pointer(const platform::PointerEvent& e) override {
        std::lock_guard l(seen->mu);
        seen->pointer.push_back(e);
    }
    void wheel(int, int, uint64_t) override {}
    std::optional<platform::ScreenPoint> pointerPosition() override { return std::nullopt; }
    bool capsLock() override { return false; }
    void setCapsLock(bool) override {}
    void end() override {}
};

struct NoCursor : platform::CursorSource {
    bool changed() override { return false; }
    std::optional<platform::CursorImage> image() override { return std::nullopt; }
};

struct DeadAudio : platform::AudioSource {
    std::shared_ptr<Seen> seen;
    explicit DeadAudio(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    Result<void> start(OnBlock, std::chrono::milliseconds) override {
        seen->audioStarts++;
        return fail("no PulseAudio here");
    }
    void stop() override {}
};

// A sound server that answers only once the test lets it.
struct GatedAudio : platform::AudioSource {
    std::shared_ptr<Seen> seen;
    std::shared_ptr<std::promise<void>> answer;
    GatedAudio(std::shared_ptr<Seen> s, std::shared_ptr<std::promise<void>> a)
        : seen(std::move(s)), answer(std::move(a)) {}
    Result<void> start(OnBlock, std::chrono::milliseconds) override {
        seen->audioStarts++;
        answer->get_future().wait();
        return {};
    }
    void stop() override { seen->audioStops++; }
};

struct MemoryClipboard : platform::Clipboard {
    std::shared_ptr<Seen> seen;
    explicit MemoryClipboard(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    int64_t changeCount() override { return 0; }
    std::optional<std::string> text() override { return std::nullopt; }
    void setText(const std::string& t) override {
        std::lock_guard l(seen->mu);
        seen->clipboardWrites.push_back(t);
    }
};

// A screen that changes on every grab, so the encoder sees a steady run of frames.
struct ChangingGrabber : platform::ScreenGrabber {
    platform::Monitor m;
    int width, height;
    ChangingGrabber(platform::Monitor mon, int w, int h) : m(std::move(mon)), width(w), height(h) {}
    Grab grab() override {
        Grab g;
        g.outcome = Outcome::frame;
        g.frame = platform::I420Frame::make(width, height);
        g.captureUs = monotonicUs();
        return g;
    }
    void resize(int w, int h) override {
        width = w;
        height = h;
    }
    platform::Monitor monitor() const override { return m; }
};

// What the recording codec saw: every encode's forced-key flag and every rate it was given.
struct CodecLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> forced;
    std::vector<std::pair<int, int>> rates;
    std::vector<platform::VideoCodecConfig> opens;
    bool failReopen = false;  // every open after the first fails

    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 20s, [&] { return pred(*this); });
    }
    size_t encodes() {
        std::lock_guard l(mu);
        return forced.size();
    }
    size_t forcedCount() {
        std::lock_guard l(mu);
        return static_cast<size_t>(std::count(forced.begin(), forced.end(), true));
    }
};

struct RecordingCodec : platform::VideoCodec {
    std::shared_ptr<CodecLog> log;
    explicit RecordingCodec(std::shared_ptr<CodecLog> l) : log(std::move(l)) {}
    Result<std::vector<platform::CodecPacket>> encode(const platform::FramePtr&, int64_t pts,
                                                      bool forceKey) override {
        {
            std::lock_guard l(log->mu);
            log->forced.push_back(forceKey);
        }
        log->cv.notify_all();
        platform::CodecPacket p;
        p.pts = pts;
        p.key = forceKey;
        p.data = {0, 0, 1, static_cast<uint8_t>(forceKey ? 0x65 : 0x41), 0xAA};
        return std::vector<platform::CodecPacket>{std::move(p)};
    }
    std::vector<platform::CodecPacket> flush() override { return {}; }
    bool setRate(int fps, int kbps) override {
        {
            std::lock_guard l(log->mu);
            log->rates.emplace_back(fps, kbps);
        }
        log->cv.notify_all();
        return true;
    }
    bool hardware() const override { return false; }
    std::string name() const override { return "recording"; }
};

// The layout as the fake X server has it now.
struct MovableLayout : platform::DisplaySource {
    std::shared_ptr<Seen> seen;
    explicit MovableLayout(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    Result<std::vector<platform::Monitor>> monitors() override {
        std::lock_guard l(seen->mu);
        return std::vector<platform::Monitor>{seen->monitor};
    }
};

class SessionPipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loop = std::make_shared<RunLoop>();
        setMainQueue(loop);
        udp = std::make_shared<UdpServer>(0);
        udp->start();
    }
    void TearDown() override {
        if (pipeline) pipeline->stop();
        pipeline.reset();
        udp.reset();
        setMainQueue(nullptr);
    }

    PipelineDeps deps() {
        PipelineDeps d;
        auto s = seen;
        const bool changing = codec != nullptr;
        if (codec)
            d.encoderOptions.codecFactory = [l = codec](const platform::VideoCodecConfig& c)
                -> Result<std::unique_ptr<platform::VideoCodec>> {
                {
                    std::lock_guard g(l->mu);
                    if (l->failReopen && !l->opens.empty()) return fail("no codec");
                    l->opens.push_back(c);
                }
                return std::unique_ptr<platform::VideoCodec>(std::make_unique<RecordingCodec>(l));
            };
        d.makeCapture = [s, changing](ScreenCapture::FrameFn fn) {
            return ScreenCapture::create(
                std::move(fn),
                [s, changing](const platform::ScreenGrabber::Options& o)
                    -> Result<std::unique_ptr<platform::ScreenGrabber>> {
                    std::lock_guard l(s->mu);
                    if (changing)
                        return std::unique_ptr<platform::ScreenGrabber>(
                            std::make_unique<ChangingGrabber>(s->monitor, o.width, o.height));
                    return std::unique_ptr<platform::ScreenGrabber>(
                        std::make_unique<StillGrabber>(s->monitor));
                },
                [s]() -> Result<std::vector<platform::Monitor>> {
                    std::lock_guard l(s->mu);
                    return std::vector<platform::Monitor>{s->monitor};
                });
        };
        d.makeInputSink = [s] { return std::make_unique<RecordingSink>(s); };
        d.makeCursorSource = [s]() -> std::unique_ptr<platform::CursorSource> {
            s->cursorSources++;
            return std::make_unique<NoCursor>();
        };
        d.clipboard = [s] { return std::make_shared<MemoryClipboard>(s); };
        d.makeAudioSource = [s, gate = audioAnswer]() -> std::unique_ptr<platform::AudioSource> {
            if (gate) return std::make_unique<GatedAudio>(s, gate);
            return std::make_unique<DeadAudio>(s);
        };
        d.makeDisplaySource = [s] { return std::make_unique<MovableLayout>(s); };
        d.acquireHolds = [](int, const std::string&) { return std::function<void()>{}; };
        // No viewer sends anything here: only what a test causes may end a session.
        d.silenceLimit = std::chrono::hours(1);
        return d;
    }

    StartResult start(uint16_t w, uint16_t h, uint8_t flags) {
        PipelineContext ctx;
        ctx.token = 0x1234;
        ctx.peerIP = 0x0100007F;
        ctx.session = session;
        pipeline = std::make_unique<LiveSessionPipeline>(ctx, udp, deps());
        StartRequest r;
        r.display = {7, 1920, 1080, true, "DP-1"};
        r.requestedWidth = w;
        r.requestedHeight = h;
        r.requestedFps = 30;
        r.fps = 30;
        r.kbps = 4000;
        r.flags = flags;
        StartResult out = pipeline->start(r);
        // As the session does, after the start.
        if (out.audioPending) {
            const AudioStart a = pipeline->connectAudio();
            out.audio = a.on;
            out.audioOff = a.whyOff;
        }
        return out;
    }

    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<UdpServer> udp;
    std::unique_ptr<LiveSessionPipeline> pipeline;
    // Set before `start`: the session the pipeline sends to and closes.
    std::shared_ptr<Session> session;
    // Set before `start`: the encoder runs on the recording codec, fed a changing screen.
    std::shared_ptr<CodecLog> codec;
    // Set before `start`: the sound server answers when this is set, else there is none.
    std::shared_ptr<std::promise<void>> audioAnswer;
};

TEST_F(SessionPipelineTest, StartSizesAudioAndCursorFollowTheRequestAndTheMachine) {
    struct Case {
        uint16_t w, h;
        uint8_t flags;
        int64_t width, height;
        bool audio;
        int cursorSources;
    } cases[] = {
        // A request below the encoder's minimum gets the smallest size in the display's shape.
        {1, 1, 0, 28, 16, false, 1},
        {3, 2, 0, 28, 16, false, 1},
        {1280, 720, 0, 1280, 720, false, 1},
        {0, 0, 0, 1920, 1080, false, 1},
        // Audio asked for but the machine has none: reported off.
        {1280, 720, wire::HelloFlags::audio, 1280, 720, false, 1},
        // Cursor drawn into the video: no cursor shapes are tracked (no cursor messages).
        {1280, 720, wire::HelloFlags::cursorInVideo, 1280, 720, false, 0},
    };
    for (const auto& c : cases) {
        seen->cursorSources = 0;
        seen->audioStarts = 0;
        StartResult r = start(c.w, c.h, c.flags);
        EXPECT_EQ(r.width, c.width) << c.w << "x" << c.h;
        EXPECT_EQ(r.height, c.height) << c.w << "x" << c.h;
        EXPECT_EQ(r.audio, c.audio) << int(c.flags);
        EXPECT_EQ(seen->audioStarts.load(), (c.flags & wire::HelloFlags::audio) ? 1 : 0);
        EXPECT_EQ(seen->cursorSources.load(), c.cursorSources) << int(c.flags);
        pipeline->stop();
        pipeline.reset();
    }
}

// The sound server is reached outside the start lock, so the session can be closed (replaced)
// meanwhile: audio that connects after that must not keep running.
TEST_F(SessionPipelineTest, AudioConnectedAfterTheSessionClosedIsStoppedAtOnce) {
    audioAnswer = std::make_shared<std::promise<void>>();
    auto started =
        std::async(std::launch::async, [&] { return start(1280, 720, wire::HelloFlags::audio); });
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         seen->audioStarts == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(seen->audioStarts.load(), 1) << "the audio connect never began";
    pipeline->stop();
    audioAnswer->set_value();
    const StartResult r = started.get();
    EXPECT_FALSE(r.audio);
    EXPECT_EQ(seen->audioStops.load(), 1) << "the late audio was left running";
}

TEST_F(SessionPipelineTest, ClipboardTextFromTheViewerIsWrittenOnlyWhenValidUtf8) {
    start(1280, 720, wire::HelloFlags::clipboard);
    const std::string bad = "ab\xC3";  // cut in the middle of a character
    pipeline->handleMessage(static_cast<uint8_t>(ControlMessageType::ClipboardText),
                            wire::ClipboardText{bad}.encode());
    pipeline->handleMessage(static_cast<uint8_t>(ControlMessageType::ClipboardText),
                            wire::ClipboardText{"你好"}.encode());
    ASSERT_TRUE(loop->runUntil(
        [&] {
            std::lock_guard l(seen->mu);
            return !seen->clipboardWrites.empty();
        },
        10s));
    std::lock_guard l(seen->mu);
    EXPECT_EQ(seen->clipboardWrites, (std::vector<std::string>{"你好"}));
}

TEST_F(SessionPipelineTest, PointerMappingFollowsTheMonitorWhenTheLayoutMoves) {
    start(1280, 720, 0);
    auto click = [&] {
        pipeline->handleMessage(static_cast<uint8_t>(ControlMessageType::MouseButton),
                                wire::MouseButton{0, 1, 32768, 32768}.encode());
        pipeline->handleMessage(static_cast<uint8_t>(ControlMessageType::MouseButton),
                                wire::MouseButton{0, 0, 32768, 32768}.encode());
        std::lock_guard l(seen->mu);
        return seen->pointer.back().pos;
    };
    EXPECT_LT(click().x, 1920);
    {
        std::lock_guard l(seen->mu);
        seen->monitor.x = 1920;
    }
    // The metrics loop reads the layout twice a second.
    bool moved = false;
    for (uint64_t deadline = monotonicUs() + 10'000'000; !moved && monotonicUs() < deadline;) {
        moved = click().x >= 1920;
        if (!moved) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(moved) << "clicks still land in the monitor's old rectangle";
}

TEST_F(SessionPipelineTest, AKeyFrameRequestInsideTheSpacingIsAnsweredWhenItEnds) {
    codec = std::make_shared<CodecLog>();
    start(1280, 720, 0);
    const auto keyRequest = [&] {
        pipeline->handleMessage(static_cast<uint8_t>(ControlMessageType::KeyframeRequest), {});
    };
    // The first frame is a key frame of its own; wait until it is behind us.
    ASSERT_TRUE(codec->waitFor([](CodecLog& l) { return l.forced.size() >= 2; }));
    const size_t keysAtStart = codec->forcedCount();

    const uint64_t firstSentUs = monotonicUs();
    keyRequest();
    ASSERT_TRUE(codec->waitFor([&](CodecLog& l) {
        return static_cast<size_t>(std::count(l.forced.begin(), l.forced.end(), true)) >
               keysAtStart;
    })) << "a key frame request forced no key frame";
    const size_t keysAfterFirst = codec->forcedCount();

    // Two more inside the spacing: neither is lost, and together they make one key frame, no
    // sooner than 400 ms after the first.
    keyRequest();
    keyRequest();
    ASSERT_TRUE(codec->waitFor([&](CodecLog& l) {
        return static_cast<size_t>(std::count(l.forced.begin(), l.forced.end(), true)) >
               keysAfterFirst;
    })) << "a request inside the spacing was dropped";
    EXPECT_GE(monotonicUs() - firstSentUs, 400'000u) << "forced sooner than the spacing";
    const size_t encodes = codec->encodes();
    ASSERT_TRUE(codec->waitFor([&](CodecLog& l) { return l.forced.size() >= encodes + 3; }));
    EXPECT_EQ(codec->forcedCount(), keysAfterFirst + 1);
}

TEST_F(SessionPipelineTest, HiddenWindowDropsTheEncoderToTheHiddenRateAndShownRestoresIt) {
    codec = std::make_shared<CodecLog>();
    start(1280, 720, 0);
    ASSERT_TRUE(codec->waitFor([](CodecLog& l) { return !l.forced.empty(); }));
    const auto visibility = [&](uint8_t shown) {
        const uint8_t payload[] = {shown};
        pipeline->handleMessage(static_cast<uint8_t>(ControlMessageType::WindowVisibility),
                                ByteSpan(payload, 1));
    };
    struct Step {
        uint8_t shown;
        int fps;
        int minKbps, maxKbps;  // what the encoder is given
    } steps[] = {
        // Minimised: 10 fps, the 4000 kbps scaled by 10/30 but never under 2000 kbps.
        {0, 10, 2000, 2000},
        // Shown again: the session's own 30 fps and rate.
        {1, 30, 2001, 4000},
    };
    for (const auto& st : steps) {
        size_t from;
        {
            std::lock_guard l(codec->mu);
            from = codec->rates.size();
        }
        visibility(st.shown);
        ASSERT_TRUE(codec->waitFor([&](CodecLog& l) {
            for (size_t i = from; i < l.rates.size(); ++i)
                if (l.rates[i].first == st.fps) return true;
            return false;
        })) << "no "
            << st.fps << " fps rate after shown=" << int(st.shown);
        std::lock_guard l(codec->mu);
        const auto rate = codec->rates.back();
        EXPECT_EQ(rate.first, st.fps) << "shown=" << int(st.shown);
        EXPECT_GE(rate.second, st.minKbps) << "shown=" << int(st.shown);
        EXPECT_LE(rate.second, st.maxKbps) << "shown=" << int(st.shown);
    }
}

// A session over a socket pair, for the pipeline to close.
struct ViewerEnd {
    int far = -1;
    std::shared_ptr<Session> session;
    ViewerEnd() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        far = sv[1];
        session = Session::create(Fd(sv[0]), 0x0100007F, Session::Shared{});
    }
    ~ViewerEnd() {
        if (session) session->close("test over", 0);
        if (far >= 0) ::close(far);
    }
};

TEST_F(SessionPipelineTest, ViewportResizeReopensTheEncoderSmallerOrClosesTheSessionWhenItCannot) {
    struct Case {
        bool failReopen;
    } cases[] = {{false}, {true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failReopen ? "reopen fails" : "reopen works");
        ViewerEnd viewer;
        ASSERT_TRUE(viewer.session);
        session = viewer.session;
        codec = std::make_shared<CodecLog>();
        codec->failReopen = c.failReopen;
        start(1280, 720, 0);
        ASSERT_TRUE(codec->waitFor([](CodecLog& l) { return !l.forced.empty(); }));
        pipeline->handleMessage(static_cast<uint8_t>(ControlMessageType::Viewport),
                                wire::Viewport{640, 360}.encode());
        if (c.failReopen) {
            // The old encoder is gone and no new one opened: the session ends.
            EXPECT_TRUE(loop->runUntil([&] { return session->stopped(); }, 20s))
                << "a failed encoder restart left the session running";
            std::lock_guard l(codec->mu);
            EXPECT_EQ(codec->opens.size(), 1u);
        } else {
            ASSERT_TRUE(codec->waitFor([](CodecLog& l) { return l.opens.size() >= 2; }));
            platform::VideoCodecConfig now;
            {
                std::lock_guard l(codec->mu);
                now = codec->opens.back();
            }
            EXPECT_EQ(now.width, 640);
            EXPECT_EQ(now.height, 360);
            // The session goes on (the StreamSize itself goes through the session's writer,
            // which opens only after a handshake this test does not run).
            EXPECT_FALSE(session->stopped());
        }
        pipeline->stop();
        pipeline.reset();
        session.reset();
    }
}

// The host side of a real handshake whose sessions run the live pipeline on the fixture's fakes.
struct PipelineEnv : SessionEnvironment {
    std::function<std::unique_ptr<SessionPipeline>(const PipelineContext&)> make;
    uint16_t port = 0;
    std::vector<wire::DisplayInfo> listDisplays() override {
        return {{7, 1920, 1080, true, "DP-1"}};
    }
    uint16_t udpPort() override { return port; }
    std::string hostName() override { return "test-host"; }
    std::unique_ptr<SessionPipeline> createPipeline(const PipelineContext& ctx) override {
        return make(ctx);
    }
    std::function<void()> acquireHolds(int, const std::string&) override { return {}; }
};

// A viewer of the fixture's display asking for 1280×720 at 30 fps and 4000 kbps.
test::TestClient::Options viewerOptions(uint16_t port) {
    test::TestClient::Options o;
    o.port = port;
    o.hello.width = 1280;
    o.hello.height = 720;
    o.hello.fps = 30;
    o.hello.kbps = 4000;
    o.hello.displayId = 7;
    o.hello.password = "123456";
    return o;
}

TEST_F(SessionPipelineTest, CongestionShrinksTheStreamAQuarterAndAnnouncesTheNewSize) {
    codec = std::make_shared<CodecLog>();
    auto env = std::make_shared<PipelineEnv>();
    env->port = udp->port();
    env->make = [this](const PipelineContext& ctx) {
        return std::make_unique<LiveSessionPipeline>(ctx, udp, deps());
    };
    HostOptions opts;
    opts.port = 0;
    auto server = ControlServer::create(opts, env, "123456", {});
    server->start();

    // A viewer whose every report says the round trip takes 30 ms: the link is bad each
    // second, the rate steps down from 4000 kbps until it is under 60 % of where it started,
    // and then the ladder's first rung shrinks the stream to three quarters.
    auto o = viewerOptions(server->port());
    o.hello.flags = wire::HelloFlags::telemetry;
    o.reportedRttUs = 30'000;
    std::string why;
    auto client = test::TestClient::connect(o, &why);
    ASSERT_TRUE(client) << why;
    ASSERT_EQ(client->ack().status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
    ASSERT_EQ(client->ack().width, 1280);
    client->startMedia();

    // About 14 s of bad seconds on an idle machine (start settling, three rate steps).
    auto msg = client->waitForControl(ControlMessageType::StreamSize, 90s);
    ASSERT_TRUE(msg) << "no StreamSize after a minute of a congested link";
    auto size = wire::StreamSize::decode(msg->payload);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 960);
    EXPECT_EQ(size->height, 540);
    {
        std::lock_guard l(codec->mu);
        ASSERT_GE(codec->opens.size(), 2u);
        EXPECT_EQ(codec->opens.back().width, 960);
        EXPECT_EQ(codec->opens.back().height, 540);
    }
    // The rate came down before the size did: every RateUpdate before the StreamSize lowers it.
    int64_t lastKbps = 4000;
    int rateSteps = 0;
    for (const auto& m : client->control()) {
        if (m.type == static_cast<uint8_t>(ControlMessageType::StreamSize)) break;
        if (m.type != static_cast<uint8_t>(ControlMessageType::RateUpdate)) continue;
        auto r = wire::RateUpdate::decode(m.payload);
        ASSERT_TRUE(r);
        EXPECT_LE(r->kbps, lastKbps);
        if (r->kbps < lastKbps) ++rateSteps;
        lastKbps = r->kbps;
    }
    EXPECT_LE(lastKbps, 4000 * 6 / 10);
    EXPECT_GE(rateSteps, 2);

    if (auto s = server->current()) s->close("test over", 0);
    EXPECT_TRUE(client->waitForClose(10s));
    server.reset();
}

// Whether the host still listed the session when the session's layout source (its own X
// connection on a real host) was released.
struct ReleaseWatch {
    std::mutex mu;
    std::weak_ptr<ControlServer> server;
    std::optional<bool> listedAtRelease;
};
struct WatchedLayout : MovableLayout {
    std::shared_ptr<ReleaseWatch> watch;
    WatchedLayout(std::shared_ptr<Seen> s, std::shared_ptr<ReleaseWatch> w)
        : MovableLayout(std::move(s)), watch(std::move(w)) {}
    ~WatchedLayout() override {
        std::lock_guard l(watch->mu);
        if (auto server = watch->server.lock())
            watch->listedAtRelease = server->current() != nullptr;
    }
};

// "No session" is reported only once the session's pipeline is released: a program that exits
// or starts the next session on that report never races the old session's teardown.
TEST_F(SessionPipelineTest, TheSessionIsReportedOverOnlyAfterItsPipelineIsReleased) {
    struct Case {
        const char* name;
        bool viewerGoesSilent;  // else the host closes the session itself
    } cases[] = {{"closed by the host", false}, {"viewer went silent", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        codec = std::make_shared<CodecLog>();
        auto watch = std::make_shared<ReleaseWatch>();
        auto env = std::make_shared<PipelineEnv>();
        env->port = udp->port();
        env->make = [this, watch](const PipelineContext& ctx) {
            auto d = deps();
            d.makeDisplaySource = [s = seen, watch] {
                return std::make_unique<WatchedLayout>(s, watch);
            };
            d.silenceLimit = 500ms;
            return std::make_unique<LiveSessionPipeline>(ctx, udp, std::move(d));
        };
        HostOptions opts;
        opts.port = 0;
        auto server = ControlServer::create(opts, env, "123456", {});
        {
            std::lock_guard l(watch->mu);
            watch->server = server;
        }
        server->start();
        auto o = viewerOptions(server->port());
        std::string why;
        auto client = test::TestClient::connect(o, &why);
        ASSERT_TRUE(client) << why;
        ASSERT_EQ(client->ack().status, static_cast<uint8_t>(wire::HelloAckStatus::ok));
        client->startMedia();
        ASSERT_TRUE(client->waitForFrameCount(1, 20s));
        if (c.viewerGoesSilent)
            client->goSilent();
        else if (auto s = server->current())
            s->close("test over", 0);
        EXPECT_TRUE(client->waitForClose(20s));
        auto released = [&] {
            std::lock_guard l(watch->mu);
            return watch->listedAtRelease.has_value();
        };
        for (int i = 0; i < 2000 && !released(); ++i) std::this_thread::sleep_for(10ms);
        std::lock_guard l(watch->mu);
        ASSERT_TRUE(watch->listedAtRelease) << "the session's pipeline was never released";
        EXPECT_TRUE(*watch->listedAtRelease)
            << "the host reported no session while the session's pipeline was still held";
    }
}

}  // namespace
