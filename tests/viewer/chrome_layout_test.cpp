// The chrome's layouts in bottom-up coordinates, checked against the measures they are built
// from, and the single flip to Qt's top-down rectangles.
#include <gtest/gtest.h>

#include "viewer/window/chrome_geometry.h"
#include "viewer/window/chrome_pill_button.h"

namespace ovrin::viewer::chrome {
namespace {

TEST(ChromeLayout, PillsArePaddedByTitlePresenceAndSizedBySurface) {
    struct Case {
        double content;
        bool title, dark;
        Size want;
    } cases[] = {
        {50.3, true, false, {65, 24}},   // rounded up, +14 with a title, toolbar height
        {50.0, true, true, {64, 28}},    // panel height
        {14.0, false, false, {26, 24}},  // icon only: +12
        {13.2, false, true, {26, 28}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pillSize(c.content, c.title, c.dark), c.want) << c.content;
    }
}

TEST(ChromeLayout, TabsArePaddedBy18) {
    EXPECT_EQ(tabSize(40.2, true), (Size{59, 26}));
    EXPECT_EQ(tabSize(40.0, false), (Size{58, 22}));
}

TEST(ChromeLayout, ToastHangs56BelowTheTopAndStaysInsideTheBottom) {
    struct Case {
        double labelW, labelH, W, H;
        Rect frame;
    } cases[] = {
        {100, 16, 800, 600, {336, 514, 128, 30}},
        {99.2, 15.4, 800, 600, {336, 514, 128, 30}},  // label measures rounded up
        {2000, 16, 800, 600, {20, 514, 760, 30}},     // capped at W - 40
        {200, 16, 150, 600, {15, 514, 120, 30}},      // narrow view: still 120 wide
        {200, 16, 100, 600, {-10, 514, 120, 30}},     // ...reaching past both sides
        {100, 16, 800, 80, {336, 16, 128, 30}},       // low view: bottom kept 16 up
    };
    for (const auto& c : cases) {
        const auto f = toastLayout(c.labelW, c.labelH, c.W, c.H);
        EXPECT_EQ(f.frame, c.frame) << c.labelW << " in " << c.W << "x" << c.H;
        EXPECT_EQ(f.label, (Rect{14, 7, c.frame.width - 28, c.frame.height - 14}));
    }
}

TEST(ChromeLayout, CollapsedTabWithoutStatistics) {
    const auto f = edgeTabLayout(800, 600, 0.5, std::nullopt);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame, (Rect{372, 588, 56, 12}));
    EXPECT_FALSE(f->label);
    EXPECT_EQ(f->chevron, (Rect{22, 2, 12, 8}));
    EXPECT_EQ(toTopDown(f->frame, 600), QRect(372, 0, 56, 12));
    EXPECT_EQ(toTopDown(f->chevron, 12), QRect(22, 2, 12, 8));
}

TEST(ChromeLayout, CollapsedTabWithStatistics) {
    const auto f = edgeTabLayout(800, 600, 0.5, 100.0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame, (Rect{336, 578, 128, 22}));
    ASSERT_TRUE(f->label);
    EXPECT_EQ(*f->label, (Rect{8, 4, 104, 15}));
    EXPECT_EQ(f->chevron, (Rect{112, 6, 10, 10}));
    // Flipped inside the 22-high tab: the label's top is 3 down, the chevron's 6.
    EXPECT_EQ(toTopDown(*f->label, 22), QRect(8, 3, 104, 15));
    EXPECT_EQ(toTopDown(f->chevron, 22), QRect(112, 6, 10, 10));
    // A long text is capped at the view's width less the reserved 16.
    EXPECT_EQ(edgeTabLayout(300, 600, 0.5, 1000.0)->frame, (Rect{8, 578, 284, 22}));
}

TEST(ChromeLayout, TabTouchesTheEdgesWhileThePanelKeepsItsMargin) {
    struct Case {
        double W, pos;
        double tabX, panelX;
    } cases[] = {
        {800, 0.0, 0, 8},   {800, 1.0, 800 - 56, 800 - 320 - 8}, {800, 0.25, 172, 40},
        {300, 0.5, 122, 8},  // narrower than 336: the panel is 320 wide at 8, past the right
        {300, 1.0, 244, 8},
    };
    for (const auto& c : cases) {
        const auto tab = edgeTabLayout(c.W, 600, c.pos, std::nullopt);
        const auto panel = edgePanelLayout(c.W, 600, c.pos, 200);
        ASSERT_TRUE(tab && panel);
        EXPECT_EQ(tab->frame.x, c.tabX) << c.W << "@" << c.pos;
        EXPECT_EQ(panel->x, c.panelX) << c.W << "@" << c.pos;
        EXPECT_EQ(panel->width, 320);
        EXPECT_EQ(panel->y, 560);
        EXPECT_EQ(panel->height, 40);
    }
}

TEST(ChromeLayout, PanelWidthFollowsItsContentUpToTheView) {
    EXPECT_EQ(edgePanelLayout(800, 600, 0.5, 500)->width, 500);
    EXPECT_EQ(edgePanelLayout(800, 600, 0.5, 500)->x, 150);
    EXPECT_EQ(edgePanelLayout(800, 600, 0.5, 900)->width, 784);
    EXPECT_EQ(edgePanelLayout(800, 600, 0.5, 900)->x, 8);
}

// While it stays open the panel keeps its right-hand part, where its pills are, and never gets
// narrower: what the statistics gain it takes on its left, as far as the margin, and no more.
TEST(ChromeLayout, AnOpenPanelGrowsToTheLeftOnlyAndNeverShrinks) {
    const Rect open{150, 560, 500, 40};
    const Rect atMargin{8, 560, 500, 40};
    struct Case {
        const char* name;
        Rect open;
        double fit;
        Rect want;
        double room;
    };
    const Case cases[] = {
        {"same content", open, 500, {150, 560, 500, 40}, 642},
        {"statistics came", open, 580, {70, 560, 580, 40}, 642},
        {"statistics went: the width stays", open, 400, {150, 560, 500, 40}, 642},
        {"no more room on the left", open, 700, {8, 560, 642, 40}, 642},
        {"more than the view", open, 900, {8, 560, 642, 40}, 642},
        {"at the margin: it keeps its place", atMargin, 580, {8, 560, 500, 40}, 500},
    };
    for (const auto& c : cases) {
        const auto got = edgePanelKeepLayout(800, 600, c.fit, c.open);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
        EXPECT_EQ(edgePanelRoom(800, c.open), c.room) << c.name;
    }
    EXPECT_EQ(edgePanelRoom(800, std::nullopt), 784);
    EXPECT_EQ(edgePanelRoom(200, std::nullopt), 320);
    EXPECT_FALSE(edgePanelKeepLayout(0, 600, 500, open));
}

TEST(ChromeLayout, NothingIsPlacedInAnEmptyView) {
    EXPECT_FALSE(edgeTabLayout(0, 600, 0.5, std::nullopt));
    EXPECT_FALSE(edgeTabLayout(800, 0, 0.5, 10.0));
    EXPECT_FALSE(edgePanelLayout(-1, 600, 0.5, 10));
}

TEST(ChromeLayout, DragStartsPastFourAndClampsAtBothEnds) {
    EXPECT_FALSE(edgeDragPassesThreshold(3));
    EXPECT_FALSE(edgeDragPassesThreshold(-4));
    EXPECT_TRUE(edgeDragPassesThreshold(4.5));
    EXPECT_TRUE(edgeDragPassesThreshold(-5));
    struct Case {
        double startX, dx, W, fw;
        EdgeDragStep want;
    } cases[] = {
        {372, 100, 800, 56, {472, 0.625}},
        {372, -1000, 800, 56, {0, 0.035}},   // stops at the left edge
        {372, 1000, 800, 56, {744, 0.965}},  // and at the right
        {0, 10, 40, 56, {0, 0.7}},           // tab wider than the view: pinned at 0
        {0, 10, 0, 56, {0, 1.0}},            // no width: fraction limited to 1
    };
    for (const auto& c : cases) {
        const auto s = edgeDragStep(c.startX, c.dx, c.W, c.fw);
        EXPECT_DOUBLE_EQ(s.frameX, c.want.frameX) << c.startX << "+" << c.dx;
        EXPECT_DOUBLE_EQ(s.edgePos, c.want.edgePos) << c.startX << "+" << c.dx;
    }
}

TEST(ChromeLayout, EdgePositionIsLimitedToTheView) {
    EXPECT_EQ(clampEdgePos(1.4), 1.0);
    EXPECT_EQ(clampEdgePos(-3), 0.0);
    EXPECT_EQ(clampEdgePos(0.3), 0.3);
    EXPECT_EQ(clampEdgePos(std::nan("")), 0.5);
}

TEST(ChromeTools, MenuKindsAndSymbolsByToolAndState) {
    struct Case {
        const char* tool;
        const char* off;
        const char* on;
        std::optional<std::string> menu;
    } cases[] = {
        {"quality", "slider.horizontal.3", "slider.horizontal.3", "quality"},
        {"keys", "keyboard", "keyboard", "keys"},
        {"game", "gamecontroller", "gamecontroller.fill", std::nullopt},
        {"audio", "speaker.slash", "speaker.wave.2", std::nullopt},
        {"stats", "chart.bar", "chart.bar.fill", std::nullopt},
        {"fullscreen", "arrow.up.left.and.arrow.down.right", "arrow.down.right.and.arrow.up.left",
         std::nullopt},
        {"minimize", "minus", "minus", std::nullopt},
        {"disconnect", "power", "power", std::nullopt},
        {"more", "ellipsis.circle", "ellipsis.circle", "full"},
        {"teleport", "circle", "circle", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(symbolNameForTool(c.tool, false), c.off) << c.tool;
        EXPECT_EQ(symbolNameForTool(c.tool, true), c.on) << c.tool;
        EXPECT_EQ(menuKindForTool(c.tool), c.menu) << c.tool;
    }
}

}  // namespace
}  // namespace ovrin::viewer::chrome
