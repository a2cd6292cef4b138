#pragma once
// The row of tabs that switches the stream between the host's displays, on the light window
// toolbar (following the system palette, light or dark) or on the dark full-screen panel.
#include <QAbstractButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "viewer/viewer_ui_model.h"

class QHBoxLayout;

namespace ovrin::viewer {

// One tab. It never takes keyboard focus; hover looks change only while its window is active.
class DisplayTabButton : public QAbstractButton {
    Q_OBJECT
  public:
    DisplayTabButton(const ViewerDisplayTab& tab, const QString& title, bool darkSurface,
                     QWidget* parent = nullptr);

    void applyAppearance();

    uint32_t cmdId() const { return cmdId_; }
    bool isCurrent() const { return isCurrent_; }
    bool darkSurface() const { return darkSurface_; }
    bool hovered() const { return hovered_; }
    const QString& title() const { return title_; }
    // The dark look: the dark surface, or the toolbar under a dark system palette.
    bool darkLook() const;
    QColor textColor() const { return text_; }
    QColor background() const { return background_; }
    // Transparent when no border is drawn.
    QColor border() const { return border_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    uint32_t cmdId_ = 0;
    bool isCurrent_ = false;
    bool darkSurface_ = false;
    bool hovered_ = false;
    QString title_;
    QColor text_;
    QColor background_;
    QColor border_;
};

// The row: one DisplayTabButton per display, hidden when there are none. A click on a tab other
// than the current one calls `onSelect` with that tab's command id.
class DisplayTabsView : public QWidget {
    Q_OBJECT
  public:
    explicit DisplayTabsView(bool darkSurface, QWidget* parent = nullptr);

    using QWidget::update;
    // Shows `tabs`, each titled with its short label when `useShort` is set. Does nothing when
    // both equal what is shown, so an unchanged model keeps the buttons (and their hover).
    void update(const std::vector<ViewerDisplayTab>& tabs, bool useShort);

    std::function<void(uint32_t)> onSelect;

    bool darkSurface() const { return darkSurface_; }
    const std::vector<ViewerDisplayTab>& shown() const { return shown_; }
    bool useShort() const { return useShort_; }
    std::vector<DisplayTabButton*> buttons() const;

  private:
    void clicked(DisplayTabButton* tab);

    bool darkSurface_ = false;
    std::vector<ViewerDisplayTab> shown_;
    bool useShort_ = false;
    QHBoxLayout* row_ = nullptr;
};

}  // namespace ovrin::viewer
