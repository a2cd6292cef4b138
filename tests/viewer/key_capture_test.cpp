// Key and mouse capture of the viewer window. The key map against the wire's table; then key
// events as X delivers them (native keycodes, modifiers as their own events, auto-repeat as
// release/press pairs) sent through the application to a shown window on the offscreen platform,
// and what the scripted host receives: keys, hotkeys, the Control/Windows swap, Caps Lock,
// combos, shortcuts kept from the application, release on deactivation, game mode's motion.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QTest>
#include <algorithm>
#include <cstdio>

#include "support/fake_host.h"
#include "viewer/window/key_map.h"
#include "viewer/window/viewer_controller.h"
#include "viewer/window_fixture.h"
#include "wire/control.h"
#include "wire/keymap.h"

namespace ovrin::viewer {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;
using wire::ControlMessageType;

const auto* const kQt = testing::AddGlobalTestEnvironment(new test::QtWindowEnvironment(
    test::QtWindowEnvironment::Platform::offscreen, "viewer_key_capture_tests"));

// --- key map -----------------------------------------------------------------------------------

TEST(ViewerKeyMap, XKeycodesGiveTheWireScancodesWithTheAppleKeysInTheirPcPlaces) {
    struct Case {
        uint32_t xKeycode;
        std::optional<uint16_t> scancode;
    };
    const Case cases[] = {
        {38, 0x1E},            // a
        {37, 0x1D},            // Control_L
        {105, 0xE01D},         // Control_R
        {133, 0xE05B},         // Super_L
        {134, 0xE05C},         // Super_R
        {66, 0x3A},            // Caps Lock
        {67, 0x3B},            // F1
        {96, 0x58},            // F12
        {104, 0xE01C},         // keypad Enter
        {114, 0xE04D},         // Right
        {107, 0xE037},         // Print
        {127, 0xE11D},         // Pause
        {191, 0xE037},         // F13
        {192, 0x46},           // F14
        {193, 0xE11D},         // F15
        {146, 0xE052},         // Help
        {77, 0x45},            // Num Lock, which keypad Clear reports
        {125, std::nullopt},   // keypad equals: not in the protocol
        {0, std::nullopt},     // no native code (a synthesised event)
        {7, std::nullopt},     //
        {255, std::nullopt},   //
        {70000, std::nullopt}  //
    };
    for (const auto& c : cases)
        EXPECT_EQ(scancodeForXKeycode(c.xKeycode), c.scancode) << c.xKeycode;
}

TEST(ViewerKeyMap, EveryKeyTheHostInjectsComesBackFromItsOwnKeycode) {
    // The two directions share one table; only F13 to F15, which stand in for Print, Scroll
    // Lock and Pause, map elsewhere.
    for (const auto& [scancode, mac] : wire::scancodeToMacKeyTable()) {
        (void)mac;
        if (scancode == 0x64 || scancode == 0x65 || scancode == 0x66) continue;
        auto evdev = wire::scancodeToEvdev(scancode);
        ASSERT_TRUE(evdev) << std::hex << scancode;
        EXPECT_EQ(scancodeForXKeycode(*evdev + 8u), scancode) << std::hex << scancode;
    }
}

TEST(ViewerKeyMap, HotkeysAndTheSwap) {
    EXPECT_EQ(hotkeyCommand(*hotkeyForScancode(0x1F)), 1507u);  // S
    EXPECT_EQ(hotkeyCommand(*hotkeyForScancode(0x21)), 1500u);  // F
    EXPECT_EQ(hotkeyCommand(*hotkeyForScancode(0x22)), 1501u);  // G
    EXPECT_EQ(hotkeyCommand(*hotkeyForScancode(0x10)), 1701u);  // Q
    EXPECT_EQ(hotkeyCommand(*hotkeyForScancode(0x14)), 1508u);  // T
    EXPECT_EQ(hotkeyCommand(*hotkeyForScancode(0x32)), 1700u);  // M
    EXPECT_EQ(hotkeyForScancode(0x18), Hotkey::mainMenu);       // O
    EXPECT_FALSE(hotkeyCommand(Hotkey::mainMenu));
    EXPECT_FALSE(hotkeyForScancode(0x1E));
    const std::pair<uint16_t, uint16_t> swaps[] = {
        {0x1D, 0xE05B}, {0xE05B, 0x1D}, {0xE01D, 0xE05C}, {0xE05C, 0xE01D}, {0x38, 0x38}};
    for (auto [from, to] : swaps) EXPECT_EQ(swapControlAndWindows(from), to) << from;
}

// --- the window --------------------------------------------------------------------------------

struct Window {
    std::unique_ptr<test::FakeHost> host;
    std::shared_ptr<ViewerController> controller;
    std::vector<uint32_t> commands;

