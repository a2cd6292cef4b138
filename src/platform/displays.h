#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ovrin::platform {

// One monitor of the local screen, in pixels of the root window.
struct Monitor {
    uint32_t id = 0;  // stable for this monitor while the X server runs (its name atom)
    std::string name;  // the product name from its EDID where the driver gives one, else the connector
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
    int refreshHz = 0;  // 0 when the mode gives no usable rate
    bool operator==(const Monitor&) const = default;
};

// The monitors of the local display server. Each call reads the layout afresh.
class DisplaySource {
  public:
    virtual ~DisplaySource() = default;
    // In the server's order. A screen without monitor definitions is one monitor covering it.
    virtual Result<std::vector<Monitor>> monitors() = 0;

    // The X11 source on its own connection to $DISPLAY; an error when no server answers.
    static Result<std::unique_ptr<DisplaySource>> create();
};

}  // namespace ovrin::platform
