// The two clients against the real ovrin-host program on Xvfb whose screen keeps changing: the
// viewer engine on loopback (handshake, its error texts, in-order decodable frames, close) and
// across two network namespaces with 5% incoming UDP loss, and the headless `ovrin` program
// across namespaces whose dump must decode into exactly the frames it says it received.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "support/host_program.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/xvfb.h"
#include "viewer/video_decoder.h"
#include "viewer/viewer_session.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What onFrame delivered, from the session's UDP receive thread.
class FrameLog {
  public:
    void add(viewer::VideoFrame f) {
        std::lock_guard lock(mu_);
        frames_.push_back(std::move(f));
        cv_.notify_all();
    }
    bool waitFor(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    }
    std::vector<viewer::VideoFrame> take() {
        std::lock_guard lock(mu_);
        return frames_;
    }
    size_t size() {
        std::lock_guard lock(mu_);
        return frames_.size();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<viewer::VideoFrame> frames_;
};

// Delivery starts at a key frame, ids strictly increase, and after any gap (a frame given up or
// skipped) the next delivered frame is a key frame, so the decoder never misses a reference.
void expectInOrderFromKeyFrames(const std::vector<viewer::VideoFrame>& frames) {
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().key) << "first frame " << frames.front().id;
    for (size_t i = 1; i < frames.size(); ++i) {
        uint32_t prev = frames[i - 1].id, id = frames[i].id;
        EXPECT_GT(static_cast<int32_t>(id - prev), 0) << "frame " << id << " after " << prev;
        if (id != prev + 1) {
            EXPECT_TRUE(frames[i].key) << "frame " << id << " after " << prev;
        }
    }
}

// Every access unit through the viewer's own decoder: each must give a picture of the screen's
// size, none an error.
void expectEachDecodes(const std::vector<viewer::VideoFrame>& frames, bool hevc, int width,
                       int height) {
    viewer::TestDecoder decoder(hevc);
    for (const auto& f : frames) decoder.decode(f.id, f.key, f.data);
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(decoder.decoded(), static_cast<int64_t>(frames.size()));
    EXPECT_EQ(decoder.lastSize(), (std::pair{width, height}));
}

// An H.264 Annex-B file split into access units by libavcodec's parser and decoded strictly:
// pictures out, key pictures among them, and the packets the codec rejected or marked damaged.
struct DumpDecode {
    int64_t pictures = 0;
    int64_t keyPictures = 0;
    int64_t errors = 0;
};
DumpDecode decodeAnnexB(const Bytes& stream) {
    DumpDecode out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (!codec || !parser || !ctx || !pkt || !frame) {
        out.errors = -1;
    } else {
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ctx->err_recognition = AV_EF_EXPLODE;
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, codec, nullptr) != 0) out.errors = -1;
    }
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            bool damaged = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT);
            if (damaged) ++out.errors;
            ++out.pictures;
            if (frame->pict_type == AV_PICTURE_TYPE_I) ++out.keyPictures;
            av_frame_unref(frame);
        }
    };
    auto send = [&](const uint8_t* data, int size) {
        pkt->data = const_cast<uint8_t*>(data);
        pkt->size = size;
        if (avcodec_send_packet(ctx, pkt) != 0) ++out.errors;
        drain();
    };
    if (out.errors == 0) {
        Bytes padded = stream;
        padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const uint8_t* in = padded.data();
        int left = static_cast<int>(stream.size());
        // The last access unit comes out when the parser is told the input ended (size 0).
        while (true) {
            uint8_t* au = nullptr;
            int auSize = 0;
            int used = av_parser_parse2(parser, ctx, &au, &auSize, in, left, AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
            if (used < 0) {
                ++out.errors;
                break;
            }
            in += used;
            left -= used;
            if (auSize > 0) send(au, auSize);
            if (left == 0 && auSize == 0 && used == 0) break;
        }
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    av_parser_close(parser);
    return out;
}

Bytes readFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

size_t statLines(const std::string& err) {
    std::regex re(R"(fps\s+[0-9.]+ Mbit/s)");
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(err.begin(), err.end(), re), std::sregex_iterator()));
}

