/*
 * Writes the viewer parameters and key combinations as JSON, and reads event, host-status and
 * interface-kind texts into typed values. The JSON readers parse without exceptions and fetch
 * fields through the as_ helpers, which give nothing for a missing or mistyped field; the calling
 * reader then fills in a default or passes the gap on. Only the event name and a command's id are
 * required, so other bad fields do not cost the whole document. Both JSON writers finish in dump,
 * and no state is kept between calls.
 */
#include "app/documents.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/cli.h"

namespace ovrin::app {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The JSON parser stores integers without a minus sign as unsigned, so 5 counts, while -5, 5.0 and
// "5" give nothing.
std::optional<uint64_t> as_u64(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

// Keeps the low 32 bits, so 4294967297 reads as 1; a missing or mistyped field reads as 0.
uint32_t u32_or_0(const json& obj, const char* key) {
    return static_cast<uint32_t>(as_u64(obj, key).value_or(0));
}

std::optional<bool> as_bool(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> as_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Accepts integers too: 1 gives 1.0, 1.7 gives 1.0 and -0.2 gives 0.0. NaN is turned away before
// the clamp, which would let it through.
std::optional<float> as_unit_float(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    float v = static_cast<float>(it->get<double>());
    if (std::isnan(v)) return std::nullopt;
    return std::clamp(v, 0.0f, 1.0f);
}

// Cannot reject a document: each unusable field falls back to empty, 0 or false, and a "displays"
// that is not an array leaves the list empty.
ViewerConnected read_connected(const json& doc) {
    ViewerConnected c;
    c.host_name = as_text(doc, "host_name").value_or("");
    c.host_os = static_cast<uint8_t>(as_u64(doc, "host_os").value_or(0));
    c.display_id = u32_or_0(doc, "display_id");
    if (auto it = doc.find("displays"); it != doc.end() && it->is_array()) {
        for (const auto& e : *it) {
            core::DisplayInfo d;
            if (e.is_object()) {
                d.id = u32_or_0(e, "id");
                d.pixelWidth = static_cast<uint16_t>(as_u64(e, "width").value_or(0));
                d.pixelHeight = static_cast<uint16_t>(as_u64(e, "height").value_or(0));
                d.isMain = as_bool(e, "main").value_or(false);
                d.name = as_text(e, "name").value_or("");
            }
            // Entries that are not objects are added with default values, so the list keeps the
            // length and positions of the array.
            c.displays.push_back(std::move(d));
        }
    }
    c.width = u32_or_0(doc, "width");
    c.height = u32_or_0(doc, "height");
    c.fps = u32_or_0(doc, "fps");
    c.kbps = u32_or_0(doc, "kbps");
    c.hevc = as_bool(doc, "hevc").value_or(false);
    return c;
}

// Writes a single line with non-ASCII characters unescaped. The replace handler puts U+FFFD where
// the UTF-8 is invalid; the library's default would throw, for example on a badly encoded host
// name.
std::string dump(const ordered_json& doc) {
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string c_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\0') out.push_back(c);
    return out;
}

// Game mode reaches the document only through request.params; the fields taken from the settings
// are the same with it on or off.
std::string viewer_params_json(const core::SessionRequest& request, bool game) {
    const core::StreamParams p = request.params(game);
    const core::Settings& s = request.settings;
    const double edge = s.edge_pos;
    ordered_json doc;
    doc["host"] = request.host;
    doc["port"] = request.port;
    doc["password"] = p.password;
    doc["width"] = p.width;
    doc["height"] = p.height;
    doc["fps"] = p.fps;
    doc["kbps"] = p.kbps;
    doc["hevc"] = p.hevc;
    doc["audio"] = p.audio;
    doc["clipboard"] = p.clipboard;
    doc["display_id"] = p.display_id;
    doc["cursor_in_video"] = p.cursor_in_video;
    doc["swap_ctrl_cmd"] = s.swap_ctrl_cmd;
    doc["show_stats"] = s.show_stats;
    doc["show_toolbar"] = s.show_toolbar;
    // JSON has no NaN or infinity. Both branches are wrapped in ordered_json because the
    // conditional needs one common type.
    doc["edge_pos"] = std::isfinite(edge) ? ordered_json(edge) : ordered_json(nullptr);
    doc["fullscreen"] = s.fullscreen;
    return dump(doc);
}

std::optional<ViewerEventDoc> read_viewer_event(std::string_view text) {
    // With exceptions turned off, bad text yields a discarded value, which is not an object, so
    // the next check covers both bad JSON and a wrong top-level type.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto event = as_text(doc, "event");
    if (!event) return std::nullopt;
    namespace ev = viewer_event;
    if (*event == "connected") return ev::Connected{read_connected(doc)};
    if (*event == "reconnected") return ev::Reconnected{read_connected(doc)};
    if (*event == "cmd") {
        auto id = as_u64(doc, "id");
        if (!id) return std::nullopt;
        return ev::Cmd{static_cast<uint32_t>(*id)};
    }
    if (*event == "edge_pos") return ev::EdgePos{as_unit_float(doc, "pos")};
    if (*event == "window_state")
        return ev::WindowState{as_bool(doc, "fullscreen"), as_bool(doc, "game")};
    if (*event == "stream") {
        // Unlike u32_or_0, keeps a missing field absent, so the receiver can tell "unchanged" from
        // a real 0.
        auto u32 = [&](const char* key) -> std::optional<uint32_t> {
            if (auto v = as_u64(doc, key)) return static_cast<uint32_t>(*v);
            return std::nullopt;
        };
        return ev::Stream{u32("width"), u32("height"), u32("fps"), u32("kbps")};
    }
    // The fallback text repeats the default in the ReconnectFailed struct; keep the two the same.
    if (*event == "reconnect_failed")
        return ev::ReconnectFailed{as_text(doc, "error").value_or("连接失败"),
                                   as_bool(doc, "restored").value_or(false)};
    if (*event == "closed")
        return ev::Closed{as_text(doc, "error"), as_bool(doc, "show_stats"),
                          as_unit_float(doc, "edge_pos"), as_bool(doc, "fullscreen"),
                          as_bool(doc, "swap_ctrl_cmd")};
    return std::nullopt;
}

// The two layers mean different things: an empty outer value says this is no host status at all,
// an empty inner one says it is a status without a peer. Callers must test the outer one first.
std::optional<std::optional<std::string>> read_host_status(std::string_view text) {
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_object() || as_text(doc, "event") != "host_status") return std::nullopt;
    return as_text(doc, "peer");
}

std::string key_combo_json(std::span<const uint16_t> codes) {
    // Starts as an explicit array so that no codes give "[]" rather than "null".
    ordered_json doc = ordered_json::array();
    for (uint16_t c : codes) doc.push_back(c);
    return dump(doc);
}

core::InterfaceKindTable parse_interface_kinds(std::string_view text) {
    core::InterfaceKindTable out;
    size_t start = 0;
    // The <= lets the pass after a final newline happen. For "a=1\n" (4 bytes) start becomes 4, an
    // empty line is read and skipped for lack of "=", and start becomes 5, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Splits at the first "=", so "a=b=1" has the kind "b=1" and is skipped. Repeated names
        // are kept as separate entries.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The limit of 255 is what makes the uint8_t cast below lossless.
        auto kind = parse_number(std::string(line.substr(eq + 1)), 255);
        if (!std::holds_alternative<uint64_t>(kind)) continue;
        out.push_back(
            {std::string(line.substr(0, eq)), static_cast<uint8_t>(std::get<uint64_t>(kind))});
    }
    return out;
}

}  // namespace ovrin::app
