/*
 * Checks how captured audio blocks become interleaved 16-bit chunks, and how the capture object
 * behaves when its source fails or hangs. The conversion tests share one helper that copies the
 * samples of each callback into owned chunks, so counts, rates and times can be compared
 * afterwards. The capture tests put a fake source under the real capture object. The hanging fake
 * shares a mutex-guarded state object with its test, which can then deliver blocks by hand,
 * release the blocked stop and see the source destroyed.
 */
#include "host/media/audio_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>

namespace ovrin::host {
namespace {

using platform::AudioBlock;
using namespace std::chrono_literals;

struct Chunk {
    std::vector<int16_t> samples;
    int channels, rate;
    uint64_t ptsUs;
};

std::vector<Chunk> convert(const AudioBlock& b) {
    std::vector<Chunk> out;
    convertAudioBlock(b, [&](std::span<const int16_t> s, int ch, int rate, uint64_t pts) {
        // Copies the span, so the collected chunks do not depend on the converter's own buffer
        // after the callback returns.
        out.push_back({{s.begin(), s.end()}, ch, rate, pts});
    });
    return out;
}

template <class T>
ByteSpan bytesOf(const std::vector<T>& v) {
    // Refers to the vector's memory without copying it, so the vector must outlive the block. The
    // length is in bytes: three int16_t samples give 6.
    return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

TEST(AudioConversion, ChunksOfAtMost240FramesFiveMsApart) {
    std::vector<int16_t> pcm(1000 * 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i);
    // The fields are rate, flags, channels, frames, buffers and time in µs. Flags of 0 mean
    // interleaved 16-bit input. 1000 frames split into four chunks of 240 and a rest of 40.
    AudioBlock b{48000, 0, 2, 1000, {bytesOf(pcm)}, 1'000'000};
    auto chunks = convert(b);
    ASSERT_EQ(chunks.size(), 5u);
    const size_t frames[] = {240, 240, 240, 240, 40};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(chunks[i].samples.size(), frames[i] * 2);
        EXPECT_EQ(chunks[i].channels, 2);
        EXPECT_EQ(chunks[i].rate, 48000);
        EXPECT_EQ(chunks[i].ptsUs, 1'000'000 + 5000 * i);
    }
    // Each sample holds its own index, so chunk 1 must begin at 240 * 2 = 480 and the last sample
    // must be 1999; a gap or overlap would shift these values.
    EXPECT_EQ(chunks[1].samples[0], 480);
    EXPECT_EQ(chunks[4].samples.back(), 1999);
}

TEST(AudioConversion, ChannelLayouts) {
    // Six interleaved channels keep the first two; mono stays mono; planar takes buffers 0 and 1.
    std::vector<int16_t> six = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
    auto c6 = convert({48000, 0, 6, 2, {bytesOf(six)}, 0});
    ASSERT_EQ(c6.size(), 1u);
    EXPECT_EQ(c6[0].channels, 2);
    EXPECT_EQ(c6[0].samples, (std::vector<int16_t>{1, 2, 11, 12}));

    std::vector<int16_t> mono = {7, 8, 9};
    auto c1 = convert({44100, 0, 1, 3, {bytesOf(mono)}, 0});
    ASSERT_EQ(c1.size(), 1u);
    EXPECT_EQ(c1[0].channels, 1);
    EXPECT_EQ(c1[0].rate, 44100);
    EXPECT_EQ(c1[0].samples, mono);

    std::vector<float> left = {0.5f, -0.5f}, right = {0.25f, 0.0f};
    auto cp = convert({48000,
                       AudioBlock::kFloat | AudioBlock::kNonInterleaved,
                       2,
                       2,
                       {bytesOf(left), bytesOf(right)},
                       0});
    ASSERT_EQ(cp.size(), 1u);
    // Left and right alternate in the output. Scaling is by 32767 and the fraction is cut toward
    // zero: 0.5 gives 16383.5 and so 16383, and -0.5 gives -16383.
    EXPECT_EQ(cp[0].samples, (std::vector<int16_t>{16383, 8191, -16383, 0}));
}

TEST(AudioConversion, FloatSamplesClampAndNanIsSilence) {
    std::vector<float> in = {1.5f,
                             -1.5f,
                             0.5f,
                             1.0f,
                             -1.0f,
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    auto c =
        convert({48000, AudioBlock::kFloat, 1, static_cast<int64_t>(in.size()), {bytesOf(in)}, 0});
    ASSERT_EQ(c.size(), 1u);
    // The scale is the same on both sides, so -1.0 and everything below it end at -32767, not
    // -32768.
    EXPECT_EQ(c[0].samples,
              (std::vector<int16_t>{32767, -32767, 16383, 32767, -32767, 0, 32767, -32767}));
}

TEST(AudioConversion, ReadsStopAtTheBufferThatArrived) {
    // The description claims more frames (and a second planar buffer) than the data holds.
    std::vector<int16_t> shortPcm = {100, 200, 300};
    auto c = convert({48000, 0, 2, 4, {bytesOf(shortPcm)}, 0});
    ASSERT_EQ(c.size(), 1u);
    // Four stereo frames need eight samples but three arrived. The chunk keeps the described
    // length and the missing five are zero.
    EXPECT_EQ(c[0].samples, (std::vector<int16_t>{100, 200, 300, 0, 0, 0, 0, 0}));

    std::vector<float> onlyLeft = {0.5f};
    auto p = convert(
        {48000, AudioBlock::kFloat | AudioBlock::kNonInterleaved, 2, 2, {bytesOf(onlyLeft)}, 0});
    ASSERT_EQ(p.size(), 1u);
    // The left buffer holds one of two frames and the right one is absent, so only the first
    // output sample carries sound.
    EXPECT_EQ(p[0].samples, (std::vector<int16_t>{16383, 0, 0, 0}));

    // A float block whose byte count is not a whole sample.
    std::vector<uint8_t> odd(6, 0x40);
    auto o = convert({48000, AudioBlock::kFloat, 1, 2, {ByteSpan(odd)}, 0});
    ASSERT_EQ(o.size(), 1u);
    // Six bytes hold one whole float. The second would need bytes 4 to 7, so it must come out as
    // silence, not as a read past the end.
    EXPECT_EQ(o[0].samples[1], 0);
}

TEST(AudioConversion, NothingForEmptyDescriptions) {
    std::vector<int16_t> pcm = {1, 2};
    EXPECT_TRUE(convert({48000, 0, 0, 1, {bytesOf(pcm)}, 0}).empty());
    EXPECT_TRUE(convert({48000, 0, 2, 0, {bytesOf(pcm)}, 0}).empty());
    // A negative frame count must be refused while still signed; as an unsigned size it would be
    // huge.
    EXPECT_TRUE(convert({48000, 0, 2, -5, {bytesOf(pcm)}, 0}).empty());
}

class FailingSource : public platform::AudioSource {
  public:
    Result<void> start(OnBlock, std::chrono::milliseconds) override { return fail("no daemon"); }
    void stop() override {}
};

TEST(AudioCapture, StartFailureIsLoggedAndReportedNotThrown) {
    AudioCapture cap(std::make_unique<FailingSource>());
    ::testing::internal::CaptureStdout();
    // The error text of the source must reach the log line in parentheses, while the caller only
    // sees false.
    EXPECT_FALSE(cap.start());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("capture: audio unavailable (no daemon); continuing with video only"),
              std::string::npos)
        << out;
    cap.stop();
}

// A source whose reading thread hangs on a sound server that stopped answering (a PulseAudio
// under SIGSTOP): its stop waits until the server runs again.
struct FrozenServer {
    // Guards the fields below; cv signals changes of both frozen and destroyed.
    std::mutex mu;
    std::condition_variable cv;
    bool frozen = true;
    bool destroyed = false;
    platform::AudioSource::OnBlock onBlock;

