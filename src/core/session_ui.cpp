/*
 * Derives the viewer's menus, toolbar, display tabs and their JSON form from a UiState, without
 * changing that state. Menus are trees of Entry values whose leaves may carry a Cmd; Cmd::id turns
 * the command into the number written to the JSON. Shared builders append the settings and
 * key-combination entries, so the full menu and the smaller ones offer the same commands. Display
 * and Combo commands carry a position in the current host's list, so they have to be resolved
 * against the same host state they were built from.
 */
#include "core/session_ui.h"

#include <array>
#include <cmath>
#include <string_view>

#include "base/utf8.h"

namespace ovrin::core::session_ui {
namespace {

using Kind = Cmd::Kind;

Cmd cmd(Kind kind, uint32_t value = 0) {
    return Cmd{kind, value};
}

std::string num(uint64_t v) {
    return std::to_string(v);
}

// ---- Unicode scalar values, for cutting display names by characters rather than bytes.

std::u32string decode(std::string_view utf8) {
    // The loop below takes the length from the lead byte and reads that many bytes without a
    // bounds check, so it depends on the repair leaving well-formed UTF-8.
    std::string valid = utf8Repair(utf8);
    std::u32string out;
    for (size_t i = 0; i < valid.size();) {
        auto b = static_cast<unsigned char>(valid[i]);
        // The lead byte alone fixes the length. For E4 B8 AD, 0xE4 is below 0xF0, so three bytes
        // are read: 4, then 0x38 and 0x2D shifted in six bits at a time, giving U+4E2D.
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k)
            c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

// Reverses decode. Surrogates and values above 0x10FFFF are not filtered here; the callers pass
// slices of decode's result.
std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The Unicode White_Space property.
bool isSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Returns a view into the caller's characters, so the string behind it must outlive the result.
// Text made up of spaces alone comes back empty.
std::u32string_view trimEnd(std::u32string_view s) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::u32string_view trim(std::u32string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return trimEnd(s);
}

// ---- Key-combination tables. Never destroyed: a session thread still running when the
// application quits may look them up while the process exits.

const std::array<ComboRow, 10>& windowsTable() {
    // A row's position is the value of its Combo command, so inserting or moving a row changes the
    // ids of the rows after it. Codes stand in the order of the key label, modifiers first:
    // Alt+Tab is 0x38, then 0x0F.
    static const auto* rows = new std::array<ComboRow, 10>{{
        {"开始菜单", "Win", {0xE05B}},
        {"切换窗口", "Alt+Tab", {0x38, 0x0F}},
        {"任务视图", "Win+Tab", {0xE05B, 0x0F}},
        {"显示桌面", "Win+D", {0xE05B, 0x20}},
        {"任务管理器", "Ctrl+Shift+Esc", {0x1D, 0x2A, 0x01}},
        {"文件资源管理器", "Win+E", {0xE05B, 0x12}},
        {"运行", "Win+R", {0xE05B, 0x13}},
        {"截图", "Win+Shift+S", {0xE05B, 0x2A, 0x1F}},
        {"关闭窗口", "Alt+F4", {0x38, 0x3E}},
        {"切换输入法", "Win+Space", {0xE05B, 0x39}},
    }};
    return *rows;
}

// Shortcuts the usual Linux desktops (GNOME, KDE Plasma, Xfce) share; the left Windows key
// (0xE05B) arrives as Super.
const std::array<ComboRow, 9>& linuxTable() {
    // Positions are command values here too, and they don't line up with the Windows table: row 2
    // is Super+D here but Win+Tab there.
    static const auto* rows = new std::array<ComboRow, 9>{{
        {"活动概览", "Super", {0xE05B}},
        {"切换窗口", "Alt+Tab", {0x38, 0x0F}},
        {"显示桌面", "Super+D", {0xE05B, 0x20}},
        {"运行命令", "Alt+F2", {0x38, 0x3C}},
        {"打开终端", "Ctrl+Alt+T", {0x1D, 0x38, 0x14}},
        {"截图", "Print", {0xE037}},
        {"切换输入法", "Super+Space", {0xE05B, 0x39}},
        {"关闭窗口", "Alt+F4", {0x38, 0x3E}},
        {"锁定屏幕", "Super+L", {0xE05B, 0x26}},
    }};
    return *rows;
}

// Written for a Mac host, whose Command key the left Windows key (0xE05B) stands for.
const std::array<ComboRow, 9>& macTable() {
    // Option uses 0x38 and Control 0x1D, the codes that the other tables use for Alt and Ctrl.
    static const auto* rows = new std::array<ComboRow, 9>{{
        {"强制退出应用", "⌘⌥Esc", {0xE05B, 0x38, 0x01}},
        {"Spotlight 搜索", "⌘Space", {0xE05B, 0x39}},
        {"切换应用", "⌘Tab", {0xE05B, 0x0F}},
        {"调度中心", "⌃↑", {0x1D, 0xE048}},
        {"截屏 / 录屏", "⌘⇧5", {0xE05B, 0x2A, 0x06}},
        {"切换输入法", "⌃Space", {0x1D, 0x39}},
        {"关闭窗口", "⌘W", {0xE05B, 0x11}},
        {"退出应用", "⌘Q", {0xE05B, 0x10}},
        {"锁定屏幕", "⌃⌘Q", {0x1D, 0xE05B, 0x10}},
    }};
    return *rows;
}

// A null host fails this test and the two after it, so callers need no check of their own before
// the host is known.
bool windowsHost(const SessionInfo* host) {
    return host && host->host_os == 1;
}
bool linuxHost(const SessionInfo* host) {
    return host && host->host_os == 2;
}
// This viewer's main modifier is Ctrl; only a Mac host's is Command, so only towards a Mac does
// the Control/Command swap mean something.
bool swapOffered(const SessionInfo* host) {
    return host && host->host_os == 0;
}

// Shared by the full and the keys menu so that label, command and check mark agree. Callers test
// swapOffered first.
Entry swapItem(const UiState& s) {
    return Entry::item("⌘ 与 Control 互换", cmd(Kind::Swap), s.settings.swap_ctrl_cmd, true);
}

// "{w}×{h}" plus the main-display mark.
std::string sizeText(const DisplayInfo& d) {
    return std::to_string(d.pixelWidth) + "×" + std::to_string(d.pixelHeight) +
           (d.isMain ? "（主）" : "");
}

// kbit/s as whole Mbit/s, a half going to the even neighbour (80500 → 80, 81500 → 82).
uint64_t mbitsHalfEven(uint32_t kbps) {
    uint64_t q = kbps / 1000, r = kbps % 1000;
    // Parity matters only at a remainder of exactly 500: 80500 stays at 80, while 80501 already
    // goes up to 81.
    if (r > 500 || (r == 500 && q % 2 == 1)) ++q;
    return q;
}

}  // namespace

// Kinds that carry a value get a block of 100 ids, which stay distinct while the value is below
// 100. The value is added to the base, except for Fps, whose value is the frame rate itself and is
// mapped case by case. The single commands have fixed ids, and tool_id repeats some of them as
// literals, so both places must change together.
uint32_t Cmd::id() const {
    switch (kind) {
        case Kind::Display:
            return 1000 + value;
        case Kind::Resolution:
            return 1100 + value;
        case Kind::Fps:
            switch (value) {
                case 60:
                    return 1201;
                case 90:
                    return 1202;
                case 120:
                    return 1203;
                case 144:
                    return 1204;
                // 30 fps lands here, as does any rate without a case of its own.
                default:
                    return 1200;
            }
        case Kind::Quality:
            return 1300 + value;
        case Kind::Codec:
            return 1400 + value;
        case Kind::Fullscreen:
            return 1500;
        case Kind::Game:
            return 1501;
        case Kind::Audio:
            return 1502;
        case Kind::Clipboard:
            return 1503;
        case Kind::CursorInVideo:
            return 1504;
        case Kind::Swap:
            return 1505;
        case Kind::Vsync:
            return 1506;
        case Kind::Stats:
            return 1507;
        case Kind::Toolbar:
            return 1508;
        case Kind::Combo:
            return 1600 + value;
        case Kind::Refresh:
            return 1702;
        case Kind::Minimize:
            return 1700;
        case Kind::Disconnect:
            return 1701;
    }
    return 0;
}

// The letters must be upper case A to Z: hotkey_hint shows them as they are, and entry_to_json
// lowers them by plain character arithmetic.
std::optional<char> Cmd::hotkey() const {
    switch (kind) {
        case Kind::Fullscreen:
            return 'F';
        case Kind::Game:
            return 'G';
        case Kind::Stats:
            return 'S';
        case Kind::Toolbar:
            return 'T';
        case Kind::Minimize:
            return 'M';
        case Kind::Disconnect:
            return 'Q';
        default:
            return std::nullopt;
    }
}

// Without a command the entry is mere text, as the host line at the top of the full menu is; its
// id then becomes null in the JSON.
Entry Entry::item(std::string label, std::optional<Cmd> cmd, bool checked, bool enabled,
                  std::optional<std::string> keys) {
    Entry e;
    e.kind = Kind::Item;
    e.label = std::move(label);
    e.keys = std::move(keys);
    e.cmd = cmd;
    e.checked = checked;
    e.enabled = enabled;
    return e;
}

Entry Entry::sub(std::string label, std::vector<Entry> items) {
    Entry e;
    e.kind = Kind::Sub;
    e.label = std::move(label);
    e.items = std::move(items);
    return e;
}

// These strings become the "tool" values in the JSON, so renaming one changes what its readers
// see.
const char* tool_name(Tool tool) {
    switch (tool) {
        case Tool::Quality:
            return "quality";
        case Tool::Keys:
            return "keys";
        case Tool::Game:
            return "game";
        case Tool::Audio:
            return "audio";
        case Tool::Stats:
            return "stats";
        case Tool::Fullscreen:
            return "fullscreen";
        case Tool::Minimize:
            return "minimize";
        case Tool::Disconnect:
            return "disconnect";
        case Tool::More:
            return "more";
    }
    return "";
}

// The numbers equal Cmd::id for the matching commands, so a button and its menu item share one id;
// Game is 1501 in both. Quality, Keys and More have no command and yield nothing.
std::optional<uint32_t> tool_id(Tool tool) {
    switch (tool) {
        case Tool::Game:
            return 1501;
        case Tool::Audio:
            return 1502;
        case Tool::Stats:
            return 1507;
        case Tool::Fullscreen:
            return 1500;
        case Tool::Minimize:
            return 1700;
        case Tool::Disconnect:
            return 1701;
        default:
            return std::nullopt;
    }
}

// The Mac table is also the fallback for a null host and for any OS value other than 1 or 2. The
// swap item has no such fallback: it needs a host whose value is 0.
std::span<const ComboRow> combo_table(const SessionInfo* host) {
    if (windowsHost(host)) return windowsTable();
    if (linuxHost(host)) return linuxTable();
    return macTable();
}

// Overwrites the key text instead of filling a gap: an item whose command has no hotkey loses the
// text it had. Combination entries must therefore not pass through here, as their key labels would
// vanish. Separators and submenus come back unchanged.
Entry hotkey_hint(Entry entry) {
    if (entry.kind != Entry::Kind::Item) return entry;
    std::optional<char> key = entry.cmd ? entry.cmd->hotkey() : std::nullopt;
    // The viewer's hotkeys are Ctrl+Alt+Shift and the letter on this platform.
    entry.keys =
        key ? std::optional<std::string>(std::string("Ctrl+Alt+Shift+") + *key) : std::nullopt;
    return entry;
}

// The command carries the row number, not the key codes, so whoever handles it must look it up in
// the table for the same host. Value 2 means Win+Tab for Windows, Super+D for Linux and ⌘Tab for a
// Mac.
void combo_items(const SessionInfo* host, std::vector<Entry>& out) {
    auto table = combo_table(host);
    for (size_t n = 0; n < table.size(); ++n)
        out.push_back(Entry::item(table[n].label, cmd(Kind::Combo, static_cast<uint32_t>(n)), false,
                                  true, std::string(table[n].keys)));
}

void settings_items(const UiState& s, std::vector<Entry>& out) {
    const Settings& set = s.settings;
    // With a single display there is nothing to choose, so the submenu is left out.
    if (s.host && s.host->displays.size() > 1) {
        std::vector<Entry> items;
        const auto& displays = s.host->displays;
        for (size_t n = 0; n < displays.size(); ++n) {
            // The command holds the list position, while the check mark compares the host's
            // display id; the two numbers need not agree.
            const DisplayInfo& d = displays[n];
            items.push_back(Entry::item(d.name + "  " + sizeText(d),
                                        cmd(Kind::Display, static_cast<uint32_t>(n)),
                                        d.id == s.host->display_id, true));
        }
        out.push_back(Entry::sub("显示器", std::move(items)));
    }

    // The order has to follow the numeric values of the resolution setting, because the index is
    // both compared with the setting and sent as the command's value.
    static const std::array<const char*, 7> resolutions{
        "原生分辨率",    "4K  3840×2160",    "1944p  3456×1944", "1800p  3200×1800",
        "2K  2560×1440", "1080p  1920×1080", "720p  1280×720"};
    std::vector<Entry> res;
    // An explicit custom size overrides the preset, so no row is checked while one is set.
    for (uint32_t r = 0; r < resolutions.size(); ++r)
        res.push_back(Entry::item(resolutions[r], cmd(Kind::Resolution, r),
                                  !s.custom_size && static_cast<uint32_t>(set.resolution) == r,
                                  true));
    out.push_back(Entry::sub("分辨率", std::move(res)));

    std::vector<Entry> fps;
    // The command carries the rate, not an index: 120 gives value 120 and id 1203. A rate outside
    // this list leaves every row unchecked.
    for (uint32_t v : {30u, 60u, 90u, 120u, 144u})
        fps.push_back(Entry::item(num(v) + " fps", cmd(Kind::Fps, v), set.fps == v, true));
    out.push_back(Entry::sub("帧率", std::move(fps)));

    // Rebuilt on each call because the last label contains the current custom bitrate. As with the
    // resolutions, the order must follow the setting's numeric values.
    const std::array<std::string, 5> qualities{
        "流畅", "高清", "超清", "原画",
        "自定义（" + num(set.custom_mbps) + " Mbit/s，在主窗口设置里修改）"};
    std::vector<Entry> quality;
    for (uint32_t q = 0; q < qualities.size(); ++q)
        quality.push_back(Entry::item(qualities[q], cmd(Kind::Quality, q),
                                      static_cast<uint32_t>(set.quality) == q, true));
    out.push_back(Entry::sub("画质", std::move(quality)));

    auto codecItem = [&](std::string label, Codec c, bool enabled) {
        return Entry::item(std::move(label), cmd(Kind::Codec, static_cast<uint32_t>(c)),
                           set.codec == c, enabled);
    };
    std::vector<Entry> codec;
    codec.push_back(codecItem("自动", Codec::Auto, true));
    codec.push_back(codecItem("H.264", Codec::H264, true));
    // Without hardware support the row stays visible but disabled, with the reason in its label.
    // It can still be checked if the stored setting is HEVC.
    codec.push_back(s.hevc_supported
                        ? codecItem("HEVC (H.265)", Codec::Hevc, true)
                        : codecItem("HEVC (H.265)（这台电脑不能硬件解码）", Codec::Hevc, false));
    out.push_back(Entry::sub("编码", std::move(codec)));
}

// Kind 0 is the full menu and 1 the quality menu; any other number gives the keys menu, for which
// ui_json passes 2.
std::vector<Entry> menu(int kind, const UiState& s) {
    std::vector<Entry> out;
    const Settings& set = s.settings;
    if (kind == 0) {
        // The description needs a connected host's data. It is a disabled item without a command,
        // and it goes away together with its separator when there is no host.
        if (const SessionInfo* h = s.host) {
            std::string info = h->name + "   " + num(h->width) + "×" + num(h->height) + " @" +
                               num(h->fps) + "  " + (h->hevc ? "HEVC" : "H.264") + "  " +
                               num(mbitsHalfEven(h->kbps)) + " Mbit/s";
            out.push_back(Entry::item(std::move(info), std::nullopt, false, false));
            out.push_back(Entry::separator());
        }
        settings_items(s, out);
        out.push_back(Entry::separator());
        out.push_back(hotkey_hint(Entry::item("全屏", cmd(Kind::Fullscreen), s.fullscreen, true)));
        out.push_back(
            hotkey_hint(Entry::item("游戏模式（锁定鼠标）", cmd(Kind::Game), s.game, true)));
        out.push_back(Entry::item("声音", cmd(Kind::Audio), set.audio, true));
        out.push_back(Entry::item("剪贴板同步", cmd(Kind::Clipboard), set.clipboard, true));
        out.push_back(
            Entry::item("光标画进视频", cmd(Kind::CursorInVideo), set.cursor_in_video, true));
        if (swapOffered(s.host)) out.push_back(swapItem(s));
        out.push_back(hotkey_hint(Entry::item("显示统计", cmd(Kind::Stats), set.show_stats, true)));
        out.push_back(hotkey_hint(
            Entry::item("全屏时显示贴边工具条", cmd(Kind::Toolbar), set.show_toolbar, true)));
        out.push_back(Entry::separator());
        std::vector<Entry> combos;
        combo_items(s.host, combos);
        out.push_back(Entry::sub("发送组合键", std::move(combos)));
        out.push_back(Entry::item("刷新画面", cmd(Kind::Refresh), false, true));
        out.push_back(Entry::separator());
        out.push_back(hotkey_hint(Entry::item("最小化", cmd(Kind::Minimize), false, true)));
        out.push_back(hotkey_hint(Entry::item("断开连接", cmd(Kind::Disconnect), false, true)));
    } else if (kind == 1) {
        settings_items(s, out);
        out.push_back(Entry::separator());
        out.push_back(
            Entry::item("光标画进视频", cmd(Kind::CursorInVideo), set.cursor_in_video, true));
        out.push_back(Entry::item("刷新画面", cmd(Kind::Refresh), false, true));
    } else {
        combo_items(s.host, out);
        if (swapOffered(s.host)) {
            out.push_back(Entry::separator());
            out.push_back(swapItem(s));
        }
    }
    return out;
}

// Fewer than two displays give an empty list, the same condition under which settings_items omits
// its display submenu.
std::vector<DisplayTab> display_tabs(const UiState& s) {
    std::vector<DisplayTab> out;
    if (!s.host || s.host->displays.size() < 2) return out;
    constexpr size_t maxChars = 16;
    for (size_t i = 0; i < s.host->displays.size(); ++i) {
        const DisplayInfo& d = s.host->displays[i];
        // Labels count from 1 but commands from 0, so the first tab reads 1 and has id 1000.
        std::string n = "显示屏 " + num(i + 1);
        // The trimmed view points into this string, which therefore has to stay alive until the
        // label and the tip are built.
        std::u32string name = decode(d.name);
        std::u32string_view t = trim(name);
        std::string label;
        // A blank name leaves just the number. Up to 16 characters fit whole; a 20-character name
        // keeps its first 15 and gets an ellipsis, again 16 in total. Trimming the cut piece
        // avoids a space before the ellipsis. The count is in code points, so a cut never splits a
        // UTF-8 sequence.
        if (t.empty())
            label = n;
        else if (t.size() <= maxChars)
            label = n + " (" + encode(t) + ")";
        else
            label = n + " (" + encode(trimEnd(t.substr(0, maxChars - 1))) + "…)";
        // The tip keeps the name uncut, so a name shortened in the label can still be read in
        // full.
        std::string tip = (t.empty() ? n : encode(t)) + "  " + sizeText(d);
        out.push_back(DisplayTab{std::move(label), n, std::move(tip),
                                 cmd(Kind::Display, static_cast<uint32_t>(i)),
                                 d.id == s.host->display_id});
    }
    return out;
}

// The panel variant adds Minimize and Disconnect before More, which stays last in both forms. The
// Fullscreen label names what a click would do, while its active flag tells the present state.
std::vector<ToolItem> toolbar(const UiState& s, bool panel) {
    std::vector<ToolItem> out{
        {"画质", Tool::Quality, false},
        {"按键", Tool::Keys, false},
        {"游戏", Tool::Game, s.game},
        {"声音", Tool::Audio, s.settings.audio},
        {"统计", Tool::Stats, s.settings.show_stats},
        {s.fullscreen ? "退出全屏" : "全屏", Tool::Fullscreen, s.fullscreen},
    };
    if (panel) {
        out.push_back({"最小化", Tool::Minimize, false});
        out.push_back({"断开", Tool::Disconnect, false});
    }
    out.push_back({"更多", Tool::More, false});
    return out;
}

nlohmann::ordered_json entry_to_json(const std::vector<Entry>& entries) {
    using nlohmann::ordered_json;
    // Created as an array explicitly, because a default-constructed JSON value would be written as
    // null when there are no entries.
    ordered_json out = ordered_json::array();
    for (const Entry& e : entries) {
        ordered_json o = ordered_json::object();
        switch (e.kind) {
            case Entry::Kind::Separator:
                o["separator"] = true;
                break;
            case Entry::Kind::Sub:
                o["label"] = e.label;
                // Submenus recurse, so nesting in the JSON follows the entry tree to any depth.
                o["items"] = entry_to_json(e.items);
                break;
            case Entry::Kind::Item: {
                o["label"] = e.label;
                // Absent values are written as null rather than left out, so each item has the
                // same set of fields.
                o["id"] = e.cmd ? ordered_json(e.cmd->id()) : ordered_json(nullptr);
                o["checked"] = e.checked;
                o["enabled"] = e.enabled;
                o["keys"] = e.keys ? ordered_json(*e.keys) : ordered_json(nullptr);
                std::optional<char> hk = e.cmd ? e.cmd->hotkey() : std::nullopt;
                // 'F' becomes "f". The one-character string is needed because the library would
                // store a bare char as a number.
                o["hotkey"] = hk ? ordered_json(std::string(1, static_cast<char>(*hk - 'A' + 'a')))
                                 : ordered_json(nullptr);
                break;
            }
        }
        out.push_back(std::move(o));
    }
    return out;
}

nlohmann::ordered_json tools_to_json(const UiState& s, bool panel) {
    using nlohmann::ordered_json;
    ordered_json out = ordered_json::array();
    for (const ToolItem& t : toolbar(s, panel)) {
        ordered_json o = ordered_json::object();
        o["tool"] = tool_name(t.tool);
        o["label"] = t.label;
        o["active"] = t.active;
        // Null marks a button without a command of its own, such as Quality or More.
        auto id = tool_id(t.tool);
        o["id"] = id ? ordered_json(*id) : ordered_json(nullptr);
        out.push_back(std::move(o));
    }
    return out;
}

// Collects the whole interface state in one document. The ordered JSON type keeps insertion order,
// so the order of the assignments below is the order of the fields in the output.
nlohmann::ordered_json ui_json(const UiState& s) {
    using nlohmann::ordered_json;
    ordered_json doc = ordered_json::object();
    ordered_json menus = ordered_json::object();
    menus["full"] = entry_to_json(menu(0, s));
    menus["quality"] = entry_to_json(menu(1, s));
    menus["keys"] = entry_to_json(menu(2, s));
    doc["menus"] = std::move(menus);
    doc["toolbar"] = tools_to_json(s, false);
    doc["panel"] = tools_to_json(s, true);
    ordered_json tabs = ordered_json::array();
    for (const DisplayTab& t : display_tabs(s)) {
        ordered_json o = ordered_json::object();
        o["label"] = t.label;
        o["short"] = t.short_label;
        o["tip"] = t.tip;
        o["id"] = t.cmd.id();
        o["current"] = t.current;
        tabs.push_back(std::move(o));
    }
    doc["displays"] = std::move(tabs);
    ordered_json combos = ordered_json::array();
    // Written in table order, so element n holds the codes for the menu command with id 1600 + n.
    for (const ComboRow& row : combo_table(s.host)) combos.push_back(row.codes);
    doc["combos"] = std::move(combos);
    doc["show_stats"] = s.settings.show_stats;
    doc["show_toolbar"] = s.settings.show_toolbar;
    // The setting is a 32-bit float; it is widened, not rounded to its shortest decimal.
    double edge = static_cast<double>(s.settings.edge_pos);
    // A stored 0.1 therefore appears as 0.10000000149011612. JSON has no number for NaN or
    // infinity, so those become null.
    doc["edge_pos"] = std::isfinite(edge) ? ordered_json(edge) : ordered_json(nullptr);
    // Reports the swap in effect, not the bare setting: it is false without a host or towards a
    // host that isn't a Mac, even if the user switched it on.
    doc["swap_ctrl_cmd"] = s.settings.swap_ctrl_cmd && swapOffered(s.host);
    return doc;
}

}  // namespace ovrin::core::session_ui
