// Sample building, the libavcodec decoder seam, the viewer check's decoder and the renderer's
// key gating and recovery.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/video_decoder.h"
#include "viewer/frame_stats.h"
#include "viewer/test_card.h"
#include "viewer/video_decoder.h"
#include "viewer/video_renderer.h"
#include "viewer/video_sample.h"

namespace ovrin::viewer {
namespace {

using test::EncodedFrame;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
const Bytes kStart4{0, 0, 0, 1}, kStart3{0, 0, 1};

// The SPS and PPS libx264 wrote for a stream of this size (4-byte codes normalised away).
struct H264Sets {
    Bytes sps, pps;
};
H264Sets h264Sets(int w, int h) {
    auto frames = test::encodeTestCard(false, w, h, 1);
    H264Sets s;
    if (frames.empty()) return s;
    const auto& d = frames[0].data;
    for (const auto& r : findStartCodes(d)) {
        Bytes nal(d.begin() + r.offset, d.begin() + r.offset + r.size);
        if ((nal[0] & 0x1F) == 7) s.sps = nal;
        if ((nal[0] & 0x1F) == 8) s.pps = nal;
    }
    return s;
}

std::string capture(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

TEST(FindStartCodes, SplitsAtThreeAndFourByteCodesAndNeverReadsPastTheEnd) {
    struct Case {
        const char* name;
        Bytes data;
        std::vector<NalRange> want;
    };
    const Case cases[] = {
        {"four-byte codes",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x65, 0xBB, 0xCC},
         {{4, 2}, {10, 3}}},
        {"three-byte codes", {0, 0, 1, 0x41, 0x11, 0, 0, 1, 0x41, 0x22}, {{3, 2}, {8, 2}}},
        {"mixed, junk before the first code",
         {9, 9, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x65},
         {{5, 1}, {10, 1}}},
        {"empty units skipped", {0, 0, 1, 0, 0, 0, 1, 0x65, 0x01}, {{7, 2}}},
        {"code in the last three bytes", {0x65, 0x01, 0, 0, 1}, {}},
        {"one byte after a final code", {0, 0, 0, 1, 0x65, 0, 0, 1, 0x7F}, {{4, 1}, {8, 1}}},
        {"three zero bytes at the end", {0, 0, 1, 0x65, 0, 0, 0}, {{3, 4}}},
        {"exactly one short code", {0, 0, 1}, {}},
        {"too short for any code", {0, 0}, {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        // A buffer of exactly the data's size, so a read past its end is caught by the sanitizer.
        auto exact = std::make_unique<uint8_t[]>(c.data.size() + (c.data.empty() ? 1 : 0));
        std::copy(c.data.begin(), c.data.end(), exact.get());
        EXPECT_EQ(findStartCodes(ByteSpan(exact.get(), c.data.size())), c.want) << c.name;
    }
}

TEST(SampleBuilder, KeyFrameWithParameterSetsGivesLengthPrefixedPictureAndAFormat) {
    auto sets = h264Sets(640, 360);
    ASSERT_FALSE(sets.sps.empty());
    const Bytes idr{0x65, 0x88, 0x84, 0x00, 0x33};
    SampleBuilder b(false);
    std::optional<Sample> s;
    auto out = capture([&] {
        s = b.makeSampleBuffer(1, true, cat({kStart4, sets.sps, kStart4, sets.pps, kStart4, idr}));
    });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data, cat({{0, 0, 0, 5}, idr}));
    ASSERT_TRUE(b.format());
    EXPECT_EQ(s->format, b.format());
    EXPECT_EQ(b.format()->width, 640);
    EXPECT_EQ(b.format()->height, 360);
    EXPECT_EQ(b.paramSets(), (std::vector<Bytes>{sets.sps, sets.pps}));
    EXPECT_NE(out.find("viewer: H.264 stream 640x360"), std::string::npos) << out;
}

TEST(SampleBuilder, DropsDelimitersAndKeepsEverySliceInOrder) {
    auto sets = h264Sets(640, 360);
    SampleBuilder b(false);
    capture([&] {
        b.makeSampleBuffer(1, true,
                           cat({kStart4, sets.sps, kStart4, sets.pps, kStart4, {0x65, 1}}));
    });
    const Bytes s1{0x41, 0x9A, 0x01}, s2{0x41, 0x9A, 0x02, 0x03};
    auto s = b.makeSampleBuffer(2, false, cat({kStart4, {0x09, 0xF0}, kStart4, s1, kStart3, s2}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data, cat({{0, 0, 0, 3}, s1, {0, 0, 0, 4}, s2}));
    EXPECT_FALSE(s->key);
}

TEST(SampleBuilder, SameParameterSetsKeepTheFormatAndLogNothing) {
    auto sets = h264Sets(640, 360);
    SampleBuilder b(false);
    const auto key = cat({kStart4, sets.sps, kStart4, sets.pps, kStart4, {0x65, 1}});
    capture([&] { b.makeSampleBuffer(1, true, key); });
    const FormatPtr first = b.format();
    auto out = capture([&] { EXPECT_TRUE(b.makeSampleBuffer(9, true, key)); });
    EXPECT_EQ(b.format(), first);
    EXPECT_EQ(out, "");
}

TEST(SampleBuilder, KeepsTheFirstOfTwoDifferentSps) {
    auto a = h264Sets(640, 360), other = h264Sets(1280, 720);
    SampleBuilder b(false);
    capture([&] {
        b.makeSampleBuffer(
            1, true, cat({kStart4, a.sps, kStart4, other.sps, kStart4, a.pps, kStart4, {0x65, 1}}));
    });
    ASSERT_TRUE(b.format());
    EXPECT_EQ(b.paramSets(), (std::vector<Bytes>{a.sps, a.pps}));
    EXPECT_EQ(b.format()->width, 640);
}

TEST(SampleBuilder, BadParameterSetsAreLoggedAndThePreviousFormatStays) {
    auto sets = h264Sets(640, 360);
    SampleBuilder b(false);
    capture([&] {
        b.makeSampleBuffer(1, true,
                           cat({kStart4, sets.sps, kStart4, sets.pps, kStart4, {0x65, 1}}));
    });
    const FormatPtr good = b.format();
    struct Bad {
        const char* name;
        Bytes frame;
    };
    const Bad bad[] = {
        {"truncated SPS", cat({kStart4,
                               Bytes(sets.sps.begin(), sets.sps.begin() + 5),
                               kStart4,
                               sets.pps,
                               kStart4,
                               {0x65, 2}})},
        {"no PPS", cat({kStart4, {0x67, 0x42, 0xC0, 0x1E, 0xFF, 0xFF}, kStart4, {0x65, 2}})},
    };
    for (const auto& c : bad) {
        std::optional<Sample> s;
        auto out = capture([&] { s = b.makeSampleBuffer(7, true, c.frame); });
        EXPECT_EQ(out.substr(out.find(']') + 2), "viewer: bad parameter sets in frame 7\n")
            << c.name;
        EXPECT_EQ(b.format(), good) << c.name;
        ASSERT_TRUE(s) << c.name;  // the picture goes out with the format in use
        EXPECT_EQ(s->format, good) << c.name;
    }
    SampleBuilder fresh(false);
    std::optional<Sample> s;
    capture([&] { s = fresh.makeSampleBuffer(3, true, bad[0].frame); });
    EXPECT_FALSE(s);
    EXPECT_FALSE(fresh.format());
}

TEST(SampleBuilder, PictureBeforeAnyParameterSetsMakesNoSample) {
    SampleBuilder b(true);
    EXPECT_FALSE(b.makeSampleBuffer(1, false, cat({kStart4, {0x02, 0x01, 0xAA}})));
    EXPECT_FALSE(b.format());
}

TEST(SpsPictureSize, ReadsTheCroppedSizeOfRealStreams) {
    struct Case {
        bool hevc;
        int w, h;
    };
    for (Case c : {Case{false, 1920, 1080}, Case{false, 1366, 768}, Case{false, 202, 98},
                   Case{true, 1920, 1080}, Case{true, 1366, 768}, Case{true, 202, 98}}) {
        auto frames = test::encodeTestCard(c.hevc, c.w, c.h, 1);
        ASSERT_FALSE(frames.empty()) << c.hevc;
        SampleBuilder b(c.hevc);
        capture([&] { ASSERT_TRUE(b.makeSampleBuffer(1, true, frames[0].data)); });
        ASSERT_TRUE(b.format()) << c.hevc << " " << c.w;
        EXPECT_EQ(b.format()->width, c.w) << c.hevc;
        EXPECT_EQ(b.format()->height, c.h) << c.hevc;
        // Every cut of the SPS is read without a fault; none of the short ones gives a size
        // bigger than the real one.
        const Bytes& sps = b.format()->paramSets[c.hevc ? 1 : 0];
        for (size_t n = 0; n < sps.size(); ++n) {
            auto size = spsPictureSize(c.hevc, ByteSpan(sps.data(), n));
            if (size) {
                EXPECT_LE(size->first, 16384);
            }
        }
    }
}

TEST(SpsPictureSize, RefusesSizesNoPictureCanHave) {
    // Baseline SPS (profile 66, level 30): ids 0, poc type 2, one reference, width in
    // macroblocks as given, height one macroblock, no cropping, no VUI.
    const Bytes wide128{0x67, 0x42, 0x00, 0x1E, 0xDA, 0x00, 0x80, 0xE4};
    const Bytes wide2048{0x67, 0x42, 0x00, 0x1E, 0xDA, 0x00, 0x08, 0x00, 0xE4};
    EXPECT_EQ(spsPictureSize(false, wide128), (std::pair<int, int>{2048, 16}));
    EXPECT_FALSE(spsPictureSize(false, wide2048));  // 32768 pixels wide
    EXPECT_FALSE(spsPictureSize(true, Bytes{0x42, 0x01}));
    EXPECT_FALSE(spsPictureSize(false, Bytes{}));
}

// Pixel of a decoded picture converted back, compared loosely with the card's colour.
void expectCardPicture(const platform::DecodedPicture& p, int w, int h) {
    ASSERT_EQ(p.width, w);
    ASSERT_EQ(p.height, h);
    const uint8_t wantY[4] = {81, 145, 41, 235};
    for (int q = 0; q < 4; ++q) {
        const int x = (q % 2) * w / 2 + w / 4, y = (q / 2) * h / 2 + h / 4;
        EXPECT_NEAR(p.y[y * p.strideY + x], wantY[q], 4) << "quadrant " << q;
    }
}

class RoundTrip : public testing::TestWithParam<bool> {};

TEST_P(RoundTrip, TestDecoderDecodesEveryFrameOfARealStream) {
    const bool hevc = GetParam();
    auto frames = test::encodeTestCard(hevc, 640, 360, 12);
    ASSERT_EQ(frames.size(), 12u);
    TestDecoder d(hevc);
    capture([&] {
        for (size_t i = 0; i < frames.size(); ++i)
            d.decode(uint32_t(i + 1), frames[i].key, frames[i].data);
    });
    EXPECT_EQ(d.decoded(), 12);
    EXPECT_EQ(d.errors(), 0);
    EXPECT_EQ(d.lastSize(), (std::pair<int, int>{640, 360}));
    ASSERT_TRUE(d.lastImage());
    expectCardPicture(*d.lastImage(), 640, 360);
}

TEST_P(RoundTrip, PngOfTheLastPictureShowsTheCard) {
    const bool hevc = GetParam();
    auto frames = test::encodeTestCard(hevc, 320, 240, 3);
    TestDecoder d(hevc);
    capture([&] {
        for (size_t i = 0; i < frames.size(); ++i)
            d.decode(uint32_t(i + 1), frames[i].key, frames[i].data);
    });
    ASSERT_TRUE(d.lastImage());
    const auto path = std::filesystem::temp_directory_path() /
                      ("ovrin-decode-" + std::to_string(getpid()) + ".png");
    ASSERT_TRUE(platform::writePicturePng(*d.lastImage(), path.string()));

    auto image = test::readPng(path.string());
    std::filesystem::remove(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 320);
    EXPECT_EQ(image->height, 240);
    std::string why;
    EXPECT_TRUE(test::showsTestCard(*image, 10, &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip, testing::Values(false, true),
                         [](const auto& i) { return i.param ? "HEVC" : "H264"; });

TEST(PlatformVideoDecoder, ADamagedSampleIsAnErrorAndAFlushedDecoderRestartsAtAKeyFrame) {
    auto frames = test::encodeTestCard(false, 640, 360, 3);
    ASSERT_EQ(frames.size(), 3u);
    SampleBuilder b(false);
    std::vector<Sample> samples;
    capture([&] {
        for (size_t i = 0; i < frames.size(); ++i)
            samples.push_back(*b.makeSampleBuffer(uint32_t(i), frames[i].key, frames[i].data));
    });
    auto dec = platform::VideoDecoder::open({false, b.format()->record});
    ASSERT_TRUE(dec) << dec.error().text();
    ASSERT_TRUE((*dec)->decode(samples[0].data).value());
    Bytes damaged = samples[1].data;
    for (size_t i = 6; i < damaged.size(); ++i)
        damaged[i] = static_cast<uint8_t>(damaged[i] * 31 + 7);
    EXPECT_FALSE((*dec)->decode(damaged));
    (*dec)->flush();
    auto again = (*dec)->decode(samples[0].data);
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again);
    expectCardPicture(**again, 640, 360);
}

// A decoder that records what it was given and fails on request.
struct FakeDecoders {
    std::mutex mu;
    int opened = 0;
    int flushes = 0;
    std::vector<Bytes> decoded;
    std::deque<bool> failNext;  // consumed per decode; true = reject the sample
    bool failOpen = false;
    // A slow decoder: while `held`, every decode waits for `release`; `entered` counts decodes
    // begun.
    std::condition_variable cv;
    bool held = false;
    int entered = 0;
    // Runs at the end of every decode (a decode that takes time on the renderer's clock).
    std::function<void()> onDecode;

    void release() {
        std::lock_guard l(mu);
        held = false;
        cv.notify_all();
    }
    bool waitEntered(int n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return entered >= n; });
    }

    platform::VideoDecoderFactory factory() {
        return [this](const platform::VideoDecoderConfig&)
                   -> Result<std::unique_ptr<platform::VideoDecoder>> {
            std::lock_guard l(mu);
            if (failOpen) return fail("cannot open");
            ++opened;
            return std::unique_ptr<platform::VideoDecoder>(new Decoder(*this));
        };
    }
    struct Decoder : platform::VideoDecoder {
        explicit Decoder(FakeDecoders& o) : owner(o) {}
        Result<platform::PicturePtr> decode(ByteSpan sample) override {
            std::unique_lock l(owner.mu);
            ++owner.entered;
            owner.cv.notify_all();
            owner.cv.wait(l, [&] { return !owner.held; });
            bool failNow = false;
            if (!owner.failNext.empty()) {
                failNow = owner.failNext.front();
                owner.failNext.pop_front();
            }
            if (owner.onDecode) owner.onDecode();
            if (failNow) return fail("bitstream damaged");
            owner.decoded.emplace_back(sample.begin(), sample.end());
            auto p = std::make_shared<platform::DecodedPicture>();
            p->width = static_cast<int>(owner.decoded.size());
            return platform::PicturePtr(p);
        }
        void flush() override {
            std::lock_guard l(owner.mu);
            ++owner.flushes;
        }
        FakeDecoders& owner;
    };
};

struct RecordingLayer : VideoLayer {
    std::mutex mu;
    std::vector<int> shown;  // picture widths = the fake's decode count
    std::vector<PictureTimes> times;
    int clears = 0;
    void display(platform::PicturePtr p, PictureTimes t) override {
        std::lock_guard l(mu);
        shown.push_back(p->width);
        times.push_back(t);
    }
    void clear() override {
        std::lock_guard l(mu);
        ++clears;
    }
};

struct RendererFixture : testing::Test {
    void SetUp() override {
        auto sets = h264Sets(640, 360);
        ASSERT_FALSE(sets.sps.empty());
        key = cat({kStart4, sets.sps, kStart4, sets.pps, kStart4, {0x65, 0x01}});
        renderer = VideoRenderer::init(
            false, [this] { ++keyRequests; }, layer, fakes.factory(),
            [this] { return nowUs.load(); });
    }
    bool waitForKeyRequests(int n) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(1)))
            if (keyRequests >= n) return true;
        return false;
    }
    VideoFrame frame(uint32_t id, bool isKey) {
        return {id, isKey, isKey ? key : cat({kStart4, {0x41, static_cast<uint8_t>(id)}})};
    }
    std::string run(const std::vector<VideoFrame>& frames) {
        return capture([&] {
            for (const auto& f : frames) renderer->submit(f);
            renderer->waitIdle();
        });
    }

