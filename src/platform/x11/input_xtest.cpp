// XTest injection of the viewer's keys, buttons, motion and wheel into the X server.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include "base/log.h"
#include "platform/input.h"
#include "platform/x11/x_util.h"

namespace ovrin::platform {

namespace {

// Wire button numbering (0 left, 1 right, 2 middle, 3 back, 4 forward, n other) to X buttons,
// where 4-7 are the wheel and 8, 9 back and forward. None past X's last button.
std::optional<unsigned> xButton(uint8_t button) {
    switch (button) {
        case 0:
            return 1;
        case 1:
            return 3;
        case 2:
            return 2;
        default: {
            unsigned b = unsigned(button) + 5;
            if (b > 255) return std::nullopt;
            return b;
        }
    }
}

class XTestSink : public InputSink {
  public:
    explicit XTestSink(x11::DisplayPtr dpy) : dpy_(std::move(dpy)) {
        // Fake events keep working while another client holds a server grab.
        XTestGrabControl(dpy_.get(), True);
    }

    void key(const KeyStroke& s) override {
        x11::XErrorTrap trap(dpy_.get());
        XTestFakeKeyEvent(dpy_.get(), unsigned(s.evdev) + 8, s.down ? True : False, CurrentTime);
        XFlush(dpy_.get());
    }

    void pointer(const PointerEvent& e) override {
        x11::XErrorTrap trap(dpy_.get());
        XTestFakeMotionEvent(dpy_.get(), -1, e.pos.x, e.pos.y, CurrentTime);
        if (e.action != PointerAction::move) {
            if (auto b = xButton(e.button))
                XTestFakeButtonEvent(dpy_.get(), *b,
                                     e.action == PointerAction::press ? True : False, CurrentTime);
        }
        XFlush(dpy_.get());
    }

    void wheel(int vertical, int horizontal, uint64_t) override {
        x11::XErrorTrap trap(dpy_.get());
        click(vertical > 0 ? 4 : 5, vertical < 0 ? -vertical : vertical);
        click(horizontal > 0 ? 6 : 7, horizontal < 0 ? -horizontal : horizontal);
        XFlush(dpy_.get());
    }

    std::optional<ScreenPoint> pointerPosition() override {
        x11::XErrorTrap trap(dpy_.get());
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(dpy_.get(), DefaultRootWindow(dpy_.get()), &root, &child, &rx, &ry, &wx,
                           &wy, &mask))
            return std::nullopt;
        return ScreenPoint{rx, ry};
    }

    bool capsLock() override {
        XkbStateRec state{};
        if (XkbGetState(dpy_.get(), XkbUseCoreKbd, &state) != Success) return false;
        return (state.locked_mods & LockMask) != 0;
    }

    void setCapsLock(bool on) override {
        x11::XErrorTrap trap(dpy_.get());
        XkbLockModifiers(dpy_.get(), XkbUseCoreKbd, LockMask, on ? LockMask : 0);
        XFlush(dpy_.get());
    }

  private:
    void click(unsigned button, int count) {
        for (int i = 0; i < count; ++i) {
            XTestFakeButtonEvent(dpy_.get(), button, True, CurrentTime);
            XTestFakeButtonEvent(dpy_.get(), button, False, CurrentTime);
        }
    }

    x11::DisplayPtr dpy_;
};

}  // namespace

std::unique_ptr<InputSink> createInputSink(const std::string& display) {
    auto dpy = x11::openDisplay(display);
    if (!dpy) {
        log("host: input: cannot open the X display");
        return nullptr;
    }
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy.get(), &ev, &err, &major, &minor)) {
        log("host: input: the X server has no XTEST extension");
        return nullptr;
    }
    return std::make_unique<XTestSink>(std::move(dpy));
}

}  // namespace ovrin::platform
