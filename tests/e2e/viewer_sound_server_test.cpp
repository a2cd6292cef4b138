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
// The window must never wait for its sound server. What judges it is the program's own order of
// events, a few steps on its main thread against a 5 s limit: its window is up and the session
// running ("viewer: connected to", logged once the window is shown and the session started;
// "viewer: reconnected to" once a switch's new session runs) before the sound output connecting
// for that session gives up on the frozen server ("viewer: audio output failed", at its 5 s
// connect limit). A window that waited for the sound server would log them the other way round.
// Times are printed, not judged: on a loaded machine a picture may come after that limit.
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
    // Where the program said `text` for the `n`th time (from 1), npos before it has.
    size_t said(const std::string& text, size_t n) const {
        const std::string out = program_->stdoutText();
        size_t p = std::string::npos;
        for (size_t i = 0; i < n; ++i)
            if ((p = out.find(text, p == std::string::npos ? 0 : p + 1)) == std::string::npos)
                break;
        return p;
    }
    // Whether the program had said `first` `n` times before it said `then` `m` times (or has not
    // said that yet).
    bool saidBefore(const std::string& first, size_t n, const std::string& then, size_t m) const {
        const size_t a = said(first, n);
        return a != std::string::npos && a < said(then, m);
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
    constexpr const char* kConnected = "viewer: connected to ";
    constexpr const char* kReconnected = "viewer: reconnected to ";
    constexpr const char* kGaveUp = "viewer: audio output failed";
    startProgram();
    const auto started = sessionStart(1);
    ASSERT_TRUE(started) << "no session\n" << output();
    ASSERT_NE(host_->stdoutText().find("audio=true"), std::string::npos)
        << "the session carries no audio: nothing would wait for the sound server\n"
        << output();
    std::string window;
    QImage shot;
    ASSERT_TRUE(shows(kLeft, std::nullopt, window, shot)) << "no picture\n" << output();
    std::cout << "[ window with its picture " << ms(Clock::now() - *started)
              << " ms after the session started ]\n";
    EXPECT_TRUE(saidBefore(kConnected, 1, kGaveUp, 1)) << "the window waited for the sound server\n"
                                                       << output();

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
    const auto click = [&](int x) {
        return viewerX->run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                            std::to_string(toolbarMiddle) + " click 1");
    };
    ASSERT_EQ(click(tabRight + 20), 0);
    const auto switched = sessionStart(2);
    ASSERT_TRUE(switched) << "the tab started no new session\n" << output();
    const bool repainted = shows(kRight, kLeft, window, shot);
    shot.save(testPicture("frozen-sound-switch").c_str());
    ASSERT_TRUE(repainted) << "the other display never showed\n" << output();
    std::cout << "[ other display's picture " << ms(Clock::now() - *switched)
              << " ms after its session started ]\n";
    EXPECT_TRUE(saidBefore(kReconnected, 1, kGaveUp, 2))
        << "the switch waited for the sound server\n"
        << output();

    // Back to the first display, and the quit asked for as soon as the new session runs: its
    // sound output is connecting to the frozen server then. Quitting does not wait for it: the
    // program is gone before that connect gives up, however long the quit takes on a loaded
    // machine short of that limit.
    ASSERT_EQ(click(tabRight / 2), 0);
    ASSERT_TRUE(pumpUntil([&] { return said(kReconnected, 2) != std::string::npos; }, 60s))
        << "the first tab started no new session\n"
        << output();
    const auto asked = Clock::now();
    ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
    const std::optional<int> status = program_->wait(30s);
    std::cout << "[ quit took " << ms(Clock::now() - asked) << " ms ]\n";
    ASSERT_TRUE(status) << "still running 30 s after SIGTERM\n" << output();
    EXPECT_EQ(*status, 0) << output();
    EXPECT_LT(soundGivenUp(), 3u) << "the quit waited for the sound server\n" << output();
}

// The sound server answers only after the window is up: the sound connects then and plays the
// host's tone on the viewer's machine. It answers as soon as the program says its window is up,
// not once the picture shows, which on a loaded machine may come after the connect's limit.
TEST_F(FrozenViewerSoundServer, SoundWhoseServerAnswersLateStartsPlaying) {
    startProgram();
    const auto started = sessionStart(1);
    ASSERT_TRUE(started) << "no session\n" << output();
    ASSERT_TRUE(program_->waitForOutput("viewer: connected to ", 60s)) << output();
    thaw();
    std::string window;
    QImage shot;
    ASSERT_TRUE(shows(kLeft, std::nullopt, window, shot)) << "no picture\n" << output();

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