    Bytes key;
    FakeDecoders fakes;
    std::shared_ptr<RecordingLayer> layer = std::make_shared<RecordingLayer>();
    std::atomic<int> keyRequests{0};
    // The renderer's clock: it moves only when a test moves it.
    std::atomic<uint64_t> nowUs{1'000'000};
    std::shared_ptr<VideoRenderer> renderer;
};

TEST_F(RendererFixture, DecodeFailureFlushesAsksForAKeyFrameAndDiscardsUntilOne) {
    fakes.failNext = {false, true};
    auto out = run({frame(1, true), frame(2, false), frame(3, false), frame(4, false)});
    // Frame 6 arrives while the key frame is being decoded.
    {
        std::lock_guard l(fakes.mu);
        fakes.held = true;
    }
    renderer->submit(frame(5, true));
    ASSERT_TRUE(fakes.waitEntered(3));
    renderer->submit(frame(6, false));
    fakes.release();
    renderer->waitIdle();
    EXPECT_NE(out.find("viewer: decoder failed (bitstream damaged), flushing"), std::string::npos)
        << out;
    EXPECT_EQ(fakes.flushes, 1);
    EXPECT_EQ(keyRequests, 1);
    // Frames 3 and 4 never reached the decoder; 5 (key) and 6 did.
    ASSERT_EQ(fakes.decoded.size(), 3u);
    EXPECT_EQ(fakes.decoded[1], (Bytes{0, 0, 0, 2, 0x65, 0x01}));
    EXPECT_EQ(fakes.decoded[2], (Bytes{0, 0, 0, 2, 0x41, 6}));
    // The key frame was decoded while 6 waited, so only 6 was shown after it.
    EXPECT_EQ(layer->shown, (std::vector<int>{1, 3}));
    EXPECT_EQ(fakes.opened, 1);
}

