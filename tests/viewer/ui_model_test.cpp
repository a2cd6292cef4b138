// The viewer's tolerant reader of the UI model document: what the application writes reads back
// to the same model, and every malformed member falls back to its default.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/session_ui.h"
#include "viewer/viewer_ui_model.h"

using namespace ovrin;
using namespace ovrin::viewer;
namespace ui = ovrin::core::session_ui;

namespace {

// What the viewer should hold for an entry the application built, derived from the core model
// rather than from the document, so the writer and the reader are checked against each other.
ViewerMenuEntry expected(const ui::Entry& e) {
    // Separators carry nothing else over, and submenus recurse with their label and items alone.
    // Plain items leave the switch and are built below.
    switch (e.kind) {
        case ui::Entry::Kind::Separator:
            return ViewerMenuEntry::separator();
        case ui::Entry::Kind::Sub: {
            std::vector<ViewerMenuEntry> items;
            for (const auto& i : e.items) items.push_back(expected(i));
            return ViewerMenuEntry::sub(e.label, std::move(items));
        }
        case ui::Entry::Kind::Item:
            break;
    }
    std::optional<std::string> hotkey;
    // Adding 32 turns an ASCII capital into its small letter: 'F' is 70 and becomes 102, 'f'. The
    // viewer's model holds the hotkey as a one-character string.
    if (e.cmd && e.cmd->hotkey()) hotkey = std::string(1, static_cast<char>(*e.cmd->hotkey() + 32));
    // An entry without a command still becomes an item, but with no id.
    return ViewerMenuEntry::item(e.label, e.cmd ? std::optional(e.cmd->id()) : std::nullopt,
                                 e.checked, e.enabled, e.keys, hotkey);
}

std::vector<ViewerMenuEntry> expected(const std::vector<ui::Entry>& list) {
    std::vector<ViewerMenuEntry> out;
    for (const auto& e : list) out.push_back(expected(e));
    return out;
}

std::vector<ViewerToolDef> expectedTools(const ui::UiState& s, bool panel) {
    std::vector<ViewerToolDef> out;
    // The same state gives two lists, chosen by `panel`; the order of ui::toolbar is kept because
    // the vectors are compared element by element.
    for (const auto& t : ui::toolbar(s, panel))
        out.push_back({ui::tool_name(t.tool), t.label, t.active, ui::tool_id(t.tool)});
    return out;
}

ViewerUIModel expectedModel(const ui::UiState& s) {
    ViewerUIModel m;
    // The core numbers its menus and the document names them, so these three lines pin the mapping
    // 0 to "full", 1 to "quality" and 2 to "keys".
    m.menus["full"] = expected(ui::menu(0, s));
    m.menus["quality"] = expected(ui::menu(1, s));
    m.menus["keys"] = expected(ui::menu(2, s));
    m.toolbar = expectedTools(s, false);
    m.panel = expectedTools(s, true);
    for (const auto& t : ui::display_tabs(s))
        m.displays.push_back({t.label, t.short_label, t.tip, t.cmd.id(), t.current});
    for (const auto& row : ui::combo_table(s.host)) m.combos.push_back(row.codes);
    m.showStats = s.settings.show_stats;
    m.showToolbar = s.settings.show_toolbar;
    // Infinity and NaN cannot be written as JSON numbers, so the viewer is expected to end up with
    // its default, 0.5.
    m.edgePos = std::isfinite(s.settings.edge_pos) ? s.settings.edge_pos : 0.5;
    // The setting alone is not enough: a host must be present and its host_os must be 0. With swap
    // set, the Mac case expects true, while the Linux case (host_os 2) and the case without a host
    // expect false.
    m.swapCtrlCmd = s.settings.swap_ctrl_cmd && s.host && s.host->host_os == 0;
    return m;
}

core::SessionInfo host(uint8_t os, size_t displays) {
    core::SessionInfo h;
    // Non-ASCII text and markup characters, to be carried through the document unchanged.
    h.name = "主机 & <b>x</b>";
    // Ids run from 10 and the first display alone gets the true flag. The second has a long
    // non-ASCII name, the others are "DP-0", "DP-2" and so on.
    for (size_t i = 0; i < displays; ++i)
        h.displays.push_back(
            {static_cast<uint32_t>(10 + i), 1920, 1080, i == 0,
             i == 1 ? "一二三四五六七八九十一二三四五六七" : "DP-" + std::to_string(i)});
    h.width = 1920;
    h.height = 1080;
    h.fps = 60;
    h.kbps = 30500;
    // Names the second display, so a host built with a single display (id 10) has an id here that
    // matches none in its list.
    h.display_id = 11;
    h.host_os = os;
    return h;
}

struct RoundTrip {
    // Becomes the suffix of the test's name, so it must be unique in the suite and use characters
    // GoogleTest accepts there.
    const char* name;
    // Empty means not connected yet; the test then passes a null host pointer.
    std::optional<core::SessionInfo> host;
    float edge;
    bool swap, stats, toolbar, custom, hevc, fullscreen, game;
};

}  // namespace

class UiModelRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(UiModelRoundTrip, DocumentReadsBackToTheModelItCameFrom) {
    const RoundTrip& c = GetParam();
    core::Settings set;
    set.edge_pos = c.edge;
    set.swap_ctrl_cmd = c.swap;
    set.show_stats = c.stats;
    set.show_toolbar = c.toolbar;
    set.codec = core::Codec::Hevc;
    // The state points at the host inside the test parameter, which outlives the test body, so
    // nothing is copied or freed here.
    ui::UiState s{c.host ? &*c.host : nullptr, set, c.custom, c.hevc, c.fullscreen, c.game};
    // With the replace handler, invalid UTF-8 in a string is written as U+FFFD instead of making
    // dump throw. Valid non-ASCII text stays raw, as ensure_ascii is false.
    std::string text =
        ui::ui_json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto m = ViewerUIModel::parse(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, expectedModel(s));
}

// The cases cover no host and host_os 0, 1 and 2, with one, two and three displays, and edge
// values at both ends of the range, inside it and beyond what is finite.
INSTANTIATE_TEST_SUITE_P(States, UiModelRoundTrip,
                         testing::Values(RoundTrip{"BeforeConnection", std::nullopt, 0.5f, true,
                                                   true, true, false, true, false, false},
                                         RoundTrip{"MacHostOneDisplay", host(0, 1), 0.3f, true,
                                                   false, false, false, true, true, true},
                                         RoundTrip{"LinuxHostTwoDisplays", host(2, 2), 1.0f, true,
                                                   true, true, true, false, false, true},
                                         RoundTrip{"WindowsHostThreeDisplays", host(1, 3), 0.0f,
                                                   false, false, true, true, false, true, false},
                                         RoundTrip{"NonFiniteEdge", host(1, 2),
                                                   std::numeric_limits<float>::infinity(), true,
                                                   true, true, false, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UiModelReader, EmptyObjectGivesDefaults) {
    auto m = ViewerUIModel::parse("{}");
    ASSERT_TRUE(m);
    // This only ties the reader to a default-constructed model. The checks below pin the values
    // themselves, so changing a default in the struct fails here too.
    EXPECT_EQ(*m, ViewerUIModel{});
    EXPECT_TRUE(m->menus.empty());
    EXPECT_FALSE(m->showStats);
    EXPECT_TRUE(m->showToolbar);
    EXPECT_EQ(m->edgePos, 0.5);
    EXPECT_FALSE(m->swapCtrlCmd);
}

TEST(UiModelReader, TextsThatAreNotAnObjectGiveNoModel) {
    // Some of these are valid JSON of the wrong kind ("[]", "3", a string holding "{}"), others
    // are not JSON at all: cut short, followed by more text, NaN, or a byte that is not UTF-8.
    // Both sorts must give no model rather than a default one.
    for (const char* text : {"[]", "null", "", "not json", "{\"a\":", "3", "\"{}\"", "{} x",
                             "{\"edge_pos\": NaN}", "{\"a\": \"\xff\"}",
                             // A number beyond a double's range is a reading error, not infinity.
                             "{\"edge_pos\": 1e400}"})
        EXPECT_FALSE(ViewerUIModel::parse(text)) << text;
}

// Top-level members: each missing, null, wrongly typed or out-of-range value takes the default.
struct ScalarCase {
    const char* doc;
    // The values expected after reading `doc`, including those for members it leaves out.
    bool showStats, showToolbar, swap;
    double edge;
};

class UiModelScalars : public testing::TestWithParam<ScalarCase> {};

// The suite has no name generator, so its cases are only numbered; each message prints the
// document to show which one failed.
TEST_P(UiModelScalars, Defaults) {
    const ScalarCase& c = GetParam();
    auto m = ViewerUIModel::parse(c.doc);
    ASSERT_TRUE(m) << c.doc;
    EXPECT_EQ(m->showStats, c.showStats) << c.doc;
    EXPECT_EQ(m->showToolbar, c.showToolbar) << c.doc;
    EXPECT_EQ(m->swapCtrlCmd, c.swap) << c.doc;
    EXPECT_EQ(m->edgePos, c.edge) << c.doc;
}

// A wrong type gives the default 0.5 for edge_pos, but a number outside 0 to 1 is clamped to the
// nearer end: 1.7 becomes 1.0 and -3 becomes 0.0. The two long integers are the limits of uint64
// and int64, which must clamp without wrapping. 1e-400 underflows to 0 and is accepted. When a
// member appears twice, the last one counts.
INSTANTIATE_TEST_SUITE_P(
    Members, UiModelScalars,
    testing::Values(
        ScalarCase{
            R"({"show_stats":true,"show_toolbar":false,"swap_ctrl_cmd":true,"edge_pos":0.25})",
            true, false, true, 0.25},
        ScalarCase{
            R"({"show_stats":null,"show_toolbar":null,"swap_ctrl_cmd":null,"edge_pos":null})",
            false, true, false, 0.5},
        // Numbers are not booleans and booleans are not numbers.
        ScalarCase{R"({"show_stats":1,"show_toolbar":0,"swap_ctrl_cmd":"true","edge_pos":true})",
                   false, true, false, 0.5},
        ScalarCase{R"({"edge_pos":1.7})", false, true, false, 1.0},
        ScalarCase{R"({"edge_pos":-3})", false, true, false, 0.0},
        ScalarCase{R"({"edge_pos":"0.3"})", false, true, false, 0.5},
        ScalarCase{R"({"edge_pos":[0.3]})", false, true, false, 0.5},
        ScalarCase{R"({"edge_pos":18446744073709551615})", false, true, false, 1.0},
        ScalarCase{R"({"edge_pos":-9223372036854775808})", false, true, false, 0.0},
        ScalarCase{R"({"edge_pos":1e300})", false, true, false, 1.0},
        ScalarCase{R"({"edge_pos":-1e300})", false, true, false, 0.0},
        ScalarCase{R"({"edge_pos":1e-400})", false, true, false, 0.0},
        ScalarCase{R"({"show_stats":true,"show_stats":false})", false, true, false, 0.5}));

TEST(UiModelReader, MenuEntries) {
    // Fourteen entries go in and thirteen come out, as {"id":5} has no label and is dropped. Other
    // bad members cost only themselves: an id must be a whole number from 0 to 4294967295, so
    // 1500.0 is kept while 1500.5, -1 and 4294967296 leave the item without one. An `items` that
    // is not an array, or that holds a non-object, leaves a plain item.
    auto m = ViewerUIModel::parse(R"({"menus":{"full":[
        {"label":"a","id":null},
        {"separator":false,"label":"a","id":7},
        {"id":5},
        {"label":"s","items":3},
        {"label":"e","id":9,"checked":true},
        {"separator":true,"label":"ignored","id":1},
        {"separator":1,"label":"one"},
        {"label":"sub","items":[{"label":"x","id":1,"enabled":true,"keys":"K","hotkey":"f"},
                                {"label":"deep","items":[]}]},
        {"label":"mixed","items":[{"label":"x"},2]},
        {"label":"n","id":4294967296,"keys":3,"hotkey":null,"checked":"yes","enabled":1},
        {"label":"neg","id":-1},
        {"label":"frac","id":1500.5},
        {"label":"whole","id":1500.0},
        {"label":"max","id":4294967295}
    ]}})");
    ASSERT_TRUE(m);
    using E = ViewerMenuEntry;
    // The two flags are checked, then enabled. Both default to false, so an entry that does not
    // say "enabled":true is disabled.
    std::vector<E> want{
        E::item("a", std::nullopt, false, false),
        E::item("a", 7, false, false),
        E::item("s", std::nullopt, false, false),
        E::item("e", 9, true, false),
        E::separator(),
        E::item("one", std::nullopt, false, false),
        E::sub("sub", {E::item("x", 1, false, true, "K", "f"), E::sub("deep", {})}),
        E::item("mixed", std::nullopt, false, false),
        E::item("n", std::nullopt, false, false),
        E::item("neg", std::nullopt, false, false),
        E::item("frac", std::nullopt, false, false),
        E::item("whole", 1500, false, false),
        E::item("max", 4294967295u, false, false),
    };
    EXPECT_EQ(m->menus.at("full"), want);
}

