// A host built in-process (UDP media server + control server on the live pipeline) streaming an
// Xvfb screen to the wire-level test client, on loopback and across two network namespaces.
// The clipboard bit stays off in these Hellos: the clipboard needs a Qt main thread.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/paths.h"
#include "host/session/session_pipeline.h"
#include "host/transport/control_server.h"
#include "host/transport/udp_server.h"
#include "platform/x11_recorder.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/test_client.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "viewer/video_decoder.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
using host::ControlServer;
using host::LiveSessionEnvironment;
using host::PipelineDeps;
using host::UdpServer;
using wire::ControlMessageType;

// Decodes one H.264 access unit; the picture's size and its Y, U, V at the centre.
struct Decoded {
    int width = 0, height = 0;
    int y = 0, u = 0, v = 0;
};
std::optional<Decoded> decodeH264(const Bytes& au) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::optional<Decoded> out;
    if (ctx && pkt && frame && avcodec_open2(ctx, codec, nullptr) == 0) {
        Bytes padded = au;
        padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        pkt->data = padded.data();
        pkt->size = static_cast<int>(au.size());
        if (avcodec_send_packet(ctx, pkt) == 0) avcodec_send_packet(ctx, nullptr);
        if (avcodec_receive_frame(ctx, frame) == 0) {
            Decoded d;
            d.width = frame->width;
            d.height = frame->height;
            int cx = frame->width / 2, cy = frame->height / 2;
            d.y = frame->data[0][cy * frame->linesize[0] + cx];
            d.u = frame->data[1][(cy / 2) * frame->linesize[1] + cx / 2];
            d.v = frame->data[2][(cy / 2) * frame->linesize[2] + cx / 2];
            out = d;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// How long a test waits for what it is about. Generous: a loaded machine only makes these
// things take longer, and how fast they are is measured in bench/, not here.
constexpr auto patience = 30s;

// One picture the viewer's decoder put out, and the frame that brought it.
struct ShownPicture {
    uint32_t frameId = 0;
    int width = 0, height = 0;
    int y = 0, u = 0, v = 0;  // at the centre
};
struct ViewerReplay {
    std::vector<ShownPicture> pictures;
    int64_t errors = 0;
};

// Feeds the frames to a viewer's decoder the way a viewer delivers them: in id order, starting
// at the first key frame. Frames before it are never decoded: the host may still send a few
// delta frames coded before it knew the viewer's address (on a key frame that went nowhere),
// and a viewer skips them until the key frame it asked for.
ViewerReplay replayAsViewer(std::vector<TestClient::Frame> frames, bool hevc) {
    std::sort(frames.begin(), frames.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    auto first = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.key; });
    ViewerReplay out;
    viewer::TestDecoder decoder(hevc);
    for (auto it = first; it != frames.end(); ++it) {
        const int64_t before = decoder.decoded();
        decoder.decode(it->id, it->key, it->data);
        if (decoder.decoded() == before) continue;
        const auto& p = decoder.lastImage();
        const int cx = p->width / 2, cy = p->height / 2;
        out.pictures.push_back({it->id, p->width, p->height, p->y[cy * p->strideY + cx],
                                p->u[(cy / 2) * p->strideUV + cx / 2],
                                p->v[(cy / 2) * p->strideUV + cx / 2]});
    }
    out.errors = decoder.errors();
    return out;
}

// Names of this process's threads, as the OS holds them.
std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        names.insert(n);
    }
    closedir(d);
    return names;
}

bool sessionThreadsGone() {
    for (const auto& n : threadNames())
        if (n == "encode" || n == "capture" || n == "capture.cfg" || n == "session.metrics" ||
            n == "session.tx")
            return false;
    return true;
}

// The host under test: UDP media server and control server with the live pipeline.
struct TestHost {
    std::shared_ptr<UdpServer> udp;
    std::shared_ptr<ControlServer> server;

    static std::unique_ptr<TestHost> start(std::chrono::microseconds silence,
                                           const std::string& telemetryPath = "") {
        auto h = std::make_unique<TestHost>();
        host::HostOptions opts;
        opts.port = 0;
        opts.telemetryLogPath = telemetryPath;
        h->udp = std::make_shared<UdpServer>(0);
        h->udp->start();
        PipelineDeps deps;
        deps.silenceLimit = silence;
        deps.hostName = [] { return std::string("test-host"); };
        auto env = std::make_shared<LiveSessionEnvironment>(h->udp, opts, deps);
        h->server = ControlServer::create(opts, env, "secret");
        h->server->start();
        return h;
    }
    // Returns once the session's close has run to its end (holds released, X connections of
    // the pipeline closed), so the shared X server never loses a client mid-request.
    ~TestHost() {
        if (auto s = server->current()) s->close("test over", 2);
        waitUntil([&] { return !server->current(); }, patience, 10ms);
    }
};

