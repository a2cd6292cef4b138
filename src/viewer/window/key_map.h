#pragma once
// What the viewer makes of a physical key: the wire scancode it sends, the window's own hotkeys
// and the Control/Windows-key swap. Pure functions over the wire's key table, free of Qt.
#include <cstdint>
#include <optional>

namespace ovrin::viewer {

// The wire scancode of an X keycode (the evdev code + 8), derived from the one key table both
// directions share, so a key the host can inject is exactly a key the viewer sends. Apple
// keyboards' keys in the places of PC ones count as those: F13 as Print Screen, F14 as Scroll
// Lock, F15 as Pause, Help as Insert (keypad Clear already reports itself as Num Lock). None for
// keys the protocol lacks (keypad equals, for one): they are swallowed, never sent.
std::optional<uint16_t> scancodeForXKeycode(uint32_t xKeycode);

// The window's hotkeys, Control+Alt+Shift (Super not held) with a letter, matched by the
// physical key's scancode so the layout does not matter.
enum class Hotkey { statistics, fullScreen, gameMode, close, edgeToolbar, mainMenu, minimise };
std::optional<Hotkey> hotkeyForScancode(uint16_t scancode);
// The command id a hotkey stands for; none for the main menu, which opens directly.
std::optional<uint32_t> hotkeyCommand(Hotkey hotkey);

// Towards a Windows host the Control keys and the Windows (Super) keys trade places, so the
// shortcuts under the user's fingers stay where they are. Other scancodes pass unchanged.
uint16_t swapControlAndWindows(uint16_t scancode);

}  // namespace ovrin::viewer
