/*
 * Shows the newest remote picture inside a letterboxed rectangle and passes mouse and wheel events
 * on to the input. A picture arrives in steps: the sink's wake-up posts an event, event() calls
 * takeNewest(), which stores the image in current_ and repaints at once, and paintEvent() draws
 * it. The rectangle follows from the widget's size and streamSize_, so setStreamSize() and
 * resizeEvent() both tell the sink the new target size. The same rectangle decides which cursor
 * shows. WakeTarget is what the wake-up callback shares with the view.
 */
#include "viewer/window/viewer_view.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <mutex>

#include "base/clock.h"
#include "viewer/window/chrome_style.h"
#include "viewer/window/viewer_geometry.h"

namespace ovrin::viewer {

namespace {
// Reserved with Qt at start-up, so no other registered event shares the number and event() can
// recognise a wake-up by its type alone.
const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}  // namespace

// The sink's wake-up comes from the renderer's queue and may race the view's destruction: it
// posts only while the view is alive, under this lock, and the destructor clears the target
// under it (Qt drops events still queued for a deleted object).
struct ViewerView::WakeTarget {
    // Held across both the null check and the post, so the destructor waits for a post under way.
    std::mutex mu;
    QObject* target = nullptr;
};

ViewerView::ViewerView(std::shared_ptr<FrameSink> sink, QWidget* parent)
    : QWidget(parent), sink_(std::move(sink)), wakeTarget_(std::make_shared<WakeTarget>()) {
    // Qt erases nothing before a paint, so paintEvent() has to fill the bars, and the rectangle
    // without a picture, itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Without tracking, Qt reports moves only while a button is held, and neither the cursor
    // choice nor the input would follow a hovering pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setContextMenuPolicy(Qt::PreventContextMenu);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);

    stats_ = new StatsLabel(this);
    // Clicks and moves over the text reach the view, so the overlay blocks no part of the video.
    stats_->setAttribute(Qt::WA_TransparentForMouseEvents);
    stats_->setFont(chrome::statsFont(12, QFont::Medium));
    stats_->setColor(Qt::white);
    stats_->setPlate(chrome::grey(0, 0.55), 4, 4);
    stats_->hide();

    // Set before the callback is installed, so even an immediate wake-up finds the view.
    wakeTarget_->target = this;
    // The callback holds its own reference to the WakeTarget and not `this`: the mutex stays valid
    // however long the sink keeps the callback.
    if (sink_)
        sink_->setWakeUp([t = wakeTarget_] {
            std::lock_guard lock(t->mu);
            if (t->target) QCoreApplication::postEvent(t->target, new QEvent(kWakeEvent));
        });
}

ViewerView::~ViewerView() {
    std::lock_guard lock(wakeTarget_->mu);
    wakeTarget_->target = nullptr;
}

void ViewerView::setStreamSize(QSizeF size) {
    streamSize_ = size;
    updateTargetSize();
    update();
}

QRectF ViewerView::videoRect() const {
    return viewer::videoRect(QRectF(rect()), streamSize_);
}

void ViewerView::setStatsText(const std::optional<QString>& text) {
    if (!text) {
        stats_->hide();
        return;
    }
    stats_->setText(*text);
    // Placed on each call, because resizeEvent() moves the overlay only while it is visible.
    stats_->setGeometry(statsOverlayRect(QSizeF(size())).toRect());
    stats_->show();
    // Raising the overlay puts it above its siblings, so the edge toolbar and then the toast are
    // raised again after it.
    stats_->raise();
    if (edge_) edge_->raise();
    if (toast_) toast_->raise();
}

void ViewerView::setOverlays(QWidget* edgeChrome, QWidget* toast, std::function<void()> layout) {
    edge_ = edgeChrome;
    toast_ = toast;
    layoutOverlays_ = std::move(layout);
    if (edge_) {
        // The view becomes the parent and with it the owner: Qt deletes the edge toolbar and the
        // toast along with the view.
        edge_->setParent(this);
        edge_->hide();
        edge_->raise();
    }
    if (toast_) {
        toast_->setParent(this);
        toast_->raise();
    }
    if (layoutOverlays_) layoutOverlays_();
}

void ViewerView::setRemoteCursor(const QCursor& cursor) {
    remoteCursor_ = cursor;
    // Makes updateCursorAt() see a change while the pointer is over the video; otherwise its early
    // return would keep the old shape there.
    remoteCursorShown_ = false;
    updateCursorAt(mapFromGlobal(QCursor::pos()));
}

void ViewerView::setSuppressCursor(bool on) {
    suppressCursor_ = on;
    remoteCursorShown_ = false;
    updateCursorAt(mapFromGlobal(QCursor::pos()));
}

void ViewerView::updateCursorAt(QPointF pos) {
    const bool overVideo =
        !suppressCursor_ && videoRect().contains(pos) &&
        !(edge_ && edge_->isVisible() && edge_->geometry().contains(pos.toPoint()));
    // Setting a cursor on every move is avoided. WA_SetCursor is unset until the first
    // setCursor(), so the first call gets through even over the bars.
    if (overVideo == remoteCursorShown_ && testAttribute(Qt::WA_SetCursor)) return;
    remoteCursorShown_ = overVideo;
    setCursor(overVideo ? remoteCursor_ : QCursor(Qt::ArrowCursor));
}

bool ViewerView::event(QEvent* e) {
    if (e->type() == kWakeEvent) {
        takeNewest();
        return true;
    }
    return QWidget::event(e);
}

void ViewerView::takeNewest() {
    if (!sink_) return;
    bool cleared = false;
    PictureTimes times;
    auto image = sink_->takeImage(&cleared, &times);
    // Cleared with nothing to follow: the old picture is dropped and the rectangle turns black. If
    // a new image came along too, it simply replaces the old one below.
    if (cleared && !image) {
        sink_->recycle(std::move(current_));
        // An explicit null image, since paintEvent() tests isNull() to choose black.
        current_ = QImage();
        update();
        return;
    }
    // Nothing new to take: the picture on screen stays.
    if (!image) return;
    sink_->recycle(std::move(current_));
    current_ = std::move(*image);
    currentTimes_ = times;
    // Must be set before repaint(), which runs paintEvent() before it returns. The repainted area
    // is in logical units, hence the scale of 1.0, and one unit wider on each side to cover edges
    // that fall between units.
    newImage_ = true;
    // Painted now rather than at the next update request: the picture is as new as it gets.
    repaint(deviceVideoRect(QRectF(rect()), streamSize_, 1.0).adjusted(-1, -1, 1, 1));
}

void ViewerView::updateTargetSize() {
    if (!sink_) return;
    sink_->setTargetSize(deviceVideoRect(QRectF(rect()), streamSize_, devicePixelRatioF()).size());
}

void ViewerView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const double dpr = devicePixelRatioF();
    const QRect dev = deviceVideoRect(QRectF(rect()), streamSize_, dpr);
    // Back to the painter's logical units: a device x of 25 at a ratio of 2 becomes 12.5.
    const QRectF target(dev.x() / dpr, dev.y() / dpr, dev.width() / dpr, dev.height() / dpr);
    // The bars, then the picture over the rest. In logical units the picture's edges may fall
    // between two (at a scale of 2, on half units): the bars end exactly there, or the device
    // pixel between them would keep whatever was painted before.
    const QRectF all(rect());
    // The side bars take the full height, the top and bottom ones only the picture's width, so
    // they do not overlap. Bars without area are skipped.
    for (const QRectF& bar :
         {QRectF(all.left(), all.top(), target.left() - all.left(), all.height()),
          QRectF(target.right(), all.top(), all.right() - target.right(), all.height()),
          QRectF(target.left(), all.top(), target.width(), target.top() - all.top()),
          QRectF(target.left(), target.bottom(), target.width(), all.bottom() - target.bottom())})
        if (bar.width() > 0 && bar.height() > 0) p.fillRect(bar, Qt::black);
    if (current_.isNull()) {
        p.fillRect(target, Qt::black);
    } else if (current_.size() == dev.size()) {
        // With the ratio set, an image 3200 pixels wide at a ratio of 2 covers 1600 units, one
        // image pixel per device pixel.
        current_.setDevicePixelRatio(dpr);
        p.drawImage(target.topLeft(), current_);
    } else {
        // Made for another size (the view was resized since): scaled until the next picture.
        current_.setDevicePixelRatio(1.0);
        p.drawImage(target, current_);
    }
    // Counts a picture once: later paints of the same image, after a resize or an expose, find the
    // flag cleared.
    if (newImage_) {
        newImage_ = false;
        ++painted_;
        // A decode time of 0 marks a picture without times, which is not counted; a capture time
        // of 0 only leaves out the time since capture.
        if (frameStats_ && currentTimes_.decodedUs != 0) {
            const uint64_t now = monotonicUs();
            frameStats_->presented(satSub(now, currentTimes_.decodedUs),
                                   currentTimes_.captureUs != 0 ? std::optional<uint64_t>(satSub(
                                                                      now, currentTimes_.captureUs))
                                                                : std::nullopt);
        }
        if (onFramePainted) onFramePainted();
    }
}

