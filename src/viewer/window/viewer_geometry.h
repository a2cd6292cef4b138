#pragma once
// The viewer window's geometry as pure functions, in Qt's top-down coordinates.
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <cstdint>
#include <string>

namespace ovrin::viewer {

// Where the remote picture goes inside `bounds`: the stream's aspect ratio, as large as fits,
// centred (black bars on the other axis). The bounds themselves when either size is empty.
QRectF videoRect(const QRectF& bounds, const QSizeF& stream);

// The same rectangle snapped to whole device pixels, so a picture converted at exactly its size
// is painted without scaling.
QRect deviceVideoRect(const QRectF& bounds, const QSizeF& stream, double dpr);

// The window's first content size: the stream at 1:1 at most, and at most 85 % of the visible
// screen's width and of its height less 28 (the title bar).
QSize initialContentSize(const QSizeF& stream, const QSizeF& visibleScreen);

// The least content size for a stream: 320 wide at the stream's shape, made smaller when `room`
// (the most the content may take of the screen) cannot hold that. An empty room holds anything.
QSize minimumContentSize(const QSizeF& stream, const QSizeF& room);

// The content size after the stream changed shape: as high as `content` was, so the title bar
// and toolbar stay where they were, at the new stream's shape; never larger than the stream at
// 1:1, never beyond `room`, and never below `minimum` (which fits the room).
QSize refitContentSize(const QSize& content, const QSizeF& stream, const QSizeF& room,
                       const QSize& minimum);

// The most content a window may show of a stream in `room` (the most the content may take of the
// screen): with `keepShape`, the stream's shape as large as the room holds, so that a window
// manager keeping that shape never makes the window higher than the room; else the room itself.
// An empty room holds anything.
QSize maximumContentSize(const QSizeF& stream, const QSizeF& room, bool keepShape);

// Whether two stream sizes have the same shape, within 1 % (the host rounds its sizes to even
// numbers).
bool sameShape(const QSizeF& a, const QSizeF& b);

// The statistics overlay: 8 from the top left, 20 high, at most 640 wide and never wider than
// the view less 16.
QRectF statsOverlayRect(const QSizeF& view);

// A position in the view as the host's 0..65535 on each axis across the video rectangle; points
// in the bars clamp to the nearest edge.
struct RemotePoint {
    uint16_t x = 0, y = 0;
    bool operator==(const RemotePoint&) const = default;
};
RemotePoint normalizedPosition(const QPointF& p, const QRectF& video);

// The view's drawing area in device pixels as the host is told it (rounded).
QSize viewportPixels(const QSizeF& view, double dpr);

// The statistics line, e.g. "1920×1080 HEVC · 60 fps · RTT 0.8 ms · 42 Mbit/s": `fps` is
// pictures shown on screen per second; frames that came but were never shown follow it as
// "跳帧 N/s" whenever there were any ("0 fps · 跳帧 60/s" is a picture that stands still while
// the stream goes on). A round-trip under 1 ms keeps one decimal, a rate under 10 Mbit/s too.
std::string statsText(int width, int height, bool hevc, double fps, double skippedPerSec,
                      double rttMs, double mbps);

}  // namespace ovrin::viewer
