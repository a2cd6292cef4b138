#pragma once
// The viewer window's menus, toolbar, full-screen panel, display tabs and key combinations as
// the application describes them. The viewer decides none of this itself: the application sends
// the whole description as one JSON document (written by core/session_ui) and the window renders
// what it says. Qt-free, so the reader can be tested and fuzzed without a display.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::viewer {

// One line of a menu: a submenu, an item or a separator. Only the fields of `kind` mean
// anything; the others keep their defaults.
struct ViewerMenuEntry {
    enum class Kind : uint8_t { Sub, Item, Separator };

    Kind kind = Kind::Separator;
    std::string label;                   // Sub, Item
    std::vector<ViewerMenuEntry> items;  // Sub
    std::optional<uint32_t> id;          // Item: command id; none for an information row
    bool checked = false;                // Item
    bool enabled = false;                // Item
    std::optional<std::string> keys;     // Item: shortcut text shown at the right
    std::optional<std::string> hotkey;   // Item: the key pressed with Ctrl+Alt+Shift

    static ViewerMenuEntry separator() { return {}; }
    static ViewerMenuEntry sub(std::string label, std::vector<ViewerMenuEntry> items) {
        ViewerMenuEntry e;
        e.kind = Kind::Sub;
        e.label = std::move(label);
        e.items = std::move(items);
        return e;
    }
    static ViewerMenuEntry item(std::string label, std::optional<uint32_t> id, bool checked,
                                bool enabled, std::optional<std::string> keys = std::nullopt,
                                std::optional<std::string> hotkey = std::nullopt) {
        ViewerMenuEntry e;
        e.kind = Kind::Item;
        e.label = std::move(label);
        e.id = id;
        e.checked = checked;
        e.enabled = enabled;
        e.keys = std::move(keys);
        e.hotkey = std::move(hotkey);
        return e;
    }

    // Reads the entries of a JSON array of objects in order, submenus recursively. Elements that
    // are not objects, and objects that are neither a separator nor labelled, are left out.
    static std::vector<ViewerMenuEntry> parseList(const nlohmann::json& array);

    bool operator==(const ViewerMenuEntry&) const = default;
};

// One tab per display of the host.
struct ViewerDisplayTab {
    std::string label;
    std::string shortLabel;  // "short" in the document: for a crowded tab row
    std::string tip;         // tooltip
    uint32_t id = 0;         // command that switches the stream to this display
    bool current = false;    // the display now streamed

    // None unless the object has a string "label" and an unsigned 32-bit "id".
    static std::optional<ViewerDisplayTab> parse(const nlohmann::json& object);

    bool operator==(const ViewerDisplayTab&) const = default;
};

// One tool of the window toolbar or the full-screen edge panel.
struct ViewerToolDef {
    std::string tool;  // "quality", "keys", "game", "audio", "stats", "fullscreen", ...
    std::string label;
    bool active = false;  // the tool's toggle is on
    // Command run by a click; none for tools that open a menu instead.
    std::optional<uint32_t> id;

    // None unless the object has the strings "tool" and "label".
    static std::optional<ViewerToolDef> parse(const nlohmann::json& object);
    // The tools of a JSON array of objects that parse, in order.
    static std::vector<ViewerToolDef> parseList(const nlohmann::json& array);

    bool operator==(const ViewerToolDef&) const = default;
};

// The whole description. The defaults are what an empty document "{}" gives.
struct ViewerUIModel {
    // By menu name: "full" (main menu), "quality" and "keys"; other names are kept too.
    std::map<std::string, std::vector<ViewerMenuEntry>> menus;
    std::vector<ViewerToolDef> toolbar;  // window toolbar, in order
    std::vector<ViewerToolDef> panel;    // full-screen edge panel, in order
    std::vector<ViewerDisplayTab> displays;
    // Key combinations the keys menu sends, each a list of wire scan codes pressed in order.
    std::vector<std::vector<uint16_t>> combos;
    bool showStats = false;
    bool showToolbar = true;
    double edgePos = 0.5;  // 0..1: centre of the edge toolbar as a fraction of the view's width
    bool swapCtrlCmd = false;

    // Tolerant reader: never throws. None when the text is not JSON or not a JSON object (the
    // caller then keeps the model it had); otherwise each member missing or of the wrong type
    // takes its default, and a number outside its field's range counts as missing.
    static std::optional<ViewerUIModel> parse(std::string_view text);

    bool operator==(const ViewerUIModel&) const = default;
};

}  // namespace ovrin::viewer