class RealHost : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        xvfb = Xvfb::start({1280, 720, 24, {}}, &why);
        ASSERT_TRUE(xvfb) << why;
        // A parameterised test's name holds a '/'.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        home =
            fs::temp_directory_path() / ("ovrin-realhost-" + std::to_string(getpid()) + "-" + name);
        fs::create_directories(home);
        // The capturer sends only what changed: a screen that keeps changing keeps frames
        // flowing, and the patterns give the encoder detail to spread over several fragments.
        painter = std::thread([this] {
            const char* looks[] = {
                "xsetroot -solid '#336699'",
                "xsetroot -mod 5 7 -fg '#cc3300' -bg '#00cc66'",
                "xsetroot -solid '#ffcc00'",
                "xsetroot -mod 11 3 -fg '#1020f0' -bg '#f0f0f0'",
            };
            for (size_t i = 0; !stopPainting; ++i) {
                xvfb->run(looks[i % std::size(looks)]);
                std::this_thread::sleep_for(30ms);
            }
        });
    }
    void TearDown() override {
        stopPainting = true;
        if (painter.joinable()) painter.join();
        fs::remove_all(home);
    }

    Process::Options env(std::optional<std::string> ns = std::nullopt) {
        return programEnv(home, xvfb->display(), std::move(ns));
    }

    std::unique_ptr<Process> startHost(uint16_t& port, const std::string& password,
                                       std::optional<std::string> ns = std::nullopt) {
        return startHostProgram(port, password, env(std::move(ns)));
    }

    std::string hostOutput(Process& host) { return host.stdoutText() + host.stderrText(); }

    std::unique_ptr<Xvfb> xvfb;
    fs::path home;
    std::atomic<bool> stopPainting{false};
    std::thread painter;
};

// The session's text for a failed connect, or empty when it connected.
std::string connectError(const viewer::ViewerParams& p) {
    try {
        viewer::ViewerSession::connect(p)->close();
        return "";
    } catch (const viewer::ViewerError& e) {
        return e.description();
    }
}

TEST_F(RealHost, ViewerHandshakesAndDeliversDecodableFramesInOrderUntilClosed) {
    uint16_t port = 0;
    auto host = startHost(port, "246810");
    ASSERT_TRUE(host) << "host did not start";
    for (bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "HEVC" : "H.264");
        viewer::ViewerParams p;
        p.host = "127.0.0.1";
        p.port = port;
        p.password = "246810";
        p.hevc = hevc;
        p.audio = false;
        auto session = viewer::ViewerSession::connect(p);
        const auto& info = session->info();
        EXPECT_EQ(info.hevc, hevc);
        EXPECT_EQ(info.width, 1280);
        EXPECT_EQ(info.height, 720);
        ASSERT_EQ(info.displays.size(), 1u);
        EXPECT_EQ(info.displays[0].width, 1280);
        EXPECT_EQ(info.displays[0].height, 720);
        EXPECT_TRUE(info.displays[0].main);
        EXPECT_EQ(info.displayId, info.displays[0].id);

        auto log = std::make_shared<FrameLog>();
        session->setOnFrame([log](viewer::VideoFrame f) { log->add(std::move(f)); });
        session->start();
        EXPECT_TRUE(log->waitFor(10, 60s)) << log->size() << " frames\n" << hostOutput(*host);
        session->close();
        EXPECT_TRUE(session->waitForThreads(2s));
        size_t atClose = log->size();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(log->size(), atClose) << "frames after close";

        auto frames = log->take();
        expectInOrderFromKeyFrames(frames);
        expectEachDecodes(frames, hevc, 1280, 720);
    }
}

TEST_F(RealHost, ViewerConnectFailuresGiveTheirTexts) {
    uint16_t port = 0;
    auto host = startHost(port, "13579");
    ASSERT_TRUE(host) << "host did not start";
    uint16_t nobody = freePortTriple();
    struct Case {
        uint16_t port;
        std::string password;
        std::string text;
    } cases[] = {
        {port, "97531", "密码错误"},
        {nobody, "13579", "无法连接 127.0.0.1:" + std::to_string(nobody) + "：对方没有运行被控端"},
        {port, "13579", ""},
    };
    for (const auto& c : cases) {
        viewer::ViewerParams p;
        p.host = "127.0.0.1";
        p.port = c.port;
        p.password = c.password;
        EXPECT_EQ(connectError(p), c.text) << c.port << " " << c.password;
    }
}

