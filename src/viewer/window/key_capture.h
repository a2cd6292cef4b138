#pragma once
// What the viewer window does with the keys of the user: hotkeys kept local, every other key sent
// to the host as its wire scancode, the Control/Windows swap towards a Mac host, and the keys the
// host sees held. Plain events in, messages out through callbacks: no window, no toolkit.
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "viewer/window/key_map.h"

namespace ovrin::viewer {

// One key event of the active window, as X delivered it.
struct KeyInput {
    bool press = true;
    uint32_t xKeycode = 0;    // 0 for a synthesised event (no physical key)
    bool autoRepeat = false;  // marked as a repeat by the toolkit
    // Modifiers held when the key went down or up (not counting the key itself).
    bool control = false, alt = false, shift = false, super = false;
};

class KeyCapture {
  public:
    struct Output {
        std::function<void(uint16_t scancode, bool down, bool repeat)> key;
        std::function<void()> releaseAll;  // the ReleaseAll message
        // A hotkey was pressed; the held keys have gone up on the host already.
        std::function<void(Hotkey)> hotkey;
    };
    // Nothing is held yet, so nothing is sent for the first settings.
    explicit KeyCapture(Output out, bool macHost = false, bool swap = false)
        : out_(std::move(out)), macHost_(macHost), swap_(swap && macHost) {}

    // A key press or release of the window while it is active and no menu is open.
    void handle(const KeyInput& k);

    // Sends a key under the swap and keeps the held set; an up for a key the host never saw go
    // down is not sent.
    void sendKey(uint16_t scancode, bool down, bool repeat);
    // The wire scancodes pressed in order and released in reverse, as they are (no swap, not held).
    void sendCombo(const std::vector<uint16_t>& scancodes);
    // Key-up for every held key, then ReleaseAll (also when nothing is held).
    void releasePressed();
    // The keyboard went elsewhere (the window lost activation, a menu or another pop-up took
    // it): releases reach the other taker, so every key pressed later is a fresh press, and the
    // host lets go of everything.
    void focusLost();
    // The window closes: held keys are forgotten without a message (the host releases them when
    // the session ends).
    void forget();

    // The Control/Windows swap only means something towards a Mac host, whose main modifier is
    // Command (the Windows key on the wire): towards any other host it is never on.
    void setMacHost(bool mac);
    bool macHost() const { return macHost_; }
    // Sets the swap (off unless the host is a Mac); held keys go up first, under the codes they
    // went down with, when it changes.
    void setSwap(bool on);
    bool swap() const { return swap_; }

    // Wire scancodes the host currently sees down (after the swap).
    const std::set<uint16_t>& pressed() const { return pressed_; }

  private:
    Output out_;
    std::set<uint16_t> pressed_;
    // X keycodes held on this display as the window saw them: a press of one of them is its
    // auto-repeat (the server reports repeats as presses alone while the window is shown).
    std::set<uint32_t> heldLocally_;
    bool macHost_ = false;
    bool swap_ = false;
};

}  // namespace ovrin::viewer
