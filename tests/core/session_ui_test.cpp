// The viewer's menus, tools, tabs and key combinations built from a session and the settings,
// and the JSON document that carries them.
#include "core/session_ui.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

using namespace ovrin::core;
using namespace ovrin::core::session_ui;

namespace {

// One line per entry, submenus indented: "label #id [x] (off) {keys}".
void render(const std::vector<Entry>& entries, std::string& out, int depth = 0) {
    // Entries are appended to the caller's string, so the recursion for a submenu writes its lines
    // straight after the heading. An empty list adds nothing.
    for (const Entry& e : entries) {
        // Two spaces a level, the same step that indent() adds when a table moves one level down
        // into the full menu.
        out += std::string(depth * 2, ' ');
        switch (e.kind) {
            case Entry::Kind::Separator:
                out += "---\n";
                break;
            case Entry::Kind::Sub:
                out += "> " + e.label + "\n";
                render(e.items, out, depth + 1);
                break;
            case Entry::Kind::Item:
                out += e.label;
                // An item may have no command and then prints no id. The information line above a
                // connected host's menu is one: it shows only "(off)".
                if (e.cmd) out += " #" + std::to_string(e.cmd->id());
                // The marks come in a fixed order, checked, off, keys, and the expected texts rely
                // on it. The HEVC item of the Windows case carries two: "#1402 [x] (off)".
                if (e.checked) out += " [x]";
                if (!e.enabled) out += " (off)";
                if (e.keys) out += " {" + *e.keys + "}";
                out += "\n";
                break;
        }
    }
}

// Starts the recursion at depth 0 with an empty string, so two menus can be compared as whole
// texts.
std::string render(const std::vector<Entry>& entries) {
    std::string out;
    render(entries, out);
    return out;
}

std::string render(const std::vector<ToolItem>& tools) {
    std::string out;
    for (const ToolItem& t : tools) {
        out += std::string(tool_name(t.tool)) + " " + t.label;
        // tool_id gives nothing for quality, keys and more, so these print without a number in the
        // expected texts.
        if (auto id = tool_id(t.tool)) out += " #" + std::to_string(*id);
        if (t.active) out += " [x]";
        out += "\n";
    }
    return out;
}

std::string render(const std::vector<DisplayTab>& tabs) {
    std::string out;
    // A tab's command is not optional, so its id is printed without a test. No tabs give an empty
    // string, which the cases with fewer than two displays expect.
    for (const DisplayTab& t : tabs)
        out += t.label + " | " + t.short_label + " | " + t.tip + " #" + std::to_string(t.cmd.id()) +
               (t.current ? " [x]" : "") + "\n";
    return out;
}

DisplayInfo display(uint32_t id, int64_t w, int64_t h, bool main, std::string name) {
    return DisplayInfo{id, w, h, main, std::move(name)};
}

Settings windowsSettings() {
    // The checked choices all differ from the defaults in settingsTail: 1080p instead of 2K, 60
    // instead of 120 fps, custom instead of 超清, HEVC instead of automatic. The Windows case thus
    // shows that the check marks follow the settings.
    Settings s;
    s.resolution = Resolution::R1080;
    s.fps = 60;
    s.quality = Quality::Custom;
    // Shown in the label of the custom quality item, which reads 25 Mbit/s here and 80 with
    // default settings.
    s.custom_mbps = 25;
    s.codec = Codec::Hevc;
    s.audio = false;
    s.show_stats = false;
    s.swap_ctrl_cmd = false;
    // 0.3 has no exact float, so the document carries the widened value 0.30000001192092896.
    s.edge_pos = 0.3f;
    return s;
}

// A Linux host (OS 2) with one display: treated as any host that is not a Mac.
SessionInfo oneDisplayHost() {
    SessionInfo h;
    h.name = "书房 Linux";
    h.displays = {display(7, 2560, 1440, true, "DP-1")};
    h.width = 2560;
    h.height = 1440;
    h.fps = 120;
    // 80.5 Mbit/s lies halfway between two whole numbers, and the information line takes the even
    // one, 80.
    h.kbps = 80500;
    h.display_id = 7;
    h.hevc = true;
    h.host_os = 2;
    return h;
}

// A Windows host streaming its second display, whose name is blank.
SessionInfo windowsHost() {
    SessionInfo h;
    h.name = "GAME-PC";
    // The tab of the blank-named display falls back to "显示屏 2", but the display menu keeps the
    // blanks: its line starts with six spaces, two of indent, two of the name and two before the
    // size.
    h.displays = {display(1, 3840, 2160, true, "Dell U2720Q"), display(2, 1920, 1080, false, "  ")};
    // The stream's size, which differs from the display's 1920×1080. The information line shows
    // this one; the display menu and the tabs show the display's own.
    h.width = 1600;
    h.height = 900;
    h.fps = 60;
    // Another tie, 81.5 Mbit/s, which goes up to the even 82.
    h.kbps = 81500;
    // This is a display id, not a position. Commands count positions from 0, so display 2, second
    // in the list, is checked as #1001.
    h.display_id = 2;
    // The information line reports the session's codec: it says H.264 although windowsSettings()
    // chooses HEVC.
    h.hevc = false;
    h.host_os = 1;
    return h;
}

// The settings part of the menu as default Settings give it, shared by the two cases that use
// them. A changed default moves an [x] here. The text ends in a newline so that more lines can be
// joined on.
const std::string settingsTail = R"(> 分辨率
  原生分辨率 #1100
  4K  3840×2160 #1101
  1944p  3456×1944 #1102
  1800p  3200×1800 #1103
  2K  2560×1440 #1104 [x]
  1080p  1920×1080 #1105
  720p  1280×720 #1106
> 帧率
  30 fps #1200
  60 fps #1201
  90 fps #1202
  120 fps #1203 [x]
  144 fps #1204
> 画质
  流畅 #1300
  高清 #1301
  超清 #1302 [x]
  原画 #1303
  自定义（80 Mbit/s，在主窗口设置里修改） #1304
> 编码
  自动 #1400 [x]
  H.264 #1401
  HEVC (H.265) #1402
)";

