/*
 * Turns the host's cursor pixels into images, keeps the shapes in a list ordered by use, and
 * builds Qt cursors from them at a given scale. Both store and select set the id in use and bring
 * its shape to the front, which is why the shape to drop is found at the back.
 */
#include "viewer/window/remote_cursor.h"

#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace ovrin::viewer {

std::optional<QImage> cursorImage(int width, int height, ByteSpan pixels) {
    if (width <= 0 || height <= 0) return std::nullopt;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    // The division comes first because a match there proves that w * h * 4 fits in size_t. The
    // second test catches leftover bytes: 2 × 2 with 17 bytes passes the division (17 / 4 / 2 = 2)
    // but 17 is not 16.
    if (pixels.size() / 4 / w != h || pixels.size() != w * h * 4) return std::nullopt;
    QImage image(width, height, QImage::Format_ARGB32);
    if (image.isNull()) return std::nullopt;
    for (size_t y = 0; y < h; ++y)
        std::memcpy(image.scanLine(static_cast<int>(y)), pixels.data() + y * w * 4, w * 4);
    return image;
}

void RemoteCursors::store(uint32_t id, CursorShape shape) {
    // An id sent again replaces its old shape, so ids stay unique in the list.
    shapes_.remove_if([id](const Entry& e) { return e.id == id; });
    shapes_.push_front({id, std::move(shape)});
    current_ = id;
    while (shapes_.size() > kMaxShapes) shapes_.pop_back();
}

void RemoteCursors::select(uint32_t id) {
    // Set even when no shape has this id; current() then returns null.
    current_ = id;
    for (auto it = shapes_.begin(); it != shapes_.end(); ++it)
        if (it->id == id) {
            // Relinks the node without copying the image, so pointers to the shape stay valid.
            shapes_.splice(shapes_.begin(), shapes_, it);
            break;
        }
}

void RemoteCursors::clear() {
    shapes_.clear();
    current_.reset();
}

const CursorShape* RemoteCursors::current() const {
    if (!current_) return nullptr;
    for (const auto& e : shapes_)
        if (e.id == *current_) return &e.shape;
    return nullptr;
}

double cursorScale(double videoWidth, double sessionStreamWidth) {
    return videoWidth / std::max(sessionStreamWidth, 1.0);
}

QCursor scaledCursor(const CursorShape& shape, double scale) {
    // At least one pixel each way: 32 pixels at scale 0.01 would round to 0.
    const int w = std::max(static_cast<int>(std::lround(scale * shape.image.width())), 1);
    const int h = std::max(static_cast<int>(std::lround(scale * shape.image.height())), 1);
    QImage img = shape.image.size() == QSize(w, h)
                     ? shape.image
                     : shape.image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return QCursor(QPixmap::fromImage(img),
                   static_cast<int>(std::lround(scale * shape.hotSpot.x())),
                   static_cast<int>(std::lround(scale * shape.hotSpot.y())));
}

}  // namespace ovrin::viewer
