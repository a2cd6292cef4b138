/*
 * Runs a PulseAudio daemon out of a temporary directory and measures the loudness of recordings.
 * The start method writes the daemon's script, launches it, polls with pactl until it answers, and
 * only then points the test process's PULSE_SERVER at it. The destructor puts the variable back,
 * stops the daemon and deletes the directory, in that order. Commands and players started through
 * the object are given the server's address explicitly.
 */
#include "support/pulse_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace ovrin::test {

std::unique_ptr<PulseServer> PulseServer::start(std::string* why) {
    auto fail = [&](const std::string& m) -> std::unique_ptr<PulseServer> {
        if (why) *why = m;
        return nullptr;
    };
    if (shell("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") != 0)
        return fail("pulseaudio or pactl is not installed");
    char tmpl[] = "/tmp/ovrin-pulse-XXXXXX";  // mkdtemp makes it 0700: the socket stays private
    if (!mkdtemp(tmpl)) return fail("mkdtemp failed");
    auto p = std::unique_ptr<PulseServer>(new PulseServer());
    p->dir_ = tmpl;
    p->server_ = "unix:" + p->dir_ + "/native";
    {
        // The inner scope closes the stream, so the whole script is on disk before the daemon
        // reads it.
        std::ofstream conf(p->dir_ + "/default.pa");
        conf << "load-module module-null-sink sink_name=" << p->sink_ << " rate=48000 channels=2\n"
             << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << p->dir_
             << "/native\n"
             << "set-default-sink " << p->sink_ << "\n";
    }
    Process::Options po;
    po.env = {{"XDG_RUNTIME_DIR", p->dir_},
              {"HOME", p->dir_},
              {"PULSE_RUNTIME_PATH", p->dir_ + "/runtime"},
              {"PULSE_STATE_PATH", p->dir_ + "/state"}};
    // -n: only our script; no idle exit; no pid file, so it never meets a user's daemon.
    p->proc_ =
        Process::start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                        "--disallow-exit", "--use-pid-file=no", "--system=false",
                        "--log-target=stderr", "--log-level=error", "-F", p->dir_ + "/default.pa"},
                       po);
    if (!p->proc_) return fail("pulseaudio could not be started");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p->run("pactl info >/dev/null 2>&1") != 0) {
        // A daemon that died is reported at once with its own error text, rather than after the
        // full 10 s.
        if (!p->proc_->running()) return fail("pulseaudio exited: " + p->proc_->stderrText());
        if (std::chrono::steady_clock::now() > deadline)
            return fail("pulseaudio did not answer within 10 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The old value has to be saved before setenv replaces it; hadServer_ tells an unset variable
    // from an empty one.
    if (const char* s = std::getenv("PULSE_SERVER")) {
        p->hadServer_ = true;
        p->previousServer_ = s;
    }
    setenv("PULSE_SERVER", p->server_.c_str(), 1);
    return p;
}

PulseServer::~PulseServer() {
    if (hadServer_)
        setenv("PULSE_SERVER", previousServer_.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    // Destroying the process stops the daemon, so it no longer uses the directory when that is
    // removed.
    proc_.reset();
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(dir_, ec);
}

int PulseServer::run(const std::string& command) const {
    // The assignment in front reaches the daemon even during start, before the test's own
    // environment points there.
    return shell("PULSE_SERVER='" + server_ + "' " + command);
}

std::unique_ptr<Process> PulseServer::playRaw(const std::string& path) const {
    Process::Options po;
    po.env = {{"PULSE_SERVER", server_}};
    // The caller owns the player: destroying the returned Process stops the playback.
    return Process::start({"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                           "--channels=2", "--device=" + sink_, path},
                          po);
}

// RMS (full scale 1) of the last `ms` of a growing raw s16le stereo recording; none while the
// file is shorter.
std::optional<double> recentRms(const std::filesystem::path& path, int ms) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // 48 frames per ms at 4 bytes each (two channels of 16 bits): 100 ms is 19200 bytes.
    const size_t want = static_cast<size_t>(ms) * 48 * 4;
    if (ec || size < want) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    // Rounding the size down to a whole frame keeps samples aligned while the recorder is
    // mid-write: 19203 bytes count as 19200.
    in.seekg(static_cast<std::streamoff>((size / 4) * 4 - want));
    std::vector<char> buf(want);
    if (!in.read(buf.data(), static_cast<std::streamsize>(want))) return std::nullopt;
    double sum = 0;
    for (size_t i = 0; i + 1 < want; i += 2) {
        // Low byte first; the cast to int16_t restores the sign, so bytes 00 80 give -32768.
        const auto v = static_cast<int16_t>(uint8_t(buf[i]) | uint8_t(buf[i + 1]) << 8);
        sum += (v / 32768.0) * (v / 32768.0);
    }
    return std::sqrt(sum / static_cast<double>(want / 2));
}

}  // namespace ovrin::test
