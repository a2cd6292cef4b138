/*
 * Builds a row of buttons from the model's display tabs and reports a click on one that is not
 * current. DisplayTabsView::update() compares the new tabs with those shown and, on a difference,
 * discards the buttons and makes new ones. Each button works out its colours and font in
 * applyAppearance() when it is made and again when hover or palette changes, and paintEvent()
 * draws the stored result. The layout holds the current set of buttons, in tab order.
 */
#include "viewer/window/display_tabs.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>

#include "viewer/window/chrome_geometry.h"
#include "viewer/window/chrome_style.h"

namespace ovrin::viewer {

DisplayTabButton::DisplayTabButton(const ViewerDisplayTab& tab, const QString& title,
                                   bool darkSurface, QWidget* parent)
    : QAbstractButton(parent), cmdId_(tab.id), darkSurface_(darkSurface), title_(title) {
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title);
    setToolTip(chrome::plainToolTip(QString::fromStdString(tab.tip)));
    // Set once: no later call changes it, so a switch of display shows up through new buttons made
    // by DisplayTabsView::update().
    isCurrent_ = tab.current;
    applyAppearance();
}

bool DisplayTabButton::darkLook() const {
    return darkSurface_ || chrome::paletteIsDark(palette());
}

void DisplayTabButton::applyAppearance() {
    using namespace chrome;
    const bool dark = darkLook();
    const bool lit = isCurrent_ || hovered_;
    if (darkSurface_) {
        text_ = lit ? grey(0.97) : grey(0.72);
    } else {
        // These colours come from the palette and so suit a dark one too; only the backgrounds
        // below need a separate dark case.
        text_ = lit ? labelColor(palette()) : secondaryLabelColor(palette());
    }
    border_ = Qt::transparent;
    // The current tab is settled before hover is looked at, so pointing at it changes nothing.
    if (isCurrent_ && darkSurface_) {
        background_ = grey(1.0, 0.16);
    } else if (isCurrent_ && dark) {
        background_ = grey(1.0, 0.13);
        border_ = grey(1.0, 0.10);
    } else if (isCurrent_) {
        background_ = Qt::white;
        border_ = grey(0.0, 0.13);
    } else if (hovered_ && dark) {
        background_ = grey(1.0, 0.08);
    } else if (hovered_) {
        background_ = grey(0.0, 0.06);
    } else {
        background_ = Qt::transparent;
    }
    setFont(systemFont(12, isCurrent_ ? QFont::Medium : QFont::Normal));
    // The current tab's heavier font can change the title's width, and with it the size hint.
    updateGeometry();
    update();
}

QSize DisplayTabButton::sizeHint() const {
    const auto s = chrome::tabSize(QFontMetricsF(font()).horizontalAdvance(title_), darkSurface_);
    return QSize(static_cast<int>(s.width), static_cast<int>(s.height));
}

void DisplayTabButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool bordered = border_.alpha() > 0;
    // The half-pixel border lies inside the bounds, as a layer border does.
    const QRectF box =
        bordered ? QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25) : QRectF(rect());
    // A 0.5 pen centred on an edge moved in by 0.25 covers the strip from 0 to 0.5 inside the
    // bounds.
    p.setPen(bordered ? QPen(border_, 0.5) : QPen(Qt::NoPen));
    p.setBrush(background_);
    if (background_.alpha() > 0 || bordered) p.drawRoundedRect(box, 6, 6);
    QColor ink = text_;
    if (!isEnabled())
        ink.setAlphaF(ink.alphaF() * 0.35f);
    else if (isDown())
        ink.setAlphaF(ink.alphaF() * 0.6f);
    p.setPen(ink);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, title_);
}

void DisplayTabButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    if (!isActiveWindow()) return;
    hovered_ = true;
    applyAppearance();
}

void DisplayTabButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    if (!hovered_) return;
    hovered_ = false;
    applyAppearance();
}

void DisplayTabButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // Follows a switch between the light and the dark system palette.
    if (event->type() == QEvent::PaletteChange) applyAppearance();
}

DisplayTabsView::DisplayTabsView(bool darkSurface, QWidget* parent)
    : QWidget(parent), darkSurface_(darkSurface) {
    setFocusPolicy(Qt::NoFocus);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(3);
    row_->setAlignment(Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // Has to start hidden: a first update() with no tabs and long labels equals the initial state
    // and returns before it sets the visibility.
    setVisible(false);
}

void DisplayTabsView::update(const std::vector<ViewerDisplayTab>& tabs, bool useShort) {
    if (tabs == shown_ && useShort == useShort_) return;
    shown_ = tabs;
    useShort_ = useShort;
    while (QLayoutItem* item = row_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // takeAt() hands over the layout item but leaves the button a child of this view, so
            // both are disposed of here. The button goes later because its own click may have led
            // to this call, and is hidden so that it does not show beside its successor until
            // then.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (const auto& tab : shown_) {
        const auto& title = useShort_ ? tab.shortLabel : tab.label;
        auto* button = new DisplayTabButton(tab, QString::fromStdString(title), darkSurface_, this);
        connect(button, &QAbstractButton::clicked, this, [this, button] { clicked(button); });
        row_->addWidget(button, 0, Qt::AlignVCenter);
        // Shown now, not on the layout's next turn: whoever lays out the row measures it at once.
        button->setVisible(true);
    }
    setVisible(!shown_.empty());
    updateGeometry();
}

std::vector<DisplayTabButton*> DisplayTabsView::buttons() const {
    std::vector<DisplayTabButton*> out;
    // Read from the layout, not from the child widgets, which can still include replaced buttons
    // waiting for deletion.
    for (int i = 0; i < row_->count(); ++i) {
        if (auto* b = qobject_cast<DisplayTabButton*>(row_->itemAt(i)->widget())) out.push_back(b);
    }
    return out;
}

void DisplayTabsView::clicked(DisplayTabButton* tab) {
    if (tab->isCurrent()) return;
    // The callback may lead to update(), which replaces this tab, so nothing uses the tab after
    // the call.
    if (onSelect) onSelect(tab->cmdId());
}

}  // namespace ovrin::viewer
