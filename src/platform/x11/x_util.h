#pragma once
// Shared by the X11 implementations only: X11 headers must not reach other folders.
#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace ovrin::platform::x11 {

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
// One X connection. Each component opens its own: Xlib connections are not shared across
// threads here.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens `name`, or $DISPLAY when empty; null when no server answers.
DisplayPtr openDisplay(const std::string& name = "");

// Catches X errors raised by calls made while it lives (on any connection of this process),
// instead of Xlib's default handler exiting the process. Syncs the display before reading.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;
    // The last error code seen (0 = none), after an XSync.
    int errorCode();

private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*);
};

}  // namespace ovrin::platform::x11
