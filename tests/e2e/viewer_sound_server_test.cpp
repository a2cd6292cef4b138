// The ovrin program as a user runs it, beside a sound server of its own that accepts connections
// and then never answers (a private PulseAudio under SIGSTOP), against a real ovrin-host with two
// displays and a working sound server of its own, so the session carries audio. The viewer
// window appears and shows its picture at once when the session starts, and again when a display
// tab switches the stream; the program quits at once; and sound whose server answers late plays.
#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "e2e/two_screens.h"
#include "platform/x11_draw.h"
#include "support/host_program.h"
#include "support/pulse_server.h"
#include "support/test_folder.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The host's two displays, side by side, each in a colour of its own.
constexpr uint32_t kLeft = 0x2060C0, kRight = 0xE08020;
// From a session's start on the host to its picture in the window. Meant to be well under a
// second; with eight builds beside it, opening took 0.8 to 3.6 s (once 5.7 s) and a switch 0.2 to
// 0.8 s. The guard against a window that waits for its sound server is load-proof: the picture
// must come while the sound output still waits (its connect gives up after 5 s). These bounds
// only catch a window that never shows, and leave a loaded two-core machine its room.
constexpr auto kOpenedWithin = 12s;
constexpr auto kSwitchedWithin = 10s;
constexpr double kToneAmplitude = 0.5;

int64_t ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class FrozenViewerSoundServer : public TwoScreens {
  protected:
    void SetUp() override {
        TwoScreens::SetUp();
        if (IsSkipped()) return;
        std::string why;
        hostPulse_ = PulseServer::start(&why);
        if (!hostPulse_) GTEST_SKIP() << "PulseAudio unavailable: " << why;
        viewerPulse_ = PulseServer::start(&why);
        if (!viewerPulse_) GTEST_SKIP() << "PulseAudio unavailable: " << why;
        dir_ = freshTestFolder("ovrin-viewer-sound");
        // 60 s of a 440 Hz tone at half scale playing on the host's machine.
        {
            std::ofstream out(dir_ / "tone.raw", std::ios::binary);
            for (int i = 0; i < 48000 * 60; ++i) {
                const auto v = static_cast<int16_t>(
                    std::lround(kToneAmplitude * 32767 * std::sin(2 * M_PI * 440.0 * i / 48000.0)));
                const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF),
                                   char((v >> 8) & 0xFF)};
                out.write(b, 4);
            }
        }
        tone_ = hostPulse_->playRaw((dir_ / "tone.raw").string());
        ASSERT_TRUE(tone_);

        desk_ = Xvfb::start(
            {1280, 480, 24, {{"LEFT", 640, 480, 0, 0, true}, {"RIGHT", 640, 480, 640, 0}}}, &why);
        ASSERT_TRUE(desk_) << why;
        fillRoot(0, 0, 640, 480, kLeft);
        fillRoot(640, 0, 640, 480, kRight);
        fs::create_directories(dir_ / "host");
        auto env = programEnv(dir_ / "host", desk_->display());
        env.env["PULSE_SERVER"] = hostPulse_->server();
        host_ = startHostProgram(port_, kPassword, env, {"--telemetry-log", ""});
        ASSERT_TRUE(host_) << "ovrin-host did not start";

        ASSERT_EQ(::kill(viewerPulse_->pid(), SIGSTOP), 0);
        frozen_ = true;
    }
    void TearDown() override {
        program_.reset();
        // The sound server always runs again, whatever failed on the way.
        thaw();
        host_.reset();
        desk_.reset();
        tone_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void thaw() {
        if (frozen_) ::kill(viewerPulse_->pid(), SIGCONT);
        frozen_ = false;
    }

    // `ovrin <host>` on B, its sound going to the viewer's (frozen) sound server.
    void startProgram() {
        fs::create_directories(dir_ / "viewer");
        program_ =
            startOvrin(dir_ / "viewer",
                       {"127.0.0.1", "--port", std::to_string(port_), "--password", kPassword},
                       {{"PULSE_SERVER", viewerPulse_->server()}});
        ASSERT_TRUE(program_);
    }
    std::string output() const {
        return "host:\n" + host_->stdoutText() + "\nprogram:\n" + program_->stdoutText() +
               program_->stderrText();
    }
    // How often the program said so far that its sound output gave up on the server.
    size_t soundGivenUp() const {
        const std::string out = program_->stdoutText() + program_->stderrText();
        size_t n = 0;
        for (size_t p = 0; (p = out.find("viewer: audio output failed", p)) != std::string::npos;
             ++p)
            ++n;
        return n;
    }
    size_t sessionsStarted() const {
        const std::string out = host_->stdoutText();
        size_t n = 0;
        for (size_t p = 0; (p = out.find("session started for ", p)) != std::string::npos; ++p) ++n;
        return n;
    }
    // Waits until the host has started its `n`th session; when it did.
    std::optional<Clock::time_point> sessionStart(size_t n) const {
        if (!pumpUntil([&] { return sessionsStarted() >= n; }, 60s)) return std::nullopt;
        return Clock::now();
    }
    // Waits until the program's viewer window shows `colour` and not `gone`; leaves the window
    // and its shot.
    bool shows(uint32_t colour, std::optional<uint32_t> gone, std::string& window, QImage& shot,
               std::chrono::milliseconds timeout = 40s) const {
        return pumpUntil(
            [&] {
                auto id = viewerWindowOf(program_->pid());
                if (!id) return false;
                window = *id;
                shot = grabWindow(window);
                auto box = colourBox(shot, colour);
                return box && box->width() > 100 && (!gone || !colourBox(shot, *gone));
            },
            timeout);
    }

    std::unique_ptr<PulseServer> hostPulse_, viewerPulse_;
    std::unique_ptr<Process> tone_;
    std::unique_ptr<Xvfb> desk_;
    fs::path dir_;
    uint16_t port_ = 0;
    std::unique_ptr<Process> host_;
    std::unique_ptr<Process> program_;
    bool frozen_ = false;
};