// Also the table used while no host is known. Ids are 1600 plus the position in the table, so
// inserting a line renumbers those after it.
const char* macTable = R"(强制退出应用 #1600 {⌘⌥Esc}
Spotlight 搜索 #1601 {⌘Space}
切换应用 #1602 {⌘Tab}
调度中心 #1603 {⌃↑}
截屏 / 录屏 #1604 {⌘⇧5}
切换输入法 #1605 {⌃Space}
关闭窗口 #1606 {⌘W}
退出应用 #1607 {⌘Q}
锁定屏幕 #1608 {⌃⌘Q}
)";

const char* linuxTable = R"(活动概览 #1600 {Super}
切换窗口 #1601 {Alt+Tab}
显示桌面 #1602 {Super+D}
运行命令 #1603 {Alt+F2}
打开终端 #1604 {Ctrl+Alt+T}
截图 #1605 {Print}
切换输入法 #1606 {Super+Space}
关闭窗口 #1607 {Alt+F4}
锁定屏幕 #1608 {Super+L}
)";

// Ten lines where the other two tables have nine, so the ids run up to 1609.
const char* windowsTable = R"(开始菜单 #1600 {Win}
切换窗口 #1601 {Alt+Tab}
任务视图 #1602 {Win+Tab}
显示桌面 #1603 {Win+D}
任务管理器 #1604 {Ctrl+Shift+Esc}
文件资源管理器 #1605 {Win+E}
运行 #1606 {Win+R}
截图 #1607 {Win+Shift+S}
关闭窗口 #1608 {Alt+F4}
切换输入法 #1609 {Win+Space}
)";

// Gives the lines the form render() has one level deeper. getline drops each newline and the loop
// puts it back; the newline at the end of a table makes no extra line.
std::string indent(const std::string& lines) {
    std::string out, line;
    std::istringstream in(lines);
    while (std::getline(in, line)) out += "  " + line + "\n";
    return out;
}

// Every full menu ends alike: the host's key combos, refresh, minimise and disconnect.
std::string menuEnd(const std::string& comboTable) {
    // The keys menu lists the combos at the top level and the full menu lists them in a submenu,
    // so one table serves both once it is indented.
    return "---\n> 发送组合键\n" + indent(comboTable) + R"(刷新画面 #1702
---
最小化 #1700 {Ctrl+Alt+Shift+M}
断开连接 #1701 {Ctrl+Alt+Shift+Q}
)";
}

