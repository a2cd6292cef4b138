#include "viewer/window/key_capture.h"

namespace ovrin::viewer {

namespace {
constexpr uint16_t kCapsLock = 0x3A;
}

void KeyCapture::handle(const KeyInput& k) {
    const std::optional<uint16_t> sc = scancodeForXKeycode(k.xKeycode);
    if (k.press) {
        const bool repeat =
            k.autoRepeat || (k.xKeycode != 0 && !heldLocally_.insert(k.xKeycode).second);
        const std::optional<Hotkey> hotkey =
            sc && k.control && k.alt && k.shift && !k.super ? hotkeyForScancode(*sc) : std::nullopt;
        if (hotkey) {
            if (repeat) return;
            // The chord's modifiers went to the host as they were pressed: up with them first.
            releasePressed();
            if (out_.hotkey) out_.hotkey(*hotkey);
            return;
        }
        if (sc == kCapsLock) {
            // Each press flips the lock: the host gets a tap and flips its own. Past the swap
            // and the held keys, which it never joins.
            if (!repeat) {
                out_.key(kCapsLock, true, false);
                out_.key(kCapsLock, false, false);
            }
            return;
        }
        if (sc) sendKey(*sc, true, repeat);
        return;
    }
    // Where X still shows auto-repeat as release and press pairs, only the presses, marked as
    // repeats, mean something to the host.
    if (k.autoRepeat) return;
    heldLocally_.erase(k.xKeycode);
    if (sc == kCapsLock) return;
    if (sc) sendKey(*sc, false, false);
}

void KeyCapture::sendKey(uint16_t scancode, bool down, bool repeat) {
    if (swap_) scancode = swapControlAndWindows(scancode);
    if (down) {
        pressed_.insert(scancode);
        out_.key(scancode, true, repeat);
    } else if (pressed_.erase(scancode) > 0) {
        out_.key(scancode, false, false);
    }
}

void KeyCapture::sendCombo(const std::vector<uint16_t>& scancodes) {
    for (uint16_t sc : scancodes) out_.key(sc, true, false);
    for (auto it = scancodes.rbegin(); it != scancodes.rend(); ++it) out_.key(*it, false, false);
}

void KeyCapture::releasePressed() {
    for (uint16_t sc : pressed_) out_.key(sc, false, false);
    pressed_.clear();
    out_.releaseAll();
}

void KeyCapture::focusLost() {
    heldLocally_.clear();
    releasePressed();
}

void KeyCapture::forget() {
    heldLocally_.clear();
    pressed_.clear();
}

void KeyCapture::setMacHost(bool mac) {
    macHost_ = mac;
    if (!mac) setSwap(false);
}

void KeyCapture::setSwap(bool on) {
    on = on && macHost_;
    if (on == swap_) return;
    releasePressed();
    swap_ = on;
}

}  // namespace ovrin::viewer
