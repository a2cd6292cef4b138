#include "viewer/window/edge_chrome_view.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "viewer/window/chrome_geometry.h"
#include "viewer/window/chrome_icons.h"
#include "viewer/window/chrome_pill_button.h"
#include "viewer/window/chrome_style.h"
#include "viewer/window/display_tabs.h"
#include "viewer/window/stats_label.h"

namespace ovrin::viewer {
namespace {

// A dark plate hanging from the top edge: square upper corners, rounded lower ones, a hairline
// border. Draws only; mouse events go to the chrome.
class EdgeSurface final : public QWidget {
  public:
    EdgeSurface(QColor fill, QColor border, double radius, QWidget* parent)
        : QWidget(parent), fill_(fill), border_(border), radius_(radius) {
        setFocusPolicy(Qt::NoFocus);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
        const double d = 2 * radius_;
        QPainterPath path;
        path.moveTo(r.topLeft());
        path.lineTo(r.topRight());
        path.lineTo(r.right(), r.bottom() - radius_);
        path.arcTo(QRectF(r.right() - d, r.bottom() - d, d, d), 0, -90);
        path.lineTo(r.left() + radius_, r.bottom());
        path.arcTo(QRectF(r.left(), r.bottom() - d, d, d), 270, -90);
        path.closeSubpath();
        p.setPen(QPen(border_, 0.5));
        p.setBrush(fill_);
        p.drawPath(path);
    }

  private:
    QColor fill_, border_;
    double radius_;
};

// A symbol drawn into its own bounds, scaled down proportionally, centred.
class SymbolView final : public QWidget {
  public:
    SymbolView(QString symbol, QColor tint, QWidget* parent)
        : QWidget(parent), symbol_(std::move(symbol)), tint_(tint) {
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(0, 0, chromeSymbol(symbol_, size(), tint_, devicePixelRatioF()));
    }

