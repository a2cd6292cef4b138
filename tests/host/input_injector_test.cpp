// InputInjector against a recording sink: mapping, clicks, drags, wheel, keys and release-all.
#include "host/input/input_injector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/keymap.h"

namespace ovrin::host {
namespace {

using platform::KeyStroke;
using platform::PointerAction;
using platform::PointerEvent;
using platform::ScreenPoint;
using platform::ScreenRect;

// One wheel post as the sink received it, in whole clicks. The vertical count comes first, while
// scroll() takes its horizontal delta first, so expected values and arguments in the wheel test
// run in opposite orders.
struct Wheel {
    int vertical, horizontal;
    bool operator==(const Wheel&) const = default;
};

// Both a log and an input: pointerAt and caps are read back through the sink as the system's
// pointer position and lock state. It lives outside the sink because the injector owns the sink,
// so a test can still inspect and change it.
struct Recorded {
    std::vector<KeyStroke> keys;
    std::vector<PointerEvent> pointer;
    std::vector<Wheel> wheels;
    bool caps = false;
    // Counted because the final state can hide extra writes: flipping on press, repeat and release
    // would leave the lock on, just as a single flip does.
    int capsWrites = 0;
    bool ended = false;
    std::optional<ScreenPoint> pointerAt = ScreenPoint{5, 5};
};

class FakeSink : public platform::InputSink {
  public:
    explicit FakeSink(Recorded* r) : r_(r) {}
    void key(const KeyStroke& s) override { r_->keys.push_back(s); }
    void pointer(const PointerEvent& e) override { r_->pointer.push_back(e); }
    void wheel(int v, int h, uint64_t) override { r_->wheels.push_back({v, h}); }
    std::optional<ScreenPoint> pointerPosition() override { return r_->pointerAt; }
    bool capsLock() override { return r_->caps; }
    void setCapsLock(bool on) override {
        r_->caps = on;
        ++r_->capsWrites;
    }
    void end() override { r_->ended = true; }

