/*
 * Checks the byte layout of discovery probes and replies and of the display list, by encoding,
 * comparing single bytes and decoding again. Truncated copies and hand-built arrays separate input
 * that may be shorter from input that must be refused. Each test builds its own data, so order
 * does not matter.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "wire/discovery.h"
#include "wire/display_list.h"

using namespace ovrin;
using namespace ovrin::wire;

TEST(Discovery, ProbeBytes) {
    EXPECT_EQ(encodeDiscoveryProbe(), (Bytes{'V', 'Q', 0x30, 0, 0, 0, 0, 0, 2, 0}));
    EXPECT_TRUE(isDiscoveryProbe(encodeDiscoveryProbe()));
    EXPECT_TRUE(isDiscoveryProbe(Bytes{'V', 'Q', 0x30, 0, 0, 0, 0, 0}));  // no version field
    EXPECT_FALSE(isDiscoveryProbe(Bytes{'V', 'Q', 0x31, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(isDiscoveryProbe(Bytes{'Q', 'V', 0x30, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(isDiscoveryProbe(Bytes{'V', 'Q', 0x30}));
}

TEST(Discovery, ReplyRoundTripAndCaps) {
    DiscoveryReply r;
    r.tcpPort = 47800;
    r.hostName = "studio";
    // Both lists carry two entries that differ in every field, so swapped or misaligned fields
    // break the comparison.
    r.displays = {{1, 1920, 1080, true, "DP-1"}, {2, 2560, 1440, false, "HDMI-1"}};
    r.links = {{inet_addr("192.168.1.20"), LinkKind::wifi}, {inet_addr("10.0.0.2"), LinkKind::wired}};
    r.hostOS = 2;
    Bytes b = r.encode();
    EXPECT_EQ(b[8], 2);
    // 47800 is 0xBAB8, sent low byte first.
    EXPECT_EQ(b[10], 0xB8);
    EXPECT_EQ(b[11], 0xBA);
    auto back = DiscoveryReply::decode(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hostName, "studio");
    EXPECT_EQ(back->displays, r.displays);
    EXPECT_EQ(back->links, r.links);
    EXPECT_EQ(back->hostOS, 2);
    // Address bytes are in network order on the wire.
    size_t linkAt = b.size() - 1 - 2 * 5;
    // Counting from the end, one hostOS byte follows two links of five bytes each, four for the
    // address and one for the kind.
    EXPECT_EQ(b[linkAt], 192);
    EXPECT_EQ(b[linkAt + 4], LinkKind::wifi);

    // Losing only the last byte drops hostOS, which then reads as 0; losing three also cuts into
    // the last link and fails.
    EXPECT_EQ(DiscoveryReply::decode(ByteSpan(b).first(b.size() - 1))->hostOS, 0);
    EXPECT_FALSE(DiscoveryReply::decode(ByteSpan(b).first(b.size() - 3)));

    r.links.assign(20, {inet_addr("10.0.0.1"), 1});
    r.displays.assign(17, {3, 800, 600, false, "x"});
    auto capped = DiscoveryReply::decode(r.encode());
    EXPECT_EQ(capped->links.size(), 16u);
    EXPECT_EQ(capped->displays.size(), 16u);
}

TEST(DisplayList, ClampsCutsAndRejectsShortEntries) {
    // Width saturates to 65535, the negative height to 0, and the name is cut to 255 bytes.
    std::vector<DisplayInfo> d = {{5, 70000, -3, true, std::string(300, 'n')}};
    ByteWriter w;
    writeDisplayList(w, d);
    ByteReader r(w.data());
    auto back = readDisplayList(r);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].pixelWidth, 65535);
    EXPECT_EQ((*back)[0].pixelHeight, 0);
    EXPECT_EQ((*back)[0].name.size(), 255u);

    // The count promises two entries but one follows, so the whole list is refused rather than
    // returned in part.
    Bytes twoButOne = {2, 1, 0, 0, 0, 0x80, 7, 0x38, 4, 2, 1, 'A'};
    ByteReader r2(twoButOne);
    EXPECT_FALSE(readDisplayList(r2));
    // Any nonzero main flag, here 2, must read as true.
    Bytes oneMain2 = {1, 1, 0, 0, 0, 0x80, 7, 0x38, 4, 2, 1, 'A'};
    ByteReader r3(oneMain2);
    auto m = readDisplayList(r3);
    ASSERT_TRUE(m);
    EXPECT_TRUE((*m)[0].isMain);
    Bytes none = {0};
    ByteReader r4(none);
    EXPECT_TRUE(readDisplayList(r4)->empty());
}
