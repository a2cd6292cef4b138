#include "viewer/window/pointer_capture.h"

#include <algorithm>
#include <cmath>

#include "viewer/window/viewer_geometry.h"

namespace ovrin::viewer {

namespace {
double clampI16(double v) {
    return std::clamp(v, -32768.0, 32767.0);
}
}  // namespace

void PointerCapture::setLocked(bool locked) {
    locked_ = locked;
    motionX_ = motionY_ = 0;
}

void PointerCapture::moved(QPointF pos, const QRectF& video) {
    if (locked_) return;
    const RemotePoint p = normalizedPosition(pos, video);
    out_.absolute(p.x, p.y);
}

void PointerCapture::deviceMotion(double dx, double dy) {
    if (!locked_ || !std::isfinite(dx) || !std::isfinite(dy)) return;
    // Whole pixels go out (halves away from zero); the rest waits for the next move, so slow
    // accelerated motion in fractions still moves the host.
    motionX_ += dx;
    motionY_ += dy;
    const double ix = std::round(motionX_), iy = std::round(motionY_);
    motionX_ -= ix;
    motionY_ -= iy;
    if (ix == 0 && iy == 0) return;
    // Beyond the wire's range the excess is dropped.
    out_.relative(static_cast<int16_t>(clampI16(ix)), static_cast<int16_t>(clampI16(iy)));
}

void PointerCapture::button(int button, bool down, QPointF pos, const QRectF& video) {
    if (button > 4) return;
    button = std::max(button, 0);
    if (locked_) {
        // Held in game mode: the host presses where its pointer is.
        out_.button(static_cast<uint8_t>(button), down, 0, 0, true);
        return;
    }
    const RemotePoint p = normalizedPosition(pos, video);
    out_.button(static_cast<uint8_t>(button), down, p.x, p.y, false);
}

void PointerCapture::wheel(bool precise, double dx, double dy) {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    const double factor = precise ? 2.5 : 120.0;
    scrollX_ -= factor * dx;
    scrollY_ += factor * dy;
    const double ix = clampI16(std::trunc(scrollX_));
    const double iy = clampI16(std::trunc(scrollY_));
    // Fractions and any excess beyond the range go out with later events.
    scrollX_ -= ix;
    scrollY_ -= iy;
    if (ix == 0 && iy == 0) return;
    out_.scroll(static_cast<int16_t>(ix), static_cast<int16_t>(iy));
}

}  // namespace ovrin::viewer
