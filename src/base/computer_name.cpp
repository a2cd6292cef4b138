/*
 * Takes the first non-empty PRETTY_HOSTNAME value in the file, then the kernel's host name, then
 * "localhost", so the result is never empty.
 */
#include "base/computer_name.h"

#include <unistd.h>

#include <fstream>

namespace ovrin {

namespace {

// machine-info is an environment-style file: KEY=value, the value optionally quoted with shell
// escapes.
std::string unquote(std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        char q = v.front();
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            // Backslash escapes count only inside double quotes; the bound keeps a backslash just
            // before the closing quote from pulling that quote into the value.
            if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return v;
}

}  // namespace

std::string computerName(const std::string& machineInfo) {
    std::ifstream f(machineInfo);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) {
            std::string v = unquote(line.substr(16));
            if (!v.empty()) return v;
        }
    }
    // The last byte stays zero, so even a truncated name is terminated.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
    return "localhost";
}

}  // namespace ovrin