    // A key as X delivers it to the window; the modifiers are those held before it.
    void key(bool press, uint32_t xKeycode, Qt::KeyboardModifiers mods = {},
             bool autoRepeat = false) {
        QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, 0, mods, xKeycode, 0, 0,
                    QString(), autoRepeat);
        QApplication::sendEvent(controller->view(), &e);
    }
    void press(uint32_t k, Qt::KeyboardModifiers m = {}, bool rep = false) { key(true, k, m, rep); }
    void release(uint32_t k, Qt::KeyboardModifiers m = {}, bool rep = false) {
        key(false, k, m, rep);
    }

    // Keys and ReleaseAll the host received, as "+1D", "-1D", "+1E r", "RA".
    std::vector<std::string> keyLog() const {
        std::vector<std::string> out;
        for (const auto& m : host->received()) {
            if (m.type == uint8_t(ControlMessageType::ReleaseAll)) out.push_back("RA");
            if (m.type != uint8_t(ControlMessageType::KeyEvent)) continue;
            auto k = wire::KeyEvent::decode(m.payload);
            char text[16];
            std::snprintf(text, sizeof text, "%c%X%s", k->down() ? '+' : '-', k->scancode,
                          k->repeat() ? " r" : "");
            out.push_back(text);
        }
        return out;
    }
    // Everything received up to now: a combo of Escape is sent after it and waited for, so
    // whatever was sent before has arrived too (one ordered connection).
    std::vector<std::string> settledKeyLog() {
        controller->sendCombo({0x01});
        std::vector<std::string> log;
        const bool ok = pumpUntil([&] {
            log = keyLog();
            return log.size() >= 2 && log[log.size() - 2] == "+1" && log.back() == "-1";
        });
        EXPECT_TRUE(ok) << "marker never arrived";
        if (ok) log.resize(log.size() - 2);
        return log;
    }
};

Window openWindow(uint8_t hostOS = 2, bool swap = false) {
    Window w;
    test::FakeHost::Options ho;
    ho.width = 320;
    ho.height = 240;
    ho.hostOS = hostOS;
    w.host = test::FakeHost::start(ho);
    if (!w.host) return w;
    ViewerParams p = test::fakeHostParams(*w.host);
    ViewerController::Options o;
    o.swapCmdCtrl = swap;
    w.controller = ViewerController::create(ViewerSession::connect(p), o);
    w.controller->onCommand = [cmds = &w.commands](uint32_t id) { cmds->push_back(id); };
    w.controller->show();
    if (!w.host->waitForMediaClient(5s) ||
        !pumpUntil([&] { return w.controller->window()->isActiveWindow(); })) {
        ADD_FAILURE() << "window not up";
        w.controller.reset();
    }
    return w;
}

constexpr auto C = Qt::ControlModifier;
constexpr auto A = Qt::AltModifier;
constexpr auto S = Qt::ShiftModifier;
constexpr auto M = Qt::MetaModifier;
// X keycodes.
constexpr uint32_t kCtrl = 37, kAlt = 64, kShift = 50, kSuper = 133, kCaps = 66, kA = 38, kS = 39;

