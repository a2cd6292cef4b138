/*
 * Turns the application's JSON text into a ViewerUIModel, replacing unusable values with defaults
 * instead of failing. ViewerUIModel::parse builds the JSON tree, checks the shape of each
 * top-level member and passes lists to the parsers of menu entries, tools and tabs, which read
 * fields through the typed lookups in the unnamed namespace. Tolerance has two levels: a list
 * holding one element of the wrong JSON type is ignored whole, while an object of the right type
 * that lacks a required field is skipped alone.
 */
#include "viewer/viewer_ui_model.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace ovrin::viewer {
namespace {

using nlohmann::json;

// Booleans and numbers are kept apart: true is not 1 and 1 is not true. A number counts only
// when it is a whole value inside the field's range; anything else is treated as missing, never
// wrapped or truncated into range.
template <class T>
std::optional<T> wholeNumber(const json& v) {
    constexpr uint64_t max = std::numeric_limits<T>::max();
    // Tested first because is_number_integer is also true for unsigned values; a number above the
    // int64_t range would go wrong in the signed branch. With T = uint16_t, 65535 is accepted and
    // 70000 counts as missing.
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n <= max) return static_cast<T>(n);
    } else if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<T>(n);
    } else if (v.is_number_float()) {
        // A float is accepted when it has no fraction: 3.0 gives 3, while 3.5 and -1.0 give none.
        double d = v.get<double>();
        // The comparison is false for NaN; max converts to double exactly for 16 and 32 bits.
        if (d >= 0 && d <= static_cast<double>(max) && std::floor(d) == d) return static_cast<T>(d);
    }
    return std::nullopt;
}

// Null when the key is absent, and also when `object` is not an object, since find then returns
// end(). The pointer refers into the caller's JSON tree, so it is valid only while that tree lives
// unchanged.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

bool boolMember(const json& object, const char* key, bool fallback) {
    const json* v = member(object, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

template <class T>
std::optional<T> numberMember(const json& object, const char* key) {
    const json* v = member(object, key);
    return v ? wholeNumber<T>(*v) : std::nullopt;
}

// Accepts a null pointer so that a lookup result can be passed straight in. An empty array passes,
// so a menu given as [] is still stored under its name, with no entries.
bool isArrayOf(const json* v, bool (json::*is)() const noexcept) {
    if (!v || !v->is_array()) return false;
    for (const json& e : *v)
        if (!(e.*is)()) return false;
    return true;
}

bool isArrayOfObjects(const json* v) {
    return isArrayOf(v, &json::is_object);
}

}  // namespace

std::vector<ViewerMenuEntry> ViewerMenuEntry::parseList(const json& array) {
    std::vector<ViewerMenuEntry> out;
    if (!array.is_array()) return out;
    for (const json& o : array) {
        if (!o.is_object()) continue;
        // The separator test comes before the label, so an object with "separator": true is a
        // separator whatever else it holds. With false or a non-boolean there, it is read as an
        // ordinary entry.
        const json* sep = member(o, "separator");
        if (sep && sep->is_boolean() && sep->get<bool>()) {
            out.push_back(separator());
            continue;
        }
        auto label = stringMember(o, "label");
        if (!label) continue;
        const json* items = member(o, "items");
        // "items" decides between submenu and item. An empty array still makes a submenu, but an
        // array containing a non-object, such as [1], makes the entry a plain item.
        if (isArrayOfObjects(items)) {
            out.push_back(sub(std::move(*label), parseList(*items)));
            continue;
        }
        out.push_back(item(std::move(*label), numberMember<uint32_t>(o, "id"),
                           boolMember(o, "checked", false), boolMember(o, "enabled", false),
                           stringMember(o, "keys"), stringMember(o, "hotkey")));
    }
    return out;
}

std::optional<ViewerDisplayTab> ViewerDisplayTab::parse(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto label = stringMember(object, "label");
    auto id = numberMember<uint32_t>(object, "id");
    if (!label || !id) return std::nullopt;
    ViewerDisplayTab tab;
    // Both fallbacks copy the label, so they must run before the label is moved into the tab
    // below.
    tab.shortLabel = stringMember(object, "short").value_or(*label);
    tab.tip = stringMember(object, "tip").value_or(*label);
    tab.label = std::move(*label);
    tab.id = *id;
    tab.current = boolMember(object, "current", false);
    return tab;
}

std::optional<ViewerToolDef> ViewerToolDef::parse(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto tool = stringMember(object, "tool");
    auto label = stringMember(object, "label");
    if (!tool || !label) return std::nullopt;
    // Unlike a display tab, a tool without a usable "id" is kept, with the id left empty.
    return ViewerToolDef{std::move(*tool), std::move(*label), boolMember(object, "active", false),
                         numberMember<uint32_t>(object, "id")};
}

std::vector<ViewerToolDef> ViewerToolDef::parseList(const json& array) {
    std::vector<ViewerToolDef> out;
    if (!array.is_array()) return out;
    for (const json& o : array)
        if (auto t = parse(o)) out.push_back(std::move(*t));
    return out;
}

std::optional<ViewerUIModel> ViewerUIModel::parse(std::string_view text) {
    // No exceptions: a parse error gives a discarded value. Invalid UTF-8 inside a string is a
    // parse error too.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    // A discarded parse result is not an object either, so this one check covers both malformed
    // text and a valid document of another type, such as [].
    if (!doc.is_object()) return std::nullopt;

    ViewerUIModel m;
    if (const json* menus = member(doc, "menus"); menus && menus->is_object()) {
        for (const auto& [name, list] : menus->items())
            if (isArrayOfObjects(&list)) m.menus[name] = ViewerMenuEntry::parseList(list);
    }
    if (const json* v = member(doc, "toolbar"); isArrayOfObjects(v))
        m.toolbar = ViewerToolDef::parseList(*v);
    if (const json* v = member(doc, "panel"); isArrayOfObjects(v))
        m.panel = ViewerToolDef::parseList(*v);
    if (const json* v = member(doc, "displays"); isArrayOfObjects(v)) {
        for (const json& o : *v)
            if (auto tab = ViewerDisplayTab::parse(o)) m.displays.push_back(std::move(*tab));
    }
    // Unusable codes are dropped one by one but their combination stays, even when empty, so
    // positions in `combos` match the document: [[5, 70000], ["a"]] gives {5} and {}.
    if (const json* v = member(doc, "combos"); isArrayOf(v, &json::is_array)) {
        for (const json& inner : *v) {
            std::vector<uint16_t> codes;
            for (const json& code : inner)
                if (auto c = wholeNumber<uint16_t>(code)) codes.push_back(*c);
            m.combos.push_back(std::move(codes));
        }
    }
    m.showStats = boolMember(doc, "show_stats", false);
    m.showToolbar = boolMember(doc, "show_toolbar", true);
    m.swapCtrlCmd = boolMember(doc, "swap_ctrl_cmd", false);
    // A value that is not a number leaves the default 0.5; numbers outside the range are pulled to
    // its nearer end, so 1.7 becomes 1.
    if (const json* v = member(doc, "edge_pos"); v && v->is_number()) {
        double p = v->get<double>();
        // The parser refuses numbers beyond a double's range, so only a stray NaN needs care.
        if (!std::isnan(p)) m.edgePos = p > 1 ? 1.0 : (p < 0 ? 0.0 : p);
    }
    return m;
}

}  // namespace ovrin::viewer
