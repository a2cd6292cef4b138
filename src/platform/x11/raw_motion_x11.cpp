/*
 * Delivers relative mouse motion from XInput 2 raw events, read on a connection of its own so that
 * they stay out of the caller's event queue. RawPointerMotion::open checks the extension and
 * selects the events; the caller then watches fd() and calls take() to drain what has arrived.
 * Devices that report positions are filtered out, with the answer for each device cached.
 */
#include <X11/extensions/XInput2.h>

#include <map>

#include "base/log.h"
#include "platform/raw_motion.h"
#include "platform/x11/x_util.h"

namespace ovrin::platform {

namespace {

class RawMotionX11 final : public RawPointerMotion {
  public:
    RawMotionX11(x11::DisplayPtr d, int opcode) : d_(std::move(d)), opcode_(opcode) {}
    int fd() const override { return ConnectionNumber(d_.get()); }

    std::vector<std::pair<double, double>> take() override {
        std::vector<std::pair<double, double>> out;
        // XPending reads what has arrived without blocking, so XNextEvent has an event ready. The
        // queue must be emptied, since events Xlib has already read no longer make the descriptor
        // readable.
        while (XPending(d_.get()) > 0) {
            XEvent ev;
            XNextEvent(d_.get(), &ev);
            XGenericEventCookie* cookie = &ev.xcookie;
            // XGetEventData comes last so that skipped events hold no data to free.
            if (cookie->type != GenericEvent || cookie->extension != opcode_ ||
                cookie->evtype != XI_RawMotion || !XGetEventData(d_.get(), cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            if (relative(raw->sourceid)) {
                // The values come packed in the order of the mask's set bits; axes 0 and 1 are
                // x and y.
                double v[2] = {0, 0};
                const double* next = raw->valuators.values;
                // mask_len is in bytes. With bits 1 and 3 set and values {5, 1}, v becomes {0, 5};
                // axis 3 is ignored, but its value is still stepped over.
                for (int axis = 0; axis < raw->valuators.mask_len * 8; ++axis) {
                    if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
                    if (axis < 2) v[axis] = *next;
                    ++next;
                }
                if (v[0] != 0 || v[1] != 0) out.emplace_back(v[0], v[1]);
            }
            XFreeEventData(d_.get(), cookie);
        }
        return out;
    }

  private:
    // Whether the device's x axis reports motion (a mouse, a trackpad) rather than a position.
    bool relative(int device) {
        // Asking the server costs a round trip, so it is done once per device and not for every
        // motion event.
        auto it = relative_.find(device);
        if (it != relative_.end()) return it->second;
        bool rel = false;
        int n = 0;
        if (XIDeviceInfo* info = XIQueryDevice(d_.get(), device, &n)) {
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < info[i].num_classes; ++c) {
                    const XIAnyClassInfo* any = info[i].classes[c];
                    if (any->type != XIValuatorClass) continue;
                    const auto* val = reinterpret_cast<const XIValuatorClassInfo*>(any);
                    if (val->number == 0) rel = val->mode == XIModeRelative;
                }
            XIFreeDeviceInfo(info);
        }
        relative_[device] = rel;
        return rel;
    }

    x11::DisplayPtr d_;
    int opcode_;
    std::map<int, bool> relative_;
};

}  // namespace

std::unique_ptr<RawPointerMotion> RawPointerMotion::open(void* xDisplay) {
    if (!xDisplay) return nullptr;
    x11::DisplayPtr d = x11::openDisplay(DisplayString(static_cast<Display*>(xDisplay)));
    if (!d) return nullptr;
    int opcode = 0, event = 0, error = 0;
    // In: the version this client speaks; out: the server's answer. 2.0 gives 200 and is refused,
    // 2.2 gives 202 and passes.
    int major = 2, minor = 2;
    if (!XQueryExtension(d.get(), "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(d.get(), &major, &minor) != Success || major * 100 + minor < 202) {
        log("viewer: the X server has no XInput 2.2: game mode cannot follow the mouse");
        return nullptr;
    }
    // Querying a device that was just unplugged raises an X error, which is then logged instead of
    // being fatal.
    x11::tolerateErrors(d.get());
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    // Raw events are selected on the root window; choosing master devices avoids receiving a
    // movement twice, once for the physical device and once for its master.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d.get(), DefaultRootWindow(d.get()), &mask, 1);
    XFlush(d.get());
    return std::make_unique<RawMotionX11>(std::move(d), opcode);
}

}  // namespace ovrin::platform
