#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "platform/window_hints.h"
#include "platform/x11/x_util.h"

namespace ovrin::platform {

namespace {

// The window's WM_NORMAL_HINTS as the toolkit last wrote them; no flags when it has none.
XSizeHints normalHintsOf(Display* display, Window window) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display, window, &hints, &supplied)) hints.flags = 0;
    return hints;
}

}  // namespace

bool setContentAspect(void* xDisplay, unsigned long window, int width, int height, int baseWidth,
                      int baseHeight) {
    auto* display = static_cast<Display*>(xDisplay);
    if (!display || window == 0) return false;
    x11::XErrorTrap trap(display);
    // Read, change, write: the toolkit keeps its own minimum size and gravity in the same
    // property and writes it without a ratio whenever its size hints change.
    const XSizeHints hints = normalHintsOf(display, window);
    XSizeHints want = hints;
    if (width > 0 && height > 0) {
        const int g = std::gcd(width, height);
        want.flags |= PAspect | PBaseSize;
        want.min_aspect.x = want.max_aspect.x = width / g;
        want.min_aspect.y = want.max_aspect.y = height / g;
        want.base_width = baseWidth;
        want.base_height = baseHeight;
    } else {
        want.flags &= ~PAspect;
    }
    const bool same =
        want.flags == hints.flags &&
        (!(want.flags & PAspect) ||
         (want.min_aspect.x == hints.min_aspect.x && want.min_aspect.y == hints.min_aspect.y &&
          want.max_aspect.x == hints.max_aspect.x && want.max_aspect.y == hints.max_aspect.y)) &&
        (!(want.flags & PBaseSize) ||
         (want.base_width == hints.base_width && want.base_height == hints.base_height));
    if (!same) XSetWMNormalHints(display, window, &want);
    XFlush(display);
    return trap.errorCode() == 0;
}

bool moveFrame(void* xDisplay, unsigned long window, int frameX, int frameY, int left, int top) {
    auto* display = static_cast<Display*>(xDisplay);
    if (!display || window == 0) return false;
    x11::XErrorTrap trap(display);
    // The window manager reads the place by the gravity in the window's size hints: the frame's
    // corner for north-west (the default), the window's own for static.
    const XSizeHints hints = normalHintsOf(display, window);
    const bool staticGravity = (hints.flags & PWinGravity) && hints.win_gravity == StaticGravity;
    XMoveWindow(display, window, staticGravity ? frameX + left : frameX,
                staticGravity ? frameY + top : frameY);
    XFlush(display);
    return trap.errorCode() == 0;
}

bool pointerButtonHeld(void* xDisplay) {
    auto* display = static_cast<Display*>(xDisplay);
    if (!display) return false;
    x11::XErrorTrap trap(display);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy,
                       &mask))
        return false;
    return trap.errorCode() == 0 &&
           (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
}

namespace {

// The 32-bit items of `window`'s property `name` when it is of `type`; none without it.
std::optional<std::vector<unsigned long>> longProperty(Display* display, Window window,
                                                       const char* name, Atom type) {
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None) return std::nullopt;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, type, &actual, &format, &count,
                           &after, &data) != Success)
        return std::nullopt;
    std::optional<std::vector<unsigned long>> items;
    if (data && actual == type && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.emplace(values, values + count);
    }
    if (data) XFree(data);
    return items;
}

}  // namespace

bool windowManagerAnswersFullScreen(void* xDisplay) {
    auto* display = static_cast<Display*>(xDisplay);
    if (!display) return false;
    x11::XErrorTrap trap(display);
    const Window root = DefaultRootWindow(display);
    // A window manager that has gone leaves its root property behind, naming a window that no
    // longer names itself.
    const auto check = longProperty(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (!check || check->empty()) return false;
    const auto self = longProperty(display, (*check)[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (trap.errorCode() != 0 || !self || self->empty() || (*self)[0] != (*check)[0]) return false;
    const Atom fullScreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", True);
    const auto supported = longProperty(display, root, "_NET_SUPPORTED", XA_ATOM);
    return trap.errorCode() == 0 && fullScreen != None && supported &&
           std::find(supported->begin(), supported->end(), fullScreen) != supported->end();
}

}  // namespace ovrin::platform
