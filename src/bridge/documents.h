#pragma once
// The engine side's writers and readers of everything structured that crosses qv.h. The
// application side has its own (src/app/documents.h); the two meet only in the texts.
//
// Reading follows the engine's rules: an integer field is a JSON number truncated toward zero
// (saturated at the type's range first, so no out-of-range conversion happens), a boolean is a
// JSON boolean or a number's truth; any other type, or null, counts as missing. Writers emit
// compact JSON whose serialisation cannot fail (invalid UTF-8 is replaced).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interface_kinds.h"
#include "host/session/session.h"
#include "viewer/viewer_types.h"

namespace ovrin::bridge {

// Compact text of `doc`; never throws on invalid UTF-8.
std::string dumpJson(const nlohmann::json& doc);

// ---- Viewer parameters (read by qv_viewer_open and qv_viewer_reconnect) -------------------

// The window options that only an open reads.
struct WindowOptions {
    bool swapCtrlCmd = true;
    bool showStats = false;
    bool fullscreen = false;
    bool showToolbar = true;
    double edgePos = 0.5;  // any JSON number, not clamped
};

struct OpenParams {
    viewer::ViewerParams params;  // never a viewport
    WindowOptions window;
};

// None unless `text` is a JSON object with a text "host" and a text "password".
std::optional<OpenParams> readViewerParams(std::string_view text);

// ---- Viewer events (written for the event callback of qv_viewer_open) ---------------------

// "connected" or "reconnected" with the session's details.
nlohmann::json connectedEvent(const viewer::ViewerInfo& info, bool reconnected);
nlohmann::json cmdEvent(uint32_t id);
nlohmann::json edgePosEvent(double pos);
nlohmann::json windowStateEvent(bool fullscreen, bool game);
nlohmann::json reconnectFailedEvent(const std::string& error, bool restored);
// "stream": the running session's stream as it is now, after a change of size or rate.
nlohmann::json streamEvent(const viewer::StreamState& stream);
// The last event of a viewer. The window's values are present only when the window existed;
// the swap flag only for a Mac host (the only one it is ever on for).
struct ClosedValues {
    std::optional<bool> swapCtrlCmd;
    std::optional<bool> showStats;
    std::optional<double> edgePos;
    std::optional<bool> fullscreen;
};
nlohmann::json closedEvent(const std::optional<std::string>& error,
                           const ClosedValues& values = {});
// What goes out when a "closed" document cannot be built: the event must never be lost.
inline constexpr std::string_view fallbackClosedEvent = R"({"event":"closed","error":null})";

// ---- Host status (written for the callback of qv_host_start) ------------------------------

// "ip · W×H @ F fps · display" for a running session, null when it ended.
nlohmann::json hostStatusEvent(const std::optional<host::SessionStatus>& status);

// ---- Viewer state (result of qv_viewer_state) ---------------------------------------------

struct ViewerFlags {
    bool swapCtrlCmd = false;
    bool showStats = false;
};
// "null" without a viewer, else exactly {"swap_ctrl_cmd":…,"show_stats":…}.
std::string viewerStateText(const std::optional<ViewerFlags>& front);

// ---- Key combinations (read by qv_viewer_send_combo) --------------------------------------

// The scan codes of a JSON array of numbers, each narrowed to 16 bits (modulo 65536); none when
// the text is not such an array.
std::optional<std::vector<uint16_t>> readKeyCombo(std::string_view text);

// ---- Line texts (results of qv_interface_kinds and qv_local_addresses) --------------------

// "name=kind" lines for wired (1) and Wi-Fi (2) interfaces, in table order; others left out.
std::string interfaceKindsText(const core::InterfaceKindTable& table);
// The lines joined with "\n", none after the last.
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace ovrin::bridge
