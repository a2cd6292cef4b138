// The engine side's documents: what the viewer functions read from the application, and the
// exact bytes of what the engines write back.
#include "bridge/documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ovrin::bridge {
namespace {

// Checks the JSON and line texts that pass between the application and the engines, byte for byte.
// The reader tests parse text into structs and look at defaults, clamping and refusal; the writer
// tests build an event document or a text and compare the whole string, so key order and spacing
// count as part of the format. Tables drive the larger tests, with the input text or the
// serialized bytes identifying the case that failed. The tests share no state beyond this constant
// and can run in any order.
constexpr int64_t i64max = std::numeric_limits<int64_t>::max();

// Refusal covers unparsable text, valid JSON that is not an object, a missing host or password,
// and either of them with a type other than string. An explicit null counts as a wrong type here.
TEST(ViewerParamsReader, RejectsDocumentsWithoutTextHostAndPassword) {
    for (const char* text : {"", "not json", "[]", "null", R"({"host":"h"})", R"({"password":"p"})",
                             R"({"host":1,"password":"p"})", R"({"host":"h","password":null})"})
        EXPECT_FALSE(readViewerParams(text)) << text;
}

TEST(ViewerParamsReader, MissingKeysTakeTheirDefaults) {
    // The unknown member shows that extra keys are ignored, so a document carrying more members
    // than the reader knows still opens.
    auto r = readViewerParams(R"({"host":"10.0.0.2","password":"pw","unknown":[1,2]})");
    ASSERT_TRUE(r);
    const auto& p = r->params;
    EXPECT_EQ(p.host, "10.0.0.2");
    EXPECT_EQ(p.password, "pw");
    EXPECT_EQ(p.port, 47800);
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.height, 0);
    EXPECT_EQ(p.fps, 60);
    EXPECT_EQ(p.kbps, 50000);
    EXPECT_FALSE(p.hevc);
    EXPECT_TRUE(p.audio);
    EXPECT_TRUE(p.clipboard);
    EXPECT_EQ(p.displayId, 0u);
    EXPECT_FALSE(p.cursorInVideo);
    EXPECT_FALSE(p.viewport);
    EXPECT_TRUE(r->window.swapCtrlCmd);
    EXPECT_FALSE(r->window.showStats);
    EXPECT_FALSE(r->window.fullscreen);
    EXPECT_TRUE(r->window.showToolbar);
    EXPECT_EQ(r->window.edgePos, 0.5);
}

// One member at a time on top of a valid document: how numbers are truncated, clamped and
// saturated, and which types count as missing.
struct ParamCase {
    // Raw JSON for one key and its value, without braces, ready to be spliced into a document.
    const char* member;
    // Returning double lets one table cover integers, booleans and fractions. The 16-bit and
    // 32-bit fields convert exactly; the int64 limits may round, but the expected value goes
    // through the same conversion.
    std::function<double(const OpenParams&)> read;
    double expected;
};

