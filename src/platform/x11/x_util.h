#pragma once
// Shared by the X11 implementations only: X11 headers must not reach other folders.
#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace ovrin::platform::x11 {

// Forgets what this file's error routing knows of `display` (before it is closed).
void forgetDisplay(Display* display);
// Stops counting `display` as one of this process's own connections (after it is closed).
void disown(Display* display);

struct DisplayCloser {
    void operator()(Display* d) const {
        if (!d) return;
        forgetDisplay(d);
        XCloseDisplay(d);
        disown(d);
    }
};
// One X connection. Each component opens its own: Xlib connections are not shared across
// threads here.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens `name`, or $DISPLAY when empty; null when no server answers. A break of the connection
// never exits the process: its calls fail from then on (see platform/display_server.h).
DisplayPtr openDisplay(const std::string& name = "");

// Makes X errors on `display` non-fatal for its whole life: each is logged (a few at most) and
// dropped, with no round trip or lock per request. For a connection whose requests cannot be
// checked one by one without waiting (input injection).
void tolerateErrors(Display* display);

// Catches X errors raised on `display` by calls made while it lives, instead of Xlib's default
// handler exiting the process. Syncs the display before reading. Traps on one connection nest;
// traps on different connections never wait for each other, so one component's round trips
// never hold up another's.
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
};

}  // namespace ovrin::platform::x11
