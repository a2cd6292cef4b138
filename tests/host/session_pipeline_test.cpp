// The live session pipeline with fake OS pieces (no X server, no audio server): what it starts
// with, what it refuses from the viewer, and the pointer mapping following a moved monitor.
// The encoder is the real x264 one, on a fake display whose screen never changes.
#include "host/session/session_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/main_queue.h"
#include "host/transport/udp_server.h"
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
};

struct NoCursor : platform::CursorSource {
    bool changed() override { return false; }
    std::optional<platform::CursorImage> image() override { return std::nullopt; }
};

struct DeadAudio : platform::AudioSource {
    std::shared_ptr<Seen> seen;
    explicit DeadAudio(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    Result<void> start(OnBlock) override {
        seen->audioStarts++;
        return fail("no PulseAudio here");
    }
    void stop() override {}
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
        d.makeCapture = [s](ScreenCapture::FrameFn fn) {
            return ScreenCapture::create(
                std::move(fn),
                [s](const platform::ScreenGrabber::Options&)
                    -> Result<std::unique_ptr<platform::ScreenGrabber>> {
                    std::lock_guard l(s->mu);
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
        d.makeAudioSource = [s]() -> std::unique_ptr<platform::AudioSource> {
            return std::make_unique<DeadAudio>(s);
        };
        d.makeDisplaySource = [s] { return std::make_unique<MovableLayout>(s); };
        d.acquireHolds = [](int, const std::string&) { return std::function<void()>{}; };
        return d;
    }

    StartResult start(uint16_t w, uint16_t h, uint8_t flags) {
        PipelineContext ctx;
        ctx.token = 0x1234;
        ctx.peerIP = 0x0100007F;
        pipeline = std::make_unique<LiveSessionPipeline>(ctx, udp, deps());
        StartRequest r;
        r.display = {7, 1920, 1080, true, "DP-1"};
        r.requestedWidth = w;
        r.requestedHeight = h;
        r.requestedFps = 30;
        r.fps = 30;
        r.kbps = 4000;
        r.flags = flags;
        return pipeline->start(r);
    }

    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<UdpServer> udp;
    std::unique_ptr<LiveSessionPipeline> pipeline;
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

}  // namespace