// One viewer state with its expected texts. The cases fill it by position, so the order of the
// fields, above all of the four flags in a row, must match goldens().
struct Golden {
    const char* name;
    // Held by value because stateOf() hands out a pointer to it; empty stands for no connection.
    std::optional<SessionInfo> host;
    Settings settings;
    bool custom_size, hevc_supported, fullscreen, game;
    std::string full, keys, toolbar, panel, tabs;
};

std::vector<Golden> goldens() {
    std::vector<Golden> g;
    // Without a host the menu starts at the resolutions, with no information line or display
    // submenu. The panel's tools are the toolbar's with minimize and disconnect put before the
    // last one.
    g.push_back(Golden{
        "BeforeConnection", std::nullopt, Settings{}, false, true, false, false,
        settingsTail + R"(---
全屏 #1500 {Ctrl+Alt+Shift+F}
游戏模式（锁定鼠标） #1501 {Ctrl+Alt+Shift+G}
声音 #1502 [x]
剪贴板同步 #1503 [x]
光标画进视频 #1504
显示统计 #1507 [x] {Ctrl+Alt+Shift+S}
全屏时显示贴边工具条 #1508 [x] {Ctrl+Alt+Shift+T}
)" + menuEnd(macTable),
        macTable,
        "quality 画质\nkeys 按键\ngame 游戏 #1501\naudio 声音 #1502 [x]\nstats 统计 #1507 [x]\n"
        "fullscreen 全屏 #1500\nmore 更多\n",
        "quality 画质\nkeys 按键\ngame 游戏 #1501\naudio 声音 #1502 [x]\nstats 统计 #1507 [x]\n"
        "fullscreen 全屏 #1500\nminimize 最小化 #1700\ndisconnect 断开 #1701\nmore 更多\n",
        ""});
    // Fullscreen and game mode are both on. The fullscreen tool changes its label to 退出全屏, while
    // the menu item keeps its label and only gains the check mark.
    g.push_back(Golden{
        "OneDisplayLinuxHost", oneDisplayHost(), Settings{}, false, true, true, true,
        "书房 Linux   2560×1440 @120  HEVC  80 Mbit/s (off)\n---\n" + settingsTail + R"(---
全屏 #1500 [x] {Ctrl+Alt+Shift+F}
游戏模式（锁定鼠标） #1501 [x] {Ctrl+Alt+Shift+G}
声音 #1502 [x]
剪贴板同步 #1503 [x]
光标画进视频 #1504
显示统计 #1507 [x] {Ctrl+Alt+Shift+S}
全屏时显示贴边工具条 #1508 [x] {Ctrl+Alt+Shift+T}
)" + menuEnd(linuxTable),
        linuxTable,
        "quality 画质\nkeys 按键\ngame 游戏 #1501 [x]\naudio 声音 #1502 [x]\nstats 统计 #1507 [x]\n"
        "fullscreen 退出全屏 #1500 [x]\nmore 更多\n",
        "quality 画质\nkeys 按键\ngame 游戏 #1501 [x]\naudio 声音 #1502 [x]\nstats 统计 #1507 [x]\n"
        "fullscreen 退出全屏 #1500 [x]\nminimize 最小化 #1700\ndisconnect 断开 #1701\nmore 更多\n",
        ""});
    // HEVC is chosen but cannot be decoded here: its item stays checked, is disabled and says why
    // in its label. Two displays bring the display submenu and the tabs.
    g.push_back(Golden{
        "WindowsHostTwoDisplays", windowsHost(), windowsSettings(), true, false, false, false,
        R"(GAME-PC   1600×900 @60  H.264  82 Mbit/s (off)
---
> 显示器
  Dell U2720Q  3840×2160（主） #1000
      1920×1080 #1001 [x]
> 分辨率
  原生分辨率 #1100
  4K  3840×2160 #1101
  1944p  3456×1944 #1102
  1800p  3200×1800 #1103
  2K  2560×1440 #1104
  1080p  1920×1080 #1105
  720p  1280×720 #1106
> 帧率
  30 fps #1200
  60 fps #1201 [x]
  90 fps #1202
  120 fps #1203
  144 fps #1204
> 画质
  流畅 #1300
  高清 #1301
  超清 #1302
  原画 #1303
  自定义（25 Mbit/s，在主窗口设置里修改） #1304 [x]
> 编码
  自动 #1400
  H.264 #1401
  HEVC (H.265)（这台电脑不能硬件解码） #1402 [x] (off)
---
全屏 #1500 {Ctrl+Alt+Shift+F}
游戏模式（锁定鼠标） #1501 {Ctrl+Alt+Shift+G}
声音 #1502
剪贴板同步 #1503 [x]
光标画进视频 #1504
显示统计 #1507 {Ctrl+Alt+Shift+S}
全屏时显示贴边工具条 #1508 [x] {Ctrl+Alt+Shift+T}
)" + menuEnd(windowsTable),
        windowsTable,
        "quality 画质\nkeys 按键\ngame 游戏 #1501\naudio 声音 #1502\nstats 统计 #1507\n"
        "fullscreen 全屏 #1500\nmore 更多\n",
        "quality 画质\nkeys 按键\ngame 游戏 #1501\naudio 声音 #1502\nstats 统计 #1507\n"
        "fullscreen 全屏 #1500\nminimize 最小化 #1700\ndisconnect 断开 #1701\nmore 更多\n",
        "显示屏 1 (Dell U2720Q) | 显示屏 1 | Dell U2720Q  3840×2160（主） #1000\n"
        "显示屏 2 | 显示屏 2 | 显示屏 2  1920×1080 #1001 [x]\n"});
    return g;
}

