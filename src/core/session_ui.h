#pragma once
// What the viewer window offers during a session: its three menus, the tools of its toolbar and
// of its full-screen edge panel, one tab per remote display and the key combinations it can
// send, all built from the session and the settings, and the JSON document that carries them to
// the viewer. Every choosable entry carries a command with a fixed id; the viewer reports the id
// the user picked and the session driver acts on it. All functions are pure: the driver rebuilds
// the whole model after every change.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/session.h"

namespace ovrin::core {

// The session as the viewer reported it.
struct SessionInfo {
    std::string name;                   // the host's name
    std::vector<DisplayInfo> displays;  // in the host's order
    uint32_t width = 0;                 // stream being received
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t kbps = 0;
    uint32_t display_id = 0;  // display being streamed
    bool hevc = false;        // else H.264
    uint8_t host_os = 0;      // 0 macOS, 1 Windows, 2 Linux
    bool operator==(const SessionInfo&) const = default;
};

}  // namespace ovrin::core

namespace ovrin::core::session_ui {

// Everything the model is built from. The records referred to must outlive the call.
struct UiState {
    const SessionInfo* host = nullptr;  // none until the viewer has reported its connection
    const Settings& settings;
    bool custom_size = false;     // an explicit stream size was asked for: no preset applies
    bool hevc_supported = false;  // this machine decodes HEVC
    bool fullscreen = false;
    bool game = false;
};

// A command and its id.
struct Cmd {
    enum class Kind : uint8_t {
        Display,        // value: position of the display in the session's list → 1000 + n
        Resolution,     // value: Resolution preset → 1100 + r
        Fps,            // value: frame rate → 1200..1204 for 30, 60, 90, 120, 144 (else 1200)
        Quality,        // value: Quality preset → 1300 + q
        Codec,          // value: Codec → 1400 + c
        Fullscreen,     // 1500
        Game,           // 1501
        Audio,          // 1502
        Clipboard,      // 1503
        CursorInVideo,  // 1504
        Swap,           // 1505
        Vsync,          // 1506, never put into a menu here
        Stats,          // 1507
        Toolbar,        // 1508
        Combo,          // value: row of the combination table in use → 1600 + n
        Refresh,        // 1702
        Minimize,       // 1700
        Disconnect,     // 1701
    };
    Kind kind = Kind::Refresh;
    uint32_t value = 0;
    bool operator==(const Cmd&) const = default;

    uint32_t id() const;
    // The letter pressed with Ctrl+Alt+Shift in the viewer, upper case; none for most commands.
    std::optional<char> hotkey() const;
};

// One line of a menu. An item without a command is an information line.
struct Entry {
    enum class Kind : uint8_t { Item, Sub, Separator };
    Kind kind = Kind::Separator;
    std::string label;                // Item, Sub
    std::optional<std::string> keys;  // Item: shortcut text shown beside the label
    std::optional<Cmd> cmd;           // Item
    bool checked = false;             // Item
    bool enabled = false;             // Item
    std::vector<Entry> items;         // Sub
    bool operator==(const Entry&) const = default;

    static Entry item(std::string label, std::optional<Cmd> cmd, bool checked, bool enabled,
                      std::optional<std::string> keys = std::nullopt);
    static Entry sub(std::string label, std::vector<Entry> items);
    static Entry separator() { return {}; }
};

// Tools in their declared order; the document names them in lower case.
enum class Tool : uint8_t {
    Quality,
    Keys,
    Game,
    Audio,
    Stats,
    Fullscreen,
    Minimize,
    Disconnect,
    More
};
const char* tool_name(Tool tool);
// None for the tools that open a menu (quality, keys, more).
std::optional<uint32_t> tool_id(Tool tool);

struct ToolItem {
    std::string label;
    Tool tool = Tool::More;
    bool active = false;  // drawn highlighted
    bool operator==(const ToolItem&) const = default;
};

struct DisplayTab {
    std::string label;
    std::string short_label;  // for a crowded tab bar
    std::string tip;          // tooltip
    Cmd cmd;                  // Display n
    bool current = false;
    bool operator==(const DisplayTab&) const = default;
};

// One row of a key-combination table: PC set-1 scan codes, extended keys as 0xE0xx.
struct ComboRow {
    const char* label;
    const char* keys;             // as shown
    std::vector<uint16_t> codes;  // pressed in order, released in reverse
};

// The Windows table towards a Windows host (OS 1), the Linux table towards a Linux host (OS 2),
// the Mac table otherwise (also before the session has connected).
std::span<const ComboRow> combo_table(const SessionInfo* host);

// Kind 0 the full menu, 1 the quality menu, any other the keys menu.
std::vector<Entry> menu(int kind, const UiState& state);
// Appends the display, resolution, frame-rate, quality and codec submenus.
void settings_items(const UiState& state, std::vector<Entry>& out);
// Appends one item per row of the combination table in use.
void combo_items(const SessionInfo* host, std::vector<Entry>& out);
// The item with its keys set to its command's hotkey text, or cleared when it has none;
// submenus and separators unchanged.
Entry hotkey_hint(Entry entry);
// Empty unless the host is known and has two displays or more.
std::vector<DisplayTab> display_tabs(const UiState& state);
// The window toolbar (7 tools), or with `panel` the full-screen edge panel (9 tools).
std::vector<ToolItem> toolbar(const UiState& state, bool panel);

// The viewer UI model document; members in a fixed order. The caller serialises it compactly.
nlohmann::ordered_json ui_json(const UiState& state);
nlohmann::ordered_json entry_to_json(const std::vector<Entry>& entries);
nlohmann::ordered_json tools_to_json(const UiState& state, bool panel);

}  // namespace ovrin::core::session_ui