TEST_F(RealHost, ViewerAcrossNamespacesWith5PercentLossDeliversWholeFramesInOrder) {
    OVRIN_NETNS_OR_SKIP(net);
    uint16_t port = 0;
    auto host = startHost(port, "112233", net->nsA());
    ASSERT_TRUE(host) << "host did not start";
    ASSERT_TRUE(net->setIncomingUdpLoss(net->nsB(), 5));

    auto log = std::make_shared<FrameLog>();
    viewer::ViewerParams p;
    p.host = net->addrA();
    p.port = port;
    p.password = "112233";
    p.audio = false;
    // Sockets belong to the namespace of the thread that creates them.
    auto connected = std::async(std::launch::async, [&] {
        NetnsPair::Enter in(net->nsB());
        if (!in.ok()) throw viewer::ViewerError("cannot enter " + net->nsB());
        auto s = viewer::ViewerSession::connect(p);
        s->setOnFrame([log](viewer::VideoFrame f) { log->add(std::move(f)); });
        s->start();
        return s;
    });
    auto session = connected.get();
    // Until enough frames came through the loss and repairs were asked for; time is no measure
    // on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((log->size() < 30 || session->stats().nacks == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    auto stats = session->stats();
    session->close();
    EXPECT_TRUE(session->waitForThreads(2s));

    auto frames = log->take();
    ASSERT_GE(frames.size(), 30u) << hostOutput(*host);
    expectInOrderFromKeyFrames(frames);
    expectEachDecodes(frames, false, 1280, 720);
    EXPECT_GT(stats.nacks, 0u);
    // Repair saves most frames: without it hardly a 1280x720 frame of many fragments would come
    // through 5% loss whole. How many a loaded machine gives up (each costs the frames up to the
    // next key frame) is the benchmarks' business, so the floor is half, not nine in ten.
    uint64_t span = frames.back().id - frames.front().id + 1;
    EXPECT_GE(frames.size() * 2, span)
        << frames.size() << " of " << span << ", dropped " << stats.dropped;
}

class RealHostHeadless : public RealHost, public ::testing::WithParamInterface<int> {};

TEST_P(RealHostHeadless, DumpAcrossNamespacesHoldsExactlyTheReceivedFramesWholeUnderLoss) {
    OVRIN_NETNS_OR_SKIP(net);
    uint16_t port = 0;
    auto host = startHost(port, "445566", net->nsA());
    ASSERT_TRUE(host) << "host did not start";
    ASSERT_TRUE(net->setIncomingUdpLoss(net->nsB(), GetParam()));

    fs::path dump = home / "stream.h264";
    auto viewer =
        Process::start({builtProgram("ovrin"), net->addrA(), "--port", std::to_string(port),
                        "--headless", "--seconds", "4", "--codec", "h264", "--no-audio",
                        "--password", "445566", "--dump", dump.string()},
                       env(net->nsB()));
    auto status = viewer->wait(30s);
    ASSERT_TRUE(status);
    std::string err = viewer->stderrText();
    ASSERT_EQ(*status, 0) << err << "\nhost:\n" << hostOutput(*host);
    EXPECT_GE(statLines(err), 3u) << err;

    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(err, m, std::regex(R"(received (\d+) frames \((\d+) keyframes\))")))
        << err;
    int64_t received = std::stoll(m[1]), keyframes = std::stoll(m[2]);
    // How many frames four seconds bring depends on the machine's load; what matters is that
    // the dump holds exactly what was received, whole.
    EXPECT_GE(received, 1) << err;
    EXPECT_GE(keyframes, 1) << err;

    DumpDecode d = decodeAnnexB(readFile(dump));
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.pictures, received) << err;
    EXPECT_EQ(d.keyPictures, keyframes) << err;
}

INSTANTIATE_TEST_SUITE_P(IncomingUdpLossPercent, RealHostHeadless, ::testing::Values(0, 5));

}  // namespace