UiState stateOf(const Golden& g) {
    // The state points at the host inside the Golden, so the Golden must outlive it; a temporary
    // would leave the pointer dangling.
    return UiState{g.host ? &*g.host : nullptr,
                   g.settings,
                   g.custom_size,
                   g.hevc_supported,
                   g.fullscreen,
                   g.game};
}

std::string dumpCompact(const nlohmann::ordered_json& doc) {
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

class SessionUiGolden : public testing::TestWithParam<Golden> {};

// The rendered texts fix what is shown; the two checks after them tie the quality menu to
// settings_items and the document's combos to combo_table, so these parts cannot drift apart.
TEST_P(SessionUiGolden, MenusToolsAndTabs) {
    const Golden& g = GetParam();
    UiState s = stateOf(g);
    EXPECT_EQ(render(menu(0, s)), g.full);
    EXPECT_EQ(render(menu(2, s)), g.keys);
    EXPECT_EQ(render(menu(7, s)), g.keys) << "any kind but 0 and 1 is the keys menu";
    EXPECT_EQ(render(toolbar(s, false)), g.toolbar);
    EXPECT_EQ(render(toolbar(s, true)), g.panel);
    EXPECT_EQ(render(display_tabs(s)), g.tabs);

    // The quality menu is the full menu's settings part plus two items.
    std::vector<Entry> settings;
    settings_items(s, settings);
    std::vector<Entry> quality = settings;
    quality.push_back(Entry::separator());
    quality.push_back(Entry::item("光标画进视频", Cmd{Cmd::Kind::CursorInVideo},
                                  g.settings.cursor_in_video, true));
    quality.push_back(Entry::item("刷新画面", Cmd{Cmd::Kind::Refresh}, false, true));
    // Compares the entries themselves, not their text, so a difference that render() does not
    // print would count too.
    EXPECT_EQ(menu(1, s), quality);

    // The document's combos are the codes of the table the keys menu lists.
    auto doc = ui_json(s);
    // The host may be null here; the case before connection then expects the Mac table.
    auto table = combo_table(s.host);
    // Fatal, because the loop runs to the table's size and would go on to combos a shorter
    // document does not have.
    ASSERT_EQ(doc["combos"].size(), table.size());
    for (size_t n = 0; n < table.size(); ++n)
        EXPECT_EQ(doc["combos"][n].get<std::vector<uint16_t>>(), table[n].codes);
}

// The name becomes part of the test's name, where GoogleTest allows no spaces or punctuation and
// no duplicates.
INSTANTIATE_TEST_SUITE_P(States, SessionUiGolden, testing::ValuesIn(goldens()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionUiDocument, WindowsHostDocumentBytesMatchTheFixture) {
    // Binary mode keeps the bytes as they are on disk, since the comparison is exact, key order
    // and spacing included.
    std::ifstream in(OVRIN_CORE_FIXTURES "/ui_windows_two_displays.json", std::ios::binary);
    ASSERT_TRUE(in) << "fixture missing";
    // The dump ends without a newline, so newlines at the end of the fixture are dropped before
    // comparing.
    std::string expected((std::istreambuf_iterator<char>(in)), {});
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    // Index 2 is the Windows case, so a case put before it in goldens() would break this test. The
    // copy must be a named variable because the state points into it.
    Golden g = goldens()[2];
    EXPECT_EQ(dumpCompact(ui_json(stateOf(g))), expected);
}

TEST(SessionUiDocument, BeforeConnection) {
    Settings set;
    // Turned on so that the false expected below can only come from the missing host.
    set.swap_ctrl_cmd = true;
    UiState s{nullptr, set, false, true, false, false};
    auto doc = ui_json(s);
    // With no host this is an empty array, not null or an absent key.
    EXPECT_EQ(doc["displays"], nlohmann::ordered_json::array());
    EXPECT_EQ(doc["combos"].size(), 9u);
    EXPECT_EQ(doc["swap_ctrl_cmd"], false) << "no host known yet";
    EXPECT_EQ(doc["menus"]["full"][0]["label"], "分辨率");
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so the comparison fixes the order of the keys as
    // well as their names.
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"menus", "toolbar", "panel", "displays", "combos",
                                              "show_stats", "show_toolbar", "edge_pos",
                                              "swap_ctrl_cmd"}));
}

