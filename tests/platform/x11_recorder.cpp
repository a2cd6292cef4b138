/*
 * Plays X11 clients against the server that $DISPLAY names, so a test can see which input arrived,
 * steer cursor and pointer, and own or read the clipboard. The recorder and the clipboard owner
 * each hold a connection for their lifetime, while the server-wide queries and the clipboard read
 * open one for a single call. Timed waits go through nextEvent, and inputEvent filters what the
 * recorder hands out. The recorder starts no thread; the clipboard owner gives its connection to a
 * serving thread and uses it again only after the join.
 */
#include "platform/x11_recorder.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace ovrin::test {

namespace {

// Waits for the next event on `d` for at most `ms`; false on timeout.
bool nextEvent(Display* d, XEvent* ev, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // XPending comes first because Xlib may already hold events it read earlier, for which the
    // socket would not turn readable again. An event already queued is thus returned even when
    // `ms` is 0.
    while (!XPending(d)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    XNextEvent(d, ev);
    return true;
}

// The input event `ev` is, if it is one.
std::optional<XInputEvent> inputEvent(const XEvent& ev) {
    switch (ev.type) {
        case KeyPress:
        case KeyRelease:
            return XInputEvent{
                ev.type == KeyPress ? XInputEvent::keyPress : XInputEvent::keyRelease,
                ev.xkey.keycode, ev.xkey.x_root, ev.xkey.y_root, ev.xkey.state};
        case ButtonPress:
        case ButtonRelease:
            return XInputEvent{
                ev.type == ButtonPress ? XInputEvent::buttonPress : XInputEvent::buttonRelease,
                ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.state};
        case MotionNotify:
            return XInputEvent{XInputEvent::motion, 0, ev.xmotion.x_root, ev.xmotion.y_root,
                               ev.xmotion.state};
        default:
            return std::nullopt;
    }
}

}  // namespace

struct EventRecorder::Impl {
    Display* d = nullptr;
    Window w = 0;
    Cursor cursor = 0;
    std::vector<XInputEvent> events;
};

std::unique_ptr<EventRecorder> EventRecorder::open(bool coverScreen) {
    // Must come before other Xlib calls, because ClipboardOwner uses Xlib from a second thread of
    // the same process.
    XInitThreads();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    auto r = std::unique_ptr<EventRecorder>(new EventRecorder);
    r->impl_ = std::make_unique<Impl>();
    r->impl_->d = d;
    const int s = DefaultScreen(d);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    // StructureNotifyMask is not for recording: it brings the MapNotify awaited below.
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | StructureNotifyMask;
    const unsigned width = coverScreen ? DisplayWidth(d, s) : 16;
    const unsigned height = coverScreen ? DisplayHeight(d, s) : 16;
    Window w = XCreateWindow(d, RootWindow(d, s), 0, 0, width, height, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    r->impl_->w = w;
    XMapRaised(d, w);
    // Focus can only go to a viewable window, and the server answers BadMatch otherwise; hence the
    // wait for MapNotify before XSetInputFocus. Events read here are dropped, not recorded.
    XEvent ev;
    while (nextEvent(d, &ev, 2000))
        if (ev.type == MapNotify) break;
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    return r;
}

EventRecorder::~EventRecorder() {
    if (impl_->cursor) XFreeCursor(impl_->d, impl_->cursor);
    XDestroyWindow(impl_->d, impl_->w);
    XCloseDisplay(impl_->d);
}

const std::vector<XInputEvent>& EventRecorder::events() {
    Display* d = impl_->d;
    // The round trip puts the events the server has sent so far into Xlib's queue, so the loop
    // below finds them without waiting.
    XSync(d, False);
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (auto e = inputEvent(ev)) impl_->events.push_back(*e);
    }
    return impl_->events;
}

std::optional<XInputEvent> EventRecorder::next(std::chrono::milliseconds timeout) {
    // One deadline covers the whole loop, so events that are not input use up the timeout instead
    // of restarting it. A timeout of 0 gives none even if an event is queued, since `left` is
    // checked before the read.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        XEvent ev;
        if (left.count() <= 0 || !nextEvent(impl_->d, &ev, static_cast<int>(left.count())))
            return std::nullopt;
        if (auto e = inputEvent(ev)) return e;
    }
}

void EventRecorder::clear() {
    // Drains pending events into the list first; otherwise they would turn up in the next events()
    // call.
    events();
    impl_->events.clear();
}

std::vector<unsigned> EventRecorder::keysDown() {
    // One bit per keycode, 32 * 8 = 256 of them. Keycode 37 is byte 37 / 8 = 4, bit 37 % 8 = 5.
    char keys[32];
    XQueryKeymap(impl_->d, keys);
    std::vector<unsigned> down;
    for (unsigned i = 0; i < 256; ++i)
        if (keys[i / 8] & (1 << (i % 8))) down.push_back(i);
    return down;
}

