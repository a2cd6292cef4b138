/*
 * Turns X keycodes into wire scancodes by inverting the wire's own table, then answers questions
 * about those scancodes: which hotkey one is, and what it becomes under the Control/Windows swap.
 * The inverse map is built at the first lookup and only read afterwards; everything else is a
 * plain switch without state. Hotkeys are matched on scancodes, so a keycode has to pass through
 * scancodeForXKeycode first.
 */
#include "viewer/window/key_map.h"

#include <unordered_map>

#include "wire/keymap.h"

namespace ovrin::viewer {

namespace {

constexpr uint16_t kEvdevF13 = 183, kEvdevF14 = 184, kEvdevF15 = 185, kEvdevHelp = 138;

const std::unordered_map<uint16_t, uint16_t>& evdevToScancode() {
    static const auto map = [] {
        std::unordered_map<uint16_t, uint16_t> m;
        // The table lists scancodes in ascending order; should two ever share a key, the
        // smallest wins.
        for (const auto& [scancode, mac] : wire::scancodeToMacKeyTable()) {
            (void)mac;
            if (auto evdev = wire::scancodeToEvdev(scancode)) {
                auto it = m.find(*evdev);
                if (it == m.end() || scancode < it->second) m[*evdev] = scancode;
            }
        }
        // Assigned after the loop, so these four replace whatever the table gave for the same
        // evdev codes.
        m[kEvdevF13] = 0xE037;
        m[kEvdevF14] = 0x46;
        m[kEvdevF15] = 0xE11D;
        m[kEvdevHelp] = 0xE052;
        return m;
    }();
    return map;
}

}  // namespace

std::optional<uint16_t> scancodeForXKeycode(uint32_t xKeycode) {
    // Below 8 the subtraction would wrap, and above 0xFFFF + 8 the cast would cut the result to 16
    // bits and could land on another key. Keycode 191 becomes 183, kEvdevF13, and so gives 0xE037.
    if (xKeycode < 8 || xKeycode > 0xFFFF + 8) return std::nullopt;
    const auto& m = evdevToScancode();
    auto it = m.find(static_cast<uint16_t>(xKeycode - 8));
    if (it == m.end()) return std::nullopt;
    return it->second;
}

std::optional<Hotkey> hotkeyForScancode(uint16_t scancode) {
    switch (scancode) {
        case 0x1F:
            return Hotkey::statistics;  // S
        case 0x21:
            return Hotkey::fullScreen;  // F
        case 0x22:
            return Hotkey::gameMode;  // G
        case 0x10:
            return Hotkey::close;  // Q
        case 0x14:
            return Hotkey::edgeToolbar;  // T
        case 0x18:
            return Hotkey::mainMenu;  // O
        case 0x32:
            return Hotkey::minimise;  // M
        default:
            return std::nullopt;
    }
}

std::optional<uint32_t> hotkeyCommand(Hotkey hotkey) {
    switch (hotkey) {
        case Hotkey::statistics:
            return 1507;
        case Hotkey::fullScreen:
            return 1500;
        case Hotkey::gameMode:
            return 1501;
        case Hotkey::close:
            return 1701;
        case Hotkey::edgeToolbar:
            return 1508;
        case Hotkey::minimise:
            return 1700;
        case Hotkey::mainMenu:
            return std::nullopt;
    }
    return std::nullopt;
}

// Its own inverse: 0x1D gives 0xE05B and that gives 0x1D again, so applying it twice restores the
// scancode.
uint16_t swapControlAndWindows(uint16_t scancode) {
    switch (scancode) {
        case 0x1D:
            return 0xE05B;
        case 0xE05B:
            return 0x1D;
        case 0xE01D:
            return 0xE05C;
        case 0xE05C:
            return 0xE01D;
        default:
            return scancode;
    }
}

}  // namespace ovrin::viewer