TEST(SessionUiDocument, SwapFlagNeedsAKnownMacHostAndTheSetting) {
    Settings on;
    on.swap_ctrl_cmd = true;
    SessionInfo mac = oneDisplayHost(), linuxHost = oneDisplayHost(), win = windowsHost();
    // The Mac case is the Linux host with only its OS number changed, so nothing else can explain
    // a different result.
    mac.host_os = 0;
    // The document's flag needs both a Mac host and the setting, while the keys menu offers the
    // item for a Mac host whatever the setting: the second row expects false in the document and
    // true in the menu.
    struct Case {
        const SessionInfo* host;
        bool setting, doc, offered;
    } cases[] = {{&mac, true, true, true},
                 {&mac, false, false, true},
                 {&linuxHost, true, false, false},
                 {&win, true, false, false},
                 {nullptr, true, false, false}};
    for (const Case& c : cases) {
        Settings set;
        set.swap_ctrl_cmd = c.setting;
        UiState s{c.host, set, false, true, false, false};
        auto doc = ui_json(s);
        EXPECT_EQ(doc["swap_ctrl_cmd"], c.doc);
        bool inKeys = false;
        // An entry may have no command, so that is tested before its kind is read.
        for (const Entry& e : menu(2, s)) inKeys |= e.cmd && e.cmd->kind == Cmd::Kind::Swap;
        EXPECT_EQ(inKeys, c.offered);
    }
}

// JSON has no infinity or NaN, and the library writes null for them. Finite values keep a decimal
// point, so 1.0 does not turn into the integer 1.
TEST(SessionUiDocument, EdgePosIsTheWidenedFloatOrNull) {
    struct Case {
        float setting;
        std::string written;
    } cases[] = {{0.3f, "0.30000001192092896"},
                 {0.5f, "0.5"},
                 {1.0f, "1.0"},
                 {std::numeric_limits<float>::infinity(), "null"},
                 {-std::numeric_limits<float>::infinity(), "null"},
                 {std::numeric_limits<float>::quiet_NaN(), "null"}};
    for (const Case& c : cases) {
        Settings set;
        set.edge_pos = c.setting;
        UiState s{nullptr, set, false, true, false, false};
        EXPECT_EQ(ui_json(s)["edge_pos"].dump(), c.written) << c.setting;
    }
}

