/*
 * Checks how the monitors reported by the platform become the host's display list, and how that
 * list looks on the wire. displaysFromMonitors sets order, main flag and names; listDisplays does
 * this for a DisplaySource and turns a failed read into an empty list. The limits on count, name
 * length and pixel size apply later, in displayListWire, so the wire tests read its bytes back
 * with wire::readDisplayList.
 */
#include "host/media/display_list.h"

#include <gtest/gtest.h>

namespace ovrin::host {
namespace {

using platform::Monitor;

class FakeSource : public platform::DisplaySource {
  public:
    // Set this before calling listDisplays; each monitors() call returns a copy of it.
    Result<std::vector<Monitor>> result;
    Result<std::vector<Monitor>> monitors() override { return result; }
};

TEST(DisplayList, PrimaryMonitorComesFirstAsMainOthersKeepTheirOrder) {
    std::vector<Monitor> mons = {
        {11, "HDMI-1", 0, 0, 1280, 1024, false, 60},
        {12, "DP-1", 1280, 0, 3840, 2160, true, 60},
        {13, "", 5120, 0, 1920, 1080, false, 0},
    };
    auto list = displaysFromMonitors(mons);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (DisplayInfo{12, 3840, 2160, true, "DP-1"}));
    EXPECT_EQ(list[1], (DisplayInfo{11, 1280, 1024, false, "HDMI-1"}));
    // An empty monitor name is replaced by one made from the id.
    EXPECT_EQ(list[2], (DisplayInfo{13, 1920, 1080, false, "Display 13"}));
}

TEST(DisplayList, WithoutAPrimaryTheFirstMonitorIsMain) {
    std::vector<Monitor> mons = {{5, "screen", 0, 0, 1920, 1080, false, 0},
                                 {6, "B", 1920, 0, 800, 600, false, 0}};
    auto list = displaysFromMonitors(mons);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].isMain);
    EXPECT_EQ(list[0].id, 5u);
    EXPECT_FALSE(list[1].isMain);
}

TEST(DisplayList, UnreadableDisplayServerGivesAnEmptyList) {
    FakeSource src;
    src.result = fail("cannot open the X display");
    EXPECT_TRUE(listDisplays(src).empty());
    ByteWriter w;
    displayListWire(listDisplays(src), w);
    // An empty list is still sent, as a single count byte of 0.
    EXPECT_EQ(w.data(), Bytes{0});
}

TEST(DisplayListWire, SeventeenDisplaysSendTheFirstSixteen) {
    FakeSource src;
    std::vector<Monitor> mons;
    for (uint32_t i = 1; i <= 17; ++i)
        mons.push_back({i, "M" + std::to_string(i), 0, 0, 100, 100, i == 1, 0});
    src.result = mons;
    auto list = listDisplays(src);
    ASSERT_EQ(list.size(), 17u);
    ByteWriter w;
    displayListWire(list, w);
    ByteReader r(w.data());
    auto back = wire::readDisplayList(r);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 16u);
    EXPECT_EQ(back->front().id, 1u);
    EXPECT_EQ(back->back().id, 16u);
    // Nothing may follow the sixteenth entry: the written count has to match the entries, or a
    // reader would take leftovers for the next field.
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(DisplayListWire, LongNamesAreCutAtACharacterBoundaryAndSizesClamped) {
    std::string name;
    while (name.size() < 300) name += "显";  // 3 bytes each
    // Neither size fits 16 bits. A plain cast would turn 70000 into 4464, so the values must stop
    // at 65535 and 0 instead.
    std::vector<DisplayInfo> list = {{7, 70000, -5, true, name}};
    ByteWriter w;
    displayListWire(list, w);
    ByteReader r(w.data());
    auto back = wire::readDisplayList(r);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].pixelWidth, 65535);
    EXPECT_EQ((*back)[0].pixelHeight, 0);
    // 85 whole characters would end exactly at byte 255; the str8 cut drops that last one too.
    EXPECT_EQ((*back)[0].name, name.substr(0, 252));
}

}  // namespace
}  // namespace ovrin::host
