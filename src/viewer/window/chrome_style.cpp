/*
 * Derives the chrome's fonts from the application font, changing only size and weight, and keeps
 * tooltip text from being read as markup.
 */
#include "viewer/window/chrome_style.h"

#include <QApplication>
#include <QTextDocument>

namespace ovrin::viewer::chrome {

QFont systemFont(int pixelSize, QFont::Weight weight) {
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

QFont statsFont(double pixelSize, QFont::Weight weight) {
    QFont f = QApplication::font();
    // Qt takes whole pixel sizes only; 11.5 becomes 12 and the text stays crisp.
    f.setPixelSize(static_cast<int>(pixelSize + 0.5));
    f.setWeight(weight);
    return f;
}

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    // Escaping makes the markup characters visible; the paragraph style keeps spaces and line
    // breaks as they were.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace ovrin::viewer::chrome
