#pragma once
// Keeps the viewer window's content (the view, below the toolbar row) at the stream's aspect
// ratio while the user resizes the window. Qt offers no aspect ratio for a window; on X11 the
// window manager takes it from WM_NORMAL_HINTS, which Qt rewrites without one whenever it
// updates the window's size hints, so the owner re-applies it after every show and resize.
// Nothing on another platform. Main thread only.
#include <QPointer>
#include <QSizeF>
#include <QWidget>

namespace ovrin::viewer {

class ContentAspect {
  public:
    ContentAspect(QWidget* window, QWidget* content) : window_(window), content_(content) {}

    // The ratio to keep; an empty size keeps none.
    void setRatio(QSizeF stream);
    // Writes the hints as they should be now: the ratio with the part of the window around the
    // content left out, and none in full screen, where the screen decides the size.
    void apply();

  private:
    QPointer<QWidget> window_;
    QPointer<QWidget> content_;
    QSizeF ratio_;
};

}  // namespace ovrin::viewer
