#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config.h"
#include "core/session.h"

namespace ovrin::app {

extern const char* const usage_text;

// What the command line asks for. Parsing is pure: it prints nothing and runs nothing, so the
// whole table of command lines is tested without a process.
struct ShowUsage {};
struct RunDiscover {
    uint16_t port = 47800;
};
struct RunHeadless {
    core::SessionRequest request;
    std::optional<uint64_t> seconds;
    std::optional<std::string> dump;
};
struct RunWindow {
    std::optional<core::SessionRequest> request;
    bool background = false;
};
struct CliError {
    std::string message;  // printed as "error: " + message
};
using CliOutcome = std::variant<ShowUsage, RunDiscover, RunHeadless, RunWindow, CliError>;

// The arguments after the program name with every "-psn_..." argument removed.
std::vector<std::string> program_args(int argc, char** argv);

// Reads the options. `config` gives the saved settings and hosts; `hevc_supported` is asked
// only when a session request is built.
CliOutcome parse_command_line(const std::vector<std::string>& args, const core::Config& config,
                              bool (*hevc_supported)());

// Decimal digits with an optional leading "+", fitting `max`; the error texts are the ones the
// command line prints.
std::variant<uint64_t, std::string> parse_number(const std::string& text, uint64_t max);

// Overwrites the value of every "--password" in the process's argument vector, so other users
// cannot read it in the process list.
void scrub_password(int argc, char** argv);

}  // namespace ovrin::app