  private:
    // Borrowed, not owned. Assigning a fresh Recorded to the fixture's member between table cases
    // keeps this address valid.
    Recorded* r_;
};

// The second of two 1920x1080 monitors side by side.
constexpr ScreenRect kMonitor{1920, 0, 1920, 1080};

class InjectorTest : public ::testing::Test {
  protected:
    // The injector points back at rec through its sink and at the fixture through the activity
    // callback, so it must not outlive the fixture. Holding it in a local of the test body is
    // enough.
    std::unique_ptr<InputInjector> make(double scrollScale = 0.4) {
        InputInjector::Options o;
        o.scrollScale = scrollScale;
        o.clock = clock.fn();
        o.onUserActivity = [this] { ++activity; };
        return std::make_unique<InputInjector>(std::make_unique<FakeSink>(&rec), kMonitor, o);
    }
    Recorded rec;
    ManualClock clock;
    int activity = 0;
};

// The 16-bit range covers the monitor from first to last pixel. 65535 gives x = 1920 + 1919 =
// 3839, since 3840 would already be past the right edge, and 32768 gives the middle, 2880 by 540.
TEST_F(InjectorTest, NormalisedPositionsMapOntoTheMonitor) {
    struct Case {
        uint16_t x, y;
        ScreenPoint want;
    } cases[] = {
        {0, 0, {1920, 0}},
        {65535, 65535, {1920 + 1919, 1079}},
        {32768, 32768, {1920 + 960, 540}},
    };
    auto in = make();
    for (const auto& c : cases) {
        in->moveAbsolute(c.x, c.y);
        ASSERT_FALSE(rec.pointer.empty());
        EXPECT_EQ(rec.pointer.back().pos, c.want) << c.x << "," << c.y;
        EXPECT_EQ(rec.pointer.back().action, PointerAction::move);
        EXPECT_FALSE(rec.pointer.back().dragging);
    }
}

TEST_F(InjectorTest, QuickSecondClickAtSamePlaceCountsTwoElseOne) {
    struct Case {
        const char* name;
        uint64_t gapUs;
        uint16_t secondX;  // first click at x = 32768
        bool dragBetween;
        int64_t wantSecond;
    } cases[] = {
        {"double click", 200'000, 32768, false, 2},
        {"too slow", 500'000, 32768, false, 1},
        // 5 pixels on a 1920-wide monitor is about 171 normalised units.
        {"moved 5 px", 200'000, 32768 + 171, false, 1},
        {"dragged before", 200'000, 32768, true, 1},
    };
    for (const auto& c : cases) {
        Recorded fresh;
        rec = fresh;
        // A new injector for each case keeps one case's clicks from counting towards the next. The
        // clock is not reset and simply runs on, as only the gap between the two presses matters.
        auto in = make();
        in->mouseButton(0, true, 32768, 100, false);
        if (c.dragBetween) {
            // The pointer is back at its starting place before the release, so both presses share
            // a position and are 200 ms apart. Only the movement while the button was down can
            // bring the second press back to a count of one.
            in->moveAbsolute(40000, 100);
            in->moveAbsolute(32768, 100);
        }
        in->mouseButton(0, false, 32768, 100, false);
        clock.advance(c.gapUs);
        in->mouseButton(0, true, c.secondX, 100, false);
        std::vector<int64_t> states;
        for (const auto& e : rec.pointer)
            if (e.action == PointerAction::press) states.push_back(e.clickState);
        ASSERT_EQ(states.size(), 2u) << c.name;
        EXPECT_EQ(states[0], 1) << c.name;
        EXPECT_EQ(states[1], c.wantSecond) << c.name;
    }
}

TEST_F(InjectorTest, RepeatedDownAndStrayUpPostNothing) {
    auto in = make();
    // A release without a press posts nothing, and of the two presses that follow only the first
    // gets through.
    in->mouseButton(1, false, 0, 0, false);
    EXPECT_TRUE(rec.pointer.empty());
    in->mouseButton(1, true, 0, 0, false);
    in->mouseButton(1, true, 0, 0, false);
    EXPECT_EQ(rec.pointer.size(), 1u);
}

TEST_F(InjectorTest, MoveWithButtonHeldIsADragCarryingThePress) {
    auto in = make();
    in->mouseButton(0, true, 100, 100, false);
    const auto press = rec.pointer.back();
    in->moveAbsolute(200, 300);
    const auto drag = rec.pointer.back();
    EXPECT_TRUE(drag.dragging);
    EXPECT_EQ(drag.button, 0);
    EXPECT_EQ(drag.eventNumber, press.eventNumber);
    EXPECT_EQ(drag.clickState, press.clickState);
    // The last argument says that no position is supplied, so the zeros must be ignored. Taken as
    // coordinates they would put the release at the monitor's top left corner, 1920 by 0.
    in->mouseButton(0, false, 0, 0, true);
    EXPECT_EQ(rec.pointer.back().action, PointerAction::release);
    EXPECT_EQ(rec.pointer.back().pos, drag.pos) << "no-position release goes where the drag ended";
    EXPECT_EQ(rec.pointer.back().eventNumber, press.eventNumber);
}

TEST_F(InjectorTest, RelativeMoveStopsAtTheEdgeButKeepsItsDelta) {
    auto in = make();
    in->moveAbsolute(65535, 100);
    in->moveRelative(50, 0);
    // The pointer already sits on the last column, 3839, so 50 more would reach 3889. The position
    // is held at the edge while dx still reports the full 50, which keeps the motion visible to a
    // receiver that reads deltas.
    EXPECT_EQ(rec.pointer.back().pos.x, kMonitor.x + kMonitor.width - 1);
    EXPECT_EQ(rec.pointer.back().dx, 50);
}

TEST_F(InjectorTest, RelativeMoveStartsFromThePointerWhenOffTheMonitor) {
    rec.pointerAt = ScreenPoint{3000, 500};  // the constructor reads it as the last position
    auto in = make();
    rec.pointerAt = ScreenPoint{10, 10};  // now on the other monitor
    // The remembered position, x = 3000, lies outside the new rectangle, so the next relative move
    // asks the sink where the pointer is and gets 10 by 10. Adding 5 gives 15 by 15; carrying on
    // from 3000 would have ended at the right edge instead.
    in->setDisplayRect({0, 0, 1920, 1080});
    in->moveRelative(5, 5);
    EXPECT_EQ(rec.pointer.back().pos, (ScreenPoint{15, 15}));
}

// At scale 0.4 a delta of 120 makes one click, so a click costs 120 * 0.4 = 48 scaled units, and
// 60 at scale 0.8 costs the same. A delta of 40 adds only 16, so the first two steps post nothing
// and the third completes the 48. For -32768 the quotient by 120 is about -273.07, which posts 273
// with the sign flipped. The huge scale would give billions of clicks from one unit and stops at
// 1000.
TEST_F(InjectorTest, WheelClicksPerNotchWithFractionsCarried) {
    struct Step {
        int16_t dx, dy;
        std::vector<Wheel> want;  // wheels posted after this step
    };
    struct Case {
        const char* name;
        double scale;
        std::vector<Step> steps;
    } cases[] = {
        {"one notch up", 0.4, {{0, 120, {{1, 0}}}}},
        {"one notch down", 0.4, {{0, -120, {{-1, 0}}}}},
        {"right is inverted to the left-positive axis", 0.4, {{120, 0, {{0, -1}}}}},
        {"thirds add up", 0.4, {{0, 40, {}}, {0, 40, {}}, {0, 40, {{1, 0}}}}},
        {"most negative horizontal", 0.4, {{-32768, 0, {{0, 273}}}}},
        {"double scale halves the notch", 0.8, {{0, 60, {{1, 0}}}}},
        {"extreme scale is capped", 1e12, {{0, 1, {{1000, 0}}}}},
    };
    for (const auto& c : cases) {
        rec = Recorded{};
        auto in = make(c.scale);
        std::vector<Wheel> want;
        for (const auto& s : c.steps) {
            in->scroll(s.dx, s.dy);
            want.insert(want.end(), s.want.begin(), s.want.end());
            // Comparing the running total after each step also catches a click that is posted too
            // early or an empty post.
            EXPECT_EQ(rec.wheels, want) << c.name;
        }
    }
}

TEST_F(InjectorTest, CapsLockScancodeFlipsTheLockOnFreshPressOnly) {
    auto in = make();
    in->key(0x3A, true, false);
    EXPECT_TRUE(rec.caps);
    // Neither the repeat nor the release may touch the lock; the next fresh press turns it off
    // again.
    in->key(0x3A, true, true);
    in->key(0x3A, false, false);
    EXPECT_TRUE(rec.caps);
    EXPECT_EQ(rec.capsWrites, 1);
    in->key(0x3A, true, false);
    EXPECT_FALSE(rec.caps);
    EXPECT_TRUE(rec.keys.empty()) << "Caps Lock is never injected as a key";
}

TEST_F(InjectorTest, ShiftStaysWhileEitherShiftKeyIsHeld) {
    auto in = make();
    in->key(0x2A, true, false);
    in->key(0x36, true, false);
    // Left Shift goes up while right Shift is still down, so the flag has to follow the held keys
    // rather than the latest shift event.
    in->key(0x2A, false, false);
    EXPECT_EQ(in->modifiers(), 0x20000u);
    in->key(0x36, false, false);
    EXPECT_EQ(in->modifiers(), 0u);
}

TEST_F(InjectorTest, KeysCarryModifiersAndKeyClassFlags) {
    struct Case {
        uint16_t scancode;
        uint16_t evdev;
        // The bits add up: Ctrl is 0x40000, fn 0x800000 and keypad 0x200000, so Up with Ctrl is
        // 0xA40000.
        uint64_t flags;  // with left Ctrl held
    } cases[] = {
        {0x1E, 30, 0x40000},      // A
        {0xE048, 103, 0xA40000},  // Up: fn + keypad
        {0x3B, 59, 0x840000},     // F1: fn
        {0x52, 82, 0x240000},     // keypad 0
        {0xE053, 111, 0x840000},  // Delete: fn
    };
    auto in = make();
    in->key(0x1D, true, false);
    for (const auto& c : cases) {
        in->key(c.scancode, true, false);
        ASSERT_FALSE(rec.keys.empty());
        EXPECT_EQ(rec.keys.back().evdev, c.evdev);
        EXPECT_EQ(rec.keys.back().flags, c.flags) << std::hex << c.scancode;
        in->key(c.scancode, false, false);
    }
}

TEST_F(InjectorTest, RepeatIsAutorepeatOnlyForAHeldKey) {
    auto in = make();
    // A repeat can arrive for a key the injector has not seen go down. It is then posted as an
    // ordinary first press, and only the next one counts as autorepeat.
    in->key(0x1E, true, true);  // not held yet
    EXPECT_FALSE(rec.keys.back().autorepeat);
    EXPECT_TRUE(rec.keys.back().down);
    in->key(0x1E, true, true);
    EXPECT_TRUE(rec.keys.back().autorepeat);
}

TEST_F(InjectorTest, UnmappedScancodeLogsOnKeyDownOnly) {
    auto in = make();
    testing::internal::CaptureStdout();
    in->key(0x59, true, false);
    in->key(0x59, false, false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("unmapped scancode 0x59\n"), std::string::npos) << out;
    // The second search starts one character past the first match, so it finds only a further
    // message, such as one from the key up.
    EXPECT_EQ(out.find("unmapped", out.find("unmapped") + 1), std::string::npos) << out;
    EXPECT_TRUE(rec.keys.empty());
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfEverythingExceptCapsLock) {
    auto in = make();
    in->key(0x3A, true, false);
    in->key(0x1E, true, false);
    in->key(0x2A, true, false);
    in->mouseButton(0, true, 1000, 1000, false);
    in->moveAbsolute(2000, 2000);
    const auto last = rec.pointer.back().pos;
    // Two key events are recorded by now, A and left Shift, because Caps Lock goes through the
    // lock call. Release-all must therefore add exactly two key ups and one button release.
    const size_t keysBefore = rec.keys.size(), pointerBefore = rec.pointer.size();
    const int activityBefore = activity;

    in->releaseAll();

    ASSERT_EQ(rec.pointer.size(), pointerBefore + 1);
    EXPECT_EQ(rec.pointer.back().action, PointerAction::release);
    EXPECT_EQ(rec.pointer.back().button, 0);
    EXPECT_EQ(rec.pointer.back().pos, last);
    ASSERT_EQ(rec.keys.size(), keysBefore + 2);
    for (size_t i = keysBefore; i < rec.keys.size(); ++i) EXPECT_FALSE(rec.keys[i].down);
    EXPECT_EQ(in->modifiers(), 0u);
    EXPECT_TRUE(rec.caps);
    EXPECT_EQ(activity, activityBefore) << "release-all is not user activity";

    in->releaseAll();
    EXPECT_EQ(rec.keys.size(), keysBefore + 2) << "nothing left to release";
}

TEST_F(InjectorTest, EveryInputReportsUserActivity) {
    auto in = make();
    in->moveAbsolute(1, 1);
    in->moveRelative(1, 1);
    in->key(0x1E, true, false);
    in->mouseButton(0, true, 1, 1, false);
    // One unit is far below a full click, so nothing reaches the wheel, yet it still counts as
    // activity.
    in->scroll(0, 1);
    EXPECT_EQ(activity, 5);
}

TEST(Keymap, WireTableHasItsPairsAndLinuxCodes) {
    EXPECT_EQ(wire::scancodeToMacKeyTable().size(), 121u);
    struct Case {
        uint16_t scancode;
        // The two codes are looked up separately because several scancodes share a mac code: 0x46
        // and 0x65 both give 107 but 70 and 184 in evdev. Optionals are needed since mac code 0 is
        // a real key, the one for 0x1E.
        std::optional<uint16_t> mac, evdev;
    } cases[] = {
        {0x01, 53, 1},
        {0x1E, 0, 30},
        {0x3A, 57, 58},
        {0x46, 107, 70},
        {0x65, 107, 184},
        {0x64, 105, 183},
        {0xE037, 105, 99},
        {0x66, 113, 185},
        {0xE11D, 113, 119},
        {0xE01C, 76, 96},
        {0xE05B, 55, 125},
        {0x7E, 95, 121},
        {0x59, std::nullopt, std::nullopt},
        {0xE05E, std::nullopt, std::nullopt},
        {0x54, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::scancodeToMacKey(c.scancode), c.mac) << std::hex << c.scancode;
        EXPECT_EQ(wire::scancodeToEvdev(c.scancode), c.evdev) << std::hex << c.scancode;
    }
    // A scancode added to the mac table without an evdev counterpart fails here.
    for (const auto& [sc, mac] : wire::scancodeToMacKeyTable())
        EXPECT_TRUE(wire::scancodeToEvdev(sc)) << sc;
}

}  // namespace
}  // namespace ovrin::host
