// Keep-awake through the X screen saver extension: a suspension lives on a connection of its
// own (closing it ends the suspension even if the process dies); activity resets the idle timer
// and forces DPMS on.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

#include "platform/keep_awake.h"
#include "platform/x11/x_util.h"

namespace ovrin::platform {

namespace {

class ScreenSaverHold : public KeepAwake::Hold {
  public:
    explicit ScreenSaverHold(x11::DisplayPtr dpy) : dpy_(std::move(dpy)) {}
    ~ScreenSaverHold() override {
        XScreenSaverSuspend(dpy_.get(), False);
        XFlush(dpy_.get());
    }

  private:
    x11::DisplayPtr dpy_;
};

class X11KeepAwake : public KeepAwake {
  public:
    Result<std::unique_ptr<Hold>> holdDisplayAwake() override {
        auto dpy = x11::openDisplay();
        if (!dpy) return fail("no X display");
        int event = 0, error = 0;
        if (!XScreenSaverQueryExtension(dpy.get(), &event, &error))
            return fail("no MIT-SCREEN-SAVER extension");
        // Suspends the saver and DPMS for as long as this connection asks for it.
        XScreenSaverSuspend(dpy.get(), True);
        XSync(dpy.get(), False);
        return std::unique_ptr<Hold>(new ScreenSaverHold(std::move(dpy)));
    }

    void userActivity() override {
        std::lock_guard lock(mu_);
        if (!dpy_) {
            dpy_ = x11::openDisplay();
            if (!dpy_) return;
            int event = 0, error = 0;
            hasDpms_ = DPMSQueryExtension(dpy_.get(), &event, &error) && DPMSCapable(dpy_.get());
        }
        x11::XErrorTrap trap(dpy_.get());
        XResetScreenSaver(dpy_.get());
        // Forcing a level while DPMS is disabled is an X error.
        CARD16 level = 0;
        BOOL enabled = False;
        if (hasDpms_ && DPMSInfo(dpy_.get(), &level, &enabled) && enabled && level != DPMSModeOn)
            DPMSForceLevel(dpy_.get(), DPMSModeOn);
    }

  private:
    std::mutex mu_;
    x11::DisplayPtr dpy_;
    bool hasDpms_ = false;
};

}  // namespace

std::unique_ptr<KeepAwake> KeepAwake::create() {
    return std::make_unique<X11KeepAwake>();
}

}  // namespace ovrin::platform
