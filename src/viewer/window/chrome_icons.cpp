#include "viewer/window/chrome_icons.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

namespace ovrin::viewer {
namespace {

QString resourcePath(const QString& name) {
    return QStringLiteral(":/icons/") + name + ".svg";
}

}  // namespace

bool hasChromeSymbol(const QString& name) {
    return !name.isEmpty() && QFile::exists(resourcePath(name));
}

QPixmap chromeSymbol(const QString& name, QSize box, const QColor& tint, qreal devicePixelRatio) {
    if (!hasChromeSymbol(name) || box.isEmpty()) return {};
    QSvgRenderer svg(resourcePath(name));
    if (!svg.isValid()) return {};
    const QSize px(static_cast<int>(std::ceil(box.width() * devicePixelRatio)),
                   static_cast<int>(std::ceil(box.height() * devicePixelRatio)));
    QImage img(px, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
        // Proportional fit, centred in the box.
        const QSizeF natural = svg.viewBoxF().size();
        QSizeF fitted = natural.scaled(QSizeF(px), Qt::KeepAspectRatio);
        QRectF target(
            QPointF((px.width() - fitted.width()) / 2, (px.height() - fitted.height()) / 2),
            fitted);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        svg.render(&p, target);
    }
    // Black is ink, white a hole (the filled symbols cut their details out in white): the ink
    // amount becomes the alpha of the tint.
    const int tr = tint.red(), tg = tint.green(), tb = tint.blue(), ta = tint.alpha();
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = line[x];
            const int a = qAlpha(c);
            if (a == 0) continue;
            // Unpremultiplied grey level of the drawn pixel.
            const int grey = qGray(c);
            const int ink = a * (255 - grey) / 255;
            line[x] = qRgba(tr, tg, tb, ink * ta / 255);
        }
    }
    QPixmap pm = QPixmap::fromImage(img);
    pm.setDevicePixelRatio(devicePixelRatio);
    return pm;
}

}  // namespace ovrin::viewer
