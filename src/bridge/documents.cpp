/*
 * Translates between the JSON texts that cross the C interface and the engine's own structs.
 * Incoming text goes through a parse that reports errors by value, then a check of the top-level
 * type, and then field helpers that turn absent or mistyped values into defaults. Outgoing events
 * are built as JSON values, which dumpJson can turn into text, while the viewer state and
 * interface lines are assembled directly as strings. The functions keep no state between calls, so
 * their results depend on their arguments alone.
 */
#include "bridge/documents.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovrin::bridge {

using nlohmann::json;

namespace {

// A JSON number as a signed integer, truncated toward zero. Out-of-range values saturate
// before the conversion, which would otherwise be undefined.
std::optional<int64_t> readInt(const json& j) {
    // Must come before the is_number_integer test, which is also true for unsigned values: there
    // 18446744073709551615 would convert to -1 instead of saturating.
    if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(u);
    }
    if (j.is_number_integer()) return j.get<int64_t>();
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (std::isnan(d)) return std::nullopt;
        // 2^63 is one past the largest int64_t and exact as a double, hence >= here. -2^63 is
        // itself a valid int64_t, hence the strict < below.
        if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
        if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(std::trunc(d));
    }
    return std::nullopt;
}

std::optional<bool> readBool(const json& j) {
    if (j.is_boolean()) return j.get<bool>();
    // Compared as a double, because readInt would truncate 0.5 to 0 and make it false.
    if (j.is_number_float()) return j.get<double>() != 0.0;
    if (j.is_number()) return readInt(j).value_or(0) != 0;
    return std::nullopt;
}

// The pointer refers into obj and is valid only while that document lives unchanged. A key holding
// an explicit null still gives a non-null pointer; the typed readers then reject its value.
const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

int64_t intOr(const json& obj, const char* key, int64_t fallback) {
    const json* j = member(obj, key);
    if (!j) return fallback;
    // A value of the wrong type ends in the fallback just like a missing key: "30" in quotes gives
    // the fallback, 30.9 gives 30.
    return readInt(*j).value_or(fallback);
}

bool boolOr(const json& obj, const char* key, bool fallback) {
    const json* j = member(obj, key);
    if (!j) return fallback;
    return readBool(*j).value_or(fallback);
}

