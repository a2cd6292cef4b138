// XTest injection of the viewer's keys, buttons, motion and wheel into the X server.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "base/log.h"
#include "platform/input.h"
#include "platform/x11/connection_keeper.h"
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

// Injection runs on a connection of its own whose errors are logged, never fatal: an event takes
// no lock shared with capture, only a round trip on this connection (so the server has it when
// the call returns). Input never waits on a grab.
//
// The requests of an event are queued under `mu_`, the round trip after it is made outside: `end`
// then never waits behind an event stuck on a server that stopped answering, and its releases
// follow every press queued before them on the connection.
//
// Events and keyboard settings are queued through XCB, whose locks belong to this connection
// alone. libXtst and libXext would look the connection up in a table under Xlib's process-wide
// lock, which a thread of this process opening a connection to a server that stopped answering
// holds until that server runs again (Xlib connects under it); a release queued that way would
// wait for the server instead of being queued. XCB knows XTEST's opcode from the sink's creation
// on, so queuing needs no round trip either. Xlib's own requests on this connection (the round
// trips, Caps Lock) are handed to XCB before XCB sends one of its own, taking only this
// connection's display lock, so the order on the wire is the order of the calls.
class XTestSink : public InputSink {
  public:
    explicit XTestSink(x11::DisplayPtr dpy)
        : dpy_(std::move(dpy)), c_(XGetXCBConnection(dpy_.get())) {
        x11::tolerateErrors(dpy_.get());
        // Fake events keep working while another client holds a server grab.
        xcb_test_grab_control(c_, 1);
    }

    ~XTestSink() override {
        {
            std::lock_guard l(mu_);
            for (unsigned code : repeatOff_) setAutoRepeat(code, true);
            repeatOff_.clear();
        }
        if (keeper_) {
            // The answer that follows the releases: with it the keeper may go.
            if (auto* reply = xcb_get_input_focus_reply(c_, releasesAnswer_, nullptr)) {
                std::free(reply);
                keeper_.answered();
            }
        }
        XSync(dpy_.get(), False);
    }

    // The viewer sends its own repeat presses; the server's auto-repeat of a held injected key
    // would type more than the viewer did (and run away when a key-up is late). It is turned off
    // for that key only while it is held, and given back on release.
    // With it off, the server ignores a press of a key already down, so a repeat press of a held
    // key is injected as X clients see the server's own repeats: a release and a press at once.
    // The key stays held here until the viewer's real release.
    void key(const KeyStroke& s) override {
        const unsigned code = unsigned(s.evdev) + 8;
        if (code > 255) return;
        bool first;
        {
            std::lock_guard l(mu_);
            if (ended_) return;
            first = s.down && !held_.contains(code);
        }
        // The calls are serialised, so `held_` does not change meanwhile but by `end`.
        const bool repeats = first && serverRepeats(code);
        {
            std::lock_guard l(mu_);
            if (ended_) return;
            if (s.down) {
                if (held_.contains(code)) {
                    fakeKey(code, false);
                } else {
                    held_.insert(code);
                    if (repeats) {
                        setAutoRepeat(code, false);
                        repeatOff_.insert(code);
                    }
                }
            } else {
                held_.erase(code);
            }
            fakeKey(code, s.down);
            if (!s.down && repeatOff_.erase(code)) setAutoRepeat(code, true);
        }
        XSync(dpy_.get(), False);
    }