    void thaw() {
        std::lock_guard l(mu);
        frozen = false;
        cv.notify_all();
    }
};

class FrozenSource : public platform::AudioSource {
  public:
    explicit FrozenSource(std::shared_ptr<FrozenServer> server) : server_(std::move(server)) {}
    ~FrozenSource() override {
        // This lock ends with the destructor body, before server_ drops its reference, so the
        // mutex is never destroyed while held.
        std::lock_guard l(server_->mu);
        server_->destroyed = true;
        server_->cv.notify_all();
    }
    Result<void> start(OnBlock onBlock, std::chrono::milliseconds) override {
        std::lock_guard l(server_->mu);
        server_->onBlock = std::move(onBlock);
        return {};
    }
    void stop() override {
        std::unique_lock l(server_->mu);
        // Waiting releases the mutex, so the test can still read the state while stop is blocked.
        server_->cv.wait(l, [&] { return !server_->frozen; });
    }

  private:
    std::shared_ptr<FrozenServer> server_;
};

TEST(AudioCapture, StopDoesNotWaitForAHungSoundServerAndNothingArrivesAfterIt) {
    auto server = std::make_shared<FrozenServer>();
    auto chunks = std::make_shared<std::atomic<int>>(0);
    auto cap = std::make_unique<AudioCapture>(std::make_unique<FrozenSource>(server));
    cap->setOnAudio([chunks](std::span<const int16_t>, int, int, uint64_t) { ++*chunks; });
    ASSERT_TRUE(cap->start());
    platform::AudioSource::OnBlock deliver;
    {
        std::lock_guard l(server->mu);
        // Copied under the lock but called without it, standing in for the source's reading
        // thread.
        deliver = server->onBlock;
    }
    std::vector<int16_t> pcm(240 * 2, 100);
    const AudioBlock block{48000, 0, 2, 240, {bytesOf(pcm)}, 1'000'000};
    deliver(block);
    EXPECT_EQ(chunks->load(), 1);

    auto stopping = std::async(std::launch::async, [&] { cap->stop(); });
    const bool returned = stopping.wait_for(5s) == std::future_status::ready;
    // Without the thaw a failed assertion would hang: the future from std::async waits for its
    // task when destroyed.
    if (!returned) server->thaw();  // let the test end
    ASSERT_TRUE(returned) << "stop waited on the hung sound server";
    cap.reset();
    // The hung read hands over its block late, after the capture is gone: it goes nowhere.
    deliver(block);
    EXPECT_EQ(chunks->load(), 1);
    // Once the server runs again the abandoned source finishes stopping and is freed.
    server->thaw();
    std::unique_lock l(server->mu);
    EXPECT_TRUE(server->cv.wait_for(l, 10s, [&] { return server->destroyed; }));
}

}  // namespace
}  // namespace ovrin::host