TEST(UiModelReader, MenusKeepOnlyArraysOfObjects) {
    // A single element that is not an object discards its whole menu, as in "quality", unlike an
    // object without a label, which loses just itself. An empty array is still a menu, so "other"
    // stays and the count is 2.
    auto m = ViewerUIModel::parse(
        R"({"menus":{"keys":3,"full":[{"separator":true}],"quality":[{"separator":true},1],
            "other":[],"nil":null}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->menus.size(), 2u);
    EXPECT_EQ(m->menus.at("full").size(), 1u);
    EXPECT_TRUE(m->menus.at("other").empty());
    EXPECT_FALSE(m->menus.contains("keys"));
    EXPECT_FALSE(m->menus.contains("quality"));
    EXPECT_TRUE(ViewerUIModel::parse(R"({"menus":[{"separator":true}]})")->menus.empty());
}

TEST(UiModelReader, ToolsAndTabs) {
    // A tool needs a string `tool` and a string `label`, and a bad id only leaves it without one.
    // A display tab also needs a valid id and is dropped without it.
    auto m = ViewerUIModel::parse(R"({
        "toolbar":[{"tool":"game","label":"游戏"},5],
        "panel":[{"tool":"game","label":"游戏","active":true,"id":1501},
                 {"tool":"more","label":"更多","id":null},
                 {"label":"no tool"},{"tool":"t","label":7},
                 {"tool":"x","label":"big","id":99999999999,"active":1}],
        "displays":[{"label":"显示屏 1","id":1000},
                    {"label":"显示屏 2","short":"2","tip":"tip","id":1001,"current":true},
                    {"label":"no id"},{"id":1002},{"label":"bad id","id":-4},
                    {"label":"null short","short":null,"tip":5,"id":1003}]})");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->toolbar.empty()) << "one element that is not an object empties the list";
    EXPECT_EQ(m->panel, (std::vector<ViewerToolDef>{{"game", "游戏", true, 1501},
                                                    {"more", "更多", false, std::nullopt},
                                                    {"x", "big", false, std::nullopt}}));
    // Three of the six tabs survive. `short` and `tip` fall back to the label when missing, null
    // or not a string.
    EXPECT_EQ(m->displays, (std::vector<ViewerDisplayTab>{
                               {"显示屏 1", "显示屏 1", "显示屏 1", 1000, false},
                               {"显示屏 2", "2", "tip", 1001, true},
                               {"null short", "null short", "null short", 1003, false}}));
    EXPECT_TRUE(
        ViewerUIModel::parse(R"({"displays":[{"label":"a","id":1},"x"]})")->displays.empty());
}

