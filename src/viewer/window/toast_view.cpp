/*
 * Shows a message over the parent widget, fades it in and takes it away after a delay. show() lays
 * out the text, starts the fade and arms the timer; the timer calls hide(), which fades out and
 * makes the widget invisible once the fade has ended. hold() suspends the timer and later restarts
 * it from the stored delay_. One animation serves both directions, so every fade goes through
 * fadeTo.
 */
#include "viewer/window/toast_view.h"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <cmath>

#include "viewer/window/chrome_geometry.h"
#include "viewer/window/chrome_style.h"

namespace ovrin::viewer {

ToastView::ToastView(QWidget* parent, std::unique_ptr<OneShotTimer> hideTimer)
    : QWidget(parent), timer_(hideTimer ? std::move(hideTimer) : makeQtOneShotTimer()) {
    // The toast never takes the mouse: events fall through to the view below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignCenter);
    label_->setFont(chrome::systemFont(13, QFont::Medium));
    // White on the dark plate whatever the application's style sheet says: a rule of the
    // label's own beats every application-wide one.
    QPalette pal = label_->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    label_->setPalette(pal);
    label_->setStyleSheet(QStringLiteral("QLabel { color: #ffffff; background: transparent; }"));
    effect_ = new QGraphicsOpacityEffect(this);
    effect_->setOpacity(0.0);
    setGraphicsEffect(effect_);
    fade_ = new QPropertyAnimation(effect_, "opacity", this);
    QWidget::setVisible(false);
}

ToastView::~ToastView() {
    // The pending callback captures this, so it must be dropped before the object goes.
    timer_->cancel();
}

double ToastView::opacity() const {
    return effect_->opacity();
}

std::chrono::milliseconds ToastView::hideDelay(const QString& message, double seconds,
                                               bool automatic) {
    if (automatic) {
        return std::chrono::milliseconds(message.endsWith(QChar(0x2026)) ? 8000 : 2200);
    }
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::llround(std::min(seconds, 86400.0) * 1000));
}

void ToastView::show(const QString& message, double seconds, bool automatic) {
    // Comes first, so the previous message's shot cannot hide the new one.
    timer_->cancel();
    // An empty message takes the toast away at once, without a fade.
    if (message.isEmpty()) {
        fade_->stop();
        effect_->setOpacity(0.0);
        QWidget::setVisible(false);
        return;
    }
    message_ = message;
    layoutInSuperview();
    QWidget::setVisible(true);
    raise();
    fadeTo(1.0, 120, false);
    // Stored even while held, because hold(false) starts the timer with it.
    delay_ = hideDelay(message, seconds, automatic);
    if (!held_) timer_->start(delay_, [this] { hide(); });
}

void ToastView::hold(bool on) {
    if (on == held_) return;
    held_ = on;
    if (on) {
        timer_->cancel();
        return;
    }
    if (!isVisible()) return;
    // On release a message ending in an ellipsis fades at once; any other gets its full delay
    // again, not the rest of it.
    if (message_.endsWith(QChar(0x2026)))
        hide();
    else
        timer_->start(delay_, [this] { hide(); });
}

void ToastView::hide() {
    fadeTo(0.0, 250, true);
}

void ToastView::fadeTo(double target, int ms, bool hideAtEnd) {
    fade_->stop();
    // Removes the finished handler of an earlier fade-out, which would otherwise stay connected
    // and pile up with each hide.
    fade_->disconnect(this);
    fade_->setDuration(ms);
    // Starting from the present opacity lets a fade turn round midway without a jump.
    fade_->setStartValue(effect_->opacity());
    fade_->setEndValue(target);
    if (hideAtEnd) {
        connect(fade_, &QPropertyAnimation::finished, this, [this] {
            if (effect_->opacity() <= 0.01) QWidget::setVisible(false);
        });
    }
    fade_->start();
}

void ToastView::layoutInSuperview() {
    QWidget* parent = parentWidget();
    if (!parent) return;
    const QFontMetricsF fm(label_->font());
    const double textWidth = fm.horizontalAdvance(message_);
    const auto f = chrome::toastLayout(textWidth, fm.height(), parent->width(), parent->height());
    setGeometry(chrome::toTopDown(f.frame, parent->height()));
    // Converted against the toast's own height, not the parent's, because the label is a child of
    // the toast.
    label_->setGeometry(chrome::toTopDown(f.label, f.frame.height));
    // Cut at the tail when the toast is narrower than the text.
    label_->setText(
        fm.elidedText(message_, Qt::ElideRight, label_->width() + 0.5, Qt::TextSingleLine));
}

void ToastView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(chrome::grey(1.0, 0.14), 0.5));
    p.setBrush(chrome::grey(0.08, 0.86));
    // The inset is half the pen's width of 0.5, which keeps the whole outline inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 8, 8);
}

}  // namespace ovrin::viewer
