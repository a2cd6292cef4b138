#pragma once
// The chrome's symbols: monochrome SVGs named after the symbol ("chevron.down"), compiled in
// from assets/icons/ as resources under ":/icons/", drawn in one tint colour.
#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace ovrin::viewer {

// True when an icon of that symbol name exists.
bool hasChromeSymbol(const QString& name);

// The symbol scaled to fit `box` (logical pixels) keeping its proportions, centred, its ink in
// `tint`, rendered for `devicePixelRatio`. A null pixmap when there is no such symbol.
QPixmap chromeSymbol(const QString& name, QSize box, const QColor& tint,
                     qreal devicePixelRatio = 1.0);

}  // namespace ovrin::viewer