TEST_F(FrozenViewerSoundServer, TheWindowShowsAtOnceAtConnectAndAtADisplaySwitchAndQuitsAtOnce) {
    startProgram();
    const auto started = sessionStart(1);
    ASSERT_TRUE(started) << "no session\n" << output();
    ASSERT_NE(host_->stdoutText().find("audio=true"), std::string::npos)
        << "the session carries no audio: nothing would wait for the sound server\n"
        << output();
    std::string window;
    QImage shot;
    ASSERT_TRUE(shows(kLeft, std::nullopt, window, shot)) << "no picture\n" << output();
    const auto appeared = Clock::now() - *started;
    // The picture came while the sound output still waited for its server.
    EXPECT_EQ(soundGivenUp(), 0u) << "the window waited for the sound server\n" << output();
    std::cout << "[ window with its picture " << ms(appeared)
              << " ms after the session started ]\n";
    EXPECT_LT(appeared, kOpenedWithin) << output();

    // The display tabs show in the toolbar above the picture: the current one is the only pure
    // white across the toolbar's middle, on its left; the next one starts 3 points further.
    int tabRight = 0, toolbarMiddle = 0;
    ASSERT_TRUE(pumpUntil(
        [&] {
            shot = grabWindow(window);
            auto picture = colourBox(shot, kLeft);
            if (!picture) return false;
            toolbarMiddle = picture->top() / 2;
            tabRight = 0;
            for (int x = 0; x < shot.width() / 2; ++x)
                if ((shot.pixel(x, toolbarMiddle) & 0xFFFFFF) == 0xFFFFFF) tabRight = x;
            return tabRight > 20;
        },
        40s))
        << "no display tabs\n"
        << output();
    ASSERT_EQ(
        viewerX->run("xdotool mousemove --window " + window + " " + std::to_string(tabRight + 20) +
                     " " + std::to_string(toolbarMiddle) + " click 1"),
        0);
    const auto switched = sessionStart(2);
    ASSERT_TRUE(switched) << "the tab started no new session\n" << output();
    const bool repainted = shows(kRight, kLeft, window, shot);
    const auto took = Clock::now() - *switched;
    shot.save("/tmp/ovrin-frozen-sound-switch.png");
    ASSERT_TRUE(repainted) << "the other display never showed\n" << output();
    // The first session's output may have given up by now; the new session's still waits.
    EXPECT_LE(soundGivenUp(), 1u) << "the switch waited for the sound server\n" << output();
    std::cout << "[ other display's picture " << ms(took) << " ms after its session started ]\n";
    EXPECT_LT(took, kSwitchedWithin) << output();

    // The new session's sound output is still connecting to the frozen server: quitting does
    // not wait for it.
    const auto asked = Clock::now();
    ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
    const std::optional<int> status = program_->wait(2500ms);
    std::cout << "[ quit took " << ms(Clock::now() - asked) << " ms ]\n";
    ASSERT_TRUE(status) << "still running after SIGTERM\n" << output();
    EXPECT_EQ(*status, 0) << output();
}

// The sound server answers only after the window is up: the sound connects then and plays the
// host's tone on the viewer's machine.
TEST_F(FrozenViewerSoundServer, SoundWhoseServerAnswersLateStartsPlaying) {
    startProgram();
    const auto started = sessionStart(1);
    ASSERT_TRUE(started) << "no session\n" << output();
    std::string window;
    QImage shot;
    ASSERT_TRUE(shows(kLeft, std::nullopt, window, shot)) << "no picture\n" << output();
    thaw();

    const fs::path recording = dir_ / "out.raw";
    Process::Options rec;
    rec.env["PULSE_SERVER"] = viewerPulse_->server();
    auto recorder = Process::start(
        {"sh", "-c",
         "exec parec --raw --format=s16le --rate=48000 --channels=2 --latency-msec=10 -d " +
             viewerPulse_->sink() + ".monitor > " + recording.string()},
        rec);
    ASSERT_TRUE(recorder);
    const double toneRms = kToneAmplitude / std::sqrt(2.0);
    const bool playing = pumpUntil(
        [&] {
            auto rms = recentRms(recording, 200);
            return rms && std::abs(*rms - toneRms) <= 0.1 * toneRms;
        },
        30s);
    EXPECT_TRUE(playing) << "level " << recentRms(recording, 200).value_or(-1) << ", want "
                         << toneRms << "\n"
                         << output();
}

}  // namespace
}  // namespace ovrin::test
