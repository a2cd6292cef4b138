#pragma once
#include <string>
#include <string_view>

namespace ovrin {

// Writes "[" + (seconds since the epoch mod 100000, three decimals) + "] " + message + "\n" to
// standard output as one write, so lines from different threads never interleave. The area
// prefix ("capture: ", "viewer: " ...) is the caller's. Never pass a password or a token.
void log(std::string_view message);

// The same line without writing it; `epochUs` is wall-clock microseconds since 1970.
std::string formatLogLine(std::string_view message, long long epochUs);

}  // namespace ovrin