// Out-of-range numbers go to the nearest limit instead of wrapping: port 70000 gives 65535, where
// keeping the low 16 bits would give 4464. Fractions are cut towards zero, so fps -59.9 gives -59,
// not -60. Booleans also accept numbers, zero being false, while a string, null or array leaves
// the field's default, as "audio":[] stays true.
TEST(ViewerParamsReader, NumbersAreRangeCheckedBeforeConversion) {
    auto port = [](const OpenParams& o) { return double(o.params.port); };
    auto display = [](const OpenParams& o) { return double(o.params.displayId); };
    auto fps = [](const OpenParams& o) { return double(o.params.fps); };
    auto width = [](const OpenParams& o) { return double(o.params.width); };
    auto kbps = [](const OpenParams& o) { return double(o.params.kbps); };
    auto hevc = [](const OpenParams& o) { return double(o.params.hevc); };
    auto audio = [](const OpenParams& o) { return double(o.params.audio); };
    // The edge position is read without clamping, so 2.5 comes back unchanged.
    auto edge = [](const OpenParams& o) { return o.window.edgePos; };
    const ParamCase cases[] = {
        {R"("port":70000)", port, 65535},
        {R"("port":-5)", port, 0},
        {R"("port":8080.9)", port, 8080},
        {R"("port":"8080")", port, 47800},
        {R"("port":null)", port, 47800},
        {R"("port":1e300)", port, 65535},
        {R"("display_id":5000000000)", display, 4294967295.0},
        {R"("display_id":-1)", display, 0},
        {R"("fps":59.9)", fps, 59},
        {R"("fps":-59.9)", fps, -59},
        {R"("width":18446744073709551615)", width, double(i64max)},
        {R"("kbps":1e30)", kbps, double(i64max)},
        {R"("kbps":-1e30)", kbps, double(std::numeric_limits<int64_t>::min())},
        {R"("hevc":1)", hevc, 1},
        {R"("hevc":0.0)", hevc, 0},
        {R"("hevc":"true")", hevc, 0},
        {R"("audio":0)", audio, 0},
        {R"("audio":[])", audio, 1},
        {R"("edge_pos":2.5)", edge, 2.5},
        {R"("edge_pos":1)", edge, 1.0},
        {R"("edge_pos":"0.2")", edge, 0.5},
        {R"("edge_pos":null)", edge, 0.5},
    };
    for (const auto& c : cases) {
        // Each text is a complete document, for example {"host":"h","password":"p","port":70000},
        // so a failure can only come from the added member.
        std::string text = std::string(R"({"host":"h","password":"p",)") + c.member + "}";
        auto r = readViewerParams(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(c.read(*r), c.expected) << text;
    }
}

TEST(ViewerEventsWriter, WritesEachEventCompactly) {
    viewer::ViewerInfo info;
    info.hostName = "desk";
    info.hostOS = 2;
    info.displayId = 7;
    info.displays = {{7, 2560, 1440, true, "DP-1"}, {9, 1920, 1080, false, "HDMI-1"}};
    info.width = 1920;
    info.height = 1080;
    info.fps = 60;
    info.kbps = 20000;
    info.hevc = true;
    // Members stand in alphabetical order because nlohmann::json keeps object keys sorted,
    // whatever order the writer sets them in. The opening brace is left out and %s marks the event
    // name; the lambda below fills in both.
    const std::string details =
        R"("display_id":7,"displays":[{"height":1440,"id":7,"main":true,"name":"DP-1","width":2560},)"
        R"({"height":1080,"id":9,"main":false,"name":"HDMI-1","width":1920}],)"
        R"("event":"%s","fps":60,"height":1080,"hevc":true,"host_name":"desk","host_os":2,)"
        R"("kbps":20000,"width":1920})";
    auto expect = [&](const char* event) {
        std::string s = details;
        s.replace(s.find("%s"), 2, event);
        return "{" + s;
    };
    // Pairs a built document with its exact serialized form. NaN has no JSON form and is written
    // as null, and a closed event without window flags carries just error and event. An unset swap
    // flag drops its member entirely, whereas a missing error is still written as null.
    struct Case {
        nlohmann::json doc;
        std::string bytes;
    } cases[] = {
        {connectedEvent(info, false), expect("connected")},
        {connectedEvent(info, true), expect("reconnected")},
        {cmdEvent(1701), R"({"event":"cmd","id":1701})"},
        {edgePosEvent(0.25), R"({"event":"edge_pos","pos":0.25})"},
        {edgePosEvent(std::nan("")), R"({"event":"edge_pos","pos":null})"},
        {windowStateEvent(true, false),
         R"({"event":"window_state","fullscreen":true,"game":false})"},
        {reconnectFailedEvent("连接超时", true),
         R"({"error":"连接超时","event":"reconnect_failed","restored":true})"},
        {closedEvent(std::nullopt), R"({"error":null,"event":"closed"})"},
        {closedEvent("被控端断开了连接", {std::nullopt, false, 0.75, true}),
         R"({"edge_pos":0.75,"error":"被控端断开了连接","event":"closed","fullscreen":true,"show_stats":false})"},
        {closedEvent(std::nullopt, {true, true, std::nan(""), false}),
         R"({"edge_pos":null,"error":null,"event":"closed","fullscreen":false,"show_stats":true,"swap_ctrl_cmd":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dumpJson(c.doc), c.bytes);
}

TEST(ViewerEventsWriter, InvalidUtf8IsReplacedNotThrown) {
    EXPECT_EQ(dumpJson(cmdEvent(1)), R"({"event":"cmd","id":1})");
    // The literal is split after \xff because a hex escape takes in every hex digit that follows,
    // and b is one. The lone byte 0xFF must come out as U+FFFD, the bytes EF BF BD, with its
    // neighbours intact.
    EXPECT_EQ(dumpJson(reconnectFailedEvent("a\xff"
                                            "b",
                                            false)),
              "{\"error\":\"a\xEF\xBF\xBD"
              "b\",\"event\":\"reconnect_failed\",\"restored\":false}");
}

TEST(HostStatusWriter, DescribesThePeerOrNull) {
    host::SessionStatus s;
    s.peer = "192.168.1.20";
    s.width = 2560;
    s.height = 1440;
    s.fps = 120;
    s.kbps = 80000;
    s.displayName = "DP-1";
    EXPECT_EQ(dumpJson(hostStatusEvent(s)),
              R"({"event":"host_status","peer":"192.168.1.20 · 2560×1440 @ 120 fps · DP-1"})");
    // Without a session the peer key stays and holds null, so a receiver can tell "no viewer" from
    // a malformed event.
    EXPECT_EQ(dumpJson(hostStatusEvent(std::nullopt)), R"({"event":"host_status","peer":null})");
    // 0xC3 opens a two-byte UTF-8 sequence that never continues; the cut-off character becomes a
    // single U+FFFD.
    s.displayName = "\xc3";
    EXPECT_EQ(dumpJson(hostStatusEvent(s)),
              "{\"event\":\"host_status\",\"peer\":\"192.168.1.20 · 2560×1440 @ 120 fps · "
              "\xEF\xBF\xBD\"}");
}

// Here swap_ctrl_cmd comes before show_stats, which is not alphabetical, so passing these flags
// through a key-sorting json object would change the bytes.
TEST(ViewerStateWriter, NullOrExactlyTwoMembersInOrder) {
    EXPECT_EQ(viewerStateText(std::nullopt), "null");
    EXPECT_EQ(viewerStateText(ViewerFlags{true, false}),
              R"({"swap_ctrl_cmd":true,"show_stats":false})");
    EXPECT_EQ(viewerStateText(ViewerFlags{false, true}),
              R"({"swap_ctrl_cmd":false,"show_stats":true})");
}

// Unlike the viewer parameters, codes keep their low 16 bits instead of being clamped: 65537 gives
// 1 and -1 gives 65535. One element that is not a number refuses the whole combination, while an
// empty array is a valid, empty one.
TEST(KeyComboReader, OnlyArraysOfNumbersNarrowedTo16Bits) {
    using Codes = std::vector<uint16_t>;
    const std::pair<const char*, std::optional<Codes>> cases[] = {
        {"[57435,15]", Codes{57435, 15}},
        {"[65537]", Codes{1}},
        {"[-1]", Codes{65535}},
        {"[29.7]", Codes{29}},
        {"[]", Codes{}},
        {R"([1,"x"])", std::nullopt},
        {"[1,null]", std::nullopt},
        {"[true]", std::nullopt},
        {"[[1]]", std::nullopt},
        {R"({"0":1})", std::nullopt},
        {"57435", std::nullopt},
        {"[1,", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(readKeyCombo(text), expected) << text;
}

TEST(LineTexts, InterfaceKindsListWiredAndWifiOnlyWithoutFinalNewline) {
    // Only kinds 1 and 2 are listed, in the order shown; br0 with 0 and tun0 with 3 are dropped.
    core::InterfaceKindTable table = {{"en0", 2}, {"en1", 1}, {"br0", 0}, {"tun0", 3}};
    EXPECT_EQ(interfaceKindsText(table), "en0=2\nen1=1");
    EXPECT_EQ(interfaceKindsText({}), "");
    EXPECT_EQ(joinLines({"10.0.0.1 (eth0)", "192.168.1.2 (wlan0)"}),
              "10.0.0.1 (eth0)\n192.168.1.2 (wlan0)");
    // The newline separates lines rather than ending them, and empty lines are kept, so two empty
    // ones give exactly one newline.
    EXPECT_EQ(joinLines({"", ""}), "\n");
}

}  // namespace
}  // namespace ovrin::bridge