  private:
    QString symbol_;
    QColor tint_;
};

// How many figures (runs of digits) `text` holds.
int figureCount(const QString& text) {
    int n = 0;
    bool inFigure = false;
    for (QChar ch : text) {
        const bool digit = ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
        if (digit && !inFigure) ++n;
        inFigure = digit || (inFigure && ch == QLatin1Char('.'));
    }
    return n;
}

}  // namespace

EdgeChromeView::EdgeChromeView(QWidget* parent, std::unique_ptr<OneShotTimer> collapseTimer)
    : QWidget(parent),
      collapseTimer_(collapseTimer ? std::move(collapseTimer) : makeQtOneShotTimer()) {
    setFocusPolicy(Qt::NoFocus);
    // The arrow over the whole chrome, never the remote cursor image of the view.
    setCursor(Qt::ArrowCursor);
    // Button-less moves are tracked here so that they end here instead of reaching the view.
    setMouseTracking(true);
    setAttribute(Qt::WA_NoMousePropagation);
    collapseBtn_ = new ChromePillButton("collapse", QStringLiteral("收起"), true, this);
    panelDisplayTabs_ = new DisplayTabsView(true, this);
    buildTab();
    buildPanel();
    setExpanded(false, false);
    QWidget::setVisible(false);
}

EdgeChromeView::~EdgeChromeView() {
    collapseTimer_->cancel();
}

void EdgeChromeView::buildTab() {
    tabContainer_ = new EdgeSurface(chrome::grey(0.12, 0.88), chrome::grey(1.0, 0.14), 6, this);
    // The whole tab is one target: label and chevron never take the click.
    tabContainer_->setAttribute(Qt::WA_TransparentForMouseEvents);
    tabStatsLabel_ = new StatsLabel(tabContainer_);
    tabStatsLabel_->setVisible(false);
    tabStatsLabel_->setFont(chrome::statsFont(11, QFont::Medium));
    tabStatsLabel_->setColor(chrome::grey(0.92));
    tabStatsLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    tabChevron_ = new SymbolView(QStringLiteral("chevron.down"), chrome::grey(0.82), tabContainer_);
}

void EdgeChromeView::buildPanel() {
    panelContainer_ = new EdgeSurface(chrome::grey(0.11, 0.93), chrome::grey(1.0, 0.15), 8, this);
    panelStatsLabel_ = new StatsLabel(panelContainer_);
    panelStatsLabel_->setFont(chrome::statsFont(11.5));
    panelStatsLabel_->setColor(chrome::grey(0.78));
    panelStatsLabel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    QPointer<EdgeChromeView> self(this);
    panelDisplayTabs_->setParent(panelContainer_);
    panelDisplayTabs_->onSelect = [self](uint32_t id) {
        if (!self) return;
        self->cancelCollapse();
        if (self->expanded_) self->setExpanded(false, true);
        if (self->onCommand) self->onCommand(id);
    };

    collapseBtn_->setParent(panelContainer_);
    collapseBtn_->setSymbol(QStringLiteral("chevron.up"), 11);
    collapseBtn_->setToolTip(QStringLiteral("收起"));
    connect(collapseBtn_, &QAbstractButton::clicked, this, [this] { collapseClicked(); });

    panelStack_ = new QHBoxLayout(panelContainer_);
    // Room the controls do not take goes between the display tabs and the statistics: a panel
    // kept wider than it needs (see layoutAtEdge) keeps its tabs at its left end and its pills at
    // its right end, where they were.
    panelStack_->setContentsMargins(10, 0, 10, 0);
    panelStack_->setSpacing(4);
    rebuildPanel();
}

void EdgeChromeView::setExpanded(bool expanded, bool relayout) {
    const bool opening = expanded && !expanded_;
    expanded_ = expanded;
    // Opened afresh, the panel is placed afresh.
    if (opening || !expanded) openFrame_.reset();
    if (opening) reservePanelStats(true);
    tabContainer_->setVisible(!expanded);
    panelContainer_->setVisible(expanded);
    if (!expanded) collapseTimer_->cancel();
    if (relayout) layoutAtEdge();
}

void EdgeChromeView::update(const ViewerUIModel& model, const QString& statsText) {
    showStats_ = model.showStats;
    edgePos_ = chrome::clampEdgePos(model.edgePos);
    statsText_ = statsText;
    panelDefs_ = model.panel;
    displays_ = model.displays;
    rebuildPanel();
    updateStatsLabels();
    layoutAtEdge();
}

void EdgeChromeView::rebuildPanel() {
    while (QLayoutItem* item = panelStack_->takeAt(0)) delete item;
    for (ChromePillButton* pill : panelButtons_) {
        pill->hide();
        // Later: the click that led here may still be running in this pill.
        pill->deleteLater();
    }
    panelButtons_.clear();

    panelDisplayTabs_->update(displays_, true);
    panelStack_->addWidget(panelDisplayTabs_, 0, Qt::AlignVCenter);
    // 10 after the tabs instead of the usual 4.
    if (!displays_.empty()) panelStack_->addSpacing(6);
    panelStack_->addStretch(1);

    panelStatsLabel_->setText(statsText_);
    panelStatsLabel_->setVisible(statsShown());
    reservePanelStats(false);
    panelStack_->addWidget(panelStatsLabel_, 0, Qt::AlignVCenter);

    for (const auto& def : panelDefs_) {
        auto* pill = new ChromePillButton(def.tool, QString::fromStdString(def.label), true,
                                          panelContainer_);
        pill->configure(def);
        // Hidden in so many words until the panel is fitted: a pill merely not shown yet would
        // be shown by the layout on the event loop's next turn, also one the panel has no room
        // for.
        pill->setVisible(false);
        connect(pill, &QAbstractButton::clicked, this, [this, pill] { panelButtonClicked(pill); });
        panelButtons_.push_back(pill);
        panelStack_->addWidget(pill, 0, Qt::AlignVCenter);
    }
    panelStack_->addWidget(collapseBtn_, 0, Qt::AlignVCenter);
}

void EdgeChromeView::updateStatsLabels() {
    // Shown or not once the tab is laid out: it depends on the room the edge leaves.
    tabStatsLabel_->setText(statsText_);
}

void EdgeChromeView::setStats(const QString& text, bool showStats) {
    statsText_ = text;
    showStats_ = showStats;
    panelStatsLabel_->setText(text);
    panelStatsLabel_->setVisible(statsShown());
    reservePanelStats(false);
    updateStatsLabels();
    layoutAtEdge();
}

void EdgeChromeView::reservePanelStats(bool opening) {
    // While the panel is open its statistics keep the widest width they had, so the pills
    // beside them stay in place as the figures change. A figure gains a digit now and then
    // (9 → 10 fps, 0.9 → 12 ms), several at once when a stream starts: from the start there is
    // room for one more digit in each figure.
    int reserve = 0;
    if (statsShown()) {
        const int need = panelStatsLabel_->fittingWidth();
        reserve = opening ? need + static_cast<int>(std::ceil(panelStatsLabel_->digitWidth() *
                                                              figureCount(statsText_)))
                          : std::max(need, panelStatsLabel_->reservedWidth());
    }
    panelStatsLabel_->setReservedWidth(reserve);
}

void EdgeChromeView::layoutAtEdge() {
    QWidget* parent = parentWidget();
    if (!parent) return;
    const double W = parent->width();
    const double H = parent->height();
    if (expanded_) {
        const bool keep = openFrame_ && openViewWidth_ == W;
        fitPanel(chrome::edgePanelRoom(W, keep ? openFrame_ : std::nullopt));
        panelStack_->activate();
        const double fit = panelStack_->sizeHint().width();
        const auto frame = keep ? chrome::edgePanelKeepLayout(W, H, fit, *openFrame_)
                                : chrome::edgePanelLayout(W, H, edgePos_, fit);
        if (!frame) return;
        openFrame_ = frame;
        openViewWidth_ = W;
        setGeometry(chrome::toTopDown(*frame, H));
        panelContainer_->setGeometry(rect());
        return;
    }
    // The tab's statistics show whole parts as far as the edge has room, or not at all.
    std::optional<double> labelWidth;
    if (statsShown()) {
        const QString shown = tabStatsLabel_->textFor(chrome::edgeTabLabelRoom(W));
        if (!shown.isEmpty()) labelWidth = tabStatsLabel_->widthOf(shown);
    }
    tabStatsLabel_->setVisible(labelWidth.has_value());
    const auto f = chrome::edgeTabLayout(W, H, edgePos_, labelWidth);
    if (!f) return;
    setGeometry(chrome::toTopDown(f->frame, H));
    tabContainer_->setGeometry(rect());
    const double h = f->frame.height;
    if (f->label) tabStatsLabel_->setGeometry(chrome::toTopDown(*f->label, h));
    tabChevron_->setGeometry(chrome::toTopDown(f->chevron, h));
}

void EdgeChromeView::fitPanel(double room) {
    // Every item at its least: the statistics give way before any pill. Worked out before any
    // pill is shown or hidden, so a pill that stays keeps its hover. New pills come hidden and
    // are shown here, so the panel is measured with them right away, and those it has no room
    // for stay hidden.
    panelStack_->invalidate();
    const int spacing = panelStack_->spacing();
    int need = panelStack_->minimumSize().width();
    for (ChromePillButton* pill : panelButtons_)
        if (pill->isHidden()) need += pill->sizeHint().width() + spacing;
    // The statistics ask for no width of their own, only the spacing beside them: without room
    // for that they are hidden, so that they never take a pill's place.
    if (!panelStatsLabel_->isHidden()) need -= spacing;
    std::vector<ChromePillButton*> hide;
    for (auto it = panelButtons_.rbegin(); it != panelButtons_.rend() && need > room; ++it) {
        if ((*it)->toolName() == "more") continue;
        hide.push_back(*it);
        need -= (*it)->sizeHint().width() + spacing;
    }
    const bool stats = statsShown() && need + spacing <= room;
    if (panelStatsLabel_->isHidden() == stats) panelStatsLabel_->setVisible(stats);
    overflow_.clear();
    for (ChromePillButton* pill : panelButtons_) {
        const bool hidden = std::find(hide.begin(), hide.end(), pill) != hide.end();
        if (pill->isHidden() != hidden) pill->setVisible(!hidden);
        if (hidden) overflow_.push_back(pill->toolName());
    }
}

ChromePillButton* EdgeChromeView::panelButton(const std::string& tool) const {
    for (ChromePillButton* pill : panelButtons_)
        if (pill->toolName() == tool) return pill;
    return nullptr;
}

std::vector<ViewerMenuEntry> EdgeChromeView::overflowEntries(const ViewerUIModel& model) const {
    std::vector<ViewerToolDef> hidden;
    for (const auto& name : overflow_)
        for (const ViewerToolDef& def : panelDefs_)
            if (def.tool == name) hidden.push_back(def);
    return overflowMenuEntries(hidden, model);
}

void EdgeChromeView::scheduleCollapse() {
    QPointer<EdgeChromeView> self(this);
    collapseTimer_->start(kCollapseDelay, [self] {
        if (self && self->expanded_ && !self->menuOpen_) self->setExpanded(false, true);
    });
}

void EdgeChromeView::cancelCollapse() {
    collapseTimer_->cancel();
}

bool EdgeChromeView::pointerInside() const {
    return isVisible() && rect().contains(mapFromGlobal(QCursor::pos()));
}

void EdgeChromeView::panelButtonClicked(ChromePillButton* pill) {
    cancelCollapse();
    if (const auto& kind = pill->menuKind()) {
        if (onMenu) onMenu(*kind, pill);
    } else if (const auto id = pill->cmdId()) {
        if (expanded_) setExpanded(false, true);
        if (onCommand) onCommand(*id);
    }
}

void EdgeChromeView::collapseClicked() {
    cancelCollapse();
    if (expanded_) setExpanded(false, true);
}

void EdgeChromeView::open() {
    setExpanded(true, true);
    // No collapse yet: the panel stays until the pointer has been in it and left, or a command
    // closes it.
}

void EdgeChromeView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!isActiveWindow()) return;
    cancelCollapse();
}

