/*
 * Turns the platform's monitors into display records, with one marked main and placed first, and
 * writes such records to a message. The listDisplays without arguments keeps one source for the
 * process and hands it to the overload that queries and converts; a failure at either step gives
 * an empty list.
 */
#include "host/display_list.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/log.h"

namespace ovrin::host {

std::vector<DisplayInfo> displaysFromMonitors(std::span<const platform::Monitor> monitors) {
    std::vector<DisplayInfo> out;
    out.reserve(monitors.size());
    bool anyPrimary =
        std::any_of(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
    bool mainTaken = false;
    for (const auto& m : monitors) {
        DisplayInfo d;
        d.id = m.id;
        d.pixelWidth = m.width;
        d.pixelHeight = m.height;
        // One main display, as the viewer expects: the primary, else the first.
        d.isMain = !mainTaken && (anyPrimary ? m.primary : true);
        // If two monitors are flagged primary, the first sets this and the second stays an
        // ordinary display.
        mainTaken = mainTaken || d.isMain;
        d.name = m.name.empty() ? "Display " + std::to_string(m.id) : m.name;
        out.push_back(std::move(d));
    }
    // Stable, so the others keep their order: ids 4, 7, 9 with 7 as main become 7, 4, 9.
    std::stable_sort(out.begin(), out.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
        return a.isMain && !b.isMain;
    });
    return out;
}

std::vector<DisplayInfo> listDisplays(platform::DisplaySource& source) {
    auto monitors = source.monitors();
    if (!monitors) return {};
    return displaysFromMonitors(*monitors);
}

std::vector<DisplayInfo> listDisplays() {
    static std::mutex mu;
    static std::unique_ptr<platform::DisplaySource> source;
    std::lock_guard g(mu);
    if (!source) {
        auto made = platform::DisplaySource::create();
        // source stays empty on failure, so the next call tries to create it again.
        if (!made) return {};
        source = std::move(*made);
    }
    return listDisplays(*source);
}

void displayListWire(std::span<const DisplayInfo> displays, ByteWriter& message) {
    wire::writeDisplayList(message, displays);
}

}  // namespace ovrin::host
