#pragma once
// Where the user placed the viewer window, told apart from what resizes do to it, without any
// timing: a pure room fed by the window's frame as each event leaves it, in Qt's top-down screen
// coordinates.
//
// A resize (by the program, the user or the window manager, the window manager's framing
// included) changes the frame's size; the user's placing moves the frame and keeps its size. So a
// change of the frame's place at an unchanged size places the window, unless it puts the frame
// where the program itself asked: the frame there has what the user placed past the edges when
// the program asked, whatever the window manager did on the way. What a placing moved the frame
// past an edge of the screen's available area (and only as far as it moved it: not what a resize
// had pushed there before) is allowed there from then on; a resize brings back what it pushed
// further (keptInside). A move towards the screen takes back what it moves in, whoever made it:
// the user's drag back inside, or the window manager keeping a window on the screen.
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <optional>

namespace ovrin::viewer {

class WindowPlacement {
  public:
    // The program is about to move the window's frame to `topLeft`.
    void programMoves(QPoint topLeft);
    // The window's frame as it is now, after a move or a resize; `known` whether the window
    // manager's frame around the window is known (until then `frame` is the window alone).
    // `area` is the available area of the window's screen.
    void frameChanged(const QRect& frame, bool known, const QRect& area);
    // How far past each edge of the available area the user placed the frame.
    QMargins placedBeyond() const { return beyond_; }
    // Where `frame` must go, moved the least it takes, to lie inside `area` widened by what the
    // user placed past its edges; none when it lies there already.
    std::optional<QPoint> keptInside(const QRect& frame, const QRect& area) const;

  private:
    std::optional<QRect> last_;
    bool lastKnown_ = false;
    std::optional<QPoint> asked_;
    QMargins askedBeyond_;  // beyond_ when the program asked
    QMargins beyond_;
};

}  // namespace ovrin::viewer
