#pragma once
// EdgeChromeView: the full-screen stand-in for the window toolbar. Collapsed, it is a small dark
// tab hanging from the top edge of the viewer view, with a chevron and (when statistics are on)
// the statistics text; the tab can be dragged along the edge. A click opens it into a dark panel
// with the host's display tabs, the statistics, the model's `panel` pills and a collapse button;
// the panel closes 0.7 s after the pointer leaves it.
//
// It is a child of the viewer view, created hidden; the owner shows it (full screen, toolbar on,
// not in game mode), applies each model with update(), feeds setStats(), and calls layoutAtEdge()
// whenever the view lays out. While visible it takes every mouse press, release, move, wheel and
// context-menu event over itself, so none reaches the view behind it (which would send them to
// the host). It never takes keyboard focus. GUI thread only.
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewer/viewer_ui_model.h"
#include "viewer/window/chrome_geometry.h"
#include "viewer/window/one_shot_timer.h"

class QHBoxLayout;

namespace ovrin::viewer {

class ChromePillButton;
class DisplayTabsView;
class StatsLabel;

class EdgeChromeView : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kCollapseDelay{700};

    // `collapseTimer` drives the collapse delay; none means a real timer (tests inject their own).
    explicit EdgeChromeView(QWidget* parent = nullptr,
                            std::unique_ptr<OneShotTimer> collapseTimer = {});
    ~EdgeChromeView() override;

    using QWidget::update;
    // Applies a model: statistics switch, edge position (limited to [0, 1]), panel tools and
    // display tabs; rebuilds the panel and places the chrome.
    void update(const ViewerUIModel& model, const QString& statsText);
    void setStats(const QString& text, bool showStats);
    // Opens or closes the panel (closing also drops a pending collapse); with `relayout` the
    // chrome is placed again at once.
    void setExpanded(bool expanded, bool relayout);
    // Places the chrome at the top edge of its parent, centred at `edgePos` of its width.
    void layoutAtEdge();
    // Starts (or restarts) the 0.7 s collapse delay.
    void scheduleCollapse();
    void cancelCollapse();

    // Set by the owner while a menu opened from the chrome is on screen: leaving the panel then
    // starts no collapse. Afterwards the owner clears it and calls scheduleCollapse() when the
    // panel is still open and pointerInside() is false.
    void setMenuOpen(bool open) { menuOpen_ = open; }
    bool menuOpen() const { return menuOpen_; }
    bool pointerInside() const;

    std::function<void(uint32_t)> onCommand;
    // Menu kind and the pill to anchor the menu at; the panel stays open.
    std::function<void(const std::string&, QWidget*)> onMenu;
    // The new edge position after the tab was dragged, once per drag, on release.
    std::function<void(double)> onEdgePosChanged;

    bool expanded() const { return expanded_; }
    double edgePos() const { return edgePos_; }
    bool showStats() const { return showStats_; }
    const QString& statsText() const { return statsText_; }
    bool collapsePending() const { return collapseTimer_->isActive(); }
    bool dragging() const { return didDrag_; }
    QWidget* tabContainer() const { return tabContainer_; }
    StatsLabel* tabStatsLabel() const { return tabStatsLabel_; }
    QWidget* tabChevron() const { return tabChevron_; }
    QWidget* panelContainer() const { return panelContainer_; }
    StatsLabel* panelStatsLabel() const { return panelStatsLabel_; }
    DisplayTabsView* panelDisplayTabs() const { return panelDisplayTabs_; }
    const std::vector<ChromePillButton*>& panelButtons() const { return panelButtons_; }
    // The panel's pill of `tool`, or null.
    ChromePillButton* panelButton(const std::string& tool) const;
    // The tools whose pills the open panel had no room for, in panel order: a panel too narrow
    // for everything first shortens the statistics by whole parts, then hides pills from the end
    // ("more" and the collapse button stay); what they did is found in the "more" menu
    // (`overflowEntries`).
    const std::vector<std::string>& overflow() const { return overflow_; }
    std::vector<ViewerMenuEntry> overflowEntries(const ViewerUIModel& model) const;
    ChromePillButton* collapseButton() const { return collapseBtn_; }

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void buildTab();
    void buildPanel();
    void rebuildPanel();
    // Shows the pills that fit a panel `room` wide and hides the rest (see `overflow`).
    void fitPanel(double room);
    void updateStatsLabels();
    // The width the open panel keeps for its statistics; `opening` starts it afresh.
    void reservePanelStats(bool opening);
    bool statsShown() const { return showStats_ && !statsText_.isEmpty(); }
    void panelButtonClicked(ChromePillButton* pill);
    void collapseClicked();
    void open();

    bool expanded_ = false;
    double edgePos_ = 0.5;
    bool showStats_ = false;
    QString statsText_;
    std::vector<ViewerToolDef> panelDefs_;
    std::vector<ViewerDisplayTab> displays_;
    bool menuOpen_ = false;
    std::unique_ptr<OneShotTimer> collapseTimer_;

    QWidget* tabContainer_ = nullptr;
    StatsLabel* tabStatsLabel_ = nullptr;
    QWidget* tabChevron_ = nullptr;

    // The press on the collapsed tab in progress.
    bool pressed_ = false;
    double dragStartScreenX_ = 0;
    double dragStartFrameX_ = 0;
    bool didDrag_ = false;

    QWidget* panelContainer_ = nullptr;
    QHBoxLayout* panelStack_ = nullptr;
    DisplayTabsView* panelDisplayTabs_ = nullptr;
    StatsLabel* panelStatsLabel_ = nullptr;
    std::vector<ChromePillButton*> panelButtons_;
    std::vector<std::string> overflow_;
    // Where the open panel was placed, in a view how wide: while it stays open it is laid out
    // again from there, so its pills keep their places.
    std::optional<chrome::Rect> openFrame_;
    double openViewWidth_ = 0;
    ChromePillButton* collapseBtn_ = nullptr;
};

}  // namespace ovrin::viewer
