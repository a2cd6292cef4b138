#pragma once
// The application side's writers and readers of what crosses qv.h: the viewer parameters it
// writes, the events and host status it reads, key combinations and the interface-kinds text.
// The engine side has its own (src/bridge/documents.h); the two meet only in the texts.
//
// Reading follows the application's rules: an integer field counts only when it is a JSON
// integer that is not negative, narrowed by keeping its low bits; a boolean only when it is a
// JSON boolean. Writers keep a fixed key order and cannot fail on invalid UTF-8.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/interface_kinds.h"
#include "core/session.h"

namespace ovrin::app {

// What every text handed to the C interface becomes first: a copy with every NUL byte removed
// (a C text would end at the first one). `c_str()` of the result lives as long as it does.
std::string c_string(std::string_view text);

// The viewer parameters document for `request` with game mode on or off, keys in the order
// host, port, password, width, height, fps, kbps, hevc, audio, clipboard, display_id,
// cursor_in_video, swap_ctrl_cmd, show_stats, show_toolbar, edge_pos (null unless finite),
// fullscreen.
std::string viewer_params_json(const core::SessionRequest& request, bool game);

// The details of "connected" and "reconnected".
struct ViewerConnected {
    std::string host_name;
    uint8_t host_os = 0;
    uint32_t display_id = 0;
    std::vector<core::DisplayInfo> displays;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t kbps = 0;
    bool hevc = false;
    bool operator==(const ViewerConnected&) const = default;
};

namespace viewer_event {
struct Connected {
    ViewerConnected info;
    bool operator==(const Connected&) const = default;
};
struct Reconnected {
    ViewerConnected info;
    bool operator==(const Reconnected&) const = default;
};
struct Cmd {
    uint32_t id = 0;
    bool operator==(const Cmd&) const = default;
};
// A value left out or mistyped changes nothing.
struct EdgePos {
    std::optional<float> pos;  // clamped to 0..1
    bool operator==(const EdgePos&) const = default;
};
struct WindowState {
    std::optional<bool> fullscreen;
    std::optional<bool> game;
    bool operator==(const WindowState&) const = default;
};
// The running stream's size and rate after a change; a value left out or mistyped stays.
struct Stream {
    std::optional<uint32_t> width, height, fps, kbps;
    bool operator==(const Stream&) const = default;
};
struct ReconnectFailed {
    std::string error = "连接失败";
    bool restored = false;
    bool operator==(const ReconnectFailed&) const = default;
};
struct Closed {
    std::optional<std::string> error;
    std::optional<bool> show_stats;
    std::optional<float> edge_pos;  // clamped to 0..1
    std::optional<bool> fullscreen;
    std::optional<bool> swap_ctrl_cmd;
    bool operator==(const Closed&) const = default;
};
}  // namespace viewer_event

using ViewerEventDoc =
    std::variant<viewer_event::Connected, viewer_event::Reconnected, viewer_event::Cmd,
                 viewer_event::EdgePos, viewer_event::WindowState, viewer_event::ReconnectFailed,
                 viewer_event::Closed, viewer_event::Stream>;

// None for a text that is not JSON, an unknown "event", or a "cmd" without a usable id.
std::optional<ViewerEventDoc> read_viewer_event(std::string_view json);

// None unless the document's "event" is exactly "host_status"; then the peer description,
// absent when "peer" is null or not a text.
std::optional<std::optional<std::string>> read_host_status(std::string_view json);

// The key-combination array, e.g. "[57435,15]".
std::string key_combo_json(std::span<const uint16_t> codes);

// One entry per "name=kind" line of a qv_interface_kinds text, in order. A trailing "\r" is
// dropped; lines without "=", or whose kind is not a decimal 0..255 (an optional "+" allowed),
// are skipped.
core::InterfaceKindTable parse_interface_kinds(std::string_view text);

}  // namespace ovrin::app
