#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::host {

// Keeps a connection flood from flooding the log: of the lines of one kind from one source (say,
// "wrong password" from 10.0.0.7) the first few are written, and what follows within the window
// is only counted and written as one line with the count when the window ends; a flood that goes
// on costs one line a window per kind and source. A person retrying now and then sees every
// line. Past `maxEntries` kinds and sources at once, new
// sources share one count per kind, so many addresses cost no more. Pure: the caller passes the
// time, writes the lines it gets back and calls `due` by `nextDueUs`.
class RefusalLog {
  public:
    struct Policy {
        std::chrono::microseconds window{std::chrono::seconds(1)};
        // Lines written before counting starts, when a kind and source show up anew.
        int64_t burst = 3;
        size_t maxEntries = 32;
    };

    RefusalLog() = default;
    explicit RefusalLog(Policy policy) : policy_(policy) {}

    // One event; returns the lines to write now, in order (counts of ended windows first).
    // `kind` names what happened ("wrong password"): the shared count is written under it.
    std::vector<std::string> add(std::string_view kind, std::string_view source, std::string line,
                                 uint64_t nowUs);
    // The counts of windows ended by `nowUs`.
    std::vector<std::string> due(uint64_t nowUs);
    // When `due` next has work; none while nothing is held.
    std::optional<uint64_t> nextDueUs() const;

    struct Entry {
        uint64_t sinceUs = 0;   // the window's start
        uint64_t untilUs = 0;   // and end
        int64_t burstLeft = 0;  // events still to be written one by one
        int64_t seen = 0;       // events in this window
        int64_t held = 0;       // of them counted, not written
        std::string lastLine;
        bool shared = false;  // the count of sources past the bound
    };

  private:
    Policy policy_;
    std::map<std::pair<std::string, std::string>, Entry> entries_;
};

}  // namespace ovrin::host
