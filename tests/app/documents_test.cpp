// The application side's documents: the parameters it writes for the viewer, and how it reads
// events, host status and the interface-kinds text.
#include "app/documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ovrin::app {
namespace {

core::SessionRequest request() {
    core::SessionRequest r;
    r.host = "192.168.1.20";
    r.port = 47800;
    r.password = "246810";
    r.settings.resolution = core::Resolution::R1080;
    r.settings.fps = 60;
    r.settings.quality = core::Quality::Custom;
    r.settings.custom_mbps = 30;
    r.settings.codec = core::Codec::H264;
    r.settings.show_stats = false;
    // 0.25 is exact in binary, so the float prints as 0.25 in the expected document without
    // rounding digits.
    r.settings.edge_pos = 0.25f;
    r.display_id = 3;
    r.native = std::pair<uint32_t, uint32_t>{1920, 1080};
    return r;
}

TEST(ViewerParamsWriter, KeysInTheApplicationOrderWithTheRequestsValues) {
    auto r = request();
    auto p = r.params(false);
    // Size and kbps are taken from params(), so this checks that the writer passes them on, not
    // how they are worked out. The rest is literal, which fixes the key order and the absence of
    // spaces.
    std::string expected =
        R"({"host":"192.168.1.20","port":47800,"password":"246810","width":)" +
        std::to_string(p.width) + R"(,"height":)" + std::to_string(p.height) +
        R"(,"fps":60,"kbps":)" + std::to_string(p.kbps) +
        R"(,"hevc":false,"audio":true,"clipboard":true,"display_id":3,"cursor_in_video":false,)"
        R"("swap_ctrl_cmd":true,"show_stats":false,"show_toolbar":true,"edge_pos":0.25,)"
        R"("fullscreen":false})";
    EXPECT_EQ(viewer_params_json(r, false), expected);
    // Game mode draws the cursor into the video.
    EXPECT_NE(viewer_params_json(r, true).find(R"("cursor_in_video":true)"), std::string::npos);
}

TEST(ViewerParamsWriter, NonFiniteEdgeIsNullAndInvalidUtf8IsReplaced) {
    auto r = request();
    // JSON has no number for NaN or infinity, hence the null.
    r.settings.edge_pos = std::numeric_limits<float>::quiet_NaN();
    // The byte 0xFF never occurs in valid UTF-8; it comes out as U+FFFD, encoded as EF BF BD.
    r.password = "pw\xff";
    std::string doc = viewer_params_json(r, false);
    EXPECT_NE(doc.find(R"("edge_pos":null)"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"password\":\"pw\xEF\xBF\xBD\""), std::string::npos) << doc;
    r.settings.edge_pos = std::numeric_limits<float>::infinity();
    EXPECT_NE(viewer_params_json(r, false).find(R"("edge_pos":null)"), std::string::npos);
}

TEST(ViewerEventReader, ConnectedWithDefaultsAndNarrowing) {
    // Integers too wide for a field keep their low bits, so the width 65537 = 2^16 + 1 reads as 1.
    // Negative or mistyped values fall back to 0 or false, and none of them rejects the event.
    auto e = read_viewer_event(
        R"({"event":"connected","host_name":"desk","host_os":257,"display_id":4294967297,)"
        R"("displays":[{"id":7,"name":"DP-1","width":65537,"height":1440,"main":true},)"
        R"({"id":-1,"width":"1920","main":1},5],"width":1920,"height":1080.0,"fps":-60,)"
        R"("kbps":20000,"hevc":1,"extra":{}})");
    ASSERT_TRUE(e);
    auto* c = std::get_if<viewer_event::Connected>(&*e);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->info.host_name, "desk");
    EXPECT_EQ(c->info.host_os, 1);      // low bits of 257
    EXPECT_EQ(c->info.display_id, 1u);  // low bits of 2^32 + 1
    // Every array entry counts, even the bare number 5, which becomes a default entry.
    ASSERT_EQ(c->info.displays.size(), 3u);
    EXPECT_EQ(c->info.displays[0], (core::DisplayInfo{7, 1, 1440, true, "DP-1"}));
    EXPECT_EQ(c->info.displays[1], (core::DisplayInfo{0, 0, 0, false, ""}));
    EXPECT_EQ(c->info.displays[2], (core::DisplayInfo{0, 0, 0, false, ""}));
    EXPECT_EQ(c->info.width, 1920u);
    EXPECT_EQ(c->info.height, 0u);  // not an integer
    EXPECT_EQ(c->info.fps, 0u);     // negative
    EXPECT_EQ(c->info.kbps, 20000u);
    EXPECT_FALSE(c->info.hevc);  // not a boolean

