// The X11 display list, grabber and keep-awake against a private Xvfb.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "platform/capture_xvfb.h"
#include "platform/displays.h"
#include "platform/edid.h"
#include "platform/keep_awake.h"
#include "platform/screen_grabber.h"
#include "platform/x11_draw.h"
#include "platform/x11_edid.h"

namespace ovrin::test {
namespace {

using platform::Monitor;
using platform::ScreenGrabber;

// Checks what the platform code reports against a screen whose contents the test controls. Apart
// from the EDID parsing test, each test starts its own X server, takes monitor ids from
// monitorsOf() and, where it grabs, passes one to ScreenGrabber::create. monitorsOf() opens a new
// display source on each call, so a changed layout is read afresh. Frames arrive as I420, so drawn
// RGB colours go through bt601() and are compared by expectPixel(). A grabber keeps state between
// grabs, so the order of drawing, waiting and grabbing is part of what is tested.
std::vector<Monitor> monitorsOf() {
    auto src = platform::DisplaySource::create();
    EXPECT_TRUE(src.has_value());
    if (!src) return {};
    auto list = (*src)->monitors();
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<Monitor>{};
}

// BT.601 limited range, as libyuv computes it.
struct Yuv {
    int y, u, v;
};
// Pure red 0xFF0000 gives y = 16958 / 256 + 16 = 82, u = -9562 / 256 + 128 = 91 and v = 28688 /
// 256 + 128 = 240. Integer division rounds the negative u term towards zero, where a shift would
// give 90; the tolerance in expectPixel() covers such differences.
Yuv bt601(uint32_t rgb) {
    int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return {(66 * r + 129 * g + 25 * b + 128) / 256 + 16,
            (-38 * r - 74 * g + 112 * b + 128) / 256 + 128,
            (112 * r - 94 * g - 18 * b + 128) / 256 + 128};
}

void expectPixel(const platform::I420Frame& f, int x, int y, uint32_t rgb) {
    Yuv want = bt601(rgb);
    int Y = f.y()[y * f.strideY + x];
    // One chroma sample covers a 2x2 block: pixel (110, 60) reads U and V at (55, 30). Test points
    // therefore belong well inside a shape, where the block has a single colour.
    int U = f.u()[(y / 2) * f.strideUV + x / 2];
    int V = f.v()[(y / 2) * f.strideUV + x / 2];
    EXPECT_NEAR(Y, want.y, 2) << "Y at " << x << "," << y;
    EXPECT_NEAR(U, want.u, 2) << "U at " << x << "," << y;
    EXPECT_NEAR(V, want.v, 2) << "V at " << x << "," << y;
}

ScreenGrabber::Grab grabFrame(ScreenGrabber& g) {
    // A change may take a moment to be reported; a few grabs are enough.
    for (int i = 0; i < 50; ++i) {
        auto r = g.grab();
        // Returns on anything but idle, a vanished monitor included, so the caller still has to
        // check the outcome.
        if (r.outcome != ScreenGrabber::Outcome::idle) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached after 50 idle grabs, about half a second; the result is then a default Grab.
    return {};
}

TEST(X11Displays, OneScreenWithoutMonitorsIsOneMainDisplay) {
    auto x = startXvfb({});
    ASSERT_TRUE(x);
    auto mons = monitorsOf();
    ASSERT_EQ(mons.size(), 1u);
    EXPECT_EQ(mons[0].width, 1920);
    EXPECT_EQ(mons[0].height, 1080);
    EXPECT_EQ(mons[0].x, 0);
    EXPECT_NE(mons[0].id, 0u);
    EXPECT_EQ(mons[0].name, "screen");
}

TEST(X11Displays, TwoMonitorsKeepTheirNamesGeometryAndIds) {
    auto x = startXvfb(twoMonitors());
    ASSERT_TRUE(x);
    auto mons = monitorsOf();
    ASSERT_EQ(mons.size(), 2u);
    // The list order is not assumed. If a name is missing, the pointer falls on the other entry
    // and the name checks below report it.
    const Monitor* hdmi = mons[0].name == "HDMI-1" ? &mons[0] : &mons[1];
    const Monitor* dp = mons[0].name == "DP-1" ? &mons[0] : &mons[1];
    EXPECT_EQ(hdmi->name, "HDMI-1");
    EXPECT_EQ(dp->name, "DP-1");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((std::array{hdmi->x, hdmi->y, hdmi->width, hdmi->height}),
              (std::array{0, 0, 1280, 1024}));
    EXPECT_EQ((std::array{dp->x, dp->y, dp->width, dp->height}), (std::array{1280, 0, 1920, 1080}));
    EXPECT_TRUE(dp->primary);
    EXPECT_FALSE(hdmi->primary);
    EXPECT_NE(hdmi->id, dp->id);

    // Ids belong to the monitor, not to its place in the list or its geometry.
    uint32_t dpId = dp->id;
    // DP-1 changes its size, its origin and its place in the list at once, and the other monitor
    // goes away.
    ASSERT_TRUE(x->setMonitors({{"DP-1", 1600, 900, 0, 0, true}}));
    auto after = monitorsOf();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, dpId);
    EXPECT_EQ(after[0].width, 1600);
}

// A 128-byte EDID base block whose four descriptors are `descriptors` (zeros where absent).
std::vector<uint8_t> edidBlock(const std::vector<std::array<uint8_t, 18>>& descriptors) {
    std::vector<uint8_t> e(128, 0);
    const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), e.begin());
    // Descriptors start at bytes 54, 72, 90 and 108, and the last ends at 125. Bytes 126 and 127,
    // the extension count and the checksum, stay zero, so the cases that expect a name also need a
    // reader that does not insist on the checksum.
    for (size_t i = 0; i < descriptors.size() && i < 4; ++i)
        std::copy(descriptors[i].begin(), descriptors[i].end(), e.begin() + 54 + 18 * i);
    return e;
}

