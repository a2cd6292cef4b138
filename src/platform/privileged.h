#pragma once
#include <string>
#include <vector>

namespace ovrin::platform {

// Runs "/usr/bin/sudo" with `args` (a fixed list: nothing from outside goes into it), standard
// input, output and error on /dev/null, and waits for it. True only for a normal exit with code 0.
bool runPrivileged(const std::vector<std::string>& args);

}  // namespace ovrin::platform
