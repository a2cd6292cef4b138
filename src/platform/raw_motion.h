#pragma once
#include <memory>
#include <utility>
#include <vector>

namespace ovrin::platform {

// The motion of the pointer devices as they reported it (X: XInput 2 raw motion), on a
// connection of its own. Warps of the pointer neither add motion nor hide any, so a held pointer
// that is put back in place again and again still gives every device move exactly once.
class RawPointerMotion {
  public:
    // Listens on the display `xDisplay` (a Display*) is connected to; none when no connection can
    // be made or the server lacks XInput 2.2.
    static std::unique_ptr<RawPointerMotion> open(void* xDisplay);
    virtual ~RawPointerMotion() = default;
    // Readable when motion may be waiting.
    virtual int fd() const = 0;
    // Every relative move received since the last call, in order, as (dx, dy) in pixels with y
    // downwards (after the desktop's pointer acceleration). Moves of absolute devices (tablets,
    // touch screens) are left out: they carry positions, not motion.
    virtual std::vector<std::pair<double, double>> take() = 0;
};

}  // namespace ovrin::platform
