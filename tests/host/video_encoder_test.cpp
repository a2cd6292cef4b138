// VideoEncoder logic over a scripted codec: key-frame generations, the newest-frame slot, rate
// changes and restarts, frame ids, stop. The real codecs are in encoder_codec_test.cpp.
#include "host/media/video_encoder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "encoder_collector.h"
#include "host/host_error.h"

namespace ovrin::host {
namespace {

using platform::CodecPacket;
using platform::FramePtr;
using platform::VideoCodec;
using platform::VideoCodecConfig;

// What the scripted codec does with one frame.
enum class Reply { honour, ignoreForce, empty, noPacket, fail };

// State shared between the test and the codec on the encoder's thread. `mu` guards it, and `cv` is
// signalled when an encode call begins, when the hold is lifted and when a codec is destroyed.
struct Script {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Reply> replies;  // then honour
    std::vector<bool> forced;   // per encode call
    std::vector<VideoCodecConfig> opens;
    std::vector<std::pair<int, int>> rates;
    bool liveRate = true;
    bool failOpen = false;
    bool hold = false;  // encode waits while set
    // Counts encode calls begun since the start and does not go down when a call ends.
    int inEncode = 0;
    int closed = 0;  // codecs destroyed

    void release() {
        std::lock_guard g(mu);
        hold = false;
        cv.notify_all();
    }
    // `n` is a running total, not a number of further calls. Returns false after 5 s.
    bool waitInEncode(int n) {
        std::unique_lock g(mu);
        return cv.wait_for(g, std::chrono::seconds(5), [&] { return inEncode >= n; });
    }
};

class ScriptedCodec : public VideoCodec {
  public:
    explicit ScriptedCodec(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    ~ScriptedCodec() override {
        std::lock_guard g(s_->mu);
        ++s_->closed;
        s_->cv.notify_all();
    }
    // Records the call before it waits, so a test can tell that a frame is inside the codec while
    // `hold` keeps it there.
    Result<std::vector<CodecPacket>> encode(const FramePtr&, int64_t pts, bool forceKey) override {
        std::unique_lock g(s_->mu);
        s_->forced.push_back(forceKey);
        ++s_->inEncode;
        s_->cv.notify_all();
        // The wait gives up `mu`, which lets the test inspect the script and call release() while
        // a frame is held.
        s_->cv.wait(g, [&] { return !s_->hold; });
        Reply r = Reply::honour;
        if (!s_->replies.empty()) {
            r = s_->replies.front();
            s_->replies.pop_front();
        }
        if (r == Reply::fail) return fail("scripted failure");
        if (r == Reply::noPacket) return std::vector<CodecPacket>{};
        CodecPacket p;
        p.pts = pts;
        // Without a force the codec makes no key frames by itself, so each key frame in the output
        // goes back to a request from the encoder.
        p.key = forceKey && r == Reply::honour;
        // Reply::empty still returns a packet, only without data, whereas Reply::noPacket returns
        // none; the encoder must treat both as no output.
        if (r != Reply::empty) p.data = {0, 0, 1, static_cast<uint8_t>(p.key ? 0x65 : 0x41), 0xAA};
        return std::vector<CodecPacket>{std::move(p)};
    }
    std::vector<CodecPacket> flush() override { return {}; }
    bool setRate(int fps, int kbps) override {
        std::lock_guard g(s_->mu);
        // The request is recorded even when it is refused. Returning false tells the encoder that
        // this codec cannot change its rate while open.
        s_->rates.emplace_back(fps, kbps);
        return s_->liveRate;
    }
    bool hardware() const override { return false; }
    std::string name() const override { return "scripted"; }

  private:
    std::shared_ptr<Script> s_;
};

using Out = EncodedOut;
using Collector = EncoderCollector;

FramePtr frame(int w = 32, int h = 32) {
    return platform::I420Frame::make(w, h);
}

// `enc` is declared last and so destroyed first, while `out`, which receives its output, still
// exists.
struct Harness {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    Collector out;
    std::shared_ptr<VideoEncoder> enc;

