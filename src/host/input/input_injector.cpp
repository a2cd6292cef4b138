/*
 * Turns a viewer's mouse, wheel and key messages into events for a platform input sink. The
 * handlers report user activity, then under one lock update the shared state (last position, held
 * buttons and keys, modifiers, wheel remainders) and pass the event on. Held buttons and keys are
 * recorded on press so that releases match their presses and releaseAll can undo whatever is still
 * down.
 */
#include "host/input/input_injector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"
#include "wire/keymap.h"

namespace ovrin::host {

namespace {

// Bits of the flags sent with events. The first four follow the held modifier keys; keypad and fn
// are added to single key strokes by expectedFlags.
constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kControl = 0x40000;
constexpr uint64_t kOption = 0x80000;
constexpr uint64_t kCommand = 0x100000;
constexpr uint64_t kKeypad = 0x200000;
constexpr uint64_t kFn = 0x800000;
constexpr uint16_t kCapsLockMacKey = 57;

// The scroll scale at which one 120-unit notch is exactly one wheel click.
constexpr double kDefaultScrollScale = 0.4;
constexpr double kUnitsPerClick = 120.0;
// One message never turns into more clicks than this; the rest is dropped (an extreme scale
// would otherwise inject millions of events).
constexpr double kMaxClicksPerMessage = 1000.0;

// The left and right key of a pair share one bit, so a release alone does not tell whether the bit
// must go. 0 means the key is no modifier.
uint64_t modifierFlagForMacKey(uint16_t mac) {
    switch (mac) {
        case 56:
        case 60:
            return kShift;
        case 59:
        case 62:
            return kControl;
        case 58:
        case 61:
            return kOption;
        case 55:
        case 54:
            return kCommand;
        default:
            return 0;
    }
}

// Key-class bits the original event taps expect: F-keys and the navigation block carry fn,
// the keypad carries keypad, arrows carry both.
uint64_t expectedFlags(uint16_t mac) {
    static constexpr uint16_t fnKeys[] = {122, 120, 99,  118, 96,  97,  98,  100, 101, 109,
                                          103, 111, 105, 107, 113, 106, 64,  79,  80,  90,
                                          123, 124, 125, 126, 115, 119, 116, 121, 117, 114};
    static constexpr uint16_t keypadKeys[] = {65, 67, 69, 71, 75, 76, 78, 81,  82,  83,  84,
                                              85, 86, 87, 88, 89, 91, 92, 123, 124, 125, 126};
    // A key in both lists gets both bits: 123 gives 0xA00000, 122 only 0x800000 and 65 only
    // 0x200000.
    uint64_t f = 0;
    if (std::find(std::begin(fnKeys), std::end(fnKeys), mac) != std::end(fnKeys)) f |= kFn;
    if (std::find(std::begin(keypadKeys), std::end(keypadKeys), mac) != std::end(keypadKeys))
        f |= kKeypad;
    return f;
}

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
    return buf;
}

// std::clamp needs lo <= hi. A display of width 0 makes `hi` one less than `lo`; both then become
// `lo`.
int clampInt(long long v, long long lo, long long hi) {
    return static_cast<int>(std::clamp(v, lo, std::max(lo, hi)));
}

}  // namespace

InputInjector::InputInjector(std::unique_ptr<platform::InputSink> sink,
                             platform::ScreenRect display, Options options)
    : sink_(std::move(sink)), options_(std::move(options)), bounds_(display) {
    if (auto p = sink_->pointerPosition()) lastPos_ = *p;
}

// lastPos_ is left alone. If it now lies outside, the next relative move asks the sink where the
// pointer is.
void InputInjector::setDisplayRect(platform::ScreenRect display) {
    std::lock_guard lk(mu_);
    bounds_ = display;
}

uint64_t InputInjector::modifiers() const {
    std::lock_guard lk(mu_);
    return modifiers_;
}

// The handlers call this before they take mu_, so the callback does not run under the lock.
void InputInjector::activity() {
    if (options_.onUserActivity) options_.onUserActivity();
}

// The caller holds mu_. On a display 1920 wide at x = 0, 65535 gives 1919 and 32768 gives 960. An
// empty display gives its origin.
platform::ScreenPoint InputInjector::pointForNormalized(uint16_t x, uint16_t y) const {
    // 0 is the first column or row, 65535 the last; X wants whole pixels.
    const double w = std::max(bounds_.width - 1, 0);
    const double h = std::max(bounds_.height - 1, 0);
    return {bounds_.x + static_cast<int>(std::lround(x / 65535.0 * w)),
            bounds_.y + static_cast<int>(std::lround(y / 65535.0 * h))};
}

InputInjector::Drag InputInjector::dragState() const {
    // The map is ordered: left (0), then right (1), then the lowest other button.
    if (activePresses_.empty()) return {};
    const auto& [button, press] = *activePresses_.begin();
    return {true, button, press};
}

