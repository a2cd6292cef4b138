#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace ovrin::wire {

// The keyboard table of the wire protocol: a KeyEvent carries a PC scan-code set 1 make code
// (0xE0xx for extended keys, 0xE11D for Pause). Each pair gives the macOS virtual keycode the
// protocol was defined against; viewers derive their reverse mapping from it, and the host uses
// it for the key classes (modifiers, fn and keypad keys). A scancode not in it is not a key.
std::span<const std::pair<uint16_t, uint16_t>> scancodeToMacKeyTable();
std::optional<uint16_t> scancodeToMacKey(uint16_t scancode);

// The same scancodes as Linux evdev key codes (linux/input-event-codes.h); the X keycode is the
// evdev code + 8. Covers exactly the scancodes of the wire table.
std::optional<uint16_t> scancodeToEvdev(uint16_t scancode);

}  // namespace ovrin::wire
