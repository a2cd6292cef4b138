#pragma once
// Where the program's standard output and error go when nobody watches them.
#include <filesystem>

namespace ovrin::bridge {

// True when `exe` lies outside `buildTree`: the program runs from where it was installed, not
// from the tree it was built in (there a developer reads its output on the spot).
bool runsInstalled(const std::filesystem::path& exe, const std::filesystem::path& buildTree);

// When standard error is not a terminal and the program runs installed: creates `dir`, moves
// host.log aside to host.old.log and points standard output and error at a fresh host.log. While
// another program (of another display) still writes host.log, it is left in place and this one
// adds to it. Every failure leaves the streams where they were. Returns true when it redirected.
bool redirectLogs(const std::filesystem::path& dir);

}  // namespace ovrin::bridge
