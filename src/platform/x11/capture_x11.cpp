// MIT-SHM grabber of one XRandR monitor, with XDamage to skip unchanged frames and to wake the
// capture on a change, and the XFixes cursor image blended in on request.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "platform/damage.h"
#include "platform/screen_grabber.h"
#include "platform/x11/display_xrandr.h"
#include "platform/x11/x_util.h"

namespace ovrin::platform {

namespace {

// A layout change (monitor removed, moved or resized) is noticed within this time.
constexpr uint64_t monitorCheckUs = 500'000;
// Frames handed on are shared read-only; storage is reused once the receivers let go.
constexpr size_t poolLimit = 6;

// A rectangle in root-window pixels. As `area_` it is the part of the monitor that lies on the
// root window, and both the grab and the cursor's position are measured from its corner.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Premultiplied ARGB cursor pixels over BGRA memory (little-endian 0xAARRGGBB).
void blendCursor(uint8_t* dst, int stride, const Rect& area, const XFixesCursorImage& c) {
    // The image is placed so that its hotspot lands on the pointer: pointer x 1921, hotspot 4 and
    // an area starting at 1920 give left = -3, so the first three columns are clipped.
    int left = c.x - c.xhot - area.x;
    int top = c.y - c.yhot - area.y;
    for (int row = 0; row < c.height; ++row) {
        int y = top + row;
        if (y < 0 || y >= area.h) continue;
        for (int col = 0; col < c.width; ++col) {
            int x = left + col;
            if (x < 0 || x >= area.w) continue;
            // XFixes hands 32-bit pixels in unsigned longs.
            uint32_t p = static_cast<uint32_t>(c.pixels[static_cast<size_t>(row) * c.width + col] &
                                               0xFFFFFFFFu);
            uint32_t a = p >> 24;
            if (a == 0) continue;
            uint8_t* d = dst + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
            // The colour is already multiplied by its alpha, so only the destination is scaled,
            // and 127 rounds to nearest. With alpha 128, colour 100 over 200 gives 100 + (200 *
            // 127 + 127) / 255 = 200. The clamp to 255 stops a pixel whose colour exceeds its
            // alpha from wrapping round.
            uint32_t inv = 255 - a;
            d[0] = static_cast<uint8_t>(
                std::min<uint32_t>(255, (p & 0xFF) + (d[0] * inv + 127) / 255));
            d[1] = static_cast<uint8_t>(
                std::min<uint32_t>(255, ((p >> 8) & 0xFF) + (d[1] * inv + 127) / 255));
            d[2] = static_cast<uint8_t>(
                std::min<uint32_t>(255, ((p >> 16) & 0xFF) + (d[2] * inv + 127) / 255));
        }
    }
}

// Grabs into one shared-memory image that each fetch overwrites, then converts that into pooled
// I420 frames, so receivers never hold the capture buffer. `init` must succeed before the other
// calls. As a private DamageSource it lends `areaDamaged` its two hooks, `drainNotifications` and
// `takeRegion`.
class X11Grabber : public ScreenGrabber, private DamageSource {
  public:
    X11Grabber(x11::DisplayPtr dpy, const Options& o) : dpy_(std::move(dpy)), opts_(o) {}

    // Also runs after an `init` that stopped half way, hence the check on each handle. `dpy_` is a
    // member and outlives this body, so the X calls here still have their connection.
    ~X11Grabber() override {
        if (wakeFd_ >= 0) close(wakeFd_);
        releaseImage();
        if (damage_) XDamageDestroy(dpy_.get(), damage_);
        if (region_) XFixesDestroyRegion(dpy_.get(), region_);
    }

