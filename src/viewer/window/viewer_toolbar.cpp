#include "viewer/window/viewer_toolbar.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QToolBar>
#include <algorithm>

#include "viewer/window/chrome_pill_button.h"
#include "viewer/window/chrome_style.h"
#include "viewer/window/display_tabs.h"
#include "viewer/window/stats_label.h"

namespace ovrin::viewer {

// The toolbar's one widget. Its minimum is what must stay (tabs and "more"), not the sum of
// every pill, so the window can be narrower than the whole toolbar; a new width hides or shows
// pills before the row's layout places them.
class ViewerToolbarController::Row : public QWidget {
  public:
    explicit Row(ViewerToolbarController* owner) : owner_(owner) {}
    QSize minimumSizeHint() const override {
        return {owner_->minimumWidth(), QWidget::minimumSizeHint().height()};
    }

  protected:
    bool event(QEvent* e) override {
        // Before the layout reacts to the new size or to a changed item.
        if (e->type() == QEvent::Resize || e->type() == QEvent::LayoutRequest)
            owner_->fitToWidth(width());
        return QWidget::event(e);
    }

  private:
    ViewerToolbarController* owner_;
};

std::vector<ViewerToolDef> ViewerToolbarController::defaultTools() {
    return {
        {"quality", "画质", false, std::nullopt}, {"keys", "按键", false, std::nullopt},
        {"game", "游戏", false, std::nullopt},    {"audio", "声音", false, std::nullopt},
        {"stats", "统计", false, std::nullopt},   {"fullscreen", "全屏", false, std::nullopt},
        {"more", "更多", false, std::nullopt},
    };
}

ViewerToolbarController::ViewerToolbarController(QObject* parent) : QObject(parent) {
    toolbar_ = new QToolBar();
    toolbar_->setObjectName(QString::fromLatin1(kToolbarIdentifier));
    // Not customisable: it cannot be moved, floated or switched off from a context menu.
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar_->setFocusPolicy(Qt::NoFocus);
    toolbar_->toggleViewAction()->setVisible(false);

    // The items live in one row widget so that a rebuild reorders widgets that stay alive.
    row_ = new Row(this);
    row_->setFocusPolicy(Qt::NoFocus);
    row_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    rowLayout_ = new QHBoxLayout(row_);
    rowLayout_->setContentsMargins(6, 3, 6, 3);
    rowLayout_->setSpacing(6);
    toolbar_->addWidget(row_);

    statsField_ = new StatsLabel(row_);
    statsField_->setFont(chrome::statsFont(11.5));
    // First to give up width when the row is short: it then shows fewer parts, or none.
    statsField_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    statsField_->setVisible(false);

    spacer_ = new QWidget(row_);
    spacer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

    toolOrder_.clear();
    displayTabs_ = new DisplayTabsView(false, row_);
    displayTabs_->setAccessibleName(QStringLiteral("显示屏"));
    QPointer<ViewerToolbarController> self(this);
    displayTabs_->onSelect = [self](uint32_t id) {
        if (self && self->onCommand) self->onCommand(id);
    };

    for (const auto& tool : defaultTools()) {
        pillFor(tool);
        tools_[tool.tool] = tool;
        toolOrder_.push_back(tool.tool);
    }
    rebuildItems();
}

ViewerToolbarController::~ViewerToolbarController() {
    // A toolbar no window took over is ours to delete.
    if (toolbar_ && !toolbar_->parent()) delete toolbar_.data();
}

ChromePillButton* ViewerToolbarController::pillFor(const ViewerToolDef& tool) {
    auto it = buttons_.find(tool.tool);
    if (it != buttons_.end() && it->second) return it->second;
    auto* pill = new ChromePillButton(tool.tool, QString::fromStdString(tool.label), false, row_);
    pill->setVisible(false);
    pill->configure(tool);
    connect(pill, &QAbstractButton::clicked, this, [this, pill] { buttonClicked(pill); });
    buttons_[tool.tool] = pill;
    return pill;
}

ChromePillButton* ViewerToolbarController::button(const std::string& tool) const {
    auto it = buttons_.find(tool);
    return it == buttons_.end() ? nullptr : it->second.data();
}

void ViewerToolbarController::update(const ViewerUIModel& model) {
    displayTabs_->update(model.displays, model.displays.size() > 3);
    const bool has = !model.displays.empty();
    if (has != hasDisplays_) {
        hasDisplays_ = has;
        rebuildItems();
    }
    if (model.toolbar.empty()) return;
    std::vector<std::string> order;
    order.reserve(model.toolbar.size());
    for (const auto& tool : model.toolbar) {
        ChromePillButton* pill = pillFor(tool);
        pill->configure(tool);
        pill->adjustSize();
        order.push_back(tool.tool);
        tools_[tool.tool] = tool;
    }
    // A new label may change what fits.
    fitToWidth(row_->width());
    if (order == toolOrder_) return;
    toolOrder_ = std::move(order);
    rebuildItems();
}

void ViewerToolbarController::setStats(const QString& text, bool showStats, bool gameMode) {
    QString shown;
    if (gameMode) shown = QStringLiteral("游戏模式");
    if (showStats && !text.isEmpty()) {
        if (!shown.isEmpty()) shown += QStringLiteral(" \u00B7 ");
        shown += text;
    }
    statsField_->setText(shown);
    statsField_->setVisible(!shown.isEmpty());
}

std::vector<QString> ViewerToolbarController::itemIdentifiers() const {
    std::vector<QString> ids;
    if (hasDisplays_) ids.emplace_back(QString::fromLatin1(kDisplaysItemIdentifier));
    ids.emplace_back(QString::fromLatin1(kStatsItemIdentifier));
    ids.emplace_back(QString::fromLatin1(kFlexibleSpaceItemIdentifier));
    for (const auto& tool : toolOrder_) {
        ids.emplace_back(QString::fromLatin1(kToolItemPrefix) + QString::fromStdString(tool));
    }
    return ids;
}

QWidget* ViewerToolbarController::makeItem(const QString& identifier) const {
    if (identifier == QLatin1String(kDisplaysItemIdentifier)) return displayTabs_;
    if (identifier == QLatin1String(kStatsItemIdentifier)) return statsField_;
    if (identifier == QLatin1String(kFlexibleSpaceItemIdentifier)) return spacer_;
    const QString prefix = QString::fromLatin1(kToolItemPrefix);
    if (identifier.startsWith(prefix)) return button(identifier.mid(prefix.size()).toStdString());
    return nullptr;
}

void ViewerToolbarController::rebuildItems() {
    ++rebuildCount_;
    // Painting stays off while the row is taken apart and put together again.
    row_->setUpdatesEnabled(false);
    std::vector<QWidget*> previous;
    while (QLayoutItem* item = rowLayout_->takeAt(0)) {
        if (item->widget()) previous.push_back(item->widget());
        delete item;
    }
    std::vector<QWidget*> placed;
    for (const QString& id : itemIdentifiers()) {
        QWidget* w = makeItem(id);
        if (!w) continue;
        rowLayout_->addWidget(w, 0, Qt::AlignVCenter);
        placed.push_back(w);
    }
    for (QWidget* w : previous) {
        if (std::find(placed.begin(), placed.end(), w) == placed.end()) w->setVisible(false);
    }
    // Pills and the spacer show whenever placed; the tabs and the statistics keep their own
    // visibility (hidden when empty).
    for (QWidget* w : placed) {
        if (w != displayTabs_ && w != statsField_) w->setVisible(true);
    }
    overflow_.clear();
    fitToWidth(row_->width());
    row_->setUpdatesEnabled(true);
}

int ViewerToolbarController::leastWidth() const {
    rowLayout_->activate();
    return toolbar_->minimumSizeHint().width();
}

int ViewerToolbarController::minimumWidth() const {
    const QMargins m = rowLayout_->contentsMargins();
    int width = m.left() + m.right();
    if (hasDisplays_ && !displayTabs_->isHidden())
        width += displayTabs_->sizeHint().width() + rowLayout_->spacing();
    if (std::find(toolOrder_.begin(), toolOrder_.end(), "more") != toolOrder_.end())
        if (ChromePillButton* more = button("more"))
            width += more->sizeHint().width() + rowLayout_->spacing();
    return width;
}

void ViewerToolbarController::fitToWidth(int width) {
    // Every item at its least: the statistics text gives way before any pill.
    const int spacing = rowLayout_->spacing();
    int used = minimumWidth();
    if (!statsField_->isHidden()) used += statsField_->minimumSizeHint().width() + spacing;
    std::vector<std::string> hidden;
    bool full = false;
    for (const auto& tool : toolOrder_) {
        ChromePillButton* pill = button(tool);
        if (!pill || tool == "more") continue;
        const int need = pill->sizeHint().width() + spacing;
        if (!full && used + need <= width) {
            used += need;
        } else {
            full = true;  // the pills after one that does not fit go too, keeping the order
            hidden.push_back(tool);
        }
    }
    for (const auto& tool : toolOrder_) {
        if (ChromePillButton* pill = button(tool)) {
            const bool hide = std::find(hidden.begin(), hidden.end(), tool) != hidden.end();
            if (pill->isHidden() != hide) pill->setVisible(!hide);
        }
    }
    if (hidden != overflow_) {
        overflow_ = std::move(hidden);
        row_->updateGeometry();
    }
}

std::vector<ViewerMenuEntry> ViewerToolbarController::overflowEntries(
    const ViewerUIModel& model) const {
    std::vector<ViewerToolDef> hidden;
    for (const auto& name : overflow_)
        if (auto it = tools_.find(name); it != tools_.end()) hidden.push_back(it->second);
    return overflowMenuEntries(hidden, model);
}

void ViewerToolbarController::buttonClicked(ChromePillButton* pill) {
    if (const auto& kind = pill->menuKind()) {
        if (onMenu) onMenu(*kind, pill);
    } else if (const auto id = pill->cmdId()) {
        if (onCommand) onCommand(*id);
    }
}

}  // namespace ovrin::viewer
