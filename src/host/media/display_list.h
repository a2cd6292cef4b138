#pragma once
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "platform/displays.h"
#include "wire/display_list.h"

namespace ovrin::host {

using wire::DisplayInfo;

// The host's displays, main display first; empty when the display server cannot be read. Any
// thread; the X11 look-up runs on the caller's thread over a connection of its own.
std::vector<DisplayInfo> listDisplays();
std::vector<DisplayInfo> listDisplays(platform::DisplaySource& source);

// The host's displays over one connection kept for the lister's life, opened by the first call
// that finds an X server: for a caller that asks again and again (discovery's answers), which
// would otherwise open a connection each time. Any thread; calls run one at a time.
class DisplayLister {
  public:
    std::vector<DisplayInfo> list();

  private:
    std::mutex mu_;
    std::unique_ptr<platform::DisplaySource> source_;
};

// Monitors as displays: ids and names as the monitors give them ("Display <id>" when unnamed),
// points = pixels. The primary monitor is the main display and comes first, the others keep their
// order; when none is marked primary the first one is the main display.
std::vector<DisplayInfo> displaysFromMonitors(std::span<const platform::Monitor> monitors);

// Appends the wire form DisplayList of the first 16 entries.
void displayListWire(std::span<const DisplayInfo> displays, ByteWriter& message);

}  // namespace ovrin::host
