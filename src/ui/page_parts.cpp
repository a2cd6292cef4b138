/*
 * Assembles plain Qt widgets into the rows, headers and cards that pages are made of. Text and
 * border styles go through `bind_style` with a lambda that looks colours up each time it runs, so
 * they can follow a theme switch; layout margins and spacing are computed once, while building.
 * The widgets come back without a parent, so the caller has to put them in a layout or own them.
 * Rows go into a card through its `layout()`, the first one flagged so that it draws no separator.
 */
#include "ui/page_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/theme.h"

namespace ovrin::ui::parts {

QString color(std::string_view key) {
    return theme::css_color(theme::Theme::instance().color(key));
}

// Scales the colour's own alpha rather than replacing it: an alpha of 0.8 with factor 0.75 gives
// 0.6. A factor from 0 to 1 keeps the result a valid alpha.
QString color(std::string_view key, double factor) {
    QColor c = theme::Theme::instance().color(key);
    c.setAlphaF(c.alphaF() * factor);
    return theme::css_color(c);
}

QLabel* styled_text(const QString& content, double size_rem, std::string_view key, int weight) {
    auto* label = kit::plain_label(content);
    // The style lambda outlives this call, so it needs its own copy of the key; a captured
    // string_view could dangle.
    std::string k(key);
    bind_style(label, [size_rem, k, weight] {
        QString sheet = QStringLiteral("QLabel { font-size: %1px; font-weight: %2;")
                            .arg(rem(size_rem))
                            .arg(weight);
        // Without a key no colour rule is written, and the label keeps the colour it would have
        // anyway.
        if (!k.empty()) sheet += QStringLiteral(" color: %1;").arg(color(k));
        return sheet + " }";
    });
    return label;
}

QFrame* card() {
    auto* frame = kit::card(QStringLiteral("card"));
    frame->setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(frame);
    // The border is drawn inside the frame: keep the rows off it.
    layout->setContentsMargins(1, 1, 1, 1);
    // Rows bring their own padding and separator line; a gap here would detach the line from the
    // row above.
    layout->setSpacing(0);
    return frame;
}

QLabel* section_label(const QString& content) {
    auto* label = styled_text(content, 0.875, "muted.foreground", 500);
    label->setContentsMargins(rem(0.25), 0, rem(0.25), 0);
    return label;
}

QWidget* section_header(const QString& title, const QString& hint, QWidget* right) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* left = new QWidget;
    auto* v = column(left, 0.125);
    v->addWidget(styled_text(title, 1.125, {}, 600));
    v->addWidget(styled_text(hint, 0.875, "muted.foreground"));
    h->addWidget(left, 0, Qt::AlignBottom);
    // The stretch takes the spare width, pushing `right` to the far edge while the titles keep
    // their natural width.
    h->addStretch(1);
    if (right) h->addWidget(right, 0, Qt::AlignBottom);
    return row;
}

namespace {

// A row of a card: a top border unless it is the first.
QWidget* card_row(bool first) {
    auto* row = new QWidget;
    // A property, not the object name: callers name their rows.
    row->setProperty("cardRow", true);
    if (!first) {
        // A plain QWidget paints a style sheet's border only with this attribute. The first row
        // skips both, as the card's own border is already above it.
        row->setAttribute(Qt::WA_StyledBackground, true);
        bind_style(row, [] {
            return QStringLiteral("QWidget[cardRow=\"true\"] { border-top: 1px solid %1; }")
                .arg(color("border"));
        });
    }
    return row;
}

}  // namespace

// The text column has the only stretch, so it takes the spare width, the description wraps within
// it and the control stays at the right edge. `control` may be null; an empty description adds no
// label at all.
QWidget* setting_row(const QString& label, const QString& description, QWidget* control,
                     bool first) {
    auto* row = card_row(first);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(rem(1), rem(0.75), rem(1), rem(0.75));
    h->setSpacing(rem(1.5));
    auto* left = new QWidget;
    auto* v = column(left, 0.125);
    auto* name = kit::plain_label(label);
    name->setObjectName("row-label");
    v->addWidget(name);
    if (!description.isEmpty()) {
        auto* d = styled_text(description, 0.875, "muted.foreground");
        d->setObjectName("row-description");
        d->setWordWrap(true);
        v->addWidget(d);
    }
    h->addWidget(left, 1);
    if (control) h->addWidget(control, 0, Qt::AlignVCenter);
    return row;
}

QWidget* info_row(const QString& label, QWidget* value, bool first, Qt::Alignment label_align) {
    auto* row = card_row(first);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(rem(1), rem(0.625), rem(1), rem(0.625));
    h->setSpacing(rem(1));
    auto* name = styled_text(label, 0.875, "muted.foreground");
    // One fixed width for every row makes the values line up below each other.
    name->setFixedWidth(76);
    h->addWidget(name, 0, label_align);
    h->addWidget(value, 1);
    return row;
}

// Installs the layout on `owner`, which must not have one yet: Qt refuses a second.
QBoxLayout* column(QWidget* owner, double gap_rem) {
    auto* v = new QVBoxLayout(owner);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(rem(gap_rem));
    return v;
}

}  // namespace ovrin::ui::parts
