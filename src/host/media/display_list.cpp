#include "host/media/display_list.h"

#include <algorithm>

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
        mainTaken = mainTaken || d.isMain;
        d.name = m.name.empty() ? "Display " + std::to_string(m.id) : m.name;
        out.push_back(std::move(d));
    }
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
    // A connection per call: a cached one would outlive an X server restart, and Xlib ends the
    // process on a dead connection.
    auto source = platform::DisplaySource::create();
    if (!source) return {};
    return listDisplays(**source);
}

std::vector<DisplayInfo> DisplayLister::list() {
    std::lock_guard l(mu_);
    if (!source_) {
        auto source = platform::DisplaySource::create();
        if (!source) return {};
        source_ = std::move(*source);
    }
    return listDisplays(*source_);
}

void displayListWire(std::span<const DisplayInfo> displays, ByteWriter& message) {
    wire::writeDisplayList(message, displays);
}

}  // namespace ovrin::host
