#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::platform {

// The system cursor's image: width × height pixels, 4 bytes each in the order B, G, R, A with
// premultiplied alpha (as X keeps cursors), rows top to bottom. The hot spot is in image pixels.
struct CursorImage {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    std::vector<uint8_t> pixels;
};

// Watches the system cursor (XFixes on X11). Not thread-safe: one thread uses it.
class CursorSource {
  public:
    virtual ~CursorSource() = default;
    // Whether the cursor may have changed since the last call; true on the first call. Never
    // waits.
    virtual bool changed() = 0;
    // The current image; none when it cannot be read.
    virtual std::optional<CursorImage> image() = 0;
};

// The XFixes source on its own connection to `display` ($DISPLAY when empty); none when the
// display cannot be opened or has no XFIXES extension.
std::unique_ptr<CursorSource> createCursorSource(const std::string& display = "");

}  // namespace ovrin::platform
