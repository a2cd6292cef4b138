#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <mutex>
#include <optional>

#include "platform/permissions.h"
#include "platform/x11/x_util.h"

namespace ovrin::platform {

namespace {

// What the X server offers the host. Its extensions do not change while it runs, and a hosting
// program ends with its X server, so the server is asked once: the pages that show these answer
// on every change of state, and a connection opened for each would hold Xlib's process-wide
// lock while a server that stopped answering keeps it waiting.
struct Offers {
    bool shm = false;
    bool xtest = false;
};

std::mutex gOffersMu;
std::optional<Offers> gOffers;  // once a server answered

std::optional<Offers> offers() {
    std::lock_guard l(gOffersMu);
    if (gOffers) return gOffers;
    auto d = x11::openDisplay();
    if (!d) return std::nullopt;  // no server yet: asked again next time
    Offers o;
    int major = 0, minor = 0, opcode = 0, event = 0, error = 0;
    Bool pixmaps = False;
    o.shm = XShmQueryVersion(d.get(), &major, &minor, &pixmaps) == True;
    o.xtest = XQueryExtension(d.get(), "XTEST", &opcode, &event, &error) == True;
    gOffers = o;
    return gOffers;
}

}  // namespace

bool screenCaptureAllowed() {
    auto o = offers();
    return o && o->shm;
}

bool displayAvailable() {
    return x11::openDisplay() != nullptr;
}

bool inputInjectionAllowed() {
    auto o = offers();
    return o && o->xtest;
}

}  // namespace ovrin::platform
