/*
 * Works out the sizes and positions of the viewer window and its picture, plus the line of
 * statistics text. Each function depends on its arguments alone and keeps no state. Most sizes
 * come from one scale factor applied to both stream sides, which keeps the aspect ratio. The
 * content limits share one idea of room, where a room without positive width and height sets no
 * limit.
 */
#include "viewer/window/viewer_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ovrin::viewer {

QRectF videoRect(const QRectF& b, const QSizeF& stream) {
    // Written as negated comparisons so that a NaN side also returns the bounds, before anything
    // is divided.
    if (!(stream.width() > 0) || !(stream.height() > 0) || !(b.width() > 0) || !(b.height() > 0))
        return b;
    // The smaller ratio wins: 1920×1080 in 1000×1000 gives about 0.52, so 1000×562.5 with 218.75
    // above and below.
    const double s = std::min(b.height() / stream.height(), b.width() / stream.width());
    const double w = stream.width() * s, h = stream.height() * s;
    return QRectF(b.left() + (b.width() - w) / 2, b.top() + (b.height() - h) / 2, w, h);
}

QRect deviceVideoRect(const QRectF& bounds, const QSizeF& stream, double dpr) {
    const QRectF r = videoRect(bounds, stream);
    // Edges are rounded rather than the width, so the size follows the snapped edges: 10.4 to 20.6
    // becomes 10 to 21, 11 pixels wide.
    const int x0 = static_cast<int>(std::lround(r.left() * dpr));
    const int y0 = static_cast<int>(std::lround(r.top() * dpr));
    const int x1 = static_cast<int>(std::lround(r.right() * dpr));
    const int y1 = static_cast<int>(std::lround(r.bottom() * dpr));
    return QRect(x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0));
}

QSize initialContentSize(const QSizeF& stream, const QSizeF& visible) {
    const double sw = stream.width(), sh = stream.height();
    // Both stream sides must be positive here. For 1920×1080 on a 1920×1080 screen the height
    // decides: 1052 × 0.85 / 1080 is about 0.828, giving 1590×894.
    const double scale =
        std::min(std::min(visible.width() * 0.85 / sw, 1.0), (visible.height() - 28) * 0.85 / sh);
    // std::round rounds halves away from zero.
    return QSize(static_cast<int>(std::round(sw * scale)),
                 static_cast<int>(std::round(sh * scale)));
}

namespace {
// Sizes are cut to whole pixels downwards, so that what must fit does; the allowance keeps an
// exact product (0.5 × 640) from losing a pixel to the floating point.
int floorPx(double v) {
    return static_cast<int>(std::floor(v + 1e-6));
}
bool holds(const QSizeF& room) {
    return room.width() > 0 && room.height() > 0;
}
}  // namespace

QSize minimumContentSize(const QSizeF& stream, const QSizeF& room) {
    const double w = 320, h = stream.height() * 320 / stream.width();
    double s = 1;
    // A 16:9 stream starts from 320×180; a room of 1000×90 halves that to 160×90.
    if (holds(room)) s = std::min({1.0, room.width() / w, room.height() / h});
    return QSize(floorPx(w * s), floorPx(h * s));
}

QSize refitContentSize(const QSize& content, const QSizeF& stream, const QSizeF& room,
                       const QSize& minimum) {
    double s = std::min(content.height() / stream.height(), 1.0);
    if (holds(room))
        s = std::min({s, room.width() / stream.width(), room.height() / stream.height()});
    // Applied after the caps, so the minimum has the last word: a stream 160 wide with a minimum
    // of 320 is doubled.
    s = std::max({s, minimum.width() / stream.width(), minimum.height() / stream.height()});
    return QSize(floorPx(stream.width() * s), floorPx(stream.height() * s));
}

QSize maximumContentSize(const QSizeF& stream, const QSizeF& room, bool keepShape) {
    constexpr int kAny = 16777215;  // QWIDGETSIZE_MAX
    if (!holds(room)) return QSize(kAny, kAny);
    if (!keepShape || !(stream.width() > 0) || !(stream.height() > 0))
        return QSize(floorPx(room.width()), floorPx(room.height()));
    const double s = std::min(room.width() / stream.width(), room.height() / stream.height());
    return QSize(floorPx(stream.width() * s), floorPx(stream.height() * s));
}

bool sameShape(const QSizeF& a, const QSizeF& b) {
    // Cross products avoid dividing by a height. 1920×1080 against 1366×768 differs by 720, within
    // the allowance of about 14753.
    return std::abs(a.width() * b.height() - b.width() * a.height()) <=
           0.01 * b.width() * a.height();
}

QRectF statsOverlayRect(const QSizeF& view) {
    return QRectF(8, 8, std::min(std::max(view.width() - 16, 0.0), 640.0), 20);
}

RemotePoint normalizedPosition(const QPointF& p, const QRectF& r) {
    // The divisor is at least 1, so an empty rectangle cannot divide by zero; clamping keeps the
    // later cast within 16 bits.
    const double fx = std::clamp((p.x() - r.left()) / std::max(r.width(), 1.0), 0.0, 1.0);
    const double fy = std::clamp((p.y() - r.top()) / std::max(r.height(), 1.0), 0.0, 1.0);
    return {static_cast<uint16_t>(fx * 65535), static_cast<uint16_t>(fy * 65535)};
}

QSize viewportPixels(const QSizeF& view, double dpr) {
    return QSize(static_cast<int>(std::lround(view.width() * dpr)),
                 static_cast<int>(std::lround(view.height() * dpr)));
}

std::string statsText(int width, int height, bool hevc, double fps, double skippedPerSec,
                      double rttMs, double mbps) {
    char rtt[32], rate[32], skipped[48] = "", text[224];
    std::snprintf(rtt, sizeof rtt, rttMs > 0 && rttMs < 1 ? "%.1f" : "%.0f", rttMs);
    std::snprintf(rate, sizeof rate, mbps < 10 ? "%.1f" : "%.0f", mbps);
    // Below half a frame per second the buffer stays empty and adds nothing to the line.
    if (std::lround(skippedPerSec) > 0)
        std::snprintf(skipped, sizeof skipped, " · 跳帧 %.0f/s", skippedPerSec);
    std::snprintf(text, sizeof text, "%d×%d %s · %.0f fps%s · RTT %s ms · %s Mbit/s", width, height,
                  hevc ? "HEVC" : "H.264", fps, skipped, rtt, rate);
    return text;
}

}  // namespace ovrin::viewer
