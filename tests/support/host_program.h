#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace ovrin::test {

// Environment for ovrin and ovrin-host run by tests: a private config/state home (no saved
// hosts, passwords or logs of the machine), the test's X display, Qt on xcb, optionally a
// network namespace.
Process::Options programEnv(const std::filesystem::path& home, const std::string& display,
                            std::optional<std::string> netns = std::nullopt);

// Starts ovrin-host with `password` (plus `extraArgs`) on a free port triple, set in `port`;
// retries when the ports were taken meanwhile. Returns once its banner is complete ("password:"
// is its last line), or none.
std::unique_ptr<Process> startHostProgram(uint16_t& port, const std::string& password,
                                          const Process::Options& options,
                                          const std::vector<std::string>& extraArgs = {});

}  // namespace ovrin::test
