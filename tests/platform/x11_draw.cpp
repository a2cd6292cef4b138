/*
 * Test helpers that paint on, read from and send requests to an X server. The free functions each
 * open a connection of their own and close it before they return, so they share no state and give
 * up quietly when the display does not open. RootGrabber instead keeps one connection for its
 * lifetime and copies screen pixels into pictures. CodeFollower sits on top of it: find() searches
 * the whole screen and stores where the code lies, and read() then grabs just that area, so find()
 * has to succeed first.
 */
#include "platform/x11_draw.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ovrin::test {

void fillRoot(int x, int y, int w, int h, uint32_t rgb) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    // By default drawing on the root is clipped by the windows above it; this mode paints across
    // them too.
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
    // The fixed start gives the same colours on every run, and carrying the seed across frames
    // changes them each time. The shift leaves 24 bits for the colour: the first seed becomes
    // 1015568748, which draws 0x3C8859.
    uint32_t seed = 1;
    while (!stop) {
        // `cell` must be positive or neither loop advances. Blocks that overhang the right or
        // bottom edge are clipped by the server.
        for (int y = 0; y < h; y += cell)
            for (int x = 0; x < w; x += cell) {
                seed = seed * 1664525u + 1013904223u;
                XSetForeground(d, gc, seed >> 8);
                XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(cell),
                               static_cast<unsigned>(cell));
            }
        XSync(d, False);
        // The pause comes on top of the drawing time, so the real period is longer than `frameUs`;
        // animateCodedRoot subtracts that time instead.
        std::this_thread::sleep_for(std::chrono::microseconds(frameUs));
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

void animateCodedRoot(const std::string& display, const std::atomic<bool>& stop, int cell,
                      uint64_t frameUs, const std::function<void(int, uint64_t)>& onDrawn) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    const int s = DefaultScreen(d);
    const int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetSubwindowMode(d, gc, IncludeInferiors);
    // The band is blacked once. The block loop starts at kBandHeight, so afterwards only the
    // code's own fills paint there.
    XSetForeground(d, gc, 0);
    XFillRectangle(d, root, gc, 0, 0, static_cast<unsigned>(w), screen_code::kBandHeight);
    const auto micros = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    uint32_t seed = 1;
    uint64_t due = micros();
    for (int n = 0; !stop; ++n) {
        for (int y = screen_code::kBandHeight; y < h; y += cell)
            for (int x = 0; x < w; x += cell) {
                seed = seed * 1664525u + 1013904223u;
                // A green channel of at least 0x80 keeps every block far from the magenta.
                XSetForeground(d, gc, (seed >> 8) | 0x008000);
                XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(cell),
                               static_cast<unsigned>(cell));
            }
        for (const auto& [r, rgb] : screen_code::fills(n)) {
            XSetForeground(d, gc, rgb);
            XFillRectangle(d, root, gc, r.x, r.y, static_cast<unsigned>(r.w),
                           static_cast<unsigned>(r.h));
        }
        XSync(d, False);
        // The time is taken after XSync has returned, so it is never earlier than the drawing it
        // stands for.
        if (onDrawn) onDrawn(n, micros());
        // With `frameUs` 16000 and a frame begun at its due time 0: done at 5000, it sleeps 11000;
        // done at 20000, it skips the sleep and the next frame is still due at 32000; done at
        // 40000, 32000 is already past, so the cadence restarts at 40000.
        due += frameUs;
        const uint64_t now = micros();
        // Behind by more than a frame: start the cadence again from now.
        if (due + frameUs < now) due = now;
        // The check also protects the unsigned subtraction, which would wrap to a huge sleep when
        // the frame is late.
        if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

// Owns the connection, so every way of dropping it closes the display, while a failed open leaves
// `d` null and closes nothing.
struct RootGrabber::Impl {
    Display* d = nullptr;
    int w = 0, h = 0;
    ~Impl() {
        if (d) XCloseDisplay(d);
    }
};

RootGrabber::RootGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
RootGrabber::~RootGrabber() = default;