    Result<void> init() {
        Display* d = dpy_.get();
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (!XShmQueryVersion(d, &major, &minor, &pixmaps)) return fail("MIT-SHM is not available");
        int fixesErr = 0;
        if (!XFixesQueryExtension(d, &fixesEvent_, &fixesErr))
            return fail("XFixes is not available");
        int damageErr = 0;
        if (!XDamageQueryExtension(d, &damageEvent_, &damageErr))
            return fail("XDamage is not available");
        Visual* visual = DefaultVisual(d, DefaultScreen(d));
        int depth = DefaultDepth(d, DefaultScreen(d));
        // `blendCursor` and `convert` both read a pixel as the bytes B, G, R, X, so a visual with
        // other masks would come out with wrong colours.
        if (visual->c_class != TrueColor || (depth != 24 && depth != 32) ||
            visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
            visual->blue_mask != 0xFF)
            return fail("unsupported screen format (depth " + std::to_string(depth) + ")");
        auto found = findMonitor();
        if (!found) return fail("display " + std::to_string(opts_.monitorId) + " not found");
        monitor_ = *found;
        if (auto r = createImage(); !r) return r;
        x11::XErrorTrap trap(d);
        // With this report level the server sends one event when the damage goes from empty to
        // non-empty, then stays quiet until `takeRegion` subtracts it.
        damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(d, nullptr, 0);
        if (trap.errorCode() != 0) return fail("XDamageCreate failed");
        lastMonitorCheckUs_ = monotonicUs();
        // Non-blocking, so the read in `waitForChange` cannot hang when the counter is already
        // zero.
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) return fail("eventfd failed");
        return {};
    }

    bool notifiesChanges() const override { return true; }

    // True only when X events are waiting; a timeout, a failed poll or `interruptWait` alone gives
    // false. The events stay unread here, to be drained during `grab`.
    bool waitForChange(uint64_t timeoutUs) override {
        Display* d = dpy_.get();
        XFlush(d);
        // Events the last round trip already read sit in Xlib's queue, not on the socket.
        if (XEventsQueued(d, QueuedAlready) > 0) return true;
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Rounded up, so a short wait does not become a busy loop: 1 µs waits 1 ms, 1500 µs waits
        // 2 ms, and 0 only looks.
        int ms = static_cast<int>((timeoutUs + 999) / 1000);
        if (poll(fds, 2, ms) <= 0) return false;
        if (fds[1].revents & POLLIN) {
            // Reading resets the counter. Left set, it would end every later wait at once.
            uint64_t n;
            (void)!read(wakeFd_, &n, sizeof n);
        }
        return (fds[0].revents & POLLIN) != 0;
    }

    // Touches the eventfd and no Xlib state, so it does not disturb a wait in progress on the
    // connection. The counter keeps its value, so a call made just before a wait still ends that
    // wait.
    void interruptWait() override {
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }

    Grab grab() override {
        Display* d = dpy_.get();
        uint64_t now = monotonicUs();
        if (now - lastMonitorCheckUs_ >= monitorCheckUs) {
            lastMonitorCheckUs_ = now;
            auto found = findMonitor();
            if (!found) return {Outcome::monitorGone, nullptr, 0};
            bool moved = found->x != monitor_.x || found->y != monitor_.y ||
                         found->width != monitor_.width || found->height != monitor_.height;
            // Stored before the image is rebuilt: should `createImage` fail, `image_` stays null
            // and the next grab tries again with the new layout.
            monitor_ = *found;
            if (moved && !createImage()) return {Outcome::failed, nullptr, 0};
        }
        if (!image_) {
            if (!createImage()) return {Outcome::failed, nullptr, 0};
        }

        // Damage is taken before the pixels are fetched. A change that lands in between raises new
        // damage and costs at most one extra frame; in the other order it could be cleared without
        // having been seen.
        bool changed = areaDamaged(*this, DamageRect{area_.x, area_.y, area_.w, area_.h});
        XFixesCursorImage* cursor = nullptr;
        if (opts_.cursorInVideo) {
            cursor = XFixesGetCursorImage(d);
            // The cursor is blended in after the fetch, so its move or new shape must count as a
            // change even without damage. The position is compared in root coordinates, so
            // movement outside this monitor counts too.
            if (cursor && (cursor->x != cursorX_ || cursor->y != cursorY_ ||
                           cursor->cursor_serial != cursorSerial_)) {
                changed = true;
                cursorX_ = cursor->x;
                cursorY_ = cursor->y;
                cursorSerial_ = cursor->cursor_serial;
            }
        }
        if (!changed && !force_) {
            if (cursor) XFree(cursor);
            return {Outcome::idle, nullptr, 0};
        }

        uint64_t captureUs = monotonicUs();
        bool ok;
        {
            // An X error nobody traps ends the process under Xlib's default handler; here a
            // refused fetch becomes a failed grab.
            x11::XErrorTrap trap(d);
            ok = XShmGetImage(d, DefaultRootWindow(d), image_, area_.x, area_.y, AllPlanes) &&
                 trap.errorCode() == 0;
        }
        if (!ok) {
            if (cursor) XFree(cursor);
            // The layout may have changed under us: look again on the next grab.
            lastMonitorCheckUs_ = 0;
            return {Outcome::failed, nullptr, 0};
        }
        auto* pixels = reinterpret_cast<uint8_t*>(image_->data);
        if (cursor) {
            // Drawing into the capture buffer leaves no trail, because the next fetch overwrites
            // the whole area.
            blendCursor(pixels, image_->bytes_per_line, area_, *cursor);
            XFree(cursor);
        }
        force_ = false;
        return {Outcome::frame, convert(pixels, image_->bytes_per_line), captureUs};
    }

