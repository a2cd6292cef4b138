// Audio capture from a private PulseAudio: a tone played into the null sink comes out of the
// monitor capture at its level; a sound server that hangs is given up at the connect limit and
// never holds a stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>

#include "host/media/audio_capture.h"
#include "platform/audio_output.h"
#include "support/pulse_server.h"

namespace ovrin {
namespace {

struct Chunk {
    std::vector<int16_t> samples;
    int channels, rate;
    uint64_t ptsUs;
};

TEST(PulseAudioCapture, ToneInTheDefaultSinkArrivesAtItsLevel) {
    OVRIN_PULSE_OR_SKIP(pulse);
    // 1 kHz for 1.5 s: left at half scale, right at a quarter, so channel order shows too.
    const std::string path = pulse->dir() + "/tone.raw";
    {
        std::ofstream f(path, std::ios::binary);
        for (int i = 0; i < 72000; ++i) {
            const double s = std::sin(2 * M_PI * 1000.0 * i / 48000.0);
            const int16_t lr[2] = {static_cast<int16_t>(16384 * s), static_cast<int16_t>(8192 * s)};
            f.write(reinterpret_cast<const char*>(lr), sizeof lr);
        }
    }
    std::mutex mu;
    std::vector<Chunk> chunks;
    host::AudioCapture capture(platform::AudioSource::create());
    capture.setOnAudio([&](std::span<const int16_t> s, int ch, int rate, uint64_t pts) {
        std::lock_guard g(mu);
        chunks.push_back({{s.begin(), s.end()}, ch, rate, pts});
    });
    ASSERT_TRUE(capture.start());
    auto player = pulse->playRaw(path);
    ASSERT_TRUE(player);
    ASSERT_EQ(player->wait(std::chrono::seconds(15)), 0) << player->stderrText();
    capture.stop();

    std::lock_guard g(mu);
    ASSERT_FALSE(chunks.empty());
    std::vector<double> left, right;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const auto& c = chunks[i];
        ASSERT_EQ(c.channels, 2);
        ASSERT_EQ(c.rate, 48000);
        ASSERT_LE(c.samples.size(), 240u * 2);
        if (i > 0) {
            ASSERT_GT(c.ptsUs, chunks[i - 1].ptsUs);
        }
        double l = 0, r = 0;
        for (size_t k = 0; k + 1 < c.samples.size(); k += 2) {
            l += double(c.samples[k]) * c.samples[k];
            r += double(c.samples[k + 1]) * c.samples[k + 1];
        }
        const double frames = double(c.samples.size() / 2);
        if (std::sqrt(l / frames) > 2000) {
            left.push_back(std::sqrt(l / frames));
            right.push_back(std::sqrt(r / frames));
        }
    }
    ASSERT_GE(left.size(), 200u) << "less than a second of tone captured";
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    const double wantL = 16384 / std::sqrt(2.0), wantR = 8192 / std::sqrt(2.0);
    EXPECT_NEAR(left[left.size() / 2], wantL, wantL * 0.1);
    EXPECT_NEAR(right[right.size() / 2], wantR, wantR * 0.1);
}

// Keeps a frozen daemon from outliving a failed assertion.
struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
};

TEST(PulseAudioCapture, AFrozenSoundServerIsGivenUpAtTheConnectLimit) {
    OVRIN_PULSE_OR_SKIP(pulse);
    Thaw thaw{pulse->pid()};
    ASSERT_EQ(::kill(pulse->pid(), SIGSTOP), 0);
    auto source = platform::AudioSource::create();
    auto started = std::async(std::launch::async, [&] {
        return source->start([](const platform::AudioBlock&) {}, std::chrono::milliseconds(300));
    });
    // Unbounded, libpulse would wait for the server until it runs again.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the connect waited on the frozen sound server";
    auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sound server not answering") << r.error().text();
}

// The viewer window starts its sound on the main thread: a sound server that hangs must not
// freeze the window.
TEST(PulseAudioOutput, AFrozenSoundServerIsGivenUp) {
    OVRIN_PULSE_OR_SKIP(pulse);
    Thaw thaw{pulse->pid()};
    ASSERT_EQ(::kill(pulse->pid(), SIGSTOP), 0);
    auto output = platform::AudioOutput::create();
    auto started = std::async(std::launch::async,
                              [&] { return output->start([](int64_t, float*, float*) {}); });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the output waited on the frozen sound server";
    auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("sound server not answering", 0), 0u) << r.error().text();
}

// An idle sink's monitor hands over its first audio only about a second after the stream
// starts: a stop before then finds nothing delivered yet.
TEST(PulseAudioCapture, StopNeverWaitsOnTheSoundServer) {
    OVRIN_PULSE_OR_SKIP(pulse);
    Thaw thaw{pulse->pid()};
    auto source = platform::AudioSource::create();
    std::atomic<int> blocks{0};
    ASSERT_TRUE(
        source->start([&](const platform::AudioBlock&) { ++blocks; }, std::chrono::seconds(10)));
    ASSERT_EQ(::kill(pulse->pid(), SIGSTOP), 0);
    auto stopped = std::async(std::launch::async, [&] { source->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "stop waited on the frozen sound server";
    const int atStop = blocks.load();
    ::kill(pulse->pid(), SIGCONT);
    EXPECT_EQ(blocks.load(), atStop) << "a block arrived after stop returned";
}

// A session replaced or ended right after it started stops its audio before the first block:
// that is no reason to claim the sound server hangs.
TEST(PulseAudioCapture, StoppingRightAfterTheStartLogsNothing) {
    OVRIN_PULSE_OR_SKIP(pulse);
    for (int round = 0; round < 2; ++round) {
        host::AudioCapture capture(platform::AudioSource::create(), std::chrono::milliseconds(500));
        capture.setOnAudio([](std::span<const int16_t>, int, int, uint64_t) {});
        ASSERT_TRUE(capture.start());
        ::testing::internal::CaptureStdout();
        capture.stop();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("capture: audio"), std::string::npos)
            << "round " << round << ": " << out;
    }
}

}  // namespace
}  // namespace ovrin