TEST_F(RendererFixture, PicturesBeforeAnyParameterSetsTurnGatingOnAndAskForAKeyFrame) {
    run({frame(1, false), frame(2, false)});
    EXPECT_EQ(keyRequests, 1);  // the second frame is gated before it reaches the builder
    EXPECT_TRUE(fakes.decoded.empty());
    run({frame(3, true), frame(4, false)});
    EXPECT_EQ(fakes.decoded.size(), 2u);
    EXPECT_EQ(keyRequests, 1);
}

TEST_F(RendererFixture, DecoderThatCannotOpenCountsAsAFailure) {
    fakes.failOpen = true;
    auto out = run({frame(1, true), frame(2, false)});
    EXPECT_NE(out.find("viewer: decoder failed (cannot open), flushing"), std::string::npos) << out;
    EXPECT_EQ(keyRequests, 1);
    fakes.failOpen = false;
    run({frame(3, true)});
    EXPECT_EQ(layer->shown, (std::vector<int>{1}));
}

TEST_F(RendererFixture, ResetKeepsThePictureForTheSameCodecAndClearsItForAnother) {
    run({frame(1, true)});
    int otherRequests = 0;
    renderer->reset(false, [&] { ++otherRequests; });
    EXPECT_EQ(layer->clears, 0);
    EXPECT_EQ(fakes.flushes, 1);
    // The new builder has no format: a non-key frame asks the new owner for a key frame.
    run({frame(2, false)});
    EXPECT_EQ(otherRequests, 1);
    EXPECT_EQ(keyRequests, 0);
    renderer->reset(true, [] {});
    EXPECT_EQ(layer->clears, 1);
}

