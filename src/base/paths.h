#pragma once
#include <filesystem>
#include <string>

namespace ovrin {

// $HOME, else the password database's home directory.
std::filesystem::path homeDir();
// $XDG_CONFIG_HOME/ovrin (default ~/.config/ovrin): config.json.
std::filesystem::path configDir();
// $XDG_STATE_HOME/ovrin (default ~/.local/state/ovrin): logs, telemetry, the awdl-down marker.
std::filesystem::path stateDir();

// Creates `dir` and its parents; `dir` itself gets mode 0700 because it holds passwords or logs.
// Returns false when it cannot be made.
bool ensurePrivateDir(const std::filesystem::path& dir);

// Creates whichever of `dir` and its parents are missing, each with mode 0700, as the XDG rules
// ask of folders a program makes under the user's base folders; folders that exist keep their
// mode. Returns false when `dir` is not a folder afterwards.
bool createPrivateDirs(const std::filesystem::path& dir);

}  // namespace ovrin
