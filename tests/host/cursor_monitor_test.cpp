// Cursor pictures (scaling, alpha, hot spot, identity) and when shapes and switches are sent.
#include "host/input/cursor_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "wire/control.h"

namespace ovrin::host {
namespace {

// Fills a w × h image with one grey v and alpha a, 4 bytes per pixel. The size and hot spot go in
// unchecked, so a case can place the hot spot outside the picture.
platform::CursorImage solid(int w, int h, int hx, int hy, uint8_t v, uint8_t a) {
    platform::CursorImage img{w, h, hx, hy, {}};
    for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {v, v, v, a});
    return img;
}

TEST(PrepareCursor, SizesAndHotSpotsFollowTheScaleWithinLimits) {
    // The image and scale are the input, and the other numbers are the expected result. Each axis
    // is fitted on its own and the hot spot follows its axis: 4 × 6 becomes 8 × 8, so hot spot (1,
    // 1) goes to 1 * 8 / 4 = 2 and 1 * 8 / 6, cut to 1. At 200 × 64 only the width shrinks, so x
    // goes from 100 to 64 while y stays 10. A hot spot of 16 in a width of 16 is pulled back to
    // 15, the last column.
    struct Case {
        const char* name;
        platform::CursorImage image;
        double scale;
        uint16_t w, h, hx, hy;
    } cases[] = {
        {"arrow at scale 2", solid(16, 24, 3, 5, 0, 255), 2.0, 32, 48, 6, 10},
        {"too small is drawn at 8", solid(4, 6, 1, 1, 0, 255), 1.0, 8, 8, 2, 1},
        {"too large is drawn at 128", solid(200, 64, 100, 10, 0, 255), 1.0, 128, 64, 64, 10},
        {"hot spot on the right edge", solid(16, 16, 16, 0, 0, 255), 1.0, 16, 16, 15, 0},
        {"unusable scale counts as 1", solid(16, 16, 2, 2, 0, 255), std::nan(""), 16, 16, 2, 2},
    };
    for (const auto& c : cases) {
        auto pic = prepareCursor(c.image, c.scale);
        ASSERT_TRUE(pic) << c.name;
        EXPECT_EQ(pic->width, c.w) << c.name;
        EXPECT_EQ(pic->height, c.h) << c.name;
        EXPECT_EQ(pic->hotX, c.hx) << c.name;
        EXPECT_EQ(pic->hotY, c.hy) << c.name;
        EXPECT_EQ(pic->pixels.size(), uint64_t(c.w) * c.h * 4) << c.name;
    }
}

// The input colour is already multiplied by alpha, and the result must not be: 64 * 255 / 128 =
// 127.5, which is cut to 127. With alpha 0 there is nothing to divide by, so the colour passes
// through.
TEST(PrepareCursor, AlphaIsMadeStraight) {
    auto pic = prepareCursor(solid(8, 8, 0, 0, 64, 128), 1.0);
    ASSERT_TRUE(pic);
    EXPECT_EQ(Bytes(pic->pixels.begin(), pic->pixels.begin() + 4), (Bytes{127, 127, 127, 128}));
    auto clear = prepareCursor(solid(8, 8, 0, 0, 9, 0), 1.0);
    EXPECT_EQ(clear->pixels[0], 9) << "alpha 0 stays as drawn";
}

TEST(PrepareCursor, InconsistentImagesAreRefused) {
    auto bad = solid(8, 8, 0, 0, 0, 255);
    // Leaves 255 bytes where 8 × 8 × 4 = 256 are needed.
    bad.pixels.pop_back();
    EXPECT_FALSE(prepareCursor(bad, 1.0));
    // An empty buffer matches 0 × 8 × 4 bytes, so the zero width itself has to be refused.
    EXPECT_FALSE(prepareCursor(platform::CursorImage{0, 8, 0, 0, {}}, 1.0));
    // 64-bit size arithmetic: 65536 × 65536 × 4 wraps to 0 in 32 bits.
    EXPECT_FALSE(prepareCursor(platform::CursorImage{65536, 65536, 0, 0, {}}, 1.0));
}

TEST(CursorIdentity, IsFnv1aOverPixelsThenGeometry) {
    CursorPicture p{8, 8, 1, 2, Bytes(8 * 8 * 4, 0)};
    uint32_t h = 2166136261u;
    auto mix = [&](uint8_t b) { h = (h ^ b) * 16777619u; };
    for (uint8_t b : p.pixels) mix(b);
    // Width, height, hotX and hotY as 16-bit values, low byte first. The hash depends on order, so
    // they must follow the pixels.
    for (uint8_t b : {8, 0, 8, 0, 1, 0, 2, 0}) mix(b);
    EXPECT_EQ(cursorIdentity(p), h);
    CursorPicture q = p;
    q.hotX = 2;
    EXPECT_NE(cursorIdentity(q), cursorIdentity(p)) << "another hot spot is another cursor";
}

class ScriptedSource : public platform::CursorSource {
  public:
    std::deque<platform::CursorImage> images;
    bool pendingChange = true;
    int reads = 0;
    // Asking uses up the notification, so a poll that then fails to read the image has to remember
    // the change itself.
    bool changed() override { return std::exchange(pendingChange, false); }
    std::optional<platform::CursorImage> image() override {
        // Counted before the empty check, so failed reads count too.
        ++reads;
        if (images.empty()) return std::nullopt;
        std::optional<platform::CursorImage> i(std::move(images.front()));
        images.pop_front();
        return i;
    }
};

struct Sent {
    uint8_t type;
    Bytes payload;
};

class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = std::make_unique<ScriptedSource>();
        source = s.get();
        monitor = std::make_shared<CursorMonitor>(std::move(s), 1.0, [this](uint8_t t, Bytes p) {
            sent.push_back({t, std::move(p)});
        });
    }
    // Queues one image, raises the notification and polls once; the tests look at sent right after
    // it returns.
    void show(const platform::CursorImage& img) {
        source->images.push_back(img);
        source->pendingChange = true;
        monitor->poll();
    }
    // Borrowed from the unique_ptr that was moved into the monitor, so use it only while the
    // monitor lives.
    ScriptedSource* source = nullptr;
    std::shared_ptr<CursorMonitor> monitor;
    std::vector<Sent> sent;
};