// One X server for the whole program, ending only after the program has: X connections that
// live for the process (the keep-awake activity report) and the process-wide queues that close
// a session's connections may still use it while the program exits, and an X client whose
// server has gone ends its program with an I/O error, failing a run whose tests all passed.
std::unique_ptr<Xvfb> gXvfbHolder;
Xvfb* gXvfb = nullptr;
std::string gXvfbWhy;

class XvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        Xvfb::Options o{1280, 720, 24, {}};
        o.endsWithProcess = true;
        gXvfbHolder = Xvfb::start(o, &gXvfbWhy);
        gXvfb = gXvfbHolder.get();
    }
};
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

#define XVFB_OR_SKIP() \
    if (!gXvfb) GTEST_SKIP() << "Xvfb unavailable: " << gXvfbWhy

wire::Hello hello(uint8_t flags = wire::HelloFlags::telemetry) {
    wire::Hello h;
    h.fps = 30;
    h.kbps = 8000;
    h.flags = flags;
    h.password = "secret";
    return h;
}

class HostStream : public ::testing::Test {
  protected:
    void SetUp() override {
        XVFB_OR_SKIP();
        // A still, known picture: BT.601 limited range of #2060C0 is Y 91, U 180, V 89.
        ASSERT_EQ(gXvfb->run("xsetroot -solid '#2060c0'"), 0);
        host_ = TestHost::start(std::chrono::seconds(20));
    }
    std::unique_ptr<TestClient> connectClient(uint8_t flags = wire::HelloFlags::telemetry) {
        TestClient::Options o;
        o.port = host_->server->port();
        o.hello = hello(flags);
        // Loopback loses nothing; a frame late on a busy machine is waited for, not given up.
        o.giveUpAfter = patience;
        std::string why;
        auto c = TestClient::connect(o, &why);
        EXPECT_TRUE(c) << why;
        return c;
    }

    std::unique_ptr<TestHost> host_;
};

// The UdpHello brings a key frame showing the screen. Delta frames the encoder had already coded
// on the session's first key frame (sent before the viewer's address was known, so lost) may
// still come ahead of it; a viewer skips those.
TEST_F(HostStream, UdpHelloBringsAKeyframeShowingTheScreen) {
    auto c = connectClient();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->ack().status, 0);
    EXPECT_EQ(c->ack().width, 1280);
    EXPECT_EQ(c->ack().height, 720);
    EXPECT_EQ(c->ack().hostName, "test-host");
    c->startMedia();
    auto first = c->waitForFrame([](const TestClient::Frame& f) { return f.key; }, patience);
    ASSERT_TRUE(first) << "no key frame after the UdpHello";
    auto d = decodeH264(first->data);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 1280);
    EXPECT_EQ(d->height, 720);
    EXPECT_NEAR(d->y, 91, 6);
    EXPECT_NEAR(d->u, 180, 6);
    EXPECT_NEAR(d->v, 89, 6);
}

TEST_F(HostStream, KeyEventAndMouseButtonReachTheXServer) {
    auto rec = EventRecorder::open();
    ASSERT_TRUE(rec);
    auto c = connectClient();
    ASSERT_TRUE(c);
    c->startMedia();
    ASSERT_TRUE(c->sendKey(0x1E, true));  // A: evdev 30, X keycode 38
    ASSERT_TRUE(c->sendKey(0x1E, false));
    ASSERT_TRUE(c->sendMouseButton(0, true, 32768, 32768));
    ASSERT_TRUE(c->sendMouseButton(0, false, 32768, 32768));
    bool keyDown = false, keyUp = false, press = false, release = false;
    waitUntil(
        [&] {
            for (const auto& e : rec->events()) {
                if (e.kind == XInputEvent::keyPress && e.code == 38) keyDown = true;
                if (e.kind == XInputEvent::keyRelease && e.code == 38) keyUp = true;
                if (e.kind == XInputEvent::buttonPress && e.code == 1) {
                    press = true;
                    EXPECT_NEAR(e.x, 640, 1);
                    EXPECT_NEAR(e.y, 360, 1);
                }
                if (e.kind == XInputEvent::buttonRelease && e.code == 1) release = true;
            }
            return keyDown && keyUp && press && release;
        },
        patience);
    EXPECT_TRUE(keyDown && keyUp);
    EXPECT_TRUE(press && release);
}

