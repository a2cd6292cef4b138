#pragma once
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "platform/displays.h"
#include "platform/frame.h"

namespace ovrin::platform {

// Grabs one monitor into I420 frames of a given size (BT.601 limited range), scaling when that
// size differs from the monitor's. Not thread-safe: one thread (the capture queue) drives it.
class ScreenGrabber {
  public:
    struct Options {
        uint32_t monitorId = 0;
        int width = 0;  // stream size, even
        int height = 0;
        bool cursorInVideo = false;
    };

    enum class Outcome {
        frame,        // the picture changed (or is the first one): `frame` is set
        idle,         // nothing on the monitor changed since the last frame
        failed,       // a passing failure; the next grab may work
        monitorGone,  // the monitor left the layout; this grabber is finished
    };
    struct Grab {
        Outcome outcome = Outcome::idle;
        FramePtr frame;
        uint64_t captureUs = 0;  // monotonic time the pixels were read
    };

    virtual ~ScreenGrabber() = default;
    virtual Grab grab() = 0;
    // True when the grabber is told of changes, so the capture may wait for one instead of
    // grabbing on a clock.
    virtual bool notifiesChanges() const { return false; }
    // Waits until a change notification arrives (true), `interruptWait` is called, or `timeoutUs`
    // passes (false). A grabber told of no changes returns true at once: grab and see.
    virtual bool waitForChange(uint64_t /*timeoutUs*/) { return true; }
    // Ends a `waitForChange` in progress (or the next one) early; callable from any thread.
    virtual void interruptWait() {}
    // Later frames come at this size; the next grab is a complete frame.
    virtual void resize(int width, int height) = 0;
    // The monitor as it was when last looked up.
    virtual Monitor monitor() const = 0;

    // The X11 grabber (MIT-SHM, XDamage, XFixes cursor) on its own connection to $DISPLAY.
    static Result<std::unique_ptr<ScreenGrabber>> create(const Options& options);
};

}  // namespace ovrin::platform