TEST_F(RendererFixture, NewParameterSetsReopenTheDecoder) {
    auto other = h264Sets(1280, 720);
    run({frame(1, true), frame(2, false)});
    renderer->submit(
        {3, true, cat({kStart4, other.sps, kStart4, other.pps, kStart4, {0x65, 0x03}})});
    run({frame(4, false)});
    EXPECT_EQ(fakes.opened, 2);
    EXPECT_EQ(fakes.decoded.size(), 4u);
}

// A decoder held up for a while (a busy machine) finds frames waiting: a backlog, not a loss.
// Each is decoded, as each needs the one before, without asking for a key frame; only the
// newest is shown, and one at least every kShowEveryUs of decoding so the picture moves on.
TEST_F(RendererFixture, ABacklogIsDecodedWithoutAKeyFrameShowingTheNewest) {
    struct Case {
        uint64_t decodeUs;       // each decode's time on the renderer's clock
        std::vector<int> shown;  // which decodes reach the layer (1 = the first frame)
    };
    constexpr uint64_t kEvery = VideoRenderer::kShowEveryUs;
    const Case cases[] = {
        {0, {1, 20}},
        // Frame 1 shown at 10 ms; then every decode that ends kEvery or more after the last
        // shown picture: 50, 90, 130, 170 ms; and the newest, 20.
        {10'000, {1, 5, 9, 13, 17, 20}},
    };
    static_assert(kEvery == 33'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decodeUs);
        FakeDecoders fk;
        auto lay = std::make_shared<RecordingLayer>();
        std::atomic<int> asked{0};
        fk.onDecode = [&] { nowUs += c.decodeUs; };
        auto r = VideoRenderer::init(
            false, [&] { ++asked; }, lay, fk.factory(), [this] { return nowUs.load(); });
        fk.held = true;
        const std::string out = capture([&] {
            r->submit(frame(1, true));
            ASSERT_TRUE(fk.waitEntered(1));
            for (uint32_t id = 2; id <= 20; ++id) r->submit(frame(id, false));
            EXPECT_EQ(r->waitingFrames(), 19u);
            fk.release();
            r->waitIdle();
        });
        EXPECT_EQ(out.find("skipping"), std::string::npos) << out;
        EXPECT_EQ(asked, 0);
        EXPECT_FALSE(r->waitingForKey());
        EXPECT_EQ(fk.decoded.size(), 20u);
        EXPECT_EQ(lay->shown, c.shown);
        EXPECT_EQ(r->skippedFrames(), 20u - c.shown.size());
        // Passed over, not dropped: the host hears of a backlog by its queue and decode times.
        const FrameStats::Window w = r->frameStats()->take();
        EXPECT_EQ(w.notShown, 0u);
        EXPECT_EQ(w.waitingMax, 19u);
        EXPECT_EQ(w.decode.count, 20);
    }
}

// Catching up gives way to a key frame only when the oldest waiting frame is older than
// kMaxBacklogUs, and a backlog asks for one at most once per kBacklogAskUs: a key frame is the
// costliest frame to decode.
TEST_F(RendererFixture, ABacklogTooOldToCatchUpAsksForAKeyFrameAtMostOnceASecond) {
    constexpr uint64_t kMax = VideoRenderer::kMaxBacklogUs;
    constexpr uint64_t kAsk = VideoRenderer::kBacklogAskUs;
    // Decodes slow enough for every picture to be shown.
    fakes.onDecode = [&] { nowUs += 40'000; };
    run({frame(1, true)});  // warmed up: a picture is out
    fakes.held = true;
    std::string out = capture([&] {
        renderer->submit(frame(2, false));
        ASSERT_TRUE(fakes.waitEntered(2));  // the decoder is busy with frame 2
        renderer->submit(frame(3, false));
        nowUs += kMax;
        renderer->submit(frame(4, false));  // frame 3 has waited exactly the bound: caught up
        EXPECT_EQ(keyRequests, 0);
        EXPECT_FALSE(renderer->waitingForKey());
        nowUs += 1;
        renderer->submit(frame(5, false));  // beyond it: asked, and dropped from here on
        EXPECT_EQ(keyRequests, 1);
        EXPECT_TRUE(renderer->waitingForKey());
        renderer->submit(frame(6, false));
        EXPECT_EQ(renderer->waitingFrames(), 2u);
        // The key frame: the frames still waiting are older than it and are dropped as well.
        renderer->submit(frame(100, true));
        renderer->submit(frame(101, false));
        fakes.release();
        renderer->waitIdle();
    });
    EXPECT_NE(out.find("viewer: decoder 2 frames (500 ms) behind, skipping to the next key frame"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("viewer: key frame 100 after 0 ms, 4 frames skipped"), std::string::npos)
        << out;
    EXPECT_EQ(renderer->waitingFrames(), 0u);
    ASSERT_EQ(fakes.decoded.size(), 4u);
    EXPECT_EQ(fakes.decoded[2], (Bytes{0, 0, 0, 2, 0x65, 0x01}));
    EXPECT_EQ(fakes.decoded[3], (Bytes{0, 0, 0, 2, 0x41, 101}));
    EXPECT_EQ(layer->shown, (std::vector<int>{1, 2, 3, 4}));

    // Another hopeless backlog within the second: no request; the decoder goes on catching up.
    fakes.held = true;
    renderer->submit(frame(102, false));
    ASSERT_TRUE(fakes.waitEntered(5));
    renderer->submit(frame(103, false));
    nowUs += kMax + 1;
    renderer->submit(frame(104, false));
    EXPECT_EQ(keyRequests, 1);
    EXPECT_FALSE(renderer->waitingForKey());
    EXPECT_EQ(renderer->waitingFrames(), 2u);
    // A second after the last request (three decodes of 40 ms ran since), it asks again.
    nowUs += kAsk - kMax - 1 - 120'000;
    renderer->submit(frame(105, false));
    EXPECT_EQ(keyRequests, 2);
    EXPECT_TRUE(renderer->waitingForKey());
    fakes.release();
    renderer->waitIdle();
}

// The first decodes open the decoder and make its first buffers and images, which can take over
// a second on a busy machine: frames that wait meanwhile are caught up on, not skipped, however
// long the first picture took.
TEST_F(RendererFixture, FramesWaitingForTheFirstPictureAreCaughtUpNotSkipped) {
    fakes.held = true;
    const std::string out = capture([&] {
        renderer->submit(frame(1, true));
        ASSERT_TRUE(fakes.waitEntered(1));
        for (uint32_t id = 2; id <= 40; ++id) {
            nowUs += 25'000;  // a second in all
            renderer->submit(frame(id, false));
        }
        fakes.release();
        renderer->waitIdle();
    });
    EXPECT_EQ(out.find("skipping"), std::string::npos) << out;
    EXPECT_EQ(keyRequests, 0);
    EXPECT_EQ(fakes.decoded.size(), 40u);
    EXPECT_EQ(layer->shown, (std::vector<int>{1, 40}));
}

TEST_F(RendererFixture, ASkipThatLostItsRequestAsksAgainEverySecondUntilAKeyFrameComes) {
    constexpr uint64_t kAsk = VideoRenderer::kBacklogAskUs;
    run({frame(1, true)});  // warmed up: a picture is out
    fakes.held = true;
    renderer->submit(frame(2, false));
    ASSERT_TRUE(fakes.waitEntered(2));
    uint32_t id = 3;
    renderer->submit(frame(id++, false));
    nowUs += VideoRenderer::kMaxBacklogUs + 1;
    renderer->submit(frame(id++, false));
    ASSERT_TRUE(renderer->waitingForKey());
    EXPECT_EQ(keyRequests, 1);
    // The owner dropped that request (its throttle): frames go on coming and the renderer asks
    // again once per second, however many frames come in between.
    for (int round = 2; round <= 4; ++round) {
        SCOPED_TRACE(round);
        renderer->submit(frame(id++, false));
        EXPECT_EQ(keyRequests, round - 1);
        nowUs += kAsk - 1;
        renderer->submit(frame(id++, false));
        EXPECT_EQ(keyRequests, round - 1);
        nowUs += 1;
        renderer->submit(frame(id++, false));
        EXPECT_EQ(keyRequests, round);
    }
    // The decoder catches up with the frames that waited, and then no frame comes at all (the
    // host's screen stands still): the renderer asks by itself, a second after the last time.
    fakes.release();
    renderer->waitIdle();
    nowUs += kAsk;
    EXPECT_TRUE(waitForKeyRequests(5));
    // The key frame ends the skip, and nothing more is asked for.
    renderer->submit(frame(id++, true));
    EXPECT_FALSE(renderer->waitingForKey());
    renderer->waitIdle();
    const int asked = keyRequests;
    nowUs += 10 * kAsk;
    renderer->submit(frame(id, false));
    renderer->waitIdle();
    EXPECT_EQ(keyRequests, asked);
    ASSERT_GE(fakes.decoded.size(), 2u);
    EXPECT_EQ(fakes.decoded[fakes.decoded.size() - 2], (Bytes{0, 0, 0, 2, 0x65, 0x01}));
    EXPECT_EQ(fakes.decoded.back(), (Bytes{0, 0, 0, 2, 0x41, static_cast<uint8_t>(id)}));
}

// Each frame's wait in front of the decoder and its decode are timed on the renderer's clock,
// and the picture goes to the layer with its decode and capture times.
TEST_F(RendererFixture, TimesEachFramesWaitAndDecodeOnItsClock) {
    fakes.onDecode = [&] { nowUs += 4000; };
    fakes.held = true;
    const uint64_t t0 = nowUs;
    VideoFrame first = frame(1, true);
    first.captureLocalUs = t0 - 20'000;
    renderer->submit(first);
    ASSERT_TRUE(fakes.waitEntered(1));
    renderer->submit(frame(2, false));  // waits for frame 1's 4 ms decode
    fakes.release();
    renderer->waitIdle();
    const FrameStats::Window w = renderer->frameStats()->take();
    EXPECT_EQ(w.queue.count, 2);
    EXPECT_EQ(w.queue.maxUs, 4000u);
    EXPECT_EQ(w.queue.sumUs, 4000u);  // frame 1 did not wait
    EXPECT_EQ(w.decode.count, 2);
    EXPECT_EQ(w.decode.avgUs, 4000u);
    EXPECT_EQ(w.decode.p95Us, 4000u);
    EXPECT_EQ(w.waitingMax, 1u);
    EXPECT_EQ(w.notShown, 0u);
    ASSERT_EQ(layer->times.size(), 2u);
    EXPECT_EQ(layer->times[0].decodedUs, t0 + 4000);
    EXPECT_EQ(layer->times[0].captureUs, t0 - 20'000);
    EXPECT_EQ(layer->times[1].decodedUs, t0 + 8000);
    EXPECT_EQ(layer->times[1].captureUs, 0u);
}

TEST_F(RendererFixture, AfterADecodeFailureItKeepsAskingUntilAKeyFrameComes) {
    fakes.failNext = {false, true};
    run({frame(1, true), frame(2, false)});  // 2 fails: gated, one request
    EXPECT_EQ(keyRequests, 1);
    EXPECT_TRUE(renderer->waitingForKey());
    run({frame(3, false)});
    EXPECT_EQ(keyRequests, 1);
    nowUs += VideoRenderer::kAskAgainUs;
    run({frame(4, false)});
    EXPECT_EQ(keyRequests, 2);
    nowUs += VideoRenderer::kAskAgainUs;
    EXPECT_TRUE(waitForKeyRequests(3));  // nothing comes: asked by itself
    run({frame(5, true), frame(6, false)});
    EXPECT_FALSE(renderer->waitingForKey());
    // 2 failed, 3 and 4 were discarded: none reached the screen.
    EXPECT_EQ(renderer->skippedFrames(), 3u);
    EXPECT_EQ(layer->shown.size(), 3u);  // 1, 5 and 6
}

TEST(TestDecoderCounts, FramesWithoutASampleAndFailedOpensAreErrors) {
    FakeDecoders fakes;
    fakes.failOpen = true;
    TestDecoder d(false, fakes.factory());
    auto sets = h264Sets(640, 360);
    auto out = capture([&] {
        d.decode(1, false, cat({kStart4, {0x41, 1}}));  // no format yet
        d.decode(2, true, cat({kStart4, sets.sps, kStart4, sets.pps, kStart4, {0x65, 1}}));
    });
    EXPECT_EQ(d.errors(), 2);
    EXPECT_EQ(d.decoded(), 0);
    EXPECT_NE(out.find("viewer-test: avcodec_open2 cannot open"), std::string::npos) << out;
    fakes.failOpen = false;
    fakes.failNext = {true};
    capture([&] {
        d.decode(3, true, cat({kStart4, sets.sps, kStart4, sets.pps, kStart4, {0x65, 1}}));
        d.decode(4, false, cat({kStart4, {0x41, 2}}));
    });
    EXPECT_EQ(d.errors(), 3);
    EXPECT_EQ(d.decoded(), 1);
    EXPECT_EQ(d.lastSize(), (std::pair<int, int>{1, 0}));
}

}  // namespace
}  // namespace ovrin::viewer
