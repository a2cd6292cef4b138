#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace ovrin {

std::string formatLogLine(std::string_view message, long long epochUs) {
    // Integer arithmetic first so the three decimals round exactly as "%.3f" of the remainder.
    long long remUs = epochUs % (100000LL * 1000000LL);
    double seconds = static_cast<double>(remUs) / 1e6;
    char stamp[32];
    int n = std::snprintf(stamp, sizeof stamp, "[%.3f] ", seconds);
    std::string line;
    line.reserve(static_cast<size_t>(n) + message.size() + 1);
    line.append(stamp, static_cast<size_t>(n));
    line.append(message);
    line.push_back('\n');
    return line;
}

void log(std::string_view message) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    std::string line = formatLogLine(message, us);
    // One write(2) per line: the kernel keeps it whole for pipes and files, and no stdio lock
    // is shared with other threads' printf.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

}  // namespace ovrin
