#pragma once
// X11 test clients for input, cursor and clipboard tests. This header stays free of X11 headers
// so Qt tests can include it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::test {

// What a recording window received.
struct XInputEvent {
    enum Kind { keyPress, keyRelease, buttonPress, buttonRelease, motion } kind;
    unsigned code = 0;   // keycode or button
    int x = 0, y = 0;    // root coordinates
    unsigned state = 0;  // modifier and button mask before the event
};

// A mapped override-redirect window covering the whole screen, holding the keyboard focus, that
// records key, button and motion events ($DISPLAY).
class EventRecorder {
  public:
    // `coverScreen` false: a 16x16 window in the top left corner, which takes the keyboard focus
    // but leaves the screen's content visible (to a capture) around it.
    static std::unique_ptr<EventRecorder> open(bool coverScreen = true);
    ~EventRecorder();
    // Everything the server delivered so far (syncs first); the list is kept.
    const std::vector<XInputEvent>& events();
    // The next input event as soon as it arrives (no round trip of its own), or none after
    // `timeout`; it is not added to the list. For timing delivery.
    std::optional<XInputEvent> next(std::chrono::milliseconds timeout);
    void clear();
    // Keycodes currently down (XQueryKeymap) and the pointer's button mask (XQueryPointer).
    std::vector<unsigned> keysDown();
    unsigned buttonsDown();
    bool capsLocked();
    // Shows another X font cursor over the window (XC_ shape number), or none to inherit the
    // root's cursor again.
    void setCursor(std::optional<unsigned> fontShape);
    void warpPointer(int x, int y);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a viewer's held Left Ctrl, Left Shift and mouse buttons left down on the server, as
// " key 37 key 50 buttons 256" (all three held); empty when nothing of it is down.
std::string heldCtrlShiftButtons(EventRecorder& rec);
inline constexpr const char* kCtrlShiftButtonHeld = " key 37 key 50 buttons 256";

// Another X client owning CLIPBOARD with `text` (UTF8_STRING), answering requests on its own
// thread until destroyed or until someone else takes the selection.
class ClipboardOwner {
  public:
    static std::unique_ptr<ClipboardOwner> start(const std::string& text);
    ~ClipboardOwner();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Keycodes down on the X server right now, read by a short-lived client of its own ($DISPLAY).
std::vector<unsigned> serverKeysDown();
// Whether the X server auto-repeats `keycode` now (its per-key setting and the global switch).
bool serverAutoRepeats(unsigned keycode);

// Asks the CLIPBOARD owner for UTF8_STRING as a separate X client; none on timeout or refusal.
std::optional<std::string> readClipboard(std::chrono::milliseconds timeout);

}  // namespace ovrin::test
