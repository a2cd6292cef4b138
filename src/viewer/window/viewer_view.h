#pragma once
#include <QCursor>
#include <QImage>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "viewer/window/frame_sink.h"
#include "viewer/window/stats_label.h"

class QWheelEvent;

namespace ovrin::viewer {

// Who the view hands its mouse and wheel events to: the window's controller. Positions are in
// the view's coordinates.
class ViewInput {
  public:
    virtual ~ViewInput() = default;
    virtual void viewMouseMotion(QPointF pos, Qt::MouseButtons buttons) = 0;
    // button: 0 left, 1 right, 2 middle, 3 and 4 the side buttons.
    virtual void viewMouseButton(int button, bool down, QPointF pos) = 0;
    virtual void viewScroll(const QWheelEvent& event) = 0;
};

// The viewer window's content: the remote picture inside its video rectangle (black bars
// around), the statistics overlay above it, then the full-screen edge toolbar and the toast on
// top. The remote cursor shows over the video rectangle, the arrow over the bars. Every mouse
// and wheel event it receives is consumed and handed to its input (a right click opens nothing
// here: it goes to the host).
//
// Pictures come from its FrameSink: each wake-up takes the newest image and paints it at once,
// unscaled when it was made at the rectangle's device-pixel size. GUI thread only.
class ViewerView : public QWidget {
    Q_OBJECT
  public:
    explicit ViewerView(std::shared_ptr<FrameSink> sink, QWidget* parent = nullptr);
    ~ViewerView() override;

    void setInput(ViewInput* input) { input_ = input; }
    const std::shared_ptr<FrameSink>& sink() const { return sink_; }

    QSizeF streamSize() const { return streamSize_; }
    void setStreamSize(QSizeF size);
    // The video rectangle in the view's coordinates.
    QRectF videoRect() const;

    // The overlay's text; none hides it.
    void setStatsText(const std::optional<QString>& text);
    StatsLabel* statsOverlay() const { return stats_; }

    // The edge toolbar and the toast, stacked above the overlay in that order. `layout` runs
    // after every resize of the view, to place them.
    void setOverlays(QWidget* edgeChrome, QWidget* toast, std::function<void()> layout);
    QWidget* edgeChrome() const { return edge_; }

    void setRemoteCursor(const QCursor& cursor);
    const QCursor& remoteCursor() const { return remoteCursor_; }
    // Game mode: no remote cursor over the video.
    void setSuppressCursor(bool on);
    bool suppressCursor() const { return suppressCursor_; }

    // Newest image taken from the sink (null before the first).
    const QImage& currentImage() const { return current_; }
    uint64_t paintedFrames() const { return painted_; }
    // Where each painted picture's time since its decode and since its capture is counted (a
    // picture without times, remade after a resize, is not).
    void setFrameStats(std::shared_ptr<FrameStats> stats) { frameStats_ = std::move(stats); }
    // Runs after each paint that showed a new image (for measurements).
    std::function<void()> onFramePainted;

  protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void leaveEvent(QEvent* e) override;

  private:
    struct WakeTarget;
    void takeNewest();
    void updateTargetSize();
    void updateCursorAt(QPointF pos);
    void button(QMouseEvent* e, bool down);

    std::shared_ptr<FrameSink> sink_;
    std::shared_ptr<WakeTarget> wakeTarget_;
    ViewInput* input_ = nullptr;
    QSizeF streamSize_{16, 9};
    QImage current_;
    PictureTimes currentTimes_;
    std::shared_ptr<FrameStats> frameStats_;
    bool newImage_ = false;
    uint64_t painted_ = 0;
    StatsLabel* stats_ = nullptr;
    QWidget* edge_ = nullptr;
    QWidget* toast_ = nullptr;
    std::function<void()> layoutOverlays_;
    QCursor remoteCursor_{Qt::ArrowCursor};
    bool suppressCursor_ = false;
    bool remoteCursorShown_ = false;
};

}  // namespace ovrin::viewer
