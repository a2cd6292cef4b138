#pragma once
#include <QCursor>
#include <QImage>
#include <QPoint>
#include <QSizeF>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>

#include "base/bytes.h"

namespace ovrin::viewer {

// One cursor image the host sent: straight-alpha pixels (bytes B, G, R, A) and its hot spot.
struct CursorShape {
    QPoint hotSpot;
    QImage image;  // Format_ARGB32: the same bytes, straight alpha
};

// The image of a CursorShape event; none when a size is not above 0 or the byte count is not
// width × height × 4 (computed in size_t, so no size can overflow it).
std::optional<QImage> cursorImage(int width, int height, ByteSpan pixels);

// The host's cursor shapes by id and the one in use. The host sends each shape once and later
// switches by id, but a host that kept inventing ids must not grow this without end: past
// `kMaxShapes` the shape unused for longest goes (never the one in use).
class RemoteCursors {
  public:
    static constexpr size_t kMaxShapes = 64;

    void store(uint32_t id, CursorShape shape);
    void select(uint32_t id);
    // Forgets every shape (a new session).
    void clear();

    std::optional<uint32_t> currentId() const { return current_; }
    const CursorShape* current() const;
    size_t size() const { return shapes_.size(); }

  private:
    struct Entry {
        uint32_t id;
        CursorShape shape;
    };
    std::list<Entry> shapes_;  // most recently stored or selected first
    std::optional<uint32_t> current_;
};

// View points per cursor pixel. The host draws its cursor images at the scale of the stream its
// session started with and keeps that scale when the stream later steps down or up, so the
// cursor is measured against that first width (`sessionStreamWidth`), never the current one:
// over a picture `videoWidth` points wide it then keeps its size relative to the picture.
double cursorScale(double videoWidth, double sessionStreamWidth);

// The cursor drawn at `scale` view points per cursor pixel.
QCursor scaledCursor(const CursorShape& shape, double scale);

}  // namespace ovrin::viewer
