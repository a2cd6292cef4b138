// Key capture and pointer capture of the viewer window without a window: key events as X
// delivers them (native keycodes, the modifiers held before each) and pointer events in, the
// messages for the host out, written as short texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "viewer/window/key_capture.h"
#include "viewer/window/pointer_capture.h"

namespace ovrin::viewer {
namespace {

// X keycodes.
constexpr uint32_t kCtrl = 37, kAlt = 64, kShift = 50, kSuper = 133, kCaps = 66, kA = 38, kC = 54,
                   kS = 39, kO = 32, kKeypadEquals = 125;

// The flags stand in the order Control, Alt, Shift, Super, and the constants below fill them by
// position, so reordering the fields would silently change which modifiers each constant means.
struct Mods {
    bool c = false, a = false, s = false, m = false;
};
constexpr Mods C{true}, CA{true, true}, CAS{true, true, true}, CASM{true, true, true, true},
    M{false, false, false, true};

// Keys as "+1D", "-1D", "+1E r"; "RA" for ReleaseAll; "hotkey 3" for a hotkey.
struct Keys {
    // Declared before capture, so it already exists when the callbacks are built and is still
    // there while capture is destroyed.
    std::vector<std::string> log;
    // Its callbacks hold this object's address, so a Keys must stay where it was built: a copy
    // would go on writing to the first one's log.
    KeyCapture capture;
    explicit Keys(bool macHost = false, bool swap = false)
        : capture(
              {.key =
                   [this](uint16_t sc, bool down, bool repeat) {
                       // The longest text is a sign, four hex digits, " r" and the terminator: 8
                       // of the 16 bytes.
                       char t[16];
                       std::snprintf(t, sizeof t, "%c%X%s", down ? '+' : '-', sc,
                                     repeat ? " r" : "");
                       log.push_back(t);
                   },
               .releaseAll = [this] { log.push_back("RA"); },
               .hotkey = [this](Hotkey h) { log.push_back("hotkey " + std::to_string(int(h))); }},
              macHost, swap) {}
    // m is the state before the event, as X reports it: pressing Control comes without c set,
    // releasing it comes with c set.
    void key(bool press, uint32_t code, Mods m = {}, bool autoRepeat = false) {
        // Filled by position: press, keycode, auto-repeat, then Control, Alt, Shift, Super.
        capture.handle({press, code, autoRepeat, m.c, m.a, m.s, m.m});
    }
    void press(uint32_t code, Mods m = {}, bool rep = false) { key(true, code, m, rep); }
    void release(uint32_t code, Mods m = {}, bool rep = false) { key(false, code, m, rep); }
    // Control+Alt+Shift and a letter, pressed and released as a person does.
    void chord(uint32_t letter) {
        press(kCtrl);
        press(kAlt, C);
        press(kShift, CA);
        // The first event to carry all three modifiers, so a hotkey letter acts here. The capture
        // has then already let go of the modifiers on the host, and the four releases below add
        // nothing to the log.
        press(letter, CAS);
        release(letter, CAS);
        release(kShift, CAS);
        release(kAlt, CA);
        release(kCtrl, C);
    }
};

// Built from the enum just as the hotkey callback builds its text, so renumbering Hotkey breaks no
// expectation.
const std::string kMenu = "hotkey " + std::to_string(int(Hotkey::mainMenu));
const std::string kStats = "hotkey " + std::to_string(int(Hotkey::statistics));

TEST(KeyCapture, RulesForKeysHotkeysAndTheSwap) {
    struct Case {
        const char* name;
        bool macHost, swap;
        std::function<void(Keys&)> act;
        std::vector<std::string> want;
    };
    using V = std::vector<std::string>;
    // Each list is compared whole, so one message too many fails like a missing one. Keys let go
    // together come in rising scancode order, not in the order pressed: Control, Alt, Shift go
    // down as 1D, 38, 2A and come up as 1D, 2A, 38.
    const Case cases[] = {
        {"a hotkey lets go of its chord on the host, acts, and its own key is never sent", false,
         false, [](Keys& k) { k.chord(kS); },
         V{"+1D", "+38", "+2A", "-1D", "-2A", "-38", "RA", kStats}},
        {"with Super held it is no hotkey: every key goes to the host", false, false,
         [](Keys& k) {
             k.press(kCtrl);
             k.press(kAlt, C);
             k.press(kShift, CA);
             k.press(kSuper, CAS);
             // The same letter with CAS alone would be the statistics hotkey; the Super flag is
             // the only difference.
             k.press(kS, CASM);
             k.release(kS, CASM);
         },
         V{"+1D", "+38", "+2A", "+E05B", "+1F", "-1F"}},
        {"a key pressed again before its release is a repeat; a toolkit-marked release is not sent",
         false, false,
         [](Keys& k) {
             k.press(kA);
             // Not marked as auto-repeat, yet it goes out as "+1E r", because the capture still
             // has A as held.
             k.press(kA);
             // The marked release leaves A held. If it were taken as real, the host would see
             // "-1E" here and the next press would be a fresh "+1E".
             k.release(kA, {}, true);
             k.press(kA, {}, true);
             k.release(kA);
         },
         V{"+1E", "+1E r", "+1E r", "-1E"}},
        {"a hotkey's auto-repeat does nothing", false, false,
         [](Keys& k) {
             k.press(kCtrl);
             k.press(kAlt, C);
             k.press(kShift, CA);
             k.press(kS, CAS);
             // S was never sent and the chord has been let go, but the capture must still remember
             // that S is down: this unmarked second press would otherwise act again.
             k.press(kS, CAS);
             k.press(kS, CAS, true);
         },
         V{"+1D", "+38", "+2A", "-1D", "-2A", "-38", "RA", kStats}},
        {"a menu took the chord's releases: the next chord is a fresh press and acts again", false,
         false,
         [](Keys& k) {
             for (int i = 0; i < 3; ++i) {
                 k.press(kCtrl);
                 k.press(kAlt, C);
                 k.press(kShift, CA);
                 k.press(kO, CAS);
                 // This must also forget that O is down, or the next round's O would count as a
                 // repeat and do nothing. It sends RA even though the hotkey has already let go of
                 // every key, hence the second RA in each round.
                 k.capture.focusLost();  // the menu opens; the releases go to it
             }
         },
         V{"+1D", "+38", "+2A", "-1D", "-2A", "-38", "RA", kMenu, "RA",
           "+1D", "+38", "+2A", "-1D", "-2A", "-38", "RA", kMenu, "RA",
           "+1D", "+38", "+2A", "-1D", "-2A", "-38", "RA", kMenu, "RA"}},
        {"losing the focus lets go of what is held, once", false, false,
         [](Keys& k) {
             k.press(kShift);
             k.press(kA, {false, false, true});
             k.capture.focusLost();
             // A and Shift were already released by the focus loss, so these late releases find
             // nothing held and send nothing.
             k.release(kA, {false, false, true});
             k.release(kShift);
         },
         V{"+2A", "+1E", "-1E", "-2A", "RA"}},
        {"towards a Mac host Control and Super trade places; turning the swap off first releases "
         "what is held under its old code",
         true, true,
         [](Keys& k) {
             // With the swap on, Super goes out as 1D and Control as E05B.
             k.press(kSuper);
             k.press(kCtrl, M);
             k.release(kCtrl, {true, false, false, true});
             // Super is still down and the host knows it as 1D, so "-1D" and RA must go out before
             // the mapping changes. Released afterwards under its own code, it would send "-E05B"
             // and leave 1D stuck on the host.
             k.capture.setSwap(false);
             k.release(kSuper, M);
             k.press(kCtrl);
             k.release(kCtrl, C);
         },
         V{"+1D", "+E05B", "-E05B", "-1D", "RA", "+1D", "-1D"}},
        {"towards any other host the swap never comes on: Ctrl+C is Ctrl+C", false, true,
         [](Keys& k) {
             // The swap was already asked for in the constructor; asking again at run time must be
             // refused as well.
             k.capture.setSwap(true);
             EXPECT_FALSE(k.capture.swap());
             k.press(kCtrl);
             k.press(kC, C);
             k.release(kC, C);
             k.release(kCtrl, C);
         },
         V{"+1D", "+2E", "-2E", "-1D"}},
        {"a reconnect to a host that is not a Mac turns the swap off, releasing under the old code",
         true, true,
         [](Keys& k) {
             k.press(kCtrl);
             k.capture.setMacHost(false);
             EXPECT_FALSE(k.capture.swap());
             // Already released as E05B by the change of host, so nothing goes out; the next press
             // is a fresh one under 1D.
             k.release(kCtrl, C);
             k.press(kCtrl);
         },
         V{"+E05B", "-E05B", "RA", "+1D"}},
        {"Caps Lock: a tap for each press, none for its repeats, outside the held keys", true, true,
         [](Keys& k) {
             // Down and up go out together on the press. The second press has no release before
             // it, so it counts as a repeat, and the real release sends nothing.
             k.press(kCaps);
             k.press(kCaps);
             k.release(kCaps);
             k.press(kCaps);
             k.release(kCaps);
             // A tap leaves nothing held, so there is nothing for a focus loss to let go of.
             EXPECT_TRUE(k.capture.pressed().empty());
         },
         V{"+3A", "-3A", "+3A", "-3A"}},
        {"keys without a scancode and releases of keys never sent send nothing", false, false,
         [](Keys& k) {
             k.press(kKeypadEquals);
             k.release(kKeypadEquals);
             k.release(kA);
             // Keycode 0 has no scancode either.
             k.press(0);
         },
         V{}},
        {"a combo goes as it is, without the swap or the held keys", true, true,
         [](Keys& k) {
             // These are wire scancodes, not keycodes. Run through the swap, 0x1D would arrive as
             // E05B. They go down in the order given and up in reverse.
             k.capture.sendCombo({0x1D, 0x38, 0xE053});
             EXPECT_TRUE(k.capture.pressed().empty());
         },
         V{"+1D", "+38", "+E053", "-E053", "-38", "-1D"}},
        {"closing forgets the held keys without a message", false, false,
         [](Keys& k) {
             k.press(kA);
             k.capture.forget();
             // A is no longer known as held, so its release is dropped and the press after it is
             // fresh, without the " r".
             k.release(kA);
             k.press(kA);
         },
         V{"+1E", "+1E"}},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so no held key or swap setting carries over into the next.
        Keys k(c.macHost, c.swap);
        c.act(k);
        EXPECT_EQ(k.log, c.want) << c.name;
    }
}

// Pointer messages as "abs x,y", "rel dx,dy", "btn b down|up x,y [nopos]", "wheel dx,dy".
struct Pointer {
    std::vector<std::string> log;
    // The callbacks hold this object's address, so a Pointer must not be copied or moved either.
    PointerCapture capture{{.absolute =
                                [this](uint16_t x, uint16_t y) {
                                    add("abs " + std::to_string(x) + "," + std::to_string(y));
                                },
                            .relative =
                                [this](int16_t dx, int16_t dy) {
                                    add("rel " + std::to_string(dx) + "," + std::to_string(dy));
                                },
                            .button =
                                [this](uint8_t b, bool down, uint16_t x, uint16_t y, bool noPos) {
                                    add("btn " + std::to_string(b) + (down ? " down " : " up ") +
                                        std::to_string(x) + "," + std::to_string(y) +
                                        (noPos ? " nopos" : ""));
                                },
                            .scroll =
                                [this](int16_t dx, int16_t dy) {
                                    add("wheel " + std::to_string(dx) + "," + std::to_string(dy));
                                }}};
    void add(std::string s) { log.push_back(std::move(s)); }
};

TEST(PointerCapture, RulesForPositionsMotionButtonsAndTheWheel) {
    // A 400×300 video in a 600×300 view: black bars of 100 left and right.
    const QRectF video(100, 0, 400, 300);
    struct Case {
        const char* name;
        std::function<void(PointerCapture&)> act;
        std::vector<std::string> want;
    };
    using V = std::vector<std::string>;
    const Case cases[] = {
        {"positions map onto the video; the bars clamp to its edges",
         [&](PointerCapture& p) {
             p.moved({100, 0}, video);
             // x = 20 lies in the left bar and clamps to 0; y = 400 is below the 300 high video
             // and clamps to 65535.
             p.moved({20, 400}, video);
             // (300 - 100) / 400 and 150 / 300 are both one half; half of 65535 is 32767.5, which
             // goes out as 32767.
             p.moved({300, 150}, video);
         },
         V{"abs 0,0", "abs 0,65535", "abs 32767,32767"}},
        {"held: window positions send nothing, every device move goes out whole",
         [&](PointerCapture& p) {
             p.setLocked(true);
             p.moved({300, 150}, video);
             for (int i = 0; i < 3; ++i) p.deviceMotion(4, -1);
             // A move of nothing sends no message.
             p.deviceMotion(0, 0);
         },
         V{"rel 4,-1", "rel 4,-1", "rel 4,-1"}},
        {"held: fractions carry to the next move, halves away from zero",
         [&](PointerCapture& p) {
             p.setLocked(true);
             // 0.4 rounds to 0 and is kept. With 0.2 it makes 0.6, sent as 1 with -0.4 carried;
             // then -2.5 - 0.4 = -2.9 is sent as -3. y mirrors the first two moves, and its
             // remaining 0.4 is too small to send.
             p.deviceMotion(0.4, -0.4);
             p.deviceMotion(0.2, -0.2);
             p.deviceMotion(-2.5, 0);
         },
         V{"rel 1,-1", "rel -3,0"}},
        {"held: moves beyond the wire's range are clamped and the excess dropped",
         [&](PointerCapture& p) {
             p.setLocked(true);
             p.deviceMotion(40000, -40000);
             // Shows that the excess of 7233 is gone: had it been carried, this small move would
             // send it.
             p.deviceMotion(0.3, 0);
         },
         V{"rel 32767,-32768"}},
        {"device motion is nothing while the pointer is free; a fraction does not outlive the hold",
         [&](PointerCapture& p) {
             p.deviceMotion(5, 5);
             p.setLocked(true);
             p.deviceMotion(0.4, 0);
             p.setLocked(false);
             p.setLocked(true);
             // Had the 0.4 from before the release survived, the sum of 0.8 would be sent as 1.
             p.deviceMotion(0.4, 0);
         },
         V{}},
        {"buttons: at the position when free, without one when held; above 4 ignored",
         [&](PointerCapture& p) {
             p.button(0, true, {300, 150}, video);
             p.button(5, true, {300, 150}, video);
             // A negative number goes out as button 0, unlike 5, which is dropped. The point is
             // the video's bottom right corner, hence 65535 twice.
             p.button(-1, false, {500, 300}, video);
             p.setLocked(true);
             // The position passed in is ignored while held: 0,0 goes out, marked as no position.
             p.button(1, true, {300, 150}, video);
         },
         V{"btn 0 down 32767,32767", "btn 0 up 65535,65535", "btn 1 down 0,0 nopos"}},
        {"wheel: a notch is 120, x negated; precise pixels count 2.5 with fractions kept",
         [&](PointerCapture& p) {
             p.wheel(false, 0, 1);
             p.wheel(false, -1, 0);
             // 0.2 * 2.5 = 0.5, so the two events together make 1 and yield a single message.
             p.wheel(true, 0, 0.2);
             p.wheel(true, 0, 0.2);
         },
         V{"wheel 0,120", "wheel 120,0", "wheel 0,1"}},
        {"wheel: beyond the wire's range the excess goes out with later events",
         [&](PointerCapture& p) {
             // 300 * 120 = 36000; 32767 goes out now and 3233 stays behind. Unlike pointer motion,
             // the wheel keeps its excess.
             p.wheel(false, 0, 300);
             // An event with no movement of its own is enough to send the remaining 3233.
             p.wheel(true, 0, 0);
         },
         V{"wheel 0,32767", "wheel 0,3233"}},
    };
    for (const auto& c : cases) {
        // A new capture starts free and with no fractions, so the cases do not depend on their
        // order.
        Pointer p;
        c.act(p.capture);
        EXPECT_EQ(p.log, c.want) << c.name;
    }
}

}  // namespace
}  // namespace ovrin::viewer