unsigned EventRecorder::buttonsDown() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(impl_->d, DefaultRootWindow(impl_->d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    // The mask also carries modifiers. With Shift (1) and the first button (256) held the query
    // gives 257, of which 256 remains.
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

bool EventRecorder::capsLocked() {
    XkbStateRec st{};
    XkbGetState(impl_->d, XkbUseCoreKbd, &st);
    return st.locked_mods & LockMask;
}

void EventRecorder::setCursor(std::optional<unsigned> fontShape) {
    if (fontShape) {
        Cursor c = XCreateFontCursor(impl_->d, *fontShape);
        XDefineCursor(impl_->d, impl_->w, c);
        if (impl_->cursor) XFreeCursor(impl_->d, impl_->cursor);
        impl_->cursor = c;
    } else {
        // `cursor` stays set here: the resource still exists and is freed by the next shape or the
        // destructor.
        XUndefineCursor(impl_->d, impl_->w);
    }
    XSync(impl_->d, False);
}

void EventRecorder::warpPointer(int x, int y) {
    XWarpPointer(impl_->d, None, DefaultRootWindow(impl_->d), 0, 0, 0, 0, x, y);
    XSync(impl_->d, False);
}

// `text` is written before the thread starts and only read afterwards, so it needs no lock. `stop`
// is atomic because the destructor sets it while serve() runs.
struct ClipboardOwner::Impl {
    Display* d = nullptr;
    Window w = 0;
    std::string text;
    std::atomic<bool> stop{false};
    std::thread thread;

    void serve() {
        Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
        Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        Atom targets = XInternAtom(d, "TARGETS", False);
        while (!stop) {
            XEvent ev;
            if (!nextEvent(d, &ev, 50)) continue;
            if (ev.type == SelectionClear) return;
            if (ev.type != SelectionRequest) continue;
            const XSelectionRequestEvent& rq = ev.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = rq.requestor;
            reply.selection = rq.selection;
            reply.target = rq.target;
            reply.time = rq.time;
            reply.property = None;
            // Older requestors may pass no property; by X convention the target atom then names
            // it.
            const Atom prop = rq.property ? rq.property : rq.target;
            if (rq.selection == clipboard && rq.target == targets) {
                // Xlib takes format 32 data as an array of long, which is the size of Atom, so the
                // list goes in directly.
                Atom list[] = {targets, utf8};
                XChangeProperty(d, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), 2);
                reply.property = prop;
            } else if (rq.selection == clipboard && rq.target == utf8) {
                XChangeProperty(d, rq.requestor, prop, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
                reply.property = prop;
            }
            XSendEvent(d, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
            XFlush(d);
        }
    }
};

std::unique_ptr<ClipboardOwner> ClipboardOwner::start(const std::string& text) {
    XInitThreads();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    auto o = std::unique_ptr<ClipboardOwner>(new ClipboardOwner);
    o->impl_ = std::make_unique<Impl>();
    o->impl_->d = d;
    o->impl_->text = text;
    o->impl_->w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // Ownership is settled on the server before start() returns, so a read right after it asks
    // this client. Requests that arrive before the thread runs wait in the queue.
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), o->impl_->w, CurrentTime);
    XSync(d, False);
    o->impl_->thread = std::thread([impl = o->impl_.get()] { impl->serve(); });
    return o;
}

ClipboardOwner::~ClipboardOwner() {
    impl_->stop = true;
    // Joining first matters: serve() uses the connection until it returns, at most one 50 ms wait
    // after `stop` when idle.
    impl_->thread.join();
    XDestroyWindow(impl_->d, impl_->w);
    XCloseDisplay(impl_->d);
}

std::optional<std::string> readClipboard(std::chrono::milliseconds timeout) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom prop = XInternAtom(d, "OVRIN_TEST_CLIP", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), utf8, prop, w, CurrentTime);
    XFlush(d);
    std::optional<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    XEvent ev;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!nextEvent(d, &ev, 50) || ev.type != SelectionNotify) continue;
        if (ev.xselection.property != None) {
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            // The length counts 32-bit units, so at most 4 MiB is read. With 8-bit data `n` is the
            // byte count. An owner with an empty text gives an empty string, while a refusal
            // leaves `out` without a value.
            if (XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                   &n, &after, &data) == Success &&
                data) {
                out = std::string(reinterpret_cast<char*>(data), n);
                XFree(data);
            }
        }
        break;
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return out;
}

std::vector<unsigned> serverKeysDown() {
    std::vector<unsigned> down;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return down;
    char keys[32];
    XQueryKeymap(d, keys);
    for (unsigned i = 0; i < 256; ++i)
        if (keys[i / 8] & (1 << (i % 8))) down.push_back(i);
    XCloseDisplay(d);
    return down;
}

bool serverAutoRepeats(unsigned keycode) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XKeyboardState state{};
    XGetKeyboardControl(d, &state);
    XCloseDisplay(d);
    // The range test guards the lookup, as auto_repeats has 32 bytes. Keycode 50 reads byte 6, bit
    // 2.
    return state.global_auto_repeat == AutoRepeatModeOn && keycode < 256 &&
           ((state.auto_repeats[keycode / 8] >> (keycode % 8)) & 1);
}

std::string heldCtrlShiftButtons(EventRecorder& rec) {
    constexpr unsigned kCtrlL = 37, kShiftL = 50;
    // Only these two keycodes are looked for, in this fixed order, so the result can be compared
    // as a string. Shift and the first button alone give " key 50 buttons 256".
    const auto keys = rec.keysDown();
    std::string down;
    for (unsigned code : {kCtrlL, kShiftL})
        if (std::find(keys.begin(), keys.end(), code) != keys.end())
            down += " key " + std::to_string(code);
    if (rec.buttonsDown() != 0) down += " buttons " + std::to_string(rec.buttonsDown());
    return down;
}

}  // namespace ovrin::test
