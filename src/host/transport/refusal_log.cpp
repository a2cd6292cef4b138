#include "host/transport/refusal_log.h"

#include <cstdio>

namespace ovrin::host {

using Entry = RefusalLog::Entry;

namespace {

// The source of the count that sources past the bound share; no address looks like it.
constexpr std::string_view sharedSource = "*";

// The count of a window: the last line with how many more like it, or, for the count that
// sources past the bound share, the kind and how many (no one address stands for them).
std::string countLine(const std::string& kind, const Entry& e, uint64_t nowUs) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(nowUs - e.sinceUs) / 1e6);
    if (e.shared)
        return kind + ": " + std::to_string(e.held) + " more from other addresses in the last " +
               secs + " s";
    return e.lastLine + " (" + std::to_string(e.held) + " more like this in the last " + secs +
           " s)";
}

}  // namespace

std::vector<std::string> RefusalLog::due(uint64_t nowUs) {
    std::vector<std::string> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        if (e.untilUs > nowUs) {
            ++it;
            continue;
        }
        if (e.seen == 0) {
            // A quiet window: the next event of this kind is news again.
            it = entries_.erase(it);
            continue;
        }
        if (e.held > 0) out.push_back(countLine(it->first.first, e, nowUs));
        // Still coming: from now on only counted, whatever their pace.
        e.sinceUs = nowUs;
        e.untilUs = nowUs + static_cast<uint64_t>(policy_.window.count());
        e.burstLeft = 0;
        e.seen = 0;
        e.held = 0;
        ++it;
    }
    return out;
}

std::vector<std::string> RefusalLog::add(std::string_view kind, std::string_view source,
                                         std::string line, uint64_t nowUs) {
    std::vector<std::string> out = due(nowUs);
    auto key = std::make_pair(std::string(kind), std::string(source));
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        size_t own = 0;
        for (const auto& [k, e] : entries_)
            if (!e.shared) ++own;
        if (own >= policy_.maxEntries) {
            key.second = sharedSource;
            it = entries_.find(key);
        }
    }
    if (it != entries_.end()) {
        Entry& e = it->second;
        e.seen += 1;
        if (e.burstLeft > 0) {
            e.burstLeft -= 1;
            out.push_back(std::move(line));
        } else {
            e.held += 1;
            e.lastLine = std::move(line);
        }
        return out;
    }
    Entry e;
    e.sinceUs = nowUs;
    e.untilUs = nowUs + static_cast<uint64_t>(policy_.window.count());
    e.burstLeft = policy_.burst - 1;
    e.seen = 1;
    e.shared = key.second == sharedSource;
    entries_.emplace(std::move(key), std::move(e));
    out.push_back(std::move(line));
    return out;
}

std::optional<uint64_t> RefusalLog::nextDueUs() const {
    std::optional<uint64_t> next;
    for (const auto& [k, e] : entries_)
        if (!next || e.untilUs < *next) next = e.untilUs;
    return next;
}

}  // namespace ovrin::host