TEST(ViewerKeyCapture, KeysReachTheHostAsTheyWerePressed) {
    struct Case {
        const char* name;
        uint8_t hostOS;
        bool swap;
        std::function<void(Window&)> act;
        std::vector<std::string> want;
        std::vector<uint32_t> commands;
    };
    const Case cases[] = {
        {"a hotkey releases its chord on the host, runs, and its own key is never sent",
         2,
         false,
         [](Window& w) {
             w.press(kCtrl);
             w.press(kAlt, C);
             w.press(kShift, C | A);
             w.press(kS, C | A | S);
             w.release(kS, C | A | S);
             w.release(kShift, C | A | S);
             w.release(kAlt, C | A);
             w.release(kCtrl, C);
         },
         {"+1D", "+38", "+2A", "-1D", "-2A", "-38", "RA"},
         {1507}},
        {"with Super held it is no hotkey: every key goes to the host",
         2,
         false,
         [](Window& w) {
             w.press(kCtrl);
             w.press(kAlt, C);
             w.press(kShift, C | A);
             w.press(kSuper, C | A | S);
             w.press(kS, C | A | S | M);
             w.release(kS, C | A | S | M);
             w.release(kSuper, C | A | S | M);
             w.release(kShift, C | A | S);
             w.release(kAlt, C | A);
             w.release(kCtrl, C);
         },
         {"+1D", "+38", "+2A", "+E05B", "+1F", "-1F", "-E05B", "-2A", "-38", "-1D"},
         {}},
        {"auto-repeat: a letter's presses go as repeats, its releases not; a hotkey's do nothing",
         2,
         false,
         [](Window& w) {
             w.press(kA);
             w.release(kA, {}, true);
             w.press(kA, {}, true);
             w.release(kA);
             w.press(kCtrl);
             w.press(kAlt, C);
             w.press(kShift, C | A);
             w.press(kS, C | A | S);
             w.release(kS, C | A | S, true);
             w.press(kS, C | A | S, true);
             w.release(kS, C | A | S);
             w.release(kShift, C | A | S);
         },
         {"+1E", "+1E r", "-1E", "+1D", "+38", "+2A", "-1D", "-2A", "-38", "RA"},
         {1507}},
        {"towards a Mac host Super and Control trade places; turning the swap off first "
         "releases what is held under its old code",
         0,
         true,
         [](Window& w) {
             w.press(kSuper);
             w.press(kCtrl, M);
             w.release(kCtrl, M | C);
             w.controller->setSwapCmdCtrl(false);
             w.release(kSuper, M);
             w.press(kCtrl);
             w.release(kCtrl, C);
         },
         {"+1D", "+E05B", "-E05B", "-1D", "RA", "+1D", "-1D"},
         {}},
        {"towards Linux and Windows hosts the swap is never on: Ctrl+C goes as Ctrl+C",
         2,
         true,
         [](Window& w) {
             w.press(kCtrl);
             w.press(54, C);
             w.release(54, C);
             w.release(kCtrl, C);
             w.controller->setSwapCmdCtrl(true);
             EXPECT_FALSE(w.controller->swapCmdCtrl());
             w.press(kSuper);
             w.release(kSuper, M);
         },
         {"+1D", "+2E", "-2E", "-1D", "+E05B", "-E05B"},
         {}},
        {"Caps Lock: each press a tap, on and off alike",
         2,
         false,
         [](Window& w) {
             for (int i = 0; i < 2; ++i) {
                 w.press(kCaps);
                 w.release(kCaps);
             }
         },
         {"+3A", "-3A", "+3A", "-3A"},
         {}},
        {"keys Xvfb lacks go as their PC keys; keypad equals and unheld releases send nothing",
         2,
         false,
         [](Window& w) {
             for (uint32_t k : {191u, 146u, 77u, 125u}) {
                 w.press(k);
                 w.release(k);
             }
             w.release(kA);
         },
         {"+E037", "-E037", "+E052", "-E052", "+45", "-45"},
         {}},
        {"a combo goes as it is, without the swap, down in order and up in reverse",
         1,
         true,
         [](Window& w) {
             w.controller->sendCombo({0x1D, 0x38, 0xE053});
         },
         {"+1D", "+38", "+E053", "-E053", "-38", "-1D"},
         {}},
    };
    for (const auto& c : cases) {
        auto w = openWindow(c.hostOS, c.swap);
        ASSERT_TRUE(w.controller) << c.name;
        c.act(w);
        EXPECT_EQ(w.settledKeyLog(), c.want) << c.name;
        EXPECT_EQ(w.commands, c.commands) << c.name;
        EXPECT_TRUE(w.controller->pressedKeys().empty()) << c.name;
        w.controller->close();
    }
}

TEST(ViewerKeyCapture, APopupTakingTheKeyboardLetsGoOfHeldKeysAndTheNextPressIsFresh) {
    auto w = openWindow();
    ASSERT_TRUE(w.controller);
    w.press(kA);
    {
        // Not one of the window's own menus: some other pop-up over it.
        QMenu popup(w.controller->window());
        popup.addAction("x");
        popup.popup(w.controller->view()->mapToGlobal(QPoint(10, 10)));
        ASSERT_TRUE(pumpUntil([&] { return popup.isVisible(); }));
        popup.close();  // the release of A went to it
    }
    w.controller->view()->setFocus();
    w.press(kA);
    w.release(kA);
    // The pop-up may also move the window's activation back and forth, each move letting go of
    // everything once more (late, on a loaded machine): only the keys are pinned, and that the
    // host let go before the second press.
    w.controller->sendCombo({0x01});
    std::vector<std::string> keys;
    ASSERT_TRUE(pumpUntil([&] {
        keys.clear();
        for (const auto& k : w.keyLog())
            if (k != "RA") keys.push_back(k);
        return keys.size() >= 2 && keys[keys.size() - 2] == "+1" && keys.back() == "-1";
    }));
    EXPECT_EQ(keys, (std::vector<std::string>{"+1E", "-1E", "+1E", "-1E", "+1", "-1"}));
    const auto log = w.keyLog();
    const auto second = std::find(std::find(log.begin(), log.end(), "-1E"), log.end(), "+1E");
    EXPECT_NE(std::find(log.begin(), second, "RA"), second);
    w.controller->close();
}

