/*
 * Turns the RandR monitor list into Monitor records, taking geometry from the monitor itself, the
 * name from its EDID or else its connector, and the refresh rate from the mode its first output is
 * showing. readMonitors works on a connection the caller supplies, while DisplaySource::create
 * opens one and keeps it in the source, which reads the monitors afresh on each call. A list
 * without usable monitors is replaced by one entry for the whole screen, so callers get at least
 * one.
 */
#include "platform/x11/display_xrandr.h"

#include <X11/extensions/Xrandr.h>

#include <cmath>

#include "platform/edid.h"
#include "platform/x11/x_util.h"

namespace ovrin::platform::x11 {

namespace {

// Refresh rate of the first output's current mode, rounded; 0 when unknown.
int refreshOf(Display* dpy, XRRScreenResources* res, const XRRMonitorInfo& m) {
    if (!res || m.noutput < 1) return 0;
    XRROutputInfo* out = XRRGetOutputInfo(dpy, res, m.outputs[0]);
    if (!out) return 0;
    int hz = 0;
    // An output without a CRTC is not being driven, so it has no current mode and the rate stays
    // 0.
    if (out->crtc) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
            for (int i = 0; i < res->nmode; ++i) {
                const XRRModeInfo& mode = res->modes[i];
                if (mode.id != crtc->mode) continue;
                // Pixel clock over pixels per frame, blanking included: 148500000 / (2200 * 1125)
                // gives 60, and a 59.94 Hz mode also rounds to 60.
                double total = static_cast<double>(mode.hTotal) * mode.vTotal;
                if (total > 0 && mode.dotClock > 0)
                    hz = static_cast<int>(std::lround(mode.dotClock / total));
            }
            XRRFreeCrtcInfo(crtc);
        }
    }
    XRRFreeOutputInfo(out);
    return hz;
}

// The product name in the EDID of the monitor's first output, when the driver exposes one.
std::optional<std::string> edidNameOf(Display* dpy, const XRRMonitorInfo& m) {
    if (m.noutput < 1) return std::nullopt;
    // True means look up only: if nobody has created the atom, no output can carry the property.
    const Atom edidAtom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, True);
    if (edidAtom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // 128 bytes of base block are all the name needs (the length is in 32-bit units).
    if (XRRGetOutputProperty(dpy, m.outputs[0], edidAtom, 0, 32, False, False, AnyPropertyType,
                             &type, &format, &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<std::string> name;
    // The count is in items, so it equals the byte length only for format 8. A missing property
    // still returns Success, but with format 0, and is skipped here.
    if (data && format == 8) name = edidMonitorName(std::span<const uint8_t>(data, count));
    if (data) XFree(data);
    return name;
}

}  // namespace

std::vector<Monitor> readMonitors(Display* dpy) {
    std::vector<Monitor> out;
    Window root = DefaultRootWindow(dpy);
    int eventBase = 0, errorBase = 0;
    // A monitor can go away between these requests; the trap keeps the resulting X error from
    // reaching the default handler, which would end the process.
    XErrorTrap trap(dpy);
    if (XRRQueryExtension(dpy, &eventBase, &errorBase)) {
        int n = 0;
        XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n);
        // The Current variant returns what the server already knows, without the slow hardware
        // probe of XRRGetScreenResources.
        XRRScreenResources* res = mons && n > 0 ? XRRGetScreenResourcesCurrent(dpy, root) : nullptr;
        for (int i = 0; mons && i < n; ++i) {
            Monitor m;
            m.id = static_cast<uint32_t>(mons[i].name);
            if (auto product = edidNameOf(dpy, mons[i])) {
                m.name = *product;
            } else if (char* name = mons[i].name ? XGetAtomName(dpy, mons[i].name) : nullptr) {
                m.name = name;  // the connector ("HDMI-1")
                XFree(name);
            }
            m.x = mons[i].x;
            m.y = mons[i].y;
            m.width = mons[i].width;
            m.height = mons[i].height;
            m.primary = mons[i].primary != 0;
            m.refreshHz = refreshOf(dpy, res, mons[i]);
            if (m.width > 0 && m.height > 0) out.push_back(std::move(m));
        }
        if (res) XRRFreeScreenResources(res);
        if (mons) XRRFreeMonitors(mons);
    }
    if (out.empty()) {
        Monitor whole;
        whole.id = static_cast<uint32_t>(XInternAtom(dpy, "screen", False));
        whole.name = "screen";
        whole.width = DisplayWidth(dpy, DefaultScreen(dpy));
        whole.height = DisplayHeight(dpy, DefaultScreen(dpy));
        whole.primary = true;
        out.push_back(std::move(whole));
    }
    return out;
}

namespace {

class XrandrDisplaySource : public DisplaySource {
  public:
    explicit XrandrDisplaySource(DisplayPtr dpy) : dpy_(std::move(dpy)) {}
    Result<std::vector<Monitor>> monitors() override { return readMonitors(dpy_.get()); }

  private:
    DisplayPtr dpy_;
};

}  // namespace

}  // namespace ovrin::platform::x11

namespace ovrin::platform {

Result<std::unique_ptr<DisplaySource>> DisplaySource::create() {
    auto dpy = x11::openDisplay();
    if (!dpy) return fail("cannot open the X display");
    return std::unique_ptr<DisplaySource>(new x11::XrandrDisplaySource(std::move(dpy)));
}

}  // namespace ovrin::platform