json parseOrNull(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value that is neither object nor
    // array, so the callers' type checks also catch syntax errors.
    return json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace

std::string dumpJson(const json& doc) {
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<OpenParams> readViewerParams(std::string_view text) {
    json doc = parseOrNull(text);
    if (!doc.is_object()) return std::nullopt;
    const json* host = member(doc, "host");
    const json* password = member(doc, "password");
    // Only presence and type are checked, so empty strings pass.
    if (!host || !host->is_string() || !password || !password->is_string()) return std::nullopt;

    OpenParams out;
    auto& p = out.params;
    p.host = host->get<std::string>();
    p.password = password->get<std::string>();
    // Clamped before narrowing: 70000 becomes 65535, where a bare cast would wrap it to 4464.
    p.port = static_cast<uint16_t>(std::clamp<int64_t>(intOr(doc, "port", 47800), 0, 65535));
    p.width = intOr(doc, "width", 0);
    p.height = intOr(doc, "height", 0);
    p.fps = intOr(doc, "fps", 60);
    p.kbps = intOr(doc, "kbps", 50000);
    p.hevc = boolOr(doc, "hevc", false);
    p.audio = boolOr(doc, "audio", true);
    p.clipboard = boolOr(doc, "clipboard", true);
    p.displayId = static_cast<uint32_t>(
        std::clamp<int64_t>(intOr(doc, "display_id", 0), 0, std::numeric_limits<uint32_t>::max()));
    p.cursorInVideo = boolOr(doc, "cursor_in_video", false);

    auto& w = out.window;
    w.swapCtrlCmd = boolOr(doc, "swap_ctrl_cmd", true);
    w.showStats = boolOr(doc, "show_stats", false);
    w.fullscreen = boolOr(doc, "fullscreen", false);
    w.showToolbar = boolOr(doc, "show_toolbar", true);
    // The type test guards get<double>, which throws on a non-number; otherwise the struct's
    // default of 0.5 stays.
    if (const json* e = member(doc, "edge_pos"); e && e->is_number()) w.edgePos = e->get<double>();
    return out;
}

json connectedEvent(const viewer::ViewerInfo& info, bool reconnected) {
    // Explicitly an array, so that a host without displays is sent as [] and not null.
    json displays = json::array();
    for (const auto& d : info.displays)
        displays.push_back({{"id", d.id},
                            {"name", d.name},
                            {"width", d.width},
                            {"height", d.height},
                            {"main", d.main}});
    return {{"event", reconnected ? "reconnected" : "connected"},
            {"host_name", info.hostName},
            {"host_os", info.hostOS},
            {"display_id", info.displayId},
            {"displays", std::move(displays)},
            {"width", info.width},
            {"height", info.height},
            {"fps", info.fps},
            {"kbps", info.kbps},
            {"hevc", info.hevc}};
}

json cmdEvent(uint32_t id) {
    return {{"event", "cmd"}, {"id", id}};
}

json edgePosEvent(double pos) {
    return {{"event", "edge_pos"}, {"pos", pos}};
}

json windowStateEvent(bool fullscreen, bool game) {
    return {{"event", "window_state"}, {"fullscreen", fullscreen}, {"game", game}};
}

json streamEvent(const viewer::StreamState& stream) {
    return {{"event", "stream"},
            {"width", stream.width},
            {"height", stream.height},
            {"fps", stream.fps},
            {"kbps", stream.kbps}};
}

json reconnectFailedEvent(const std::string& error, bool restored) {
    return {{"event", "reconnect_failed"}, {"error", error}, {"restored", restored}};
}

json closedEvent(const std::optional<std::string>& error, const ClosedValues& values) {
    // "error" is present even without an error, as null, whereas the values below are left out
    // when unset. They are tested for presence, not truth, so a false fullscreen is still written.
    json doc = {{"event", "closed"}, {"error", error ? json(*error) : json(nullptr)}};
    if (values.swapCtrlCmd) doc["swap_ctrl_cmd"] = *values.swapCtrlCmd;
    if (values.showStats) doc["show_stats"] = *values.showStats;
    if (values.edgePos) doc["edge_pos"] = *values.edgePos;
    if (values.fullscreen) doc["fullscreen"] = *values.fullscreen;
    return doc;
}

json hostStatusEvent(const std::optional<host::SessionStatus>& status) {
    // Stays null without a session, so the "peer" key is sent either way.
    json peer = nullptr;
    if (status)
        peer = status->peer + " · " + std::to_string(status->width) + "×" +
               std::to_string(status->height) + " @ " + std::to_string(status->fps) + " fps · " +
               status->displayName;
    return {{"event", "host_status"}, {"peer", std::move(peer)}};
}

std::string viewerStateText(const std::optional<ViewerFlags>& front) {
    if (!front) return "null";
    // Joined by hand to keep this key order; a json object sorts its keys and would put show_stats
    // first.
    return std::string("{\"swap_ctrl_cmd\":") + (front->swapCtrlCmd ? "true" : "false") +
           ",\"show_stats\":" + (front->showStats ? "true" : "false") + "}";
}

std::optional<std::vector<uint16_t>> readKeyCombo(std::string_view text) {
    json doc = parseOrNull(text);
    if (!doc.is_array()) return std::nullopt;
    std::vector<uint16_t> codes;
    codes.reserve(doc.size());
    for (const auto& e : doc) {
        auto v = e.is_number() ? readInt(e) : std::nullopt;
        // One unreadable element rejects the whole combination, so no partial list comes back. An
        // empty array is accepted and gives an empty list.
        if (!v) return std::nullopt;
        // Modulo 65536, negative values included (-1 is 0xFFFF).
        codes.push_back(static_cast<uint16_t>(static_cast<uint64_t>(*v)));
    }
    return codes;
}

std::string interfaceKindsText(const core::InterfaceKindTable& table) {
    std::vector<std::string> lines;
    for (const auto& k : table)
        if (k.kind == core::InterfaceKindCode::wired || k.kind == core::InterfaceKindCode::wifi)
            lines.push_back(k.name + "=" + std::to_string(k.kind));
    return joinLines(lines);
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each line but the first, so no newline trails and an empty
        // list gives an empty text.
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace ovrin::bridge