std::unique_ptr<RootGrabber> RootGrabber::open(const std::string& display) {
    auto impl = std::make_unique<Impl>();
    impl->d = XOpenDisplay(display.c_str());
    if (!impl->d) return nullptr;
    const int s = DefaultScreen(impl->d);
    // The size is read once, and grab() clips against these values from then on.
    impl->w = DisplayWidth(impl->d, s);
    impl->h = DisplayHeight(impl->d, s);
    return std::unique_ptr<RootGrabber>(new RootGrabber(std::move(impl)));
}

int RootGrabber::width() const {
    return impl_->w;
}
int RootGrabber::height() const {
    return impl_->h;
}

screen_code::Picture RootGrabber::grab(const screen_code::Rect& want) {
    screen_code::Picture out;
    // Clipping cuts the rectangle and does not shift it: x -10 with width 50 becomes x 0 with
    // width 40. XGetImage on the root fails with BadMatch for a rectangle that reaches outside it.
    const int x = std::max(want.x, 0), y = std::max(want.y, 0);
    const int w = std::min(want.x + want.w, impl_->w) - x;
    const int h = std::min(want.y + want.h, impl_->h) - y;
    if (w <= 0 || h <= 0) return out;
    XImage* img = XGetImage(impl_->d, DefaultRootWindow(impl_->d), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!img) return out;
    out.width = w;
    out.height = h;
    out.px.resize(static_cast<size_t>(w) * h);
    for (int r = 0; r < h; ++r) {
        // Whole words are copied directly at 32 bits per pixel, and other depths go through the
        // slower XGetPixel. Rows are found by bytes_per_line since they may be padded, and the
        // mask drops the byte above the colour.
        if (img->bits_per_pixel == 32) {
            const auto* row =
                reinterpret_cast<const uint32_t*>(img->data + r * img->bytes_per_line);
            for (int c = 0; c < w; ++c) out.px[static_cast<size_t>(r) * w + c] = row[c] & 0xFFFFFF;
        } else {
            for (int c = 0; c < w; ++c)
                out.px[static_cast<size_t>(r) * w + c] = XGetPixel(img, c, r) & 0xFFFFFF;
        }
    }
    XDestroyImage(img);
    return out;
}

std::string screenSaverState() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return "";
    int ev = 0, err = 0;
    std::string out;
    if (XScreenSaverQueryExtension(d, &ev, &err)) {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
        // Any state besides on and off is reported as "disabled".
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
    // With no source window the move is unconditional, and the root as destination makes x and y
    // absolute.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
    XCloseDisplay(d);
}

// read() divides by relocateEvery_, so zero and negative values are raised to 1.
CodeFollower::CodeFollower(std::unique_ptr<RootGrabber> grabber, int relocateEvery)
    : grabber_(std::move(grabber)), relocateEvery_(std::max(relocateEvery, 1)) {}

std::unique_ptr<CodeFollower> CodeFollower::open(const std::string& display, int relocateEvery) {
    auto grabber = RootGrabber::open(display);
    if (!grabber) return nullptr;
    return std::unique_ptr<CodeFollower>(new CodeFollower(std::move(grabber), relocateEvery));
}

// Keeps the area in screen coordinates for grabbing and the placement relative to it for decoding;
// both must change together.
void CodeFollower::followAt(const screen_code::Placement& at) {
    area_ = at.area();
    local_ = at.within(area_);
}

int CodeFollower::find(std::chrono::milliseconds limit) {
    // The deadline is checked before each look, so a zero limit returns -1 without looking.
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        const auto all = grabber_->grabAll();
        if (const auto at = screen_code::locate(all)) {
            // A located code that does not decode is not followed; the search goes on.
            if (const int code = screen_code::read(all, *at); code >= 0) {
                followAt(*at);
                return code;
            }
        }
    }
    return -1;
}

int CodeFollower::read() {
    const int code = screen_code::read(grabber_->grab(area_), local_);
    // Failures are counted over the follower's lifetime and a good read does not reset them: with
    // relocateEvery_ 3, the 3rd, 6th and 9th failures search again. A new place serves the next
    // call; this one still returns -1.
    if (code < 0 && ++unreadable_ % relocateEvery_ == 0)
        if (const auto moved = screen_code::locate(grabber_->grabAll())) followAt(*moved);
    return code;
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
    // The event names the target window but goes to the root, where the window manager listens
    // with these masks.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
    XSync(d, False);
    XCloseDisplay(d);
}

}  // namespace ovrin::test
