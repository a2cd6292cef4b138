#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace ovrin::test {

// A private PulseAudio daemon for one test or suite: its own runtime directory and socket, a
// null sink ("ovrin_null", 48 kHz stereo) as the default sink, so its monitor is what the host
// records. PULSE_SERVER points at it for the test process while it lives. Runs as root too
// (the daemon only warns). Stopped and its directory removed when destroyed.
class PulseServer {
  public:
    // None (with `why` set) when the daemon cannot be started.
    static std::unique_ptr<PulseServer> start(std::string* why);
    ~PulseServer();

    // "unix:<dir>/native"
    const std::string& server() const { return server_; }
    const std::string& sink() const { return sink_; }
    const std::string& dir() const { return dir_; }
    // The daemon's process (tests freeze it with SIGSTOP to play a sound server that hangs).
    pid_t pid() const { return proc_->pid(); }
    // Runs a shell command with PULSE_SERVER set; returns its exit status.
    int run(const std::string& command) const;
    // Plays a raw s16le 48 kHz stereo file into the null sink in the background.
    std::unique_ptr<Process> playRaw(const std::string& path) const;

  private:
    std::unique_ptr<Process> proc_;
    std::string dir_, server_, sink_ = "ovrin_null";
    std::string previousServer_;
    bool hadServer_ = false;
};

#define OVRIN_PULSE_OR_SKIP(var)                              \
    std::string var##_why;                                    \
    auto var = ::ovrin::test::PulseServer::start(&var##_why); \
    if (!var) GTEST_SKIP() << "PulseAudio unavailable: " << var##_why

// RMS (full scale 1) of the last `ms` of a growing raw s16le stereo 48 kHz recording; none while
// the file is shorter.
std::optional<double> recentRms(const std::filesystem::path& path, int ms);

}  // namespace ovrin::test
