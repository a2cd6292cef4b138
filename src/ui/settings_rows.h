/*
 * Describes each switch as data, so that the page can build, show and store it without code of its
 * own per option. The settings page filters the table by section to create the switches, then
 * calls a row's `get` to display the value and its `set` to store a click.
 */
#pragma once
// The switches of the settings page: one row per boolean preference, in display order, each
// with the plain setter that stores its value into exactly one field of the configuration.
#include <array>

#include "core/config.h"

namespace ovrin::ui {

enum class OptionSection { Session, Program };

struct OptionRow {
    OptionSection section;
    const char* id;  // the switch's object name
    const char* label;
    const char* description;
    // Plain function pointers: the lambdas assigned here can't capture anything and work only on
    // the configuration passed in.
    void (*set)(core::Config&, bool);
    bool (*get)(const core::Config&);
};

// `field` is a member path from the configuration: `settings.audio` becomes `c.settings.audio` in
// both lambdas, so a row can't read one field and write another.
#define OVRIN_OPTION(sec, id, label, desc, field)                                            \
    OptionRow {                                                                              \
        OptionSection::sec, id, label, desc, [](core::Config& c, bool on) { c.field = on; }, \
            [](const core::Config& c) { return c.field; }                                    \
    }

// Keep the size equal to the number of rows. Too many rows won't compile, but too few would leave
// zeroed entries, which count as Session rows with null function pointers.
inline const std::array<OptionRow, 10> optionRows = {
    OVRIN_OPTION(Session, "audio", "声音", "播放对方电脑的声音（48 kHz 立体声）", settings.audio),
    OVRIN_OPTION(Session, "clipboard", "剪贴板同步", "两边复制的文本自动同步", settings.clipboard),
    OVRIN_OPTION(Session, "swap", "Ctrl 与 Command 互换",
                 "控制 Mac 时，Ctrl+C/V/Z 变成 Command+C/V/Z；Super 键变成 Control",
                 settings.swap_ctrl_cmd),
    OVRIN_OPTION(Session, "fullscreen", "全屏启动", "连接后直接无边框全屏（Ctrl+Alt+Shift+F 切换）",
                 settings.fullscreen),
    OVRIN_OPTION(Session, "vsync", "垂直同步",
                 "画面无撕裂，但多 0–1 帧延迟；默认关闭以获得最低延迟", settings.vsync),
    OVRIN_OPTION(Session, "cursor", "光标画进视频",
                 "默认用本地光标，鼠标手感不受视频延迟影响；打开后显示对方画面里的光标",
                 settings.cursor_in_video),
    OVRIN_OPTION(Session, "stats", "显示统计", "在标题栏和工具条显示帧率、延迟、码率",
                 settings.show_stats),
    OVRIN_OPTION(Session, "toolbar", "全屏时显示贴边工具条",
                 "远程窗口顶部的贴边按钮，点击打开工具面板（Ctrl+Alt+Shift+T）",
                 settings.show_toolbar),
    OVRIN_OPTION(Program, "tray", "关闭窗口时留在托盘", "关掉主窗口后仍可被控、可从托盘图标打开",
                 ui.close_to_tray),
    OVRIN_OPTION(Program, "hide", "会话开始后最小化主窗口", "断开后自动回来",
                 ui.hide_during_session),
};

#undef OVRIN_OPTION

}  // namespace ovrin::ui
