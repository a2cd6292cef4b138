// The host's sound out of the viewer: a real ovrin-host records the monitor of its own private
// PulseAudio null sink, where a tone is playing; the viewer's AudioPlayer plays what arrives into
// a second private PulseAudio, whose monitor is recorded. The tone comes out at its level, and
// after a gap in the packets (the player runs dry) playback starts again at that level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/host_program.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/xvfb.h"
#include "viewer/audio_player.h"
#include "viewer/viewer_session.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kAmplitude = 0.5;
const double kToneRms = kAmplitude / std::sqrt(2.0);

// 60 s of a 440 Hz tone at half scale, both channels, s16le 48 kHz.
void writeTone(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 48000 * 60; ++i) {
        const auto v = static_cast<int16_t>(
            std::lround(kAmplitude * 32767 * std::sin(2 * M_PI * 440.0 * i / 48000.0)));
        const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF),
                           char((v >> 8) & 0xFF)};
        out.write(b, 4);
    }
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(ViewerAudio, HostToneComesOutOfTheViewersSinkAtItsLevelAndRestartsAfterAGap) {
    std::string why;
    auto x = Xvfb::start({320, 240, 24, {}}, &why);
    ASSERT_TRUE(x) << why;
    OVRIN_PULSE_OR_SKIP(hostPulse);
    OVRIN_PULSE_OR_SKIP(viewerPulse);  // PULSE_SERVER of this process: the viewer's
    const fs::path dir =
        fs::temp_directory_path() / ("ovrin-viewer-audio-" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path d;
        ~Cleanup() { fs::remove_all(d); }
    } cleanup{dir};

    writeTone(dir / "tone.raw");
    auto tone = hostPulse->playRaw((dir / "tone.raw").string());
    ASSERT_TRUE(tone);

    auto env = programEnv(dir, x->display());
    env.env["PULSE_SERVER"] = hostPulse->server();
    uint16_t port = 0;
    auto host = startHostProgram(port, "271828", env, {"--telemetry-log", ""});
    ASSERT_TRUE(host);

    const fs::path recording = dir / "out.raw";
    Process::Options rec;
    rec.env["PULSE_SERVER"] = viewerPulse->server();
    auto recorder = Process::start(
        {"sh", "-c",
         "exec parec --raw --format=s16le --rate=48000 --channels=2 --latency-msec=10 -d " +
             viewerPulse->sink() + ".monitor > " + recording.string()},
        rec);
    ASSERT_TRUE(recorder);

    viewer::ViewerParams p;
    p.host = "127.0.0.1";
    p.port = port;
    p.password = "271828";
    p.clipboard = false;
    auto session = viewer::ViewerSession::connect(p);
    ASSERT_TRUE(session->info().audio) << "the host did not grant audio";
    viewer::AudioPlayer player;
    ASSERT_TRUE(player.start());
    std::atomic<bool> gap{false};
    session->setOnAudio([&](uint32_t seq, uint32_t rate, uint8_t ch, ByteSpan s) {
        if (!gap) player.push(seq, rate, ch, s);
    });
    session->start();

    auto atLevel = [&] {
        auto rms = recentRms(recording, 200);
        return rms && std::abs(*rms - kToneRms) <= 0.1 * kToneRms;
    };
    auto silent = [&] {
        auto rms = recentRms(recording, 100);
        return rms && *rms < 0.01;
    };
    EXPECT_TRUE(waitFor(atLevel, 20s))
        << "level " << recentRms(recording, 200).value_or(-1) << ", want " << kToneRms;
    gap = true;
    EXPECT_TRUE(waitFor(silent, 10s)) << "no silence during the gap";
    EXPECT_FALSE(player.playing());
    gap = false;
    EXPECT_TRUE(waitFor(atLevel, 10s))
        << "after the gap: level " << recentRms(recording, 200).value_or(-1);
    // Waited for, not read once: on a loaded machine one late packet can run the 30 ms buffer
    // dry for a moment, and the player is then pre-buffering again while the tone plays on.
    EXPECT_TRUE(waitFor([&] { return player.playing(); }, 10s)) << "not playing after the gap";

    session->setOnAudio({});
    session->close();
    player.stop();
}

}  // namespace
}  // namespace ovrin::test