// The caller holds mu_ and computes the deltas first, since lastPos_ is replaced here. During a
// drag the event carries the number and click state of the press it belongs to.
void InputInjector::postMove(platform::ScreenPoint p, int dx, int dy, const Drag& drag) {
    platform::PointerEvent e;
    e.action = platform::PointerAction::move;
    e.pos = p;
    e.dx = dx;
    e.dy = dy;
    e.flags = modifiers_;
    if (drag.active) {
        e.dragging = true;
        e.button = drag.button;
        e.eventNumber = drag.press.eventNumber;
        e.clickState = drag.press.clickState;
    }
    sink_->pointer(e);
    lastPos_ = p;
}

void InputInjector::moveAbsolute(uint16_t x, uint16_t y) {
    activity();
    std::lock_guard lk(mu_);
    const auto p = pointForNormalized(x, y);
    const auto drag = dragState();
    // A message that lands on the same pixel is no drag, so it does not spoil a double click.
    if (drag.active && p != lastPos_) {
        draggedSinceDown_ = true;
        clickCount_ = 0;
    }
    postMove(p, p.x - lastPos_.x, p.y - lastPos_.y, drag);
}

void InputInjector::moveRelative(int16_t dx, int16_t dy) {
    activity();
    std::lock_guard lk(mu_);
    platform::ScreenPoint start = lastPos_;
    // The last position can lie outside the display, for instance after it changed. The real
    // pointer position is used then, or the display's centre when the sink has none.
    if (!bounds_.contains(start)) {
        if (auto p = sink_->pointerPosition())
            start = *p;
        else
            start = {bounds_.x + bounds_.width / 2, bounds_.y + bounds_.height / 2};
    }
    // Added as 64-bit values so the sum cannot overflow before it is clamped. On columns 0..1919,
    // start 1910 with dx 30 ends at 1919.
    const platform::ScreenPoint target{
        clampInt(static_cast<long long>(start.x) + dx, bounds_.x, bounds_.x + bounds_.width - 1LL),
        clampInt(static_cast<long long>(start.y) + dy, bounds_.y,
                 bounds_.y + bounds_.height - 1LL)};
    const auto drag = dragState();
    if (drag.active && (dx != 0 || dy != 0)) {
        draggedSinceDown_ = true;
        clickCount_ = 0;
    }
    // The deltas travel as received, also when the edge shortened the movement.
    postMove(target, dx, dy, drag);
}

void InputInjector::mouseButton(uint8_t button, bool down, uint16_t x, uint16_t y,
                                bool noPosition) {
    activity();
    std::lock_guard lk(mu_);
    const platform::ScreenPoint p = noPosition ? lastPos_ : pointForNormalized(x, y);
    platform::PointerEvent e;
    e.button = button;
    e.pos = p;
    e.flags = modifiers_;
    if (down) {
        // A second press without a release between is dropped, keeping one event number per held
        // button.
        if (activePresses_.contains(button)) return;
        const uint64_t now = options_.clock();
        // Continues a click series only for the same button, within the time limit, at most 4
        // pixels away on each axis and with no drag since the last press. `now >= lastClickUs_`
        // rejects a clock that went backwards, where the unsigned difference wraps.
        const bool again = !draggedSinceDown_ && button == lastClickButton_ &&
                           now - lastClickUs_ < options_.doubleClickUs && now >= lastClickUs_ &&
                           std::abs(p.x - lastClickPos_.x) < 5 &&
                           std::abs(p.y - lastClickPos_.y) < 5;
        // A third quick press gives 3; anything that breaks the series starts again at 1.
        const int64_t c = again ? clickCount_ + 1 : 1;
        // Starts over at 1 after the largest value, as adding to it would overflow.
        const int64_t n =
            nextEventNumber_ == std::numeric_limits<int64_t>::max() ? 1 : nextEventNumber_ + 1;
        nextEventNumber_ = n;
        clickCount_ = c;
        draggedSinceDown_ = false;
        lastClickButton_ = button;
        lastClickUs_ = now;
        lastClickPos_ = p;
        e.action = platform::PointerAction::press;
        e.eventNumber = n;
        e.clickState = c;
        activePresses_[button] = {n, c};
    } else {
        auto it = activePresses_.find(button);
        // A release without a recorded press is dropped, and lastPos_ stays unchanged.
        if (it == activePresses_.end()) return;
        e.action = platform::PointerAction::release;
        e.eventNumber = it->second.eventNumber;
        e.clickState = it->second.clickState;
        activePresses_.erase(it);
    }
    sink_->pointer(e);
    lastPos_ = p;
}

