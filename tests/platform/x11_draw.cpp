#include "platform/x11_draw.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
#include <thread>

namespace ovrin::test {

void fillRoot(int x, int y, int w, int h, uint32_t rgb) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetSubwindowMode(d, gc, IncludeInferiors);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d, gc);
    XSync(d, False);
    XCloseDisplay(d);
}

void animateRoot(const std::atomic<bool>& stop, int cell, uint64_t frameUs) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const int s = DefaultScreen(d);
    const int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    uint32_t seed = 1;
    while (!stop) {
        for (int y = 0; y < h; y += cell)
            for (int x = 0; x < w; x += cell) {
                seed = seed * 1664525u + 1013904223u;
                XSetForeground(d, gc, seed >> 8);
                XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(cell),
                               static_cast<unsigned>(cell));
            }
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::microseconds(frameUs));
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

std::string screenSaverState() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return "";
    int ev = 0, err = 0;
    std::string out;
    if (XScreenSaverQueryExtension(d, &ev, &err)) {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
        out = info->state == ScreenSaverOn    ? "on"
              : info->state == ScreenSaverOff ? "off"
                                              : "disabled";
        XFree(info);
    }
    XCloseDisplay(d);
    return out;
}

void warpPointer(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
    XCloseDisplay(d);
}

void requestClose(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = 2;  // from a pager or tool, on the user's behalf
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
    XSync(d, False);
    XCloseDisplay(d);
}

}  // namespace ovrin::test