TEST_F(HostStream, ViewportChangeSendsStreamSizeAndAKeyframeOfTheNewSize) {
    auto c = connectClient();
    ASSERT_TRUE(c);
    c->startMedia();
    ASSERT_TRUE(c->waitForFrameCount(1, patience));
    ASSERT_TRUE(c->sendViewport(400, 300));
    auto msg = c->waitForControl(ControlMessageType::StreamSize, patience);
    ASSERT_TRUE(msg);
    auto ss = wire::StreamSize::decode(msg->payload);
    ASSERT_TRUE(ss);
    EXPECT_EQ(ss->width, 640);  // the stream is not made narrower than 640
    EXPECT_EQ(ss->height, 360);
    // The frame the StreamSize names, whenever it completes (a frame after it may complete
    // first when a fragment of it needed a repair).
    auto f = c->waitForFrame([&](const TestClient::Frame& fr) { return fr.id == ss->fromFrameId; },
                             patience);
    ASSERT_TRUE(f) << "frame " << ss->fromFrameId << " never came";
    EXPECT_TRUE(f->key);
    auto d = decodeH264(f->data);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 640);
    EXPECT_EQ(d->height, 360);
}

// Waits until no frame has arrived for `quiet` (the screen is still and the host has stopped
// refining its picture); false when the stream never fell quiet before `deadline`.
bool waitForQuietStream(const TestClient& c, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    size_t seen = c.frames().size();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        size_t now = c.frames().size();
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= quiet) {
            return true;
        }
    }
    return false;
}

// A viewer window made smaller while nothing moves on the host, in either codec: the new size's
// key frame must come by itself, not at the next change of the screen (which never comes here),
// no frame of the old size may follow it, and the viewer's decoder (which has to switch to the
// new size) shows the screen at that size. The viewport goes out only once the stream has
// fallen quiet, so no frame of a change still being refined can stand in for the one the resize
// owes. How soon the key frame comes is a speed question for bench/; here it only has to come.
class HostStreamStill : public HostStream, public testing::WithParamInterface<bool> {};

TEST_P(HostStreamStill, ViewportChangeBringsTheNewSizeAtOnce) {
    const bool hevc = GetParam();
    TestClient::Options o;
    o.port = host_->server->port();
    o.hello = hello();
    o.hello.hevc = hevc ? 1 : 0;
    o.giveUpAfter = patience;
    std::string why;
    auto c = TestClient::connect(o, &why);
    ASSERT_TRUE(c) << why;
    c->startMedia();
    ASSERT_TRUE(c->waitForFrame([](const TestClient::Frame& f) { return f.key; }, patience));
    ASSERT_TRUE(waitForQuietStream(*c, 1500ms, 2 * patience))
        << "the still screen kept sending frames";
    ASSERT_TRUE(c->sendViewport(640, 360));
    auto msg = c->waitForControl(ControlMessageType::StreamSize, patience);
    ASSERT_TRUE(msg);
    auto ss = wire::StreamSize::decode(msg->payload);
    ASSERT_TRUE(ss);
    EXPECT_EQ(ss->width, 640);
    EXPECT_EQ(ss->height, 360);
    const uint32_t from = ss->fromFrameId;
    auto f = c->waitForFrame([&](const TestClient::Frame& fr) { return fr.id == from; }, patience);
    ASSERT_TRUE(f) << "no frame of the new size while the screen stayed still";
    EXPECT_TRUE(f->key);
    // The new size's picture is refined like any other; once that is over, every frame from the
    // key frame on has come.
    ASSERT_TRUE(waitForQuietStream(*c, 1500ms, 2 * patience))
        << "the still screen kept sending frames after the resize";

    // The viewer's decoder puts out the old size up to the key frame and only the new one from
    // it on, ending on the screen at the new size.
    auto replay = replayAsViewer(c->frames(), hevc);
    EXPECT_EQ(replay.errors, 0);
    ASSERT_FALSE(replay.pictures.empty());
    bool sawKey = false;
    for (const auto& p : replay.pictures) {
        const auto want = p.frameId < from ? std::pair{1280, 720} : std::pair{640, 360};
        EXPECT_EQ(std::pair(p.width, p.height), want) << "frame " << p.frameId;
        sawKey = sawKey || p.frameId == from;
    }
    EXPECT_TRUE(sawKey) << "the new size's key frame put out no picture";
    const auto& last = replay.pictures.back();
    EXPECT_GE(last.frameId, from);
    EXPECT_NEAR(last.y, 91, 6);
    EXPECT_NEAR(last.u, 180, 6);
    EXPECT_NEAR(last.v, 89, 6);
}

INSTANTIATE_TEST_SUITE_P(Codecs, HostStreamStill, testing::Values(false, true),
                         [](const auto& i) { return i.param ? "HEVC" : "H264"; });

TEST_F(HostStream, CloseReleasesHeldKeysAndEndsTheSessionThreads) {
    auto rec = EventRecorder::open();
    ASSERT_TRUE(rec);
    auto c = connectClient();
    ASSERT_TRUE(c);
    c->startMedia();
    ASSERT_TRUE(c->waitForFrameCount(1, patience));
    ASSERT_TRUE(c->sendKey(0x2A, true));  // left shift, held
    auto held = [&] {
        auto keys = rec->keysDown();
        return std::find(keys.begin(), keys.end(), 50u) != keys.end();
    };
    ASSERT_TRUE(waitUntil(held, patience, 10ms));
    c.reset();  // the viewer goes away
    waitUntil([&] { return !held() && sessionThreadsGone(); }, patience, 10ms);
    EXPECT_FALSE(held());
    EXPECT_TRUE(sessionThreadsGone());
    EXPECT_FALSE(host_->server->current());
}

