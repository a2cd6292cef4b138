#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

#include "platform/permissions.h"
#include "platform/x11/x_util.h"

namespace ovrin::platform {

bool screenCaptureAllowed() {
    auto d = x11::openDisplay();
    if (!d) return false;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    return XShmQueryVersion(d.get(), &major, &minor, &pixmaps) == True;
}

bool displayAvailable() {
    return x11::openDisplay() != nullptr;
}

bool inputInjectionAllowed() {
    auto d = x11::openDisplay();
    if (!d) return false;
    int ev = 0, err = 0, major = 0, minor = 0;
    return XTestQueryExtension(d.get(), &ev, &err, &major, &minor) == True;
}

}  // namespace ovrin::platform