TEST(UiModelReader, Combos) {
    struct Case {
        const char* doc;
        // What should be left of the document's combos. Codes must be whole numbers from 0 to
        // 65535, so 65535 and 2.0 stay while 65536, -1 and 1.5 go. A bad code is dropped from its
        // combo, and an empty combo is kept, but an outer element that is not an array empties the
        // whole list.
        std::vector<std::vector<uint16_t>> combos;
    } cases[] = {
        {R"({"combos":[[29,56,"x",83],[]]})", {{29, 56, 83}, {}}},
        {R"({"combos":[[57435,65535,65536,-1,1.5,2.0,null,true,[1]]]})", {{57435, 65535, 2}}},
        {R"({"combos":[[1],2]})", {}},
        {R"({"combos":{"a":[1]}})", {}},
        {R"({"combos":null})", {}},
    };
    for (const Case& c : cases) {
        auto m = ViewerUIModel::parse(c.doc);
        ASSERT_TRUE(m) << c.doc;
        EXPECT_EQ(m->combos, c.combos) << c.doc;
    }
}

TEST(UiModelReader, DeepSubmenusReadBack) {
    std::string doc = R"({"menus":{"full":)";
    const int depth = 200;
    // Each pass opens one more array, object and `items` member. With a depth of 2 the finished
    // menu would be [{"label":"l","items":[{"label":"l","items":[]}]}].
    for (int i = 0; i < depth; ++i) doc += R"([{"label":"l","items":)";
    doc += "[]";
    // Closes as many levels as were opened; the innermost "[]" is already complete.
    for (int i = 0; i < depth; ++i) doc += "}]";
    doc += "}}";
    auto m = ViewerUIModel::parse(doc);
    ASSERT_TRUE(m);
    // Points into the model, so `m` must stay alive and unchanged during the walk.
    const std::vector<ViewerMenuEntry>* level = &m->menus.at("full");
    int seen = 0;
    // Each non-empty level counts once and the innermost empty list ends the loop. A reader that
    // cut the nesting short would end it early, leaving `seen` below 200.
    while (!level->empty()) {
        ASSERT_EQ(level->size(), 1u);
        level = &level->front().items;
        ++seen;
    }
    EXPECT_EQ(seen, depth);
}
