#include "viewer/window/window_placement.h"

#include <algorithm>

namespace ovrin::viewer {
namespace {

// How far `frame` reaches past each edge of `area` (0 where it lies inside).
QMargins overhang(const QRect& frame, const QRect& area) {
    return {std::max(0, area.left() - frame.left()), std::max(0, area.top() - frame.top()),
            std::max(0, frame.right() - area.right()), std::max(0, frame.bottom() - area.bottom())};
}

// What the user placed past one edge after a move `by` towards it (negative: away from it), now
// that the frame reaches `over` past it: the move's own part, never more than the frame reaches.
int follow(int beyond, int by, int over) {
    return std::clamp(beyond + by, 0, over);
}

}  // namespace

void WindowPlacement::programMoves(QPoint topLeft) {
    asked_ = topLeft;
    askedBeyond_ = beyond_;
}

void WindowPlacement::frameChanged(const QRect& frame, bool known, const QRect& area) {
    const bool placing = last_ && lastKnown_ && known && frame.size() == last_->size() &&
                         frame.topLeft() != last_->topLeft();
    if (frame.topLeft() == asked_) {
        // Where the program asked: what the window manager did on the way there (pulled the
        // frame onto the screen as it applied new size hints) was no one's placing.
        beyond_ = askedBeyond_;
    } else if (placing) {
        const QPoint by = frame.topLeft() - last_->topLeft();
        const QMargins over = overhang(frame, area);
        // Only the axes the move went along: a move across leaves what lies past the edges
        // beside it as it was.
        if (by.x() != 0)
            beyond_ = QMargins(follow(beyond_.left(), -by.x(), over.left()), beyond_.top(),
                               follow(beyond_.right(), by.x(), over.right()), beyond_.bottom());
        if (by.y() != 0)
            beyond_ = QMargins(beyond_.left(), follow(beyond_.top(), -by.y(), over.top()),
                               beyond_.right(), follow(beyond_.bottom(), by.y(), over.bottom()));
    }
    last_ = frame;
    lastKnown_ = known;
}

std::optional<QPoint> WindowPlacement::keptInside(const QRect& frame, const QRect& area) const {
    const QRect room = area.marginsAdded(beyond_);
    const QPoint to(
        std::max(room.left(), std::min(frame.left(), room.right() + 1 - frame.width())),
        std::max(room.top(), std::min(frame.top(), room.bottom() + 1 - frame.height())));
    if (to == frame.topLeft()) return std::nullopt;
    return to;
}

}  // namespace ovrin::viewer