void InputInjector::scroll(int16_t dx, int16_t dy) {
    activity();
    std::lock_guard lk(mu_);
    // Amounts are kept in wheel units at the default scale, so that scale is exact: one click
    // per 120 units. The horizontal axis is inverted (positive = left, as X button 6).
    const double factor = options_.scrollScale / kDefaultScrollScale;
    // Parts of a click add up across messages. At scale 0.4, three messages of 50 make 150: one
    // click is sent and 30 stays for the next.
    scrollAccY_ += static_cast<double>(dy) * factor;
    scrollAccX_ += -static_cast<double>(dx) * factor;
    // An infinity or NaN would stay in the sum and swallow all later scrolling on that axis.
    if (!std::isfinite(scrollAccX_)) scrollAccX_ = 0;
    if (!std::isfinite(scrollAccY_)) scrollAccY_ = 0;
    const double cy = std::trunc(scrollAccY_ / kUnitsPerClick);
    const double cx = std::trunc(scrollAccX_ / kUnitsPerClick);
    if (cy == 0 && cx == 0) return;
    // Takes off the whole count before it is limited, so clicks above the limit are not sent by
    // later messages.
    scrollAccY_ -= cy * kUnitsPerClick;
    scrollAccX_ -= cx * kUnitsPerClick;
    const int vy = static_cast<int>(std::clamp(cy, -kMaxClicksPerMessage, kMaxClicksPerMessage));
    const int vx = static_cast<int>(std::clamp(cx, -kMaxClicksPerMessage, kMaxClicksPerMessage));
    sink_->wheel(vy, vx, modifiers_);
}

void InputInjector::key(uint16_t scancode, bool down, bool repeat) {
    activity();
    std::lock_guard lk(mu_);
    const auto mac = wire::scancodeToMacKey(scancode);
    const auto evdev = wire::scancodeToEvdev(scancode);
    if (!mac || !evdev) {
        if (down) log("unmapped scancode 0x" + hex(scancode));
        return;
    }
    if (*mac == kCapsLockMacKey) {
        // A lock, not a held key: each fresh press flips the keyboard's lock state.
        if (down && !repeat) sink_->setCapsLock(!sink_->capsLock());
        return;
    }
    // Must be read before the key is recorded below: a repeat for a key not held, such as one
    // pressed before releaseAll, counts as a fresh press.
    const bool autorepeat = repeat && pressedKeys_.contains(*evdev);
    if (down)
        pressedKeys_[*evdev] = *mac;
    else
        pressedKeys_.erase(*evdev);
    // Recomputed from the held keys: with both shift keys down, releasing one keeps the bit. As
    // this precedes the stroke, a modifier's press carries its own bit and the last release does
    // not.
    if (uint64_t f = modifierFlagForMacKey(*mac)) {
        const bool held = std::any_of(pressedKeys_.begin(), pressedKeys_.end(), [&](const auto& k) {
            return modifierFlagForMacKey(k.second) == f;
        });
        modifiers_ = held ? (modifiers_ | f) : (modifiers_ & ~f);
    }
    platform::KeyStroke s{*evdev, down, autorepeat, modifiers_ | expectedFlags(*mac)};
    // Logs only the first 40 repeats of this injector, so a held key cannot flood the log.
    if (autorepeat && keyDiag_ < 40) {
        ++keyDiag_;
        std::vector<uint16_t> held;
        for (const auto& k : pressedKeys_) held.push_back(k.second);
        std::sort(held.begin(), held.end());
        std::string list;
        for (size_t i = 0; i < held.size(); ++i) list += (i ? ", \"" : "\"") + hex(held[i]) + "\"";
        log("key diag: sc=0x" + hex(scancode) + " mac=0x" + hex(*mac) +
            " down=" + (down ? "true" : "false") + " repeat=true flags=0x" + hex(s.flags) +
            " held=[" + list + "]");
    }
    sink_->key(s);
}

void InputInjector::releaseAll() {
    std::lock_guard lk(mu_);
    // Moved out and cleared, so a second call finds nothing to release.
    const auto presses = std::move(activePresses_);
    activePresses_.clear();
    for (const auto& [button, press] : presses) {
        platform::PointerEvent e;
        e.action = platform::PointerAction::release;
        e.button = button;
        e.pos = lastPos_;
        e.eventNumber = press.eventNumber;
        e.clickState = press.clickState;
        e.flags = modifiers_;
        sink_->pointer(e);
    }
    draggedSinceDown_ = false;
    clickCount_ = 0;
    const auto keys = std::move(pressedKeys_);
    pressedKeys_.clear();
    // Buttons were released with the modifiers still set; the key releases that follow carry only
    // their key-class bits.
    modifiers_ = 0;
    for (const auto& [evdev, mac] : keys) sink_->key({evdev, false, false, expectedFlags(mac)});
}

// Does not take mu_, so it does not wait for a handler that is still inside a sink call.
void InputInjector::end() {
    sink_->end();
}

}  // namespace ovrin::host
