#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "platform/input.h"

namespace ovrin::host {

// Turns the viewer's input messages into input on the streamed monitor: keys by wire scancode,
// Caps Lock, buttons with click counting and drags, absolute and relative pointer moves mapped
// onto the monitor's rectangle, and the wheel with fractional amounts carried over.
//
// One per host session. key, mouseButton, scroll and releaseAll come from the session's
// connection thread, the two moves from the UDP receive thread; one mutex serialises them and
// is held while the sink injects (the sink is this object's own OS connection).
class InputInjector {
  public:
    struct Options {
        // Pixels per 1/120 wheel unit; 0.4 (one notch = 48 px) gives one wheel click per notch.
        double scrollScale = 0.4;
        // X has no system double-click interval; desktop toolkits use 400 ms.
        uint64_t doubleClickUs = 400'000;
        ClockFn clock = monotonicUs;
        // Called before each injected event except release-all (the session wires the display
        // keep-awake's user-activity report here). Must not block.
        std::function<void()> onUserActivity;
    };

    // `display` is the streamed monitor's rectangle on the X screen.
    InputInjector(std::unique_ptr<platform::InputSink> sink, platform::ScreenRect display,
                  Options options);
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // The session sets this again when the monitor layout changes.
    void setDisplayRect(platform::ScreenRect display);

    // x, y in 0..65535 across the monitor.
    void moveAbsolute(uint16_t x, uint16_t y);
    // Pixels; the pointer stays on the monitor.
    void moveRelative(int16_t dx, int16_t dy);
    void key(uint16_t scancode, bool down, bool repeat);
    void mouseButton(uint8_t button, bool down, uint16_t x, uint16_t y, bool noPosition);
    // 1/120 wheel units; dy > 0 scrolls up, dx > 0 right.
    void scroll(int16_t dx, int16_t dy);
    // Releases every button and key this injector holds down; the Caps Lock state stays.
    void releaseAll();
    // The session's end: every key and button held is released and nothing is injected after.
    // Waits neither for the lock, which an event stuck on a server that stopped answering may
    // hold, nor for the server (see InputSink::end).
    void end();

    // Modifier bits of the keys held (shift 0x20000, control 0x40000, option 0x80000,
    // command 0x100000).
    uint64_t modifiers() const;

  private:
    struct ActivePress {
        int64_t eventNumber = 0;
        int64_t clickState = 0;
    };
    struct Drag {
        bool active = false;
        uint8_t button = 0;
        ActivePress press;
    };

    Drag dragState() const;
    platform::ScreenPoint pointForNormalized(uint16_t x, uint16_t y) const;
    void postMove(platform::ScreenPoint p, int dx, int dy, const Drag& drag);
    void activity();

    const std::unique_ptr<platform::InputSink> sink_;
    const Options options_;

    mutable std::mutex mu_;
    platform::ScreenRect bounds_;
    std::map<uint8_t, ActivePress> activePresses_;
    int64_t nextEventNumber_ = 0;
    bool draggedSinceDown_ = false;
    std::map<uint16_t, uint16_t> pressedKeys_;  // evdev code -> wire-table macOS keycode
    uint64_t modifiers_ = 0;
    platform::ScreenPoint lastPos_;
    uint8_t lastClickButton_ = 255;
    uint64_t lastClickUs_ = 0;
    platform::ScreenPoint lastClickPos_;
    int64_t clickCount_ = 0;
    double scrollAccX_ = 0;
    double scrollAccY_ = 0;
    int keyDiag_ = 0;
};

}  // namespace ovrin::host