TEST(HostStreamSilence, SilentViewerIsClosedWithoutBye) {
    XVFB_OR_SKIP();
    std::string why;
    auto host = TestHost::start(std::chrono::milliseconds(1500));
    TestClient::Options o;
    o.port = host->server->port();
    o.hello = hello();
    auto c = TestClient::connect(o, &why);
    ASSERT_TRUE(c) << why;
    c->startMedia();
    ASSERT_TRUE(c->waitForFrameCount(1, patience));
    c->goSilent();
    EXPECT_TRUE(c->waitForClose(patience));
    for (const auto& m : c->control())
        EXPECT_NE(m.type, static_cast<uint8_t>(ControlMessageType::Bye));
    // The host finishes closing the session before the test ends: a close still running on its
    // queue while the program exits would touch what exit has already torn down.
    waitUntil([&] { return !host->server->current() && sessionThreadsGone(); }, patience, 10ms);
    EXPECT_FALSE(host->server->current());
    EXPECT_TRUE(sessionThreadsGone());
}

// Across two namespaces with 2% of the viewer's incoming UDP dropped at random: every frame is
// received or given up (and then re-keyed), Nacks bring fragments back, and the rate loop sees
// the loss in the viewer's reports and never probes upward while it lasts.
TEST(HostStreamNetns, TwoPercentLossIsRepairedAndSeenByTheRateLoop) {
    OVRIN_NETNS_OR_SKIP(ns);
    XVFB_OR_SKIP();
    std::string why;
    std::string telemetry = "/tmp/ovrin-host-stream-" + std::to_string(getpid()) + ".jsonl";
    std::remove(telemetry.c_str());
    std::unique_ptr<TestHost> host;
    std::thread([&] {
        NetnsPair::Enter in(ns->nsA());
        ASSERT_TRUE(in.ok());
        host = TestHost::start(std::chrono::seconds(20), telemetry);
    }).join();
    ASSERT_TRUE(host);
    ASSERT_TRUE(ns->setIncomingUdpLoss(ns->nsB(), 2));

    // Content that changes every few frames.
    auto painter = Process::start(
        {"sh", "-c",
         "while true; do xsetroot -solid '#c03020'; sleep 0.05; xsetroot -solid '#2080f0'; "
         "sleep 0.05; done"});
    std::unique_ptr<TestClient> c;
    std::thread([&] {
        NetnsPair::Enter in(ns->nsB());
        ASSERT_TRUE(in.ok());
        TestClient::Options o;
        o.host = ns->addrA();
        o.port = host->server->port();
        o.hello = hello();
        o.hello.kbps = 20000;
        c = TestClient::connect(o, &why);
    }).join();
    ASSERT_TRUE(c) << why;
    c->startMedia();
    // Wait for what the test is about instead of counting what a fixed time gave: enough
    // frames through the loss, repairs on both sides, and the host's log showing the loss the
    // viewer reported. A loaded machine only makes this take longer.
    auto logShowsLoss = [&] {
        std::ifstream in(telemetry);
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == "interval" && j.contains("client") &&
                j["client"].value("d_pkts_missing_orig", 0) > 0)
                return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool sawLoss = false;
    for (;;) {
        auto st = c->stats();
        sawLoss = sawLoss || logShowsLoss();
        if ((c->frames().size() > 40 && st.nacksSent > 0 && st.fragmentsResent > 0 && sawLoss) ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(50ms);
    }
    auto stats = c->stats();
    auto frames = c->frames();
    EXPECT_GT(frames.size(), 40u);
    EXPECT_TRUE(c->unaccounted().empty());
    EXPECT_GT(stats.nacksSent, 0u);
    EXPECT_GT(stats.fragmentsResent, 0u);
    EXPECT_LE(stats.givenUp.size(), frames.size() / 10);
    for (const auto& m : c->control()) {
        if (m.type != static_cast<uint8_t>(ControlMessageType::RateUpdate)) continue;
        auto r = wire::RateUpdate::decode(m.payload);
        ASSERT_TRUE(r);
        EXPECT_NE(r->reason, static_cast<uint8_t>(wire::RateUpdateReason::probe));
    }
    painter.reset();
    c.reset();
    host.reset();
    ns->setIncomingUdpLoss(ns->nsB(), 0);
    EXPECT_TRUE(sawLoss);
    std::remove(telemetry.c_str());
}

}  // namespace
}  // namespace ovrin::test
