#pragma once
// Shared look of the viewer chrome: the fixed colours of the dark full-screen surface, the
// palette roles that stand for the system colours on the light toolbar, and small helpers.
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

namespace ovrin::viewer::chrome {

// A grey of white level `white` and opacity `alpha`, both 0..1.
inline QColor grey(double white, double alpha = 1.0) {
    return QColor::fromRgbF(static_cast<float>(white), static_cast<float>(white),
                            static_cast<float>(white), static_cast<float>(alpha));
}
inline QColor srgb(double r, double g, double b, double alpha = 1.0) {
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b),
                            static_cast<float>(alpha));
}
inline QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// The light toolbar follows the system palette: the label colour is the window's text, the
// secondary label colour that text at half strength, the accent the palette's highlight.
inline QColor labelColor(const QPalette& p) {
    return p.color(QPalette::WindowText);
}
inline QColor secondaryLabelColor(const QPalette& p) {
    return withAlpha(p.color(QPalette::WindowText), 0.5);
}
inline QColor accentColor(const QPalette& p) {
    return p.color(QPalette::Highlight);
}
// A dark system appearance: the window background is darker than mid-grey.
inline bool paletteIsDark(const QPalette& p) {
    return p.color(QPalette::Window).lightness() < 128;
}

// The system font at `pixelSize` logical pixels (one design point each) and the given weight.
QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// The face of every statistics text (toolbar, edge toolbar, overlay): the system's proportional
// font. Its digits are set in equal cells by StatsLabel, which Qt 6.4's fonts cannot be told to do.
QFont statsFont(double pixelSize, QFont::Weight weight = QFont::Normal);

// A tooltip that shows `text` literally, even when it looks like markup (texts can come from
// the host, e.g. display names).
QString plainToolTip(const QString& text);

}  // namespace ovrin::viewer::chrome
