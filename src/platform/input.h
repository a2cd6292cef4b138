#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ovrin::platform {

struct ScreenPoint {
    int x = 0;
    int y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// A rectangle of the X screen in pixels (the streamed monitor).
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
    bool contains(ScreenPoint p) const {
        return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height;
    }
};

// One key stroke. `flags` are the modifier and key-class bits the host engine computed for it
// (shift 0x20000, control 0x40000, option 0x80000, command 0x100000, keypad 0x200000,
// fn 0x800000); X derives modifier state from the keys themselves and ignores them.
struct KeyStroke {
    uint16_t evdev = 0;  // X keycode = evdev + 8
    bool down = false;
    bool autorepeat = false;
    uint64_t flags = 0;
};

enum class PointerAction : uint8_t { move, press, release };

// One pointer event at an absolute screen position. Buttons use the wire numbering: 0 left,
// 1 right, 2 middle, 3 back, 4 forward, n other. Event number, click state and deltas are the
// engine's bookkeeping; X clients count clicks themselves, so the X sink uses only the position
// and the button.
struct PointerEvent {
    PointerAction action = PointerAction::move;
    uint8_t button = 0;     // the pressed or released button, or the dragged one for a move
    bool dragging = false;  // a move with `button` held
    ScreenPoint pos;
    int64_t eventNumber = 0;
    int64_t clickState = 0;
    int dx = 0;
    int dy = 0;
    uint64_t flags = 0;
};

// Raw input injection into the local desktop (XTest on X11). Calls come from the threads of one
// host session, serialised by its caller, except `end`, which may come at any time.
class InputSink {
  public:
    virtual ~InputSink() = default;
    virtual void key(const KeyStroke& stroke) = 0;
    virtual void pointer(const PointerEvent& event) = 0;
    // Wheel clicks: vertical > 0 up, < 0 down; horizontal > 0 left, < 0 right.
    virtual void wheel(int vertical, int horizontal, uint64_t flags) = 0;
    // Where the pointer is now, if that can be read.
    virtual std::optional<ScreenPoint> pointerPosition() = 0;
    // The Caps Lock lock state, and changing it without a key event.
    virtual bool capsLock() = 0;
    virtual void setCapsLock(bool on) = 0;
    // Releases every key and button this sink holds down and injects nothing after. Waits for
    // nothing: neither for a call of another thread still inside this sink (one waiting on a
    // server that stopped answering) nor for the server, which gets the releases, as requests
    // that need no reply, in its queue and applies them when it runs again.
    virtual void end() = 0;
};

// The X11 sink on its own connection to `display` ($DISPLAY when empty); none when the display
// cannot be opened or has no XTEST extension.
std::unique_ptr<InputSink> createInputSink(const std::string& display = "");

}  // namespace ovrin::platform
