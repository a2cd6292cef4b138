#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_client.h"
#include "support/xvfb.h"

namespace ovrin::test {

// XDG_RUNTIME_DIR and TMPDIR of a program run by a test: folders inside `home` (made, private
// as a runtime folder must be), so whatever the program or its libraries put there goes when
// the test removes `home`. Without a runtime folder libpulse makes a fresh /tmp/pulse-* folder
// for every new config home and never removes it, and Qt falls back to one of its own in the
// temporary folder; a program the test kills leaves its private temporary folder behind.
std::map<std::string, std::string> privateRunDirs(const std::filesystem::path& home);

// Environment for ovrin and ovrin-host run by tests: a private config/state home (no saved
// hosts, passwords or logs of the machine) with its own runtime and temporary folders, the
// test's X display, Qt on xcb, optionally a network namespace.
Process::Options programEnv(const std::filesystem::path& home, const std::string& display,
                            std::optional<std::string> netns = std::nullopt);

// Starts ovrin-host with `password` (plus `extraArgs`) on a free port triple, set in `port`;
// retries when the ports were taken meanwhile. Returns once its banner is complete ("password:"
// is its last line), or none.
std::unique_ptr<Process> startHostProgram(uint16_t& port, const std::string& password,
                                          const Process::Options& options,
                                          const std::vector<std::string>& extraArgs = {});

// A private Xvfb whose root window cycles through four solid colours every `period` (zero: as
// fast as they can be set), so a capture always finds a changed screen. The painter goes before the
// X server.
struct ChangingDesktop {
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<Process> painter;
};
std::optional<ChangingDesktop> startChangingDesktop(const Xvfb::Options& options,
                                                    std::chrono::milliseconds period,
                                                    std::string* why = nullptr);

// A test viewer's Hello to ovrin-host: `password`, 30 fps at `kbps`, telemetry on.
TestClient::Options viewerOptions(uint16_t port, const std::string& password, uint32_t kbps);

}  // namespace ovrin::test
