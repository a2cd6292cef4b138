#pragma once
// ViewerToolbarController: the viewer window's toolbar row. From left to right: the host's
// display tabs (only when the host reports displays), the statistics text, flexible space, and
// one pill per tool of the UI model's `toolbar` list. A click on "quality", "keys" or "more" asks
// the owner to open that menu under the pill (`onMenu`); any other pill sends its command id
// (`onCommand`).
//
// The owner puts toolbar() into its window (QMainWindow::addToolBar takes it over) and hides it
// in full screen, where the edge chrome takes over. Items are rebuilt only when the tool order or
// the presence of display tabs changes; any other model update changes the pills in place, so
// nothing flickers and hover states survive. GUI thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QToolBar>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "viewer/viewer_ui_model.h"

class QHBoxLayout;

namespace ovrin::viewer {

class ChromePillButton;
class DisplayTabsView;
class StatsLabel;

class ViewerToolbarController : public QObject {
    Q_OBJECT
  public:
    static constexpr const char* kToolbarIdentifier = "ovrin.viewer.toolbar";
    static constexpr const char* kDisplaysItemIdentifier = "ovrin.viewer.displays";
    static constexpr const char* kStatsItemIdentifier = "ovrin.viewer.stats";
    static constexpr const char* kFlexibleSpaceItemIdentifier = "ovrin.viewer.flexible-space";
    static constexpr const char* kToolItemPrefix = "ovrin.viewer.tool.";

    // The tools shown until a model with a non-empty toolbar arrives (no command ids yet:
    // "quality", "keys" and "more" already ask for their menus, the others do nothing).
    static std::vector<ViewerToolDef> defaultTools();

    explicit ViewerToolbarController(QObject* parent = nullptr);
    ~ViewerToolbarController() override;

    // The toolbar. Deleted with the controller unless a window has taken it over.
    QToolBar* toolbar() const { return toolbar_; }

    // Applies a model: the display tabs (short labels above 3 displays) and, when the model's
    // toolbar list is not empty, the pills and their order.
    void update(const ViewerUIModel& model);
    // "游戏模式" in game mode, then `text` when statistics are shown (joined by " · "); the
    // field hides when the result is empty.
    void setStats(const QString& text, bool showStats, bool gameMode);

    // Identifiers of the items in order: displays (when any), statistics, flexible space, and
    // kToolItemPrefix + tool name for each tool shown.
    std::vector<QString> itemIdentifiers() const;
    // The widget of one item, or null for an identifier with no item (e.g. a tool without pill).
    QWidget* makeItem(const QString& identifier) const;

    std::function<void(uint32_t)> onCommand;
    // Menu kind ("quality", "keys" or "full") and the pill to anchor the menu at.
    std::function<void(const std::string&, QWidget*)> onMenu;

    // Every pill made so far by tool name, shown or not (the owner anchors menus at "more").
    ChromePillButton* button(const std::string& tool) const;
    const std::vector<std::string>& toolOrder() const { return toolOrder_; }
    DisplayTabsView* displayTabs() const { return displayTabs_; }
    StatsLabel* statsField() const { return statsField_; }
    bool hasDisplays() const { return hasDisplays_; }
    // How many times the items were rebuilt (an unchanged order must not rebuild).
    int rebuildCount() const { return rebuildCount_; }

    // The least width of the whole toolbar as it stands now: the row is laid out afresh first,
    // as new tabs or pills would otherwise reach the toolbar's own size hints only later.
    int leastWidth() const;

    // The tools whose pills do not fit the row's width, in toolbar order. A row too short for
    // everything first shortens the statistics text by whole parts, then hides pills from the end
    // ("more" stays); what they did is then found in the "more" menu (`overflowEntries`).
    const std::vector<std::string>& overflow() const { return overflow_; }
    // Menu rows standing for the hidden pills, for the end of the "more" menu: "quality" and
    // "keys" as submenus of their menus in `model`, the others as their command (checked when
    // the tool is on). Empty when everything fits.
    std::vector<ViewerMenuEntry> overflowEntries(const ViewerUIModel& model) const;

  private:
    class Row;
    ChromePillButton* pillFor(const ViewerToolDef& tool);
    void rebuildItems();
    void buttonClicked(ChromePillButton* pill);
    // Shows the pills that fit `width` and hides the rest (see `overflow`).
    void fitToWidth(int width);
    // The narrowest the row can be: display tabs, the "more" pill and the margins.
    int minimumWidth() const;

    QPointer<QToolBar> toolbar_;
    Row* row_ = nullptr;
    QHBoxLayout* rowLayout_ = nullptr;
    QWidget* spacer_ = nullptr;
    StatsLabel* statsField_ = nullptr;
    std::map<std::string, QPointer<ChromePillButton>> buttons_;
    std::vector<std::string> toolOrder_;
    std::map<std::string, ViewerToolDef> tools_;  // the latest definition of every tool
    std::vector<std::string> overflow_;
    DisplayTabsView* displayTabs_ = nullptr;
    bool hasDisplays_ = false;
    int rebuildCount_ = 0;
};

}  // namespace ovrin::viewer
