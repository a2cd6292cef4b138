/*
 * Draws one line of text, shortened at paint time to the current width, while the size hint keeps
 * asking for the whole text.
 */
#include "viewer/window/elided_label.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "viewer/window/chrome_style.h"

namespace ovrin::viewer {

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // The size hint depends on the text, so the parent layout must query it again.
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor& color) {
    color_ = color;
    update();
}

QColor ElidedLabel::color() const {
    return color_.isValid() ? color_ : chrome::secondaryLabelColor(palette());
}

int ElidedLabel::fittingWidth() const {
    // Rounding down could elide text that should fit: an advance of 40.2 needs 41.
    return static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text_)));
}

QSize ElidedLabel::sizeHint() const {
    return QSize(fittingWidth(), static_cast<int>(std::ceil(QFontMetricsF(font()).height())));
}

QSize ElidedLabel::minimumSizeHint() const {
    // Zero width lets a layout squeeze the label below its text; the height stays whole.
    return QSize(0, sizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(color());
    const QFontMetricsF fm(font());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(text_, Qt::ElideRight, width(), Qt::TextSingleLine));
}

}  // namespace ovrin::viewer
