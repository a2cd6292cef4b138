// The injector and the cursor monitor against a private Xvfb with two monitors, checked by an
// X client that records what the server delivers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "host/input/cursor_monitor.h"
#include "host/input/input_injector.h"
#include "platform/x11_recorder.h"
#include "support/xvfb.h"
#include "wire/control.h"

namespace ovrin::test {
namespace {

using host::InputInjector;

// Must match HDMI-1 in SetUp. Its left edge at 1920 makes a missing monitor offset show up in the
// x checks.
constexpr platform::ScreenRect kSecondMonitor{1920, 0, 1920, 1080};

// Starts the server first, then the recorder and the injector as its clients. Each test drives the
// injector and checks what the recorder, a separate client, was given.
class X11InputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Xvfb::Options o;
        o.width = 3840;
        o.height = 1080;
        o.monitors = {{"DP-1", 1920, 1080, 0, 0, true}, {"HDMI-1", 1920, 1080, 1920, 0, false}};
        std::string why;
        xvfb = Xvfb::start(o, &why);
        ASSERT_TRUE(xvfb) << why;
        recorder = EventRecorder::open();
        ASSERT_TRUE(recorder);
        auto sink = platform::createInputSink();
        ASSERT_TRUE(sink);
        injector = std::make_unique<InputInjector>(std::move(sink), kSecondMonitor,
                                                   InputInjector::Options{});
        // Forgets whatever arrived during setup, so tests count just their own events.
        recorder->clear();
    }

    // Keeps the recorded order, so back() is the latest event of that kind.
    std::vector<XInputEvent> of(XInputEvent::Kind kind) {
        std::vector<XInputEvent> out;
        for (const auto& e : recorder->events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    // Members are destroyed in reverse order, so the injector and the recorder go before the
    // server they are connected to.
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<EventRecorder> recorder;
    std::unique_ptr<InputInjector> injector;
};

TEST_F(X11InputTest, ScancodesArriveAsTheirEvdevKeycodes) {
    // Unprefixed codes up to 0x58 equal their evdev number here: 0x1E is 30, and 30 + 8 gives 38.
    // The others need a real mapping: 0x1D gives 37 for left Ctrl, but 0xE01D gives 105 for the
    // right one, and 0x64 gives 191.
    struct Case {
        uint16_t scancode;
        unsigned keycode;  // evdev + 8
    } cases[] = {
        {0x1E, 38},    {0x2C, 52},    {0x10, 24},    {0x02, 10},    {0x0B, 19},  // A Z Q 1 0
        {0x2A, 50},    {0x36, 62},    {0x1D, 37},    {0x38, 64},     // shifts, Ctrl, Alt
        {0xE01D, 105}, {0xE038, 108}, {0xE05B, 133}, {0xE05C, 134},  // right Ctrl/Alt, Super
        {0xE048, 111}, {0xE04B, 113}, {0xE047, 110}, {0xE053, 119},  // Up Left Home Delete
        {0xE01C, 104}, {0xE035, 106}, {0xE037, 107}, {0xE11D, 127},  // KP Enter, KP /, Print, Pause
        {0x47, 79},    {0x52, 90},    {0x37, 63},    {0x4E, 86},    {0x53, 91},  // KP 7, 0, *, +, .
        {0x3B, 67},    {0x58, 96},    {0x64, 191},   {0x7D, 132},                // F1 F12 F13 Yen
    };
    for (const auto& c : cases) {
        recorder->clear();
        injector->key(c.scancode, true, false);
        // Releasing within the case keeps a Shift or Ctrl from staying down into the next one.
        injector->key(c.scancode, false, false);
        auto presses = of(XInputEvent::keyPress);
        auto releases = of(XInputEvent::keyRelease);
        ASSERT_EQ(presses.size(), 1u) << std::hex << c.scancode;
        EXPECT_EQ(presses[0].code, c.keycode) << std::hex << c.scancode;
        ASSERT_EQ(releases.size(), 1u) << std::hex << c.scancode;
        EXPECT_EQ(releases[0].code, c.keycode) << std::hex << c.scancode;
    }
}

// The lock flips on the press alone: the release after the first press leaves it on, and the
// second press turns it off. No key press may reach the client.
TEST_F(X11InputTest, CapsLockScancodeTogglesTheLockWithoutAKey) {
    ASSERT_FALSE(recorder->capsLocked());
    injector->key(0x3A, true, false);
    injector->key(0x3A, false, false);
    EXPECT_TRUE(recorder->capsLocked());
    injector->key(0x3A, true, false);
    EXPECT_FALSE(recorder->capsLocked());
    EXPECT_TRUE(of(XInputEvent::keyPress).empty());
}

TEST_F(X11InputTest, ReleaseAllLeavesNoKeyOrButtonHeld) {
    injector->key(0x1E, true, false);
    injector->key(0x2A, true, false);
    injector->key(0xE05B, true, false);
    injector->mouseButton(0, true, 100, 100, false);
    // Checks that all three keys and the button are really down first, or the empty results after
    // releaseAll() would prove nothing.
    ASSERT_EQ(recorder->keysDown().size(), 3u);
    ASSERT_NE(recorder->buttonsDown(), 0u);
    injector->releaseAll();
    EXPECT_TRUE(recorder->keysDown().empty());
    EXPECT_EQ(recorder->buttonsDown(), 0u);
}

// Positions run from 0 to 65535 across the streamed monitor, so 32768 is its middle: 1920 / 2 =
// 960 plus the left edge at 1920 gives x 2880, and 1080 / 2 gives y 540. Button 0 arrives as X
// button 1.
TEST_F(X11InputTest, ClickAtTheMiddleLandsAtTheCentreOfTheStreamedMonitor) {
    injector->mouseButton(0, true, 32768, 32768, false);
    injector->mouseButton(0, false, 32768, 32768, false);
    auto presses = of(XInputEvent::buttonPress);
    auto releases = of(XInputEvent::buttonRelease);
    ASSERT_EQ(presses.size(), 1u);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(presses[0].code, 1u);
    EXPECT_EQ(presses[0].x, 1920 + 960);
    EXPECT_EQ(presses[0].y, 540);
    EXPECT_EQ(releases[0].x, 1920 + 960);
}

TEST_F(X11InputTest, RightButtonDragArrivesWithTheButtonHeld) {
    injector->mouseButton(1, true, 0, 0, false);
    // The largest position has to land on the last pixel, 1919 and 1079 within the monitor, not
    // one past it.
    injector->moveAbsolute(65535, 65535);
    // Sent with position 0, 0 and the last argument true, yet expected where the move ended: the
    // release must not pull the pointer back to the corner.
    injector->mouseButton(1, false, 0, 0, true);
    auto presses = of(XInputEvent::buttonPress);
    auto motions = of(XInputEvent::motion);
    auto releases = of(XInputEvent::buttonRelease);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].code, 3u);
    EXPECT_EQ(presses[0].x, 1920);
    ASSERT_FALSE(motions.empty());
    // Only the final position counts, as a move may arrive as several motion events.
    EXPECT_EQ(motions.back().x, 1920 + 1919);
    EXPECT_EQ(motions.back().y, 1079);
    EXPECT_TRUE(motions.back().state & (1u << 10)) << "Button3Mask while dragging";
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].code, 3u);
    EXPECT_EQ(releases[0].x, 1920 + 1919);
}