TEST(SessionUiDocument, ItemObjects) {
    SessionInfo h = windowsHost();
    Settings set;
    UiState s{&h, set, false, true, false, false};
    // auto makes a copy, which is needed because the document it is taken from is a temporary.
    auto full = ui_json(s)["menus"]["full"];
    EXPECT_EQ(dumpCompact(full[0]),
              R"({"label":"GAME-PC   1600×900 @60  H.264  82 Mbit/s","id":null,"checked":false,)"
              R"("enabled":false,"keys":null,"hotkey":null})");
    // Searches the top level only. A separator has no label, hence the contains test. A label that
    // is not found gives a null value, which then fails the comparison.
    auto find = [&](const std::string& label) {
        for (const auto& e : full)
            if (e.contains("label") && e["label"] == label) return e;
        return nlohmann::ordered_json();
    };
    // The document writes the hotkey in lower case, while Cmd::hotkey() returns 'F' and the hint
    // shows "F".
    EXPECT_EQ(dumpCompact(find("全屏")),
              R"({"label":"全屏","id":1500,"checked":false,"enabled":true,)"
              R"("keys":"Ctrl+Alt+Shift+F","hotkey":"f"})");
    EXPECT_EQ(dumpCompact(find("刷新画面")),
              R"({"label":"刷新画面","id":1702,"checked":false,"enabled":true,)"
              R"("keys":null,"hotkey":null})");
    auto combos = find("发送组合键");
    // Fourth line of the Windows table: 1600 + 3 = 1603. Its keys are those pressed on the host,
    // so the viewer's own hotkey stays null.
    EXPECT_EQ(dumpCompact(combos["items"][3]),
              R"({"label":"显示桌面","id":1603,"checked":false,"enabled":true,)"
              R"("keys":"Win+D","hotkey":null})");
    EXPECT_EQ(dumpCompact(entry_to_json({Entry::separator()})), R"([{"separator":true}])");
}

TEST(SessionUi, CommandIds) {
    using K = Cmd::Kind;
    // An id is the base of its kind plus an index. For frame rates the index is the place in the
    // list: 30 gives 1200, 144 gives 1204, and the unlisted 75 falls back to 1200.
    struct Case {
        Cmd cmd;
        uint32_t id;
        std::optional<char> hotkey;
    } cases[] = {
        {{K::Display, 0}, 1000, {}},    {{K::Display, 3}, 1003, {}},
        {{K::Resolution, 6}, 1106, {}}, {{K::Fps, 30}, 1200, {}},
        {{K::Fps, 144}, 1204, {}},      {{K::Fps, 75}, 1200, {}},
        {{K::Quality, 4}, 1304, {}},    {{K::Codec, 2}, 1402, {}},
        {{K::Fullscreen}, 1500, 'F'},   {{K::Game}, 1501, 'G'},
        {{K::Audio}, 1502, {}},         {{K::Clipboard}, 1503, {}},
        {{K::CursorInVideo}, 1504, {}}, {{K::Swap}, 1505, {}},
        {{K::Vsync}, 1506, {}},         {{K::Stats}, 1507, 'S'},
        {{K::Toolbar}, 1508, 'T'},      {{K::Combo, 9}, 1609, {}},
        {{K::Minimize}, 1700, 'M'},     {{K::Disconnect}, 1701, 'Q'},
        {{K::Refresh}, 1702, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.cmd.id(), c.id);
        EXPECT_EQ(c.cmd.hotkey(), c.hotkey) << c.id;
        // The item starts with the hint "old" to show that hotkey_hint overwrites it, or clears it
        // when the command has no hotkey.
        Entry hinted = hotkey_hint(Entry::item("x", c.cmd, false, true, "old"));
        EXPECT_EQ(hinted.keys,
                  c.hotkey ? std::optional<std::string>(std::string("Ctrl+Alt+Shift+") + *c.hotkey)
                           : std::nullopt);
    }
    // The inner item has a hotkey but gets no hint: hotkey_hint does not go down into submenus.
    Entry sub = Entry::sub("s", {Entry::item("x", Cmd{K::Game}, false, true)});
    EXPECT_EQ(hotkey_hint(sub), sub);
}

