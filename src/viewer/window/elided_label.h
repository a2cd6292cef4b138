#pragma once
// A one-line plain-text label that cuts its text at the tail with "…" when it gets less width
// than the text needs (QLabel would clip instead). Its size hint is the whole text.
#include <QColor>
#include <QWidget>

namespace ovrin::viewer {

class ElidedLabel : public QWidget {
    Q_OBJECT
  public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    // A fixed text colour; without one (the default) the label follows the palette and draws in
    // the secondary label colour (window text at half strength).
    void setColor(const QColor& color);
    QColor color() const;
    // The width the whole text needs, rounded up.
    int fittingWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    QColor color_;
};

}  // namespace ovrin::viewer