    void pointer(const PointerEvent& e) override {
        {
            std::lock_guard l(mu_);
            if (ended_) return;
            // Absolute, on the screen the pointer is on.
            xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, XCB_NONE,
                                int16_t(e.pos.x), int16_t(e.pos.y), 0);
            if (e.action != PointerAction::move) {
                if (auto b = xButton(e.button)) {
                    const bool press = e.action == PointerAction::press;
                    if (press)
                        buttons_.insert(*b);
                    else
                        buttons_.erase(*b);
                    fakeButton(*b, press);
                }
            }
        }
        XSync(dpy_.get(), False);
    }

    void wheel(int vertical, int horizontal, uint64_t) override {
        {
            std::lock_guard l(mu_);
            if (ended_) return;
            click(vertical > 0 ? 4 : 5, vertical < 0 ? -vertical : vertical);
            click(horizontal > 0 ? 6 : 7, horizontal < 0 ? -horizontal : horizontal);
        }
        XSync(dpy_.get(), False);
    }

    std::optional<ScreenPoint> pointerPosition() override {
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
        {
            std::lock_guard l(mu_);
            if (ended_) return;
            XkbLockModifiers(dpy_.get(), XkbUseCoreKbd, LockMask, on ? LockMask : 0);
        }
        XSync(dpy_.get(), False);
    }

    // Releases and auto-repeat settings given back are queued and flushed, never waited for:
    // a server that stopped answering carries them out only when it runs again, perhaps after
    // this process has ended. A request with a reply follows them, and a keeper holds the
    // connection until that reply has come, which the server sends only once it has carried out
    // everything before it.
    void end() override {
        std::lock_guard l(mu_);
        if (ended_) return;
        ended_ = true;
        const bool owed = !buttons_.empty() || !held_.empty() || !repeatOff_.empty();
        for (unsigned b : buttons_) fakeButton(b, false);
        for (unsigned code : held_) fakeKey(code, false);
        for (unsigned code : repeatOff_) setAutoRepeat(code, true);
        buttons_.clear();
        held_.clear();
        repeatOff_.clear();
        if (!owed) return;
        releasesAnswer_ = xcb_get_input_focus(c_);
        xcb_flush(c_);
        keeper_ = x11::ConnectionKeeper::start(ConnectionNumber(dpy_.get()),
                                               uint16_t(releasesAnswer_.sequence));
    }

  private:
    // One round trip, on the first press of a key only.
    bool serverRepeats(unsigned code) {
        auto* state = xcb_get_keyboard_control_reply(c_, xcb_get_keyboard_control(c_), nullptr);
        if (!state) return false;
        const bool on = (state->auto_repeats[code / 8] >> (code % 8)) & 1;
        std::free(state);
        return on;
    }

    void setAutoRepeat(unsigned code, bool on) {
        // In the order of the value mask's bits: the key, then its mode.
        const uint32_t values[] = {code, on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
        xcb_change_keyboard_control(c_, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
    }

    void fakeKey(unsigned code, bool down) {
        xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(code),
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    void fakeButton(unsigned button, bool down) {
        xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, uint8_t(button),
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    void click(unsigned button, int count) {
        for (int i = 0; i < count; ++i) {
            fakeButton(button, true);
            fakeButton(button, false);
        }
    }

    x11::DisplayPtr dpy_;
    xcb_connection_t* c_;  // dpy_'s
    std::mutex mu_;        // guards the fields below; never held across a round trip
    bool ended_ = false;
    std::set<unsigned> held_;       // keys this sink pressed and has not released
    std::set<unsigned> repeatOff_;  // keys held whose server auto-repeat this sink turned off
    std::set<unsigned> buttons_;    // X buttons this sink pressed and has not released
    // Set by `end` when it released something: the request whose reply follows the releases,
    // and the keeper of the connection until that reply has come.
    xcb_get_input_focus_cookie_t releasesAnswer_{};
    x11::ConnectionKeeper keeper_;
};

}  // namespace

std::unique_ptr<InputSink> createInputSink(const std::string& display) {
    auto dpy = x11::openDisplay(display);
    if (!dpy) {
        log("host: input: cannot open the X display");
        return nullptr;
    }
    // Fetched here, once: queuing an event later needs no round trip for it.
    const xcb_query_extension_reply_t* xtest =
        xcb_get_extension_data(XGetXCBConnection(dpy.get()), &xcb_test_id);
    if (!xtest || !xtest->present) {
        log("host: input: the X server has no XTEST extension");
        return nullptr;
    }
    // Xkb's set-up for this connection, done here: Caps Lock's calls then take only the
    // connection's own lock.
    XkbUseExtension(dpy.get(), nullptr, nullptr);
    return std::make_unique<XTestSink>(std::move(dpy));
}

}  // namespace ovrin::platform