// Three zero bytes, the tag at byte 3 and 13 bytes of text from byte 5. Shorter text is ended by a
// line feed and padded with spaces: "X" becomes X, 0x0A and 11 spaces. Text of 13 characters or
// more is cut and gets no line feed.
std::array<uint8_t, 18> descriptor(uint8_t tag, const std::string& text) {
    std::array<uint8_t, 18> d{};
    d[3] = tag;
    for (size_t i = 0; i < 13; ++i)
        d[5 + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : i == text.size() ? 0x0A : 0x20;
    return d;
}

TEST(EdidName, TheMonitorNameDescriptorIsReadAndCheckedAgainstTheBlock) {
    std::array<uint8_t, 18> timing{};
    timing[0] = 0x3A;  // a pixel clock: a detailed timing, not a descriptor
    // The same byte as the name tag, so a reader that looked at byte 3 alone would take this
    // timing for the name.
    timing[3] = 0xFC;
    struct Case {
        std::vector<uint8_t> edid;
        std::optional<std::string> name;
    } cases[] = {
        {edidBlock({timing, descriptor(0xFF, "SERIAL123"), descriptor(0xFC, "DELL U2720Q")}),
         "DELL U2720Q"},
        {edidBlock({descriptor(0xFC, "ABCDEFGHIJKLMNOP")}), "ABCDEFGHIJKLM"},  // 13 at most
        {edidBlock({descriptor(0xFC, "LG\x1b[2J TV")}), "LG[2J TV"},           // controls dropped
        {edidBlock({timing, descriptor(0xFF, "SERIAL123")}), std::nullopt},
        {edidBlock({descriptor(0xFC, "   ")}), std::nullopt},
        {[] {
             auto cut = edidBlock({descriptor(0xFC, "X")});
             // The name descriptor at bytes 54 to 71 survives the cut, so the block has to be
             // rejected for its length.
             cut.resize(100);
             return cut;
         }(),
         std::nullopt},
        {std::vector<uint8_t>(128, 0xFF), std::nullopt},
    };
    // A name of spaces alone counts as none, and the block filled with 0xFF fails on its header.
    for (const auto& c : cases) EXPECT_EQ(platform::edidMonitorName(c.edid), c.name);
}

TEST(X11Displays, AMonitorWithAnEdidIsNamedByItsProductName) {
    auto x = startXvfb(twoMonitors());
    ASSERT_TRUE(x);
    // The first monitor sits on Xvfb's output "screen"; the second has no output of its own.
    ASSERT_TRUE(setOutputEdid("screen", edidBlock({descriptor(0xFC, "DELL U2720Q")})));
    auto mons = monitorsOf();
    ASSERT_EQ(mons.size(), 2u);
    // Compared as a set because the order is open. The monitor without an EDID keeps its layout
    // name, DP-1.
    std::set<std::string> names = {mons[0].name, mons[1].name};
    EXPECT_EQ(names, (std::set<std::string>{"DELL U2720Q", "DP-1"}));
}

TEST(X11Grabber, FramePixelsMatchWhatAClientDrew) {
    auto x = startXvfb(twoMonitors());
    ASSERT_TRUE(x);
    // 3200 is both monitors side by side, 1280 + 1920, so the whole root starts out black.
    fillRoot(0, 0, 3200, 1080, 0x000000);
    auto mons = monitorsOf();
    const Monitor& dp = mons[0].name == "DP-1" ? mons[0] : mons[1];
    // Drawn in root coordinates on the second monitor, at (100, 50) of that monitor.
    fillRoot(1280 + 100, 50, 40, 20, 0xFF0000);
    fillRoot(1280 + 300, 200, 10, 10, 0x00FF00);
    // The stream has the monitor's own size, so nothing is scaled and frame coordinates are root
    // coordinates less 1280 in x.
    auto g = ScreenGrabber::create({dp.id, 1920, 1080, false});
    ASSERT_TRUE(g.has_value()) << g.error().text();
    auto r = (*g)->grab();
    ASSERT_EQ(r.outcome, ScreenGrabber::Outcome::frame);
    ASSERT_TRUE(r.frame);
    EXPECT_EQ(r.frame->width, 1920);
    EXPECT_EQ(r.frame->height, 1080);
    EXPECT_GT(r.captureUs, 0u);
    // The red box covers x 100 to 139 and y 50 to 69 of this monitor. (110, 60) is inside it and
    // (90, 60) just left of it, so a wrong origin shows up in one of the two.
    expectPixel(*r.frame, 110, 60, 0xFF0000);
    expectPixel(*r.frame, 304, 204, 0x00FF00);
    expectPixel(*r.frame, 90, 60, 0x000000);
    expectPixel(*r.frame, 1000, 1000, 0x000000);
}

TEST(X11Grabber, StillScreenIsIdleAndAChangeGivesACompleteFrame) {
    auto x = startXvfb(twoMonitors());
    ASSERT_TRUE(x);
    auto mons = monitorsOf();
    const Monitor& dp = mons[0].name == "DP-1" ? mons[0] : mons[1];
    auto g = ScreenGrabber::create({dp.id, 1920, 1080, false});
    ASSERT_TRUE(g.has_value()) << g.error().text();
    ASSERT_EQ((*g)->grab().outcome, ScreenGrabber::Outcome::frame);  // the first is always whole
    // Gives late change reports time to arrive, so that the idle results below mean a still screen
    // and not a report under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ((*g)->grab().outcome, ScreenGrabber::Outcome::idle);
    EXPECT_EQ((*g)->grab().outcome, ScreenGrabber::Outcome::idle);

    // A change on the other monitor leaves this one idle.
    fillRoot(10, 10, 50, 50, 0x0000FF);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ((*g)->grab().outcome, ScreenGrabber::Outcome::idle);

    fillRoot(1280 + 500, 500, 64, 64, 0xFFFFFF);
    // Polls, because the report of this drawing may come after the first grab.
    auto r = grabFrame(**g);
    ASSERT_EQ(r.outcome, ScreenGrabber::Outcome::frame);
    expectPixel(*r.frame, 520, 520, 0xFFFFFF);
    // The frame just taken used up the change.
    EXPECT_EQ((*g)->grab().outcome, ScreenGrabber::Outcome::idle);
}

TEST(X11Grabber, SmallerStreamSizeIsScaledWhole) {
    auto x = startXvfb({});
    ASSERT_TRUE(x);
    fillRoot(0, 0, 960, 1080, 0xFF0000);
    fillRoot(960, 0, 960, 1080, 0x0000FF);
    auto mons = monitorsOf();
    auto g = ScreenGrabber::create({mons[0].id, 960, 540, false});
    ASSERT_TRUE(g.has_value()) << g.error().text();
    auto r = (*g)->grab();
    ASSERT_EQ(r.outcome, ScreenGrabber::Outcome::frame);
    EXPECT_EQ(r.frame->width, 960);
    EXPECT_EQ(r.frame->height, 540);
    // At half size the colours meet at x 480. Both points are far from there, so blending at the
    // edge cannot reach them.
    expectPixel(*r.frame, 100, 270, 0xFF0000);
    expectPixel(*r.frame, 860, 270, 0x0000FF);

    (*g)->resize(640, 360);
    // Nothing was drawn since the last grab, yet a resize must bring a frame in the new size. At
    // 640 wide the colours meet at x 320, so x 600 is blue.
    r = (*g)->grab();
    ASSERT_EQ(r.outcome, ScreenGrabber::Outcome::frame);
    EXPECT_EQ(r.frame->width, 640);
    expectPixel(*r.frame, 600, 100, 0x0000FF);
}

TEST(X11Grabber, CursorIsBlendedOnlyWhenAsked) {
    auto x = startXvfb({});
    ASSERT_TRUE(x);
    fillRoot(0, 0, 1920, 1080, 0x000000);
    warpPointer(400, 300);
    auto mons = monitorsOf();
    // Counts luma above 40 in a 60x60 box around the pointer at (400, 300). Black has luma 16, so
    // on the blackened screen what counts is the cursor.
    auto countBright = [](const platform::I420Frame& f) {
        int n = 0;
        for (int yy = 280; yy < 340; ++yy)
            for (int xx = 380; xx < 440; ++xx) n += f.y()[yy * f.strideY + xx] > 40;
        return n;
    };
    auto plain = ScreenGrabber::create({mons[0].id, 1920, 1080, false});
    auto withCursor = ScreenGrabber::create({mons[0].id, 1920, 1080, true});
    ASSERT_TRUE(plain.has_value() && withCursor.has_value());
    auto a = (*plain)->grab();
    auto b = (*withCursor)->grab();
    ASSERT_TRUE(a.frame && b.frame);
    EXPECT_EQ(countBright(*a.frame), 0);
    EXPECT_GT(countBright(*b.frame), 0);
    // Moving the cursor is a change even though no pixel of the screen changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // A cursor at rest is no change, which makes the frame after the next warp the result of the
    // move.
    EXPECT_EQ((*withCursor)->grab().outcome, ScreenGrabber::Outcome::idle);
    warpPointer(800, 600);
    EXPECT_EQ((*withCursor)->grab().outcome, ScreenGrabber::Outcome::frame);
}

TEST(X11Grabber, ReportsAMonitorThatLeftTheLayout) {
    auto x = startXvfb(twoMonitors());
    ASSERT_TRUE(x);
    auto mons = monitorsOf();
    const Monitor& hdmi = mons[0].name == "HDMI-1" ? mons[0] : mons[1];
    auto g = ScreenGrabber::create({hdmi.id, 1280, 1024, false});
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(x->setMonitors({{"DP-1", 1920, 1080, 1280, 0, true}}));
    ScreenGrabber::Outcome last = ScreenGrabber::Outcome::idle;
    // The layout change reaches the grabber asynchronously, so up to 100 grabs, about a second,
    // may end in another outcome first.
    for (int i = 0; i < 100 && last != ScreenGrabber::Outcome::monitorGone; ++i) {
        last = (*g)->grab().outcome;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(last, ScreenGrabber::Outcome::monitorGone);
    // The old id is refused for a new grabber as well.
    EXPECT_FALSE(ScreenGrabber::create({hdmi.id, 1280, 1024, false}).has_value());
}

TEST(X11Grabber, CreateRejectsAnOddSizeAndAnUnknownMonitor) {
    auto x = startXvfb({});
    ASSERT_TRUE(x);
    auto mons = monitorsOf();
    // I420 halves the chroma planes in both directions, so an odd width has no exact half.
    EXPECT_FALSE(ScreenGrabber::create({mons[0].id, 1919, 1080, false}).has_value());
    EXPECT_FALSE(ScreenGrabber::create({mons[0].id + 12345, 1920, 1080, false}).has_value());
}

TEST(X11KeepAwake, HoldSuspendsTheScreenSaverUntilReleased) {
    auto x = startXvfb({});
    ASSERT_TRUE(x);
    // Sets the saver's timeout to one second, so the test can wait it out.
    ASSERT_EQ(x->run("xset s 1 1"), 0);
    auto awake = platform::KeepAwake::create();
    // Polls every 50 ms and returns early on a match. Expecting false therefore takes the full
    // time: 2500 ms is 50 polls.
    auto waitFor = [](const std::string& state, int ms) {
        for (int i = 0; i < ms / 50; ++i) {
            if (screenSaverState() == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    {
        // The hold ends with this inner scope, and the check after it depends on that release.
        auto hold = awake->holdDisplayAwake();
        ASSERT_TRUE(hold.has_value()) << hold.error().text();
        // Well past the 1 s timeout, the saver has not come on.
        EXPECT_FALSE(waitFor("on", 2500));
    }
    // Also shows that the saver works on this server at all; without that, its absence during the
    // hold would prove nothing.
    EXPECT_TRUE(waitFor("on", 4000));
    // Remote input counts as activity: the saver goes off.
    awake->userActivity();
    EXPECT_TRUE(waitFor("off", 1000));
}

}  // namespace
}  // namespace ovrin::test