TEST_F(MonitorTest, NewShapesGoInFullAndReturnsAsSwitches) {
    const auto arrow = solid(16, 16, 1, 1, 0, 255);
    const auto ibeam = solid(8, 16, 4, 8, 255, 255);
    show(arrow);
    show(ibeam);
    show(arrow);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].type, 7);
    EXPECT_EQ(sent[1].type, 7);
    EXPECT_EQ(sent[2].type, 8);
    auto first = wire::CursorShape::decode(sent[0].payload);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 16);
    EXPECT_EQ(first->hotX, 1);
    auto back = wire::CursorSet::decode(sent[2].payload);
    ASSERT_TRUE(back);
    // The switch names the shape only by id, so it must repeat the id that went out with the full
    // picture.
    EXPECT_EQ(back->cursorId, first->cursorId);
}

TEST_F(MonitorTest, NothingIsSentWhileTheCursorStaysOrNothingChanged) {
    const auto arrow = solid(16, 16, 1, 1, 0, 255);
    show(arrow);
    show(arrow);      // notified, same picture
    monitor->poll();  // no notification: the image is not even read
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(source->reads, 2);
}

TEST_F(MonitorTest, AnUnreadableImageIsRetriedNextTick) {
    source->pendingChange = true;
    monitor->poll();  // no image yet
    EXPECT_TRUE(sent.empty());
    source->images.push_back(solid(16, 16, 1, 1, 0, 255));
    monitor->poll();  // no new notification, but the change is still owed
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(MonitorTest, RememberedShapesAreBounded) {
    const auto first = solid(8, 8, 0, 0, 0, 255);
    show(first);
    // The first two digits of i in base 8 become the hot spot and the rest the grey, so each i
    // gives a different picture: 73 gives hot spot (1, 1) and grey 2. The + 1 keeps grey 0 for the
    // first shape alone.
    for (size_t i = 1; i <= CursorMonitor::kMaxRemembered; ++i)
        show(solid(8, 8, int(i % 8), int(i / 8 % 8), uint8_t(i / 64 + 1), 255));
    sent.clear();
    show(first);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 7) << "the oldest shape was forgotten, so it goes in full again";
}

}  // namespace
}  // namespace ovrin::host
