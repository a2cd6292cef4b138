#pragma once
// ChromePillButton: the rounded tool button of the window toolbar (light surface, following the
// system palette) and of the full-screen edge panel (dark surface, fixed colours).
//
// A pill stands for one tool of the UI model. A click either asks the owner to open a menu
// (menuKind set: "quality", "keys", "full") or runs a command (cmdId); the owner decides which
// by reading those after `clicked()`. The pill never takes keyboard focus, so keys keep going to
// the viewer view. Hover looks change only while the pill's window is active.
#include <QAbstractButton>
#include <QColor>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "viewer/viewer_ui_model.h"

namespace ovrin::viewer {

// The menu a tool opens instead of sending a command: "quality" and "keys" open the menus of
// those names, "more" opens "full"; any other tool none.
std::optional<std::string> menuKindForTool(std::string_view toolName);
// The symbol drawn for a tool in its on (`active`) or off state ("circle" for unknown tools).
QString symbolNameForTool(std::string_view toolName, bool active);
// Menu rows standing for pills a row had no room for, for the end of a "more" menu: "quality"
// and "keys" as submenus of their menus in `model`, the others as their command (checked when
// the tool is on).
std::vector<ViewerMenuEntry> overflowMenuEntries(const std::vector<ViewerToolDef>& hidden,
                                                 const ViewerUIModel& model);

class ChromePillButton : public QAbstractButton {
    Q_OBJECT
  public:
    // `toolName` is "collapse" for the edge panel's collapse button.
    ChromePillButton(std::string toolName, const QString& title, bool darkSurface,
                     QWidget* parent = nullptr);

    // Applies a tool of the model: command id, menu kind, title, symbol, highlight, tooltip.
    void configure(const ViewerToolDef& tool);
    // Replaces the symbol (the collapse button's chevron); empty for none. `pointSize` is the
    // symbol's nominal size: the icon box is that plus 2.
    void setSymbol(const QString& symbolName, int pointSize = 12);
    void setTitle(const QString& title);
    // Recomputes tint and background from the surface and the state.
    void applyAppearance();

    const std::string& toolName() const { return toolName_; }
    std::optional<uint32_t> cmdId() const { return cmdId_; }
    const std::optional<std::string>& menuKind() const { return menuKind_; }
    bool isActiveHighlight() const { return isActiveHighlight_; }
    bool darkSurface() const { return darkSurface_; }
    bool dangerHover() const { return dangerHover_; }
    bool hovered() const { return hovered_; }
    const QString& title() const { return title_; }
    const QString& symbolName() const { return symbol_; }
    QColor tint() const { return tint_; }
    QColor background() const { return background_; }
    // Icon, gap and title as laid out inside the pill, before the pill's own padding.
    double contentWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    bool hasIcon() const;

    std::string toolName_;
    std::optional<uint32_t> cmdId_;
    std::optional<std::string> menuKind_;
    bool isActiveHighlight_ = false;
    bool darkSurface_ = false;
    bool dangerHover_ = false;
    bool hovered_ = false;
    QString title_;
    QString symbol_;
    int iconBox_ = 14;
    QColor tint_;
    QColor background_;
};

}  // namespace ovrin::viewer