TEST(ViewerKeyCapture, ApplicationShortcutsNeverTakeTheWindowsKeys) {
    QWidget other;
    auto* quit = new QAction(&other);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    other.addAction(quit);
    int fired = 0;
    QObject::connect(quit, &QAction::triggered, [&] { ++fired; });
    other.show();
    other.activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return other.isActiveWindow(); }));
    QTest::keyClick(&other, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_EQ(fired, 1);  // the shortcut is live

    auto w = openWindow();
    ASSERT_TRUE(w.controller);
    QTest::keyClick(w.controller->view(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(fired, 1);
    // Nor does Tab move the focus off the picture.
    QTest::keyClick(w.controller->view(), Qt::Key_Tab);
    EXPECT_TRUE(w.controller->view()->hasFocus());
    w.controller->close();
}

TEST(ViewerKeyCapture, LosingActivationReleasesHeldKeysAndTheMouseWhichComeBackWithIt) {
    auto w = openWindow();
    ASSERT_TRUE(w.controller);
    std::vector<std::pair<bool, bool>> states;
    w.controller->onWindowState = [&](bool fs, bool game) { states.push_back({fs, game}); };
    w.controller->setGameMode(true);
    EXPECT_TRUE(w.controller->mouseLocked());
    w.press(kA);
    w.press(kShift);

    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return !w.controller->window()->isActiveWindow(); }));
    EXPECT_FALSE(w.controller->mouseLocked());
    EXPECT_TRUE(w.controller->gameMode());
    // Keys reaching the window while it is not active are not the host's.
    w.release(kA);
    EXPECT_EQ(w.settledKeyLog(), (std::vector<std::string>{"+1E", "+2A", "-1E", "-2A", "RA"}));

    w.controller->window()->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return w.controller->window()->isActiveWindow(); }));
    EXPECT_TRUE(w.controller->mouseLocked());
    w.controller->setGameMode(false);
    EXPECT_FALSE(w.controller->mouseLocked());
    EXPECT_EQ(states, (std::vector<std::pair<bool, bool>>{{false, true}, {false, false}}));
    w.controller->close();
}

TEST(ViewerMouseCapture, GameModeSendsNoPositionsAndButtonsWithoutOne) {
    // Game mode's motion comes from the pointer devices (see the end-to-end test); the window's
    // own pointer moves, warps included, send nothing while it is held.
    auto w = openWindow();
    ASSERT_TRUE(w.controller);
    ViewerController& c = *w.controller;
    c.setGameMode(true);
    ASSERT_TRUE(c.mouseLocked());
    const QPointF centre(c.view()->width() / 2, c.view()->height() / 2);
    c.viewMouseMotion(centre + QPointF(10.4, -3.6), Qt::NoButton);
    c.viewMouseMotion(centre + QPointF(40000, -40000), Qt::LeftButton);
    c.viewMouseButton(0, true, centre + QPointF(30, 30));
    c.setGameMode(false);
    c.viewMouseMotion(c.view()->videoRect().center(), Qt::NoButton);
    c.viewMouseButton(0, false, c.view()->videoRect().topLeft());

    ASSERT_TRUE(pumpUntil([&] { return !w.host->pointerPackets().empty(); }));
    ASSERT_TRUE(pumpUntil([&] {
        size_t n = 0;
        for (const auto& m : w.host->received())
            n += m.type == uint8_t(ControlMessageType::MouseButton);
        return n >= 2;
    }));
    // The warps' own moves may come in after game mode ended, as positions: nothing relative.
    bool sawCentre = false;
    for (const auto& p : w.host->pointerPackets()) {
        EXPECT_FALSE(p.relative);
        sawCentre |= p.x == 32767 && p.y == 32767;
    }
    EXPECT_TRUE(sawCentre);
    std::vector<wire::MouseButton> b;
    for (const auto& m : w.host->received())
        if (m.type == uint8_t(ControlMessageType::MouseButton))
            b.push_back(*wire::MouseButton::decode(m.payload));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(b[0].down() && b[0].noPosition() && b[0].x == 0 && b[0].y == 0);
    EXPECT_TRUE(!b[1].down() && !b[1].noPosition() && b[1].x == 0 && b[1].y == 0);
    c.close();
}

}  // namespace
}  // namespace ovrin::viewer