void ViewerView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    updateTargetSize();
    if (stats_->isVisible()) stats_->setGeometry(statsOverlayRect(QSizeF(size())).toRect());
    if (layoutOverlays_) layoutOverlays_();
}

void ViewerView::mouseMoveEvent(QMouseEvent* e) {
    updateCursorAt(e->position());
    if (input_) input_->viewMouseMotion(e->position(), e->buttons());
    e->accept();
}

void ViewerView::button(QMouseEvent* e, bool down) {
    // Accepted before the button is looked at, so one that is not forwarded does not travel on to
    // the parent widget either.
    e->accept();
    int b = -1;
    switch (e->button()) {
        case Qt::LeftButton:
            b = 0;
            break;
        case Qt::RightButton:
            b = 1;
            break;
        case Qt::MiddleButton:
            b = 2;
            break;
        case Qt::BackButton:
            b = 3;
            break;
        case Qt::ForwardButton:
            b = 4;
            break;
        default:
            return;  // beyond the five the host knows
    }
    if (input_) input_->viewMouseButton(b, down, e->position());
}

void ViewerView::mousePressEvent(QMouseEvent* e) {
    button(e, true);
}
void ViewerView::mouseReleaseEvent(QMouseEvent* e) {
    button(e, false);
}
// The second press of a double click is a press like any other for the host.
void ViewerView::mouseDoubleClickEvent(QMouseEvent* e) {
    button(e, true);
}

void ViewerView::wheelEvent(QWheelEvent* e) {
    e->accept();
    // The event lives only for this call; the input must copy what it wants to keep.
    if (input_) input_->viewScroll(*e);
}

void ViewerView::leaveEvent(QEvent* e) {
    remoteCursorShown_ = false;
    QWidget::leaveEvent(e);
}

}  // namespace ovrin::viewer
