/*
 * Pins down how integers and length-prefixed strings are laid out in a byte buffer, and how UTF-8
 * text is repaired and escaped. Writer cases compare the raw bytes produced, while reader cases
 * feed handmade input, some of it too short, and expect a failed read to give no value. The tests
 * share no state.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/utf8.h"

using namespace ovrin;

TEST(ByteWriter, WritesLittleEndian) {
    ByteWriter w;
    // As a 16-bit two's complement value -2 is 0xFFFE, so with the low byte first the buffer ends
    // in FE FF.
    w.u8(0x01).u16(0x0302).u32(0x07060504).u64(0x0F0E0D0C0B0A0908ULL).i16(-2);
    Bytes expect{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFE, 0xFF};
    EXPECT_EQ(w.data(), expect);
}

TEST(ByteReader, ShortReadLeavesPositionForSmallerReads) {
    Bytes b{0xAA, 0xBB, 0xCC};
    ByteReader r(b);
    EXPECT_FALSE(r.u32().has_value());
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(r.u8(), 0xAA);
    // Relies on the failed u32 having consumed nothing: u8 took AA, and BB CC with the low byte
    // first is 0xCCBB.
    EXPECT_EQ(r.u16(), 0xCCBB);
    EXPECT_FALSE(r.u8().has_value());
    EXPECT_FALSE(r.bytes(1).has_value());
    EXPECT_TRUE(r.bytes(0).has_value());
}

TEST(ByteReader, BytesNeverTrustsAHugeCount) {
    Bytes b{1, 2, 3};
    ByteReader r(b);
    EXPECT_FALSE(r.bytes(0xFFFFFFFFFFFFFFFFULL).has_value());
    EXPECT_FALSE(r.skip(4));
    // Succeeds only if the refused skip(4) left the position at 0.
    EXPECT_TRUE(r.skip(3));
}

struct Str8Case {
    std::string input;
    size_t expectLen;
};

TEST(ByteWriter, Str8CutsAtCharacterBoundary) {
    const std::string e = "\xC3\xA9";  // é
    const std::string zh = "\xE4\xB8\xAD";  // 中
    // The length prefix is one byte, so at most 255 bytes of text fit. 254 letters plus the
    // two-byte é make 256; cutting at 255 would split é, so 254 remain.
    std::vector<Str8Case> cases = {
        {"", 0},
        {std::string(255, 'a'), 255},
        {std::string(256, 'a'), 255},
        {std::string(254, 'a') + e, 254},
        {std::string(253, 'a') + e + "b", 253},  // é ends exactly at byte 255 and still goes
        {std::string(253, 'a') + zh, 253},
        {std::string(252, 'a') + zh + "x", 252},
    };
    for (const auto& c : cases) {
        ByteWriter w;
        w.string(c.input);
        ASSERT_EQ(w.data()[0], c.expectLen) << c.input.size();
        ASSERT_EQ(w.size(), 1 + c.expectLen);
        std::string out(w.data().begin() + 1, w.data().end());
        EXPECT_EQ(out, c.input.substr(0, c.expectLen));
        EXPECT_TRUE(utf8Valid(out));
    }
}

TEST(ByteReader, Str8RepairsAndBoundsChecks) {
    Bytes shortStr{5, 'a', 'b', 'c'};
    ByteReader r1(shortStr);
    EXPECT_FALSE(r1.str8().has_value());

    Bytes bad{2, 0xFF, 0x41};
    ByteReader r2(bad);
    // FF never occurs in UTF-8 and becomes U+FFFD, three bytes long. The literal is split so that
    // A is not read as another hex digit.
    EXPECT_EQ(r2.str8(), "\xEF\xBF\xBD" "A");

    Bytes empty{0};
    ByteReader r3(empty);
    EXPECT_EQ(r3.str8(), "");
}

TEST(Utf8, RepairReplacesEachMaximalInvalidPrefix) {
    struct C {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE4\xB8", "\xEF\xBF\xBD"},          // truncated 3-byte sequence: one replacement
        {"\xE4\xB8" "a", "\xEF\xBF\xBD" "a"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte invalid
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8Repair(c.in), c.out);
}

TEST(Utf8, EscapeControlNeutralisesTerminalSequences) {
    EXPECT_EQ(escapeControl("mac\x1b]0;pwned\x07"), "mac\\x1b]0;pwned\\x07");
    EXPECT_EQ(escapeControl("a\nb\x7f"), "a\\x0ab\\x7f");
    // C2 9B encodes U+009B, a control character that terminals can take as ESC followed by [.
    EXPECT_EQ(escapeControl("\xC2\x9B" "31m"), "\\u009b31m");
    EXPECT_EQ(escapeControl("显示器 1"), "显示器 1");
}