void EdgeChromeView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!isActiveWindow()) return;
    if (expanded_ && !menuOpen_) scheduleCollapse();
}

void EdgeChromeView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // Only the left button on the collapsed tab does anything; clicks on the open panel's
    // background, and other buttons anywhere, just end here.
    if (expanded_ || event->button() != Qt::LeftButton) return;
    pressed_ = true;
    dragStartScreenX_ = event->globalPosition().x();
    dragStartFrameX_ = x();
    didDrag_ = false;
}

void EdgeChromeView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (!pressed_ || expanded_ || !(event->buttons() & Qt::LeftButton)) return;
    QWidget* parent = parentWidget();
    if (!parent) return;
    const double dx = event->globalPosition().x() - dragStartScreenX_;
    if (chrome::edgeDragPassesThreshold(dx)) didDrag_ = true;
    if (!didDrag_) return;
    const auto step = chrome::edgeDragStep(dragStartFrameX_, dx, parent->width(), width());
    edgePos_ = step.edgePos;
    layoutAtEdge();
}

void EdgeChromeView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (!pressed_ || event->button() != Qt::LeftButton) return;
    pressed_ = false;
    if (expanded_) return;
    if (!didDrag_) {
        open();
        return;
    }
    didDrag_ = false;
    if (onEdgePosChanged) onEdgePosChanged(edgePos_);
}

void EdgeChromeView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press of a double click is a press like any other.
    mousePressEvent(event);
}

void EdgeChromeView::wheelEvent(QWheelEvent* event) {
    event->accept();
}

void EdgeChromeView::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
}

}  // namespace ovrin::viewer