TEST(SessionUi, UnlistedFrameRateChecksNothing) {
    Settings set;
    // The command id of 75 fps equals that of 30 fps, so a check mark decided by id would wrongly
    // fall on the 30 fps item.
    set.fps = 75;
    UiState s{nullptr, set, false, true, false, false};
    std::vector<Entry> items;
    settings_items(s, items);
    // The frame rates come second only because there is no display submenu; with two displays they
    // would move down by one.
    ASSERT_EQ(items[1].label, "帧率");
    for (const Entry& e : items[1].items) EXPECT_FALSE(e.checked) << e.label;
}

TEST(SessionUi, InformationLineRoundsMbitsHalfToEven) {
    // Ties go to the even number: 500 gives 0, 1500 gives 2. One step to either side of 80500
    // gives 80 or 81. The largest 32-bit value must not wrap around.
    std::pair<uint32_t, std::string> cases[] = {
        {80500, "80"}, {81500, "82"}, {80499, "80"}, {80501, "81"},           {500, "0"},
        {1500, "2"},   {0, "0"},      {999, "1"},    {4294967295u, "4294967"}};
    for (const auto& [kbps, mbit] : cases) {
        SessionInfo h = oneDisplayHost();
        h.kbps = kbps;
        Settings set;
        UiState s{&h, set, false, true, false, false};
        EXPECT_EQ(menu(0, s)[0].label, "书房 Linux   2560×1440 @120  HEVC  " + mbit + " Mbit/s")
            << kbps;
    }
}

// Tab labels cut display names by characters, never by bytes, after trimming Unicode white
// space (U+3000 included).
struct TabCase {
    std::string name, label, tip;
};

class SessionUiTabs : public testing::TestWithParam<TabCase> {};

TEST_P(SessionUiTabs, LabelAndTip) {
    const TabCase& c = GetParam();
    SessionInfo h = windowsHost();
    // Only the second display is renamed, so the host keeps two displays and its tabs.
    h.displays[1].name = c.name;
    Settings set;
    UiState s{&h, set, false, true, false, false};
    auto tabs = display_tabs(s);
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_EQ(tabs[1].label, c.label);
    // The short label never takes in the name, however long or blank it is.
    EXPECT_EQ(tabs[1].short_label, "显示屏 2");
    EXPECT_EQ(tabs[1].tip, c.tip);
}

// Sixteen characters fit whole; seventeen are cut to fifteen plus the ellipsis, sixteen again. The
// tip is trimmed but not cut.
INSTANTIATE_TEST_SUITE_P(
    Names, SessionUiTabs,
    testing::Values(
        TabCase{"ABCDEFGHIJKLMNOP", "显示屏 2 (ABCDEFGHIJKLMNOP)", "ABCDEFGHIJKLMNOP  1920×1080"},
        TabCase{"ABCDEFGHIJKLMNOPQ", "显示屏 2 (ABCDEFGHIJKLMNO…)", "ABCDEFGHIJKLMNOPQ  1920×1080"},
        TabCase{"一二三四五六七八九十一二三四五六", "显示屏 2 (一二三四五六七八九十一二三四五六)",
                "一二三四五六七八九十一二三四五六  1920×1080"},
        TabCase{"一二三四五六七八九十一二三四五六七", "显示屏 2 (一二三四五六七八九十一二三四五…)",
                "一二三四五六七八九十一二三四五六七  1920×1080"},
        // The 15-character cut ends in white space, which goes before the ellipsis.
        TabCase{"ABCDEFGHIJKLMN  XYZ", "显示屏 2 (ABCDEFGHIJKLMN…)",
                "ABCDEFGHIJKLMN  XYZ  1920×1080"},
        TabCase{" \t\u3000\u00a0 ", "显示屏 2", "显示屏 2  1920×1080"},
        TabCase{"", "显示屏 2", "显示屏 2  1920×1080"},
        TabCase{"\u3000 LG 显示器\u2003", "显示屏 2 (LG 显示器)", "LG 显示器  1920×1080"}));

// Tabs and the display submenu need at least two displays, so here the settings start at the
// resolutions.
TEST(SessionUi, OneDisplayGetsNoTabsAndNoDisplayMenu) {
    SessionInfo h = oneDisplayHost();
    Settings set;
    UiState s{&h, set, false, true, false, false};
    EXPECT_TRUE(display_tabs(s).empty());
    std::vector<Entry> items;
    settings_items(s, items);
    EXPECT_EQ(items.front().label, "分辨率");
}
