/*
 * Draws one line of text with its digits in equal cells and leaves out whole parts from the end
 * when room is short. Measuring and painting both split the text with forEachRun and use the same
 * cell width, so what textFor finds to fit is what paintEvent draws. The shown text is not stored:
 * it is worked out from the current width and font on each call.
 */
#include "viewer/window/stats_label.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "viewer/window/chrome_style.h"

namespace ovrin::viewer {
namespace {

const QString kSeparator = QStringLiteral(" \u00B7 ");

// Only the ASCII digits, because cellWidth measures just these ten.
bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The widest digit sets the cell, so no digit overflows it whichever font is in use.
double cellWidth(const QFontMetricsF& fm) {
    double cell = 0;
    for (char d = '0'; d <= '9'; ++d) cell = std::max(cell, fm.horizontalAdvance(QLatin1Char(d)));
    return cell;
}

// Calls `run(text, isDigit)` for each stretch of `text` that is all digits or has none.
template <class F>
void forEachRun(const QString& text, F&& run) {
    // "60 fps" gives two runs, "60" as digits and " fps" as other text. Each run holds at least
    // one character, so the loop always advances; an empty text gives no run.
    qsizetype start = 0;
    while (start < text.size()) {
        const bool digits = isDigit(text[start]);
        qsizetype end = start + 1;
        while (end < text.size() && isDigit(text[end]) == digits) ++end;
        run(QStringView(text).mid(start, end - start), digits);
        start = end;
    }
}

double textWidth(const QFontMetricsF& fm, const QString& text) {
    const double cell = cellWidth(fm);
    double w = 0;
    forEachRun(text, [&](QStringView run, bool digits) {
        w += digits ? cell * static_cast<double>(run.size()) : fm.horizontalAdvance(run.toString());
    });
    return w;
}

}  // namespace

StatsLabel::StatsLabel(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void StatsLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

// Tries the whole text first, then drops one last part per round. An empty text splits into a
// single empty part, which is passed over, so the result is empty.
QString StatsLabel::textFor(double width) const {
    const QFontMetricsF fm(font());
    QStringList parts = text_.split(kSeparator);
    while (!parts.isEmpty()) {
        const QString candidate = parts.join(kSeparator);
        // The tolerance matches the one in widthOf: a text measuring 80.0000005 is reported there
        // as 80 pixels, and must still fit when given exactly 80.
        if (!candidate.isEmpty() && textWidth(fm, candidate) <= width + 1e-6) return candidate;
        parts.removeLast();
    }
    return {};
}

QString StatsLabel::shownText() const {
    return textFor(width() - 2 * padding_);
}

int StatsLabel::widthOf(const QString& text) const {
    return static_cast<int>(std::ceil(textWidth(QFontMetricsF(font()), text) - 1e-6));
}

double StatsLabel::digitWidth() const {
    return cellWidth(QFontMetricsF(font()));
}

void StatsLabel::setColor(const QColor& color) {
    color_ = color;
    update();
}

QColor StatsLabel::color() const {
    // A default-constructed QColor is invalid, so until setColor gets a valid one the palette is
    // asked each time and a palette change is followed.
    return color_.isValid() ? color_ : chrome::secondaryLabelColor(palette());
}

void StatsLabel::setPlate(const QColor& fill, double radius, int padding) {
    plate_ = fill;
    radius_ = radius;
    padding_ = padding;
    updateGeometry();
    update();
}

// Asks for a new layout only; the text and its look are unchanged, so no repaint is requested
// here.
void StatsLabel::setReservedWidth(int width) {
    if (width == reserved_) return;
    reserved_ = width;
    updateGeometry();
}

QSize StatsLabel::sizeHint() const {
    const int height = static_cast<int>(std::ceil(QFontMetricsF(font()).height()));
    // The reserved width is compared with the text alone and the padding comes on top: text 80,
    // reserved 100 and padding 6 ask for 112.
    return QSize(std::max(fittingWidth(), reserved_) + 2 * padding_, height);
}

QSize StatsLabel::minimumSizeHint() const {
    return QSize(0, sizeHint().height());
}

void StatsLabel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) updateGeometry();
}

void StatsLabel::paintEvent(QPaintEvent*) {
    const QString shown = shownText();
    if (shown.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (plate_.isValid()) {
        QPainterPath plate;
        plate.addRoundedRect(QRectF(rect()), radius_, radius_);
        p.fillPath(plate, plate_);
    }
    p.setFont(font());
    p.setPen(color());
    const QFontMetricsF fm(font());
    const double cell = cellWidth(fm);
    // Centres the font's height in the label, then goes down by the ascent, since drawText takes
    // the baseline: height 20, font height 16 and ascent 12 give 14.
    const double baseline = (height() - fm.height()) / 2 + fm.ascent();
    double x = padding_;
    forEachRun(shown, [&](QStringView run, bool digits) {
        if (!digits) {
            const QString s = run.toString();
            p.drawText(QPointF(x, baseline), s);
            x += fm.horizontalAdvance(s);
            return;
        }
        for (QChar d : run) {
            // Each digit is centred in its cell, and x then moves by the whole cell whatever the
            // digit's own advance. A digit 5 wide in a cell of 8 starts 1.5 to the right.
            p.drawText(QPointF(x + (cell - fm.horizontalAdvance(d)) / 2, baseline), QString(d));
            x += cell;
        }
    });
}

}  // namespace ovrin::viewer