    explicit Harness(uint32_t firstFrameId = 1) {
        VideoEncoder::Options o;
        // The factory holds its own shared_ptr to the script, as does each codec, so the script
        // stays valid for an encoder thread that is still running after a timed-out stop().
        o.codecFactory =
            [s = script](const VideoCodecConfig& c) -> Result<std::unique_ptr<VideoCodec>> {
            std::lock_guard g(s->mu);
            if (s->failOpen) return fail("no codec");
            s->opens.push_back(c);
            return std::make_unique<ScriptedCodec>(s);
        };
        enc = VideoEncoder::create(32, 32, 60, 5000, false, firstFrameId, out.fn(), o);
    }
    ~Harness() {
        // The hold must be lifted before stop(), which would otherwise wait for a frame stuck in
        // encode.
        script->release();
        enc->stop();
    }
    // Submits one frame and waits for the codec to have seen it (and for `outputs` outputs).
    void encodeOne(size_t outputs) {
        // The count is read before submit(), because the encoder's thread may start on the frame
        // at once. Waiting for the next call also keeps a following submit from replacing this
        // frame before it is taken.
        const int before = [&] {
            std::lock_guard g(script->mu);
            return script->inEncode;
        }();
        enc->submit(frame(), 0, 0);
        ASSERT_TRUE(script->waitInEncode(before + 1));
        ASSERT_TRUE(out.waitFor(outputs));
    }
    std::vector<bool> forced() {
        std::lock_guard g(script->mu);
        return script->forced;
    }
};

TEST(VideoEncoder, FirstFrameIsForcedKeyWithFirstFrameId) {
    struct Case {
        // A first id of 0 is turned into 1; other values are used as given.
        uint32_t first, expected;
    } cases[] = {{0, 1}, {1, 1}, {77, 77}};
    for (auto c : cases) {
        Harness h(c.first);
        h.encodeOne(1);
        auto f = h.out.snapshot();
        EXPECT_TRUE(f[0].key);
        EXPECT_EQ(f[0].id, c.expected);
        EXPECT_EQ(h.enc->nextFrameId(), c.expected + 1);
        EXPECT_EQ(h.forced(), std::vector<bool>{true});
    }
}

TEST(VideoEncoder, KeyframeRequestForcesExactlyTheNextFrame) {
    Harness h;
    h.encodeOne(1);
    h.encodeOne(2);
    // The request covers one frame: call 3 is forced and answered with a key frame, and call 4 is
    // back to normal.
    h.enc->raiseForceKeyGen();
    h.encodeOne(3);
    h.encodeOne(4);
    EXPECT_EQ(h.forced(), (std::vector<bool>{true, false, true, false}));
    auto f = h.out.snapshot();
    EXPECT_TRUE(f[2].key);
    EXPECT_FALSE(f[3].key);
    EXPECT_EQ(f[3].id, 4u);
}

// A forced frame that does not come back as a key frame, for whatever reason, must leave the
// request open so the next frame is forced again; only a frame with data takes an id.
TEST(VideoEncoder, UnansweredKeyRequestForcesTheFollowingFrame) {
    struct Case {
        Reply reply;
        size_t outputsAfterFirst;
    } cases[] = {
        {Reply::ignoreForce, 1}, {Reply::empty, 0}, {Reply::noPacket, 0}, {Reply::fail, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reply));
        Harness h;
        h.script->replies = {c.reply};
        h.enc->submit(frame(), 0, 0);
        // The first frame must be in the codec before the second is submitted, or the second could
        // take its place and only one encode call would happen.
        ASSERT_TRUE(h.script->waitInEncode(1));
        h.encodeOne(c.outputsAfterFirst + 1);
        EXPECT_EQ(h.forced(), (std::vector<bool>{true, true}));
        auto f = h.out.snapshot();
        ASSERT_EQ(f.size(), c.outputsAfterFirst + 1);
        EXPECT_TRUE(f.back().key);
        // After ignoreForce the first frame is output as id 1 and the forced one gets 2. In the
        // other three cases nothing was output, so the forced frame still gets 1.
        EXPECT_EQ(f.back().id, c.outputsAfterFirst + 1);
    }
}

TEST(VideoEncoder, NewestFrameWinsWhileTheThreadIsBusy) {
    Harness h;
    h.script->hold = true;
    h.enc->submit(frame(), 0, 100);
    ASSERT_TRUE(h.script->waitInEncode(1));
    // Only one frame can wait: 300 replaces 200 and 400 replaces 300, so two are superseded, and
    // the frames encoded are 100 and 400.
    for (uint64_t cap : {200, 300, 400}) h.enc->submit(frame(), 0, cap);
    h.script->release();
    ASSERT_TRUE(h.script->waitInEncode(2));
    ASSERT_TRUE(h.out.waitFor(2));
    auto s = h.enc->stats();
    EXPECT_EQ(s.superseded, 2);
    EXPECT_EQ(s.dropped, 2);
    EXPECT_EQ(s.encoded, 2);
    EXPECT_EQ(s.keyframes, 1);
    EXPECT_EQ(h.enc->stats().encoded, 0) << "stats reset when read";
}

TEST(VideoEncoder, FrameOfAnotherSizeIsIgnored) {
    Harness h;
    h.enc->submit(frame(64, 32), 0, 0);
    h.encodeOne(1);
    EXPECT_EQ(h.forced().size(), 1u);
}

TEST(VideoEncoder, RateRequestsMergeAndApplyBeforeTheNextFrame) {
    Harness h;
    h.script->hold = true;
    h.enc->submit(frame(), 0, 0);
    ASSERT_TRUE(h.script->waitInEncode(1));
    // Both requests arrive while the codec is held, so they are still pending together when the
    // thread gets to the next frame. Each sets one value and leaves the other alone, which gives a
    // single change to 30 fps and 8000 kbps.
    h.enc->setRate(30, std::nullopt);
    h.enc->setRate(std::nullopt, 8000);
    h.script->release();
    h.encodeOne(2);
    std::lock_guard g(h.script->mu);
    EXPECT_EQ(h.script->rates, (std::vector<std::pair<int, int>>{{30, 8000}}));
    EXPECT_EQ(h.script->opens.size(), 1u);
}

TEST(VideoEncoder, CodecThatCannotChangeLiveIsReopenedWithAKeyframeAndIdsContinue) {
    Harness h;
    h.script->liveRate = false;
    h.encodeOne(1);
    h.encodeOne(2);
    h.enc->setRate(std::nullopt, 700);
    h.encodeOne(3);
    {
        std::lock_guard g(h.script->mu);
        ASSERT_EQ(h.script->opens.size(), 2u);
        // The reopened codec gets the new bitrate together with the 60 fps from creation, since
        // the request left fps unset.
        EXPECT_EQ(h.script->opens[1].kbps, 700);
        EXPECT_EQ(h.script->opens[1].fps, 60);
    }
    // A fresh codec has no earlier picture to refer to, so its first frame is forced to be a key
    // frame.
    EXPECT_EQ(h.forced(), (std::vector<bool>{true, false, true}));
    auto f = h.out.snapshot();
    EXPECT_TRUE(f[2].key);
    EXPECT_EQ(f[2].id, 3u);
}

TEST(VideoEncoder, OutputsAfterTheStopTimeoutAreDropped) {
    Harness h;
    h.encodeOne(1);
    h.script->hold = true;
    h.enc->submit(frame(), 0, 0);
    ASSERT_TRUE(h.script->waitInEncode(2));
    // The encode call is still held, so stop() runs into its 20 ms limit and returns while the
    // thread lives on.
    h.enc->stop(std::chrono::milliseconds(20));
    const uint32_t next = h.enc->nextFrameId();
    // The held frame has not taken an id: the first frame used 1, so a following encoder may start
    // at 2.
    EXPECT_EQ(next, 2u);
    h.enc->submit(frame(), 0, 0);  // ignored: stopped
    h.script->release();
    {
        // The thread finishes the held frame, then closes the codec and ends.
        std::unique_lock g(h.script->mu);
        ASSERT_TRUE(h.script->cv.wait_for(g, std::chrono::seconds(5),
                                          [&] { return h.script->closed == 1; }));
    }
    EXPECT_EQ(h.out.snapshot().size(), 1u);
    EXPECT_EQ(h.enc->nextFrameId(), next) << "a late output took an id the next encoder starts at";
}

TEST(VideoEncoder, StopLetsTheFrameInHandOutWithItsId) {
    Harness h;
    h.script->hold = true;
    h.enc->submit(frame(), 0, 0);
    ASSERT_TRUE(h.script->waitInEncode(1));
    std::thread releaser([&] {
        // The delay gives stop() time to begin waiting while the frame is still in the codec; with
        // its default timeout it must outlast these 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        h.script->release();
    });
    h.enc->stop();
    releaser.join();
    EXPECT_EQ(h.out.snapshot().size(), 1u);
    EXPECT_EQ(h.enc->nextFrameId(), 2u);
}

TEST(VideoEncoder, OpenFailureThrowsEncoderError) {
    VideoEncoder::Options o;
    o.codecFactory = [](const VideoCodecConfig&) -> Result<std::unique_ptr<VideoCodec>> {
        return fail("boom");
    };
    try {
        // The codec is opened within create(), so the failure reaches the caller as an exception
        // and not later on the encoder's thread.
        VideoEncoder::create(
            32, 32, 60, 1000, false, 1, [](Bytes, bool, uint64_t, uint64_t, uint32_t) {}, o);
        FAIL() << "no throw";
    } catch (const HostError& e) {
        EXPECT_EQ(e.kind(), HostError::Kind::encoder);
        EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos);
    }
}

TEST(EncodeStep, HoldsForBacklogAndLeadTime) {
    struct Case {
        const char* name;
        bool pending;
        uint64_t backlog;
        int inFlight;
        // With one frame in flight, the next is taken at max(lastSubmit, lastDone) + svcEst -
        // lead. For 10,000 + 9000 - 2000 the target is 17,000, so at 10,000 there are 7000 us
        // left. An output at 12,000 moves the target to 19,000, which leaves 2000 us at 17,000. In
        // the capped case the remainder would be 109,998 us.
        uint64_t lead, svcEst, lastSubmit, lastDone, now;
        EncodeStep want;
    } cases[] = {
        {"idle takes at once", true, 0, 0, 2000, 9000, 0, 0, 5, {true, 0}},
        {"nothing pending waits", false, 0, 0, 2000, 9000, 0, 0, 5, {false, 0}},
        {"two in flight wait for output", true, 0, 2, 2000, 9000, 0, 0, 5, {false, 0}},
        {"backlog 25000 does not hold", true, 25'000, 0, 2000, 9000, 0, 0, 5, {true, 0}},
        {"backlog 25001 polls every 2 ms", true, 25'001, 0, 2000, 9000, 0, 0, 5, {false, 2000}},
        {"lead: before target waits the rest",
         true,
         0,
         1,
         2000,
         9000,
         10'000,
         0,
         10'000,
         {false, 7000}},
        {"lead: at target takes", true, 0, 1, 2000, 9000, 10'000, 0, 17'000, {true, 0}},
        {"lead: later output moves the target",
         true,
         0,
         1,
         2000,
         9000,
         10'000,
         12'000,
         17'000,
         {false, 2000}},
        {"lead 0 takes at once", true, 0, 1, 0, 9000, 10'000, 0, 10'000, {true, 0}},
        {"no estimate yet takes at once", true, 0, 1, 2000, 0, 10'000, 0, 10'000, {true, 0}},
        {"wait is capped at 50 ms",
         true,
         0,
         1,
         1,
         49'999 + 60'000,
         10'000,
         0,
         10'000,
         {false, 50'000}},
    };
    for (const auto& c : cases) {
        auto got = chooseEncodeStep(c.pending, c.backlog, c.inFlight, c.lead, c.svcEst,
                                    c.lastSubmit, c.lastDone, c.now);
        EXPECT_EQ(got.take, c.want.take) << c.name;
        EXPECT_EQ(got.waitUs, c.want.waitUs) << c.name;
    }
}

TEST(AnnexB, EveryNalUnitGetsAFourByteStartCode) {
    struct Case {
        const char* name;
        // Of the five zeros ahead of the second code in "trailing zeros dropped", two belong to
        // the code and three are padding, since a NAL unit does not end in a zero byte. In 0, 0,
        // 3, 1 the 3 breaks up what would otherwise read as a start code, so the unit is not split
        // there.
        Bytes in, want;
    } cases[] = {
        {"three-byte codes",
         {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2},
         {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}},
        {"four-byte codes kept",
         {0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41},
         {0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41}},
        {"trailing zeros dropped",
         {0, 0, 1, 0x41, 5, 0, 0, 0, 0, 0, 1, 0x41, 6, 0},
         {0, 0, 0, 1, 0x41, 5, 0, 0, 0, 1, 0x41, 6}},
        {"bytes before the first code ignored", {7, 7, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0x41}},
        {"emulation-prevented payload untouched",
         {0, 0, 1, 0x41, 0, 0, 3, 1},
         {0, 0, 0, 1, 0x41, 0, 0, 3, 1}},
        {"empty", {}, {}},
        {"start code only", {0, 0, 0, 1}, {}},
        {"no start code", {1, 2, 3, 4}, {}},
    };
    for (const auto& c : cases) {
        // A fresh buffer for each case, because appendAnnexB adds to what `out` already holds.
        Bytes out;
        appendAnnexB(c.in, out);
        EXPECT_EQ(out, c.want) << c.name;
    }
}

}  // namespace
}  // namespace ovrin::host