    // Takes effect in the next `convert`; 0 means the monitor's own size. The forced frame
    // delivers the new size even when the screen is still.
    void resize(int width, int height) override {
        opts_.width = width;
        opts_.height = height;
        force_ = true;
    }

    Monitor monitor() const override { return monitor_; }

  private:
    std::optional<Monitor> findMonitor() {
        for (auto& m : x11::readMonitors(dpy_.get()))
            if (m.id == opts_.monitorId) return m;
        return std::nullopt;
    }

    bool drainNotifications() override {
        Display* d = dpy_.get();
        bool notified = false;
        // Events of other types are dropped. Any event left in the queue would make
        // `waitForChange` return at once.
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == damageEvent_ + XDamageNotify) notified = true;
        }
        return notified;
    }

    std::vector<DamageRect> takeRegion() override {
        Display* d = dpy_.get();
        // Moves all the damage into `region_` and leaves it empty, which also lets the server send
        // the next notification. The rectangles are in root coordinates, like `area_`.
        XDamageSubtract(d, damage_, None, region_);
        int n = 0;
        XRectangle* rects = XFixesFetchRegion(d, region_, &n);
        std::vector<DamageRect> out;
        out.reserve(static_cast<size_t>(std::max(n, 0)));
        for (int i = 0; i < n; ++i)
            out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
        if (rects) XFree(rects);
        return out;
    }

    // Builds the image for `monitor_` and forces a frame from it. On failure `image_` is null
    // again, which `grab` takes as the sign to retry.
    Result<void> createImage() {
        releaseImage();
        Display* d = dpy_.get();
        int screen = DefaultScreen(d);
        // The grabbed area must lie on the root window or XShmGetImage fails.
        area_.x = std::clamp(monitor_.x, 0, DisplayWidth(d, screen));
        area_.y = std::clamp(monitor_.y, 0, DisplayHeight(d, screen));
        // A monitor at x 1920, 1920 wide, on a root 3000 wide gives min(3840, 3000) - 1920 = 1080
        // columns.
        area_.w = std::min(monitor_.x + monitor_.width, DisplayWidth(d, screen)) - area_.x;
        area_.h = std::min(monitor_.y + monitor_.height, DisplayHeight(d, screen)) - area_.y;
        if (area_.w < 2 || area_.h < 2) return fail("display lies outside the screen");
        image_ =
            XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                            &shm_, static_cast<unsigned>(area_.w), static_cast<unsigned>(area_.h));
        if (!image_) return fail("XShmCreateImage failed");
        if (image_->bits_per_pixel != 32) {
            releaseImage();
            return fail("unsupported pixel size");
        }
        shm_.shmid =
            shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height,
                   IPC_CREAT | 0600);
        if (shm_.shmid < 0) {
            releaseImage();
            return fail("shmget failed");
        }
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
            // The null address tells `releaseImage` that the segment was never mapped and still
            // has to be removed by its id.
            shm_.shmaddr = image_->data = nullptr;
            releaseImage();
            return fail("shmat failed");
        }
        shm_.readOnly = False;
        bool attached;
        {
            x11::XErrorTrap trap(d);
            attached = XShmAttach(d, &shm_) && trap.errorCode() == 0;
        }
        // Marked for removal now, so the segment goes away with the last detach even on a crash.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (!attached) {
            releaseImage();
            return fail("XShmAttach failed (is the X server on another machine?)");
        }
        attached_ = true;
        force_ = true;
        return {};
    }

    void releaseImage() {
        if (!image_) return;
        if (attached_) {
            XShmDetach(dpy_.get(), &shm_);
            // Waits until the server has handled the detach, before the segment is unmapped here
            // and `shm_` is cleared.
            XSync(dpy_.get(), False);
        }
        attached_ = false;
        if (shm_.shmaddr) shmdt(shm_.shmaddr);
        // Only for a segment that was created but not mapped; a mapped one was already marked for
        // removal in `createImage`.
        if (shm_.shmid >= 0 && !shm_.shmaddr) shmctl(shm_.shmid, IPC_RMID, nullptr);
        shm_ = {};
        shm_.shmid = -1;
        // The pixels were in the shared segment, not on the heap, so XDestroyImage must not find a
        // pointer to free.
        image_->data = nullptr;
        XDestroyImage(image_);
        image_ = nullptr;
    }

    // A use count of 1 means only the pool still holds the frame, so it may be overwritten. When
    // nothing fits, a new frame is made and idle ones of other sizes are dropped. With the pool
    // full of frames in use, the new one is not pooled and is freed by its last receiver.
    std::shared_ptr<I420Frame> acquire(int w, int h) {
        for (auto& f : pool_)
            if (f.use_count() == 1 && f->width == w && f->height == h) return f;
        auto f = I420Frame::make(w, h);
        std::erase_if(pool_, [&](const auto& p) {
            return p.use_count() == 1 && (p->width != w || p->height != h);
        });
        if (pool_.size() < poolLimit) pool_.push_back(f);
        return f;
    }

    FramePtr convert(const uint8_t* bgra, int stride) {
        // I420 halves both sides for chroma, so an odd monitor size is rounded down: 1367 becomes
        // 1366, which differs from the area and therefore takes the scaling path.
        int w = opts_.width > 0 ? opts_.width : area_.w & ~1;
        int h = opts_.height > 0 ? opts_.height : area_.h & ~1;
        auto out = acquire(w, h);
        if (w == area_.w && h == area_.h) {
            libyuv::ARGBToI420(bgra, stride, out->y(), out->strideY, out->u(), out->strideUV,
                               out->v(), out->strideUV, w, h);
            return out;
        }
        // Other sizes: convert at the monitor's size straight from the capture buffer, then
        // box-scale the planes (cheaper than scaling four bytes per pixel).
        int nw = (area_.w + 1) & ~1, nh = (area_.h + 1) & ~1;
        if (!native_ || native_->width != nw || native_->height != nh)
            native_ = I420Frame::make(nw, nh);
        libyuv::ARGBToI420(bgra, stride, native_->y(), native_->strideY, native_->u(),
                           native_->strideUV, native_->v(), native_->strideUV, area_.w, area_.h);
        libyuv::I420Scale(native_->y(), native_->strideY, native_->u(), native_->strideUV,
                          native_->v(), native_->strideUV, area_.w, area_.h, out->y(), out->strideY,
                          out->u(), out->strideUV, out->v(), out->strideUV, w, h,
                          libyuv::kFilterBox);
        return out;
    }

    x11::DisplayPtr dpy_;
    Options opts_;
    Monitor monitor_;
    Rect area_;
    XImage* image_ = nullptr;
    // The id starts at -1 because 0 is a valid segment id.
    XShmSegmentInfo shm_{0, -1, nullptr, False};
    bool attached_ = false;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    int damageEvent_ = 0;
    int fixesEvent_ = 0;
    // Makes the next grab deliver a frame without any change; cleared only once a fetch has
    // succeeded.
    bool force_ = true;
    long cursorX_ = -1, cursorY_ = -1;
    unsigned long cursorSerial_ = 0;
    uint64_t lastMonitorCheckUs_ = 0;
    int wakeFd_ = -1;
    std::vector<std::shared_ptr<I420Frame>> pool_;
    // Scratch frame at the monitor's size for the scaling path. It is never handed out, so it can
    // be reused without looking at its use count.
    std::shared_ptr<I420Frame> native_;
};

}  // namespace

Result<std::unique_ptr<ScreenGrabber>> ScreenGrabber::create(const Options& options) {
    if (options.width < 0 || options.height < 0 || options.width % 2 || options.height % 2)
        return fail("stream size must be even");
    auto dpy = x11::openDisplay();
    if (!dpy) return fail("cannot open the X display");
    auto g = std::make_unique<X11Grabber>(std::move(dpy), options);
    // When `init` fails, destroying `g` releases whatever it had set up.
    if (auto r = g->init(); !r) return std::unexpected(r.error());
    return std::unique_ptr<ScreenGrabber>(std::move(g));
}

}  // namespace ovrin::platform