TEST_F(X11InputTest, ScrollArrivesAsWheelButtons) {
    injector->moveAbsolute(32768, 32768);
    // 120 units make one wheel step, so -240 gives two presses of button 5, and 60 is half a step
    // and gives none. That case is last, so a remainder it might leave cannot reach another.
    struct Case {
        int16_t dx, dy;
        std::vector<unsigned> buttons;
    } cases[] = {
        {0, 120, {4}}, {0, -240, {5, 5}}, {120, 0, {7}}, {-120, 0, {6}}, {0, 60, {}},
    };
    for (const auto& c : cases) {
        recorder->clear();
        injector->scroll(c.dx, c.dy);
        std::vector<unsigned> got;
        for (const auto& e : of(XInputEvent::buttonPress)) got.push_back(e.code);
        EXPECT_EQ(got, c.buttons) << c.dx << "," << c.dy;
        // Each wheel step is a press and a release, so the counts have to agree.
        EXPECT_EQ(of(XInputEvent::buttonRelease).size(), c.buttons.size());
    }
}

// Gathers messages from the monitor's callback for the test to wait on; `mu` guards the list on
// both sides.
struct Collected {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<wire::ControlMessage> messages;

    // `n` is the total since the start, not the number of new messages. The predicate is checked
    // before sleeping, so a message that came earlier is not missed; false after 5 seconds.
    bool waitFor(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(5), [&] { return messages.size() >= n; });
    }
};

TEST_F(X11InputTest, CursorChangeSendsOneShapeAndAReturnSendsOneSet) {
    recorder->warpPointer(2500, 500);
    auto source = platform::createCursorSource();
    ASSERT_TRUE(source);
    auto got = std::make_shared<Collected>();
    // The callback holds its own shared_ptr, so the collection lives as long as the callback does.
    auto monitor =
        std::make_shared<host::CursorMonitor>(std::move(source), 1.0, [got](uint8_t t, Bytes p) {
            std::lock_guard lk(got->mu);
            got->messages.push_back({t, std::move(p)});
            got->cv.notify_all();
        });
    monitor->start();
    ASSERT_TRUE(got->waitFor(1));

    recorder->setCursor(152);  // XC_xterm
    // Each change is awaited before the next is made, so two quick changes cannot pass as one.
    ASSERT_TRUE(got->waitFor(2));
    recorder->setCursor(std::nullopt);
    ASSERT_TRUE(got->waitFor(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may follow
    monitor->stop();

    // Locked only after stop(), so a callback still running can get the mutex and finish.
    std::lock_guard lk(got->mu);
    ASSERT_EQ(got->messages.size(), 3u);
    // Type 7 carries a whole shape and type 8 just the id of one sent before, so returning to the
    // first cursor must name the first id without sending its image again.
    EXPECT_EQ(got->messages[0].type, 7);
    EXPECT_EQ(got->messages[1].type, 7);
    EXPECT_EQ(got->messages[2].type, 8);
    auto first = wire::CursorShape::decode(got->messages[0].payload);
    auto ibeam = wire::CursorShape::decode(got->messages[1].payload);
    auto back = wire::CursorSet::decode(got->messages[2].payload);
    ASSERT_TRUE(first && ibeam && back);
    EXPECT_NE(first->cursorId, ibeam->cursorId);
    EXPECT_EQ(back->cursorId, first->cursorId);
    EXPECT_GE(ibeam->width, 8);
    EXPECT_LE(ibeam->width, 128);
    EXPECT_LT(ibeam->hotX, ibeam->width);
}

}  // namespace
}  // namespace ovrin::test
