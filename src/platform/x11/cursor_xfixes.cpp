// The X cursor through XFixes: change notification and the ARGB image.
#include <X11/extensions/Xfixes.h>

#include "base/log.h"
#include "platform/cursor_source.h"
#include "platform/x11/x_util.h"

namespace ovrin::platform {

namespace {

// Larger images are not cursors anyone can use; refusing them bounds what one poll copies.
constexpr uint64_t kMaxSide = 1024;

class XFixesCursorSource : public CursorSource {
  public:
    XFixesCursorSource(x11::DisplayPtr dpy, int eventBase)
        : dpy_(std::move(dpy)), eventBase_(eventBase) {
        x11::XErrorTrap trap(dpy_.get());
        XFixesSelectCursorInput(dpy_.get(), DefaultRootWindow(dpy_.get()),
                                XFixesDisplayCursorNotifyMask);
        XFlush(dpy_.get());
    }

    bool changed() override {
        bool any = first_;
        first_ = false;
        // Only cursor notifications are selected on this connection; drain them all.
        while (XPending(dpy_.get()) > 0) {
            XEvent ev;
            XNextEvent(dpy_.get(), &ev);
            if (ev.type == eventBase_ + XFixesCursorNotify) any = true;
        }
        return any;
    }

    std::optional<CursorImage> image() override {
        x11::XErrorTrap trap(dpy_.get());
        XFixesCursorImage* img = XFixesGetCursorImage(dpy_.get());
        if (!img) return std::nullopt;
        std::optional<CursorImage> out;
        const uint64_t w = img->width, h = img->height;
        if (w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide) {
            out.emplace();
            out->width = static_cast<int>(w);
            out->height = static_cast<int>(h);
            out->hotX = img->xhot;
            out->hotY = img->yhot;
            out->pixels.resize(w * h * 4);
            for (uint64_t i = 0; i < w * h; ++i) {
                // Each pixel is an unsigned long holding 32-bit ARGB; the upper half (on 64-bit
                // systems) is not part of it.
                const uint32_t argb = static_cast<uint32_t>(img->pixels[i] & 0xFFFFFFFFul);
                uint8_t* p = &out->pixels[i * 4];
                p[0] = argb & 0xFF;
                p[1] = (argb >> 8) & 0xFF;
                p[2] = (argb >> 16) & 0xFF;
                p[3] = (argb >> 24) & 0xFF;
            }
        }
        XFree(img);
        return out;
    }

  private:
    x11::DisplayPtr dpy_;
    int eventBase_;
    bool first_ = true;
};

}  // namespace

std::unique_ptr<CursorSource> createCursorSource(const std::string& display) {
    auto dpy = x11::openDisplay(display);
    if (!dpy) {
        log("host: cursor: cannot open the X display");
        return nullptr;
    }
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(dpy.get(), &eventBase, &errorBase)) {
        log("host: cursor: the X server has no XFIXES extension");
        return nullptr;
    }
    int major = 4, minor = 0;
    XFixesQueryVersion(dpy.get(), &major, &minor);
    return std::make_unique<XFixesCursorSource>(std::move(dpy), eventBase);
}

}  // namespace ovrin::platform
