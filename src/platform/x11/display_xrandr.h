#pragma once
// For the X11 implementations only.
#include <X11/Xlib.h>

#include <vector>

#include "platform/displays.h"

namespace ovrin::platform::x11 {

// XRandR monitors of the default screen (XRRGetMonitors, active ones). No monitor definitions
// (or no RandR) gives the whole screen as one monitor named "screen" whose id is that name's
// atom, so it stays the same id a RandR "screen" monitor would have.
std::vector<Monitor> readMonitors(Display* dpy);

}  // namespace ovrin::platform::x11
