#pragma once
// One line of statistics text, as the toolbar, the edge toolbar and the overlay show it: the
// statistics face (chrome::statsFont) with every digit in a cell of the same width, so that
// changing figures neither jitter nor change the text's width (Qt 6.4 cannot switch a font's
// tabular figures on). The text is made of parts joined by " · "; the label shows the whole text
// when its width allows, else the text without its last parts, and nothing when not even the
// first part fits: never a text cut short.
#include <QColor>
#include <QWidget>

namespace ovrin::viewer {

class StatsLabel : public QWidget {
    Q_OBJECT
  public:
    explicit StatsLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    // The text shown in `width` pixels: the longest run of whole parts from its start that fits,
    // empty when none does.
    QString textFor(double width) const;
    // What the label shows now, at its own width.
    QString shownText() const;
    // The width `text` takes in this label's font, digits in equal cells, rounded up.
    int widthOf(const QString& text) const;
    // The width the whole text takes.
    int fittingWidth() const { return widthOf(text_); }
    // The width of one digit's cell.
    double digitWidth() const;

    // A fixed text colour; without one (the default) the label follows the palette and draws in
    // the secondary label colour (window text at half strength).
    void setColor(const QColor& color);
    QColor color() const;
    // A rounded plate behind the whole label, drawn only while some text shows, and room kept
    // free left and right of the text.
    void setPlate(const QColor& fill, double radius, int padding);
    // The label asks for at least this width even when its text is shorter, so that what stands
    // beside it stays in place while the text changes length.
    void setReservedWidth(int width);
    int reservedWidth() const { return reserved_; }

    QSize sizeHint() const override;
    // No width at all: a label given less than its text shows fewer parts, or none.
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QString text_;
    QColor color_;
    QColor plate_;
    double radius_ = 0;
    int padding_ = 0;
    int reserved_ = 0;
};

}  // namespace ovrin::viewer