    // With no fields at all the event is still accepted and carries default info.
    auto bare = read_viewer_event(R"({"event":"reconnected"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(std::get<viewer_event::Reconnected>(*bare).info, ViewerConnected{});
}

TEST(ViewerEventReader, EveryEventWithItsMissingAndMistypedValues) {
    namespace ev = viewer_event;
    // A cmd without a usable id is rejected, while the other events take defaults for what is
    // missing or mistyped. 4294968997 is 2^32 + 1701 and so reads as 1701. Edge positions are
    // clamped to 0..1: 7 becomes 1.0 and -0.5 becomes 0.0. Event names match case exactly, so
    // Closed gives no event, and neither does an array.
    const std::pair<const char*, std::optional<ViewerEventDoc>> cases[] = {
        {R"({"event":"cmd","id":1701})", ev::Cmd{1701}},
        {R"({"event":"cmd","id":4294968997})", ev::Cmd{1701}},
        {R"({"event":"cmd","id":"1701"})", std::nullopt},
        {R"({"event":"cmd","id":-1})", std::nullopt},
        {R"({"event":"cmd"})", std::nullopt},
        {R"({"event":"edge_pos","pos":0.75})", ev::EdgePos{0.75f}},
        {R"({"event":"edge_pos","pos":7})", ev::EdgePos{1.0f}},
        {R"({"event":"edge_pos","pos":-0.5})", ev::EdgePos{0.0f}},
        {R"({"event":"edge_pos","pos":null})", ev::EdgePos{}},
        {R"({"event":"window_state","fullscreen":true,"game":false})",
         ev::WindowState{true, false}},
        {R"({"event":"window_state","fullscreen":1})", ev::WindowState{}},
        {R"({"event":"reconnect_failed","error":"超时","restored":true})",
         ev::ReconnectFailed{"超时", true}},
        {R"({"event":"reconnect_failed","error":null})", ev::ReconnectFailed{"连接失败", false}},
        {R"({"event":"stream","width":1920,"height":1080,"fps":60,"kbps":40500})",
         ev::Stream{1920, 1080, 60, 40500}},
        {R"({"event":"stream","width":-1,"fps":"60"})", ev::Stream{}},
        {R"({"event":"closed","error":null})", ev::Closed{}},
        {R"({"event":"closed","error":"被控端断开了连接","show_stats":true,"edge_pos":1.5,)"
         R"("fullscreen":false,"swap_ctrl_cmd":true})",
         ev::Closed{"被控端断开了连接", true, 1.0f, false, true}},
        {R"({"event":"closed","error":5,"edge_pos":"x"})", ev::Closed{}},
        {R"({"event":"Closed"})", std::nullopt},
        {R"({"event":7})", std::nullopt},
        {R"({"id":1})", std::nullopt},
        {R"(["closed"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_viewer_event(text), expected) << text;
}

TEST(HostStatusReader, OnlyHostStatusDocumentsPeerAsOptionalText) {
    using Peer = std::optional<std::string>;
    // The outer optional is empty when the document is not a host_status event, the inner one when
    // it is but holds no text for the peer. Peer{} and std::nullopt are therefore different
    // answers, and the number 42 counts as no peer.
    const std::pair<const char*, std::optional<Peer>> cases[] = {
        {R"({"event":"host_status","peer":"127.0.0.1 · 1920×1080 @ 60 fps · screen"})",
         Peer{"127.0.0.1 · 1920×1080 @ 60 fps · screen"}},
        {R"({"peer":null,"event":"host_status"})", Peer{}},
        {R"({"event":"host_status"})", Peer{}},
        {R"({"event":"host_status","peer":42})", Peer{}},
        {R"({"event":"closed","peer":"x"})", std::nullopt},
        {R"({"peer":"x"})", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_host_status(text), expected) << text;
}

TEST(KeyComboWriter, CompactArrayInPressOrder) {
    const uint16_t win_d[] = {57435, 32};
    EXPECT_EQ(key_combo_json(win_d), "[57435,32]");
    EXPECT_EQ(key_combo_json({}), "[]");
}

TEST(InterfaceKindsReader, SkipsWhatItCannotParse) {
    // Entries stay in input order and a repeated name is kept, so en0 appears with 2 and again
    // with 1.
    core::InterfaceKindTable expected = {{"en0", 2}, {"en1", 1}, {"", 1},
                                         {"wl", 0},  {"x", 255}, {"en0", 1}};
    // The name ends at the first =, so a=b=2 leaves b=2 as the value and is skipped. A value must
    // be a whole number within 0..255: +0 passes; 256, -1, 1x and an empty one do not. An empty
    // name is accepted, and the last line needs no newline.
    EXPECT_EQ(parse_interface_kinds("en0=2\nen1=1\r\n=1\nnoequals\na=b=2\nwl=+0\nx=255\ny=256\n"
                                    "z=\nq=-1\nr=1x\n\r\nen0=1"),
              expected);
    EXPECT_TRUE(parse_interface_kinds("").empty());
    EXPECT_EQ(parse_interface_kinds("eth0=1\n"), (core::InterfaceKindTable{{"eth0", 1}}));
}

TEST(CString, RemovesEveryNulByte) {
    using namespace std::string_literals;
    // The s suffix keeps the full length; a plain literal would end at its first NUL and arrive
    // empty.
    EXPECT_EQ(c_string("\0pa\0ss\0"s), "pass");
    // No byte of a multi-byte UTF-8 character is zero, so such text passes unchanged.
    EXPECT_EQ(c_string("口令"), "口令");
    EXPECT_EQ(c_string(""), "");
}

}  // namespace
}  // namespace ovrin::app
