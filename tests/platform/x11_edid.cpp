/*
 * Finds a RandR output by name among the server's current outputs and replaces its EDID property
 * with the given bytes.
 */
#include "platform/x11_edid.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace ovrin::test {

bool setOutputEdid(const std::string& output, const std::vector<uint8_t>& edid) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    bool done = false;
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d))) {
        // Stops at the first match; the info is freed on each pass, matching or not.
        for (int i = 0; i < res->noutput && !done; ++i) {
            XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[i]);
            if (info && output == info->name) {
                XRRChangeOutputProperty(
                    d, res->outputs[i], XInternAtom(d, RR_PROPERTY_RANDR_EDID, False), XA_INTEGER,
                    8, PropModeReplace, edid.data(), static_cast<int>(edid.size()));
                done = true;
            }
            if (info) XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(res);
    }
    // Waits until the server has handled the change, so other connections can see it on return.
    XSync(d, False);
    XCloseDisplay(d);
    return done;
}

}  // namespace ovrin::test
