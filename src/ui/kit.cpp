/*
 * Builds small themed widgets whose colours come from the one `Theme` instance. Style sheets are
 * written with "{key}" placeholders; `fill_colors` turns these into fixed CSS colours, so the
 * sheets have to be made again from slots on `Theme::changed`. Simple widgets get that through
 * `style`, which rests on `bind_style`, labels through `set_text_color`, and the group and row
 * classes through their own `restyle`, which also runs when their selection changes.
 * `SegmentedGroup` and `ListRow` report a choice as a signal and leave it to their owner to call
 * `set_selected`.
 */
#include "ui/kit.h"

#include <QComboBox>
#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "ui/theme.h"

namespace ovrin::ui::kit {

namespace {

// A key the theme does not resolve to a valid colour falls back to gray, so a mistyped key shows
// up as gray instead of putting an invalid colour into a sheet or a brush.
QColor theme_color(std::string_view key) {
    auto color = theme::Theme::instance().color(key);
    return color.isValid() ? color : QColor(Qt::gray);
}

QString font_px(int px) {
    return QStringLiteral("font-size: %1px;").arg(px);
}

}  // namespace

int rem() {
    return theme::Theme::instance().active().font_size;
}
// Rounds to the nearest whole pixel, halves away from zero: with a root size of 16, 0.875 gives
// 14; with 12, 0.375 gives 4.5 and so 5.
int rem(double factor) {
    return static_cast<int>(std::lround(rem() * factor));
}

// Copies the text between matches and puts a colour in place of each match; `at` is the end of the
// last match in `qss`. In "color: {border}; x" it copies "color: ", adds the colour, and the tail
// "; x" follows after the loop.
QString fill_colors(const QString& qss) {
    // A key may hold lower-case letters and dots only; with a digit or an underscore it would stay
    // in the sheet unreplaced. The braces of a rule body are left alone because a space follows
    // the opening one, so keep that space when writing sheets.
    static const QRegularExpression placeholder(QStringLiteral("\\{([a-z.]+)\\}"));
    QString out;
    qsizetype at = 0;
    for (auto it = placeholder.globalMatch(qss); it.hasNext();) {
        auto match = it.next();
        out += qss.mid(at, match.capturedStart() - at);
        out += theme::css_color(theme_color(match.captured(1).toStdString()));
        at = match.capturedEnd();
    }
    out += qss.mid(at);
    return out;
}

// Calling this twice on one widget leaves two connections. Both run at a switch in the order they
// were made, so the later sheet is the one that stands. `make` is first called here, before it is
// moved into the slot.
void bind_style(QWidget* widget, std::function<QString()> make) {
    widget->setStyleSheet(make());
    // The widget is the connection's context: the slot never runs after it is gone.
    QObject::connect(&theme::Theme::instance(), &theme::Theme::changed, widget,
                     [widget, make = std::move(make)] { widget->setStyleSheet(make()); });
}

// Keeps the unfilled template in the closure, since a filled one has no keys left to look up.
// Pixel sizes already written into `qss` stay as they were at the call; only the colours follow a
// switch.
void style(QWidget* widget, QString qss) {
    bind_style(widget, [qss = std::move(qss)] { return fill_colors(qss); });
}

// The format is set before the text, so the label never gets to guess from the content whether it
// is markup.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Sets the format again because the label may come from elsewhere and still be on automatic
// detection. Equal text is not set a second time, which spares the label a needless update.
void set_plain(QLabel* label, const QString& text) {
    label->setTextFormat(Qt::PlainText);
    if (label->text() != text) label->setText(text);
}

QLabel* text(const QString& text, std::string_view color_key, int px, QWidget* parent) {
    auto* label = plain_label(text, parent);
    set_text_color(label, color_key, px);
    return label;
}

// May be called any number of times on one label. The rule in force lives in the property
// `kit_qss`, and the single theme slot reads it when it runs, so a later call changes what that
// slot applies without adding another connection.
void set_text_color(QLabel* label, std::string_view color_key, int px) {
    const QString key = color_key.empty() ? QStringLiteral("foreground")
                                          : QString::fromUtf8(color_key.data(), color_key.size());
    // Replaces the earlier rule: only the newest property value counts.
    label->setProperty("kit_color", key);
    // The sheet is replaced as a whole: with `px` 0 it has no font-size, so a size given by an
    // earlier call goes away unless it is passed again.
    const QString qss = QStringLiteral("color: {%1};").arg(key) + (px > 0 ? font_px(px) : "");
    label->setStyleSheet(fill_colors(qss));
    // `kit_watch` marks a label that already has its slot. Without it each colour change would add
    // one more connection.
    if (!label->property("kit_watch").toBool()) {
        label->setProperty("kit_watch", true);
        QObject::connect(&theme::Theme::instance(), &theme::Theme::changed, label, [label] {
            label->setStyleSheet(fill_colors(label->property("kit_qss").toString()));
        });
    }
    // Stored unfilled, so that the slot can fill it with the new theme's colours.
    label->setProperty("kit_qss", qss);
}

// --- Switch ----------------------------------------------------------------------------------

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Colours are looked up while painting, so a repaint is all a theme switch needs.
    connect(&theme::Theme::instance(), &theme::Theme::changed, this, [this] { update(); });
}

QSize Switch::sizeHint() const {
    return {36, 20};
}

// Draws the state from `isChecked()`. At the hinted 36 x 20 the track is 34 x 18 at (1, 1), and
// the knob is 14 wide with a 2 px gap around it: its left edge is at 3 when off and at 35 - 2 - 14
// = 19 when on.
void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.55);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor fill = theme_color(isChecked() ? "primary.background" : "input.border");
    // `lighter(108)` makes the fill 8 % brighter. A disabled switch gets no hover tint, although
    // `hover_` is still tracked.
    if (hover_ && isEnabled()) fill = fill.lighter(108);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(theme_color(isChecked() ? "primary.foreground" : "background"));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

void Switch::enterEvent(QEnterEvent* event) {
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void Switch::leaveEvent(QEvent* event) {
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// --- SegmentedGroup --------------------------------------------------------------------------

SegmentedGroup::SegmentedGroup(const QString& name, const QStringList& labels, QWidget* parent)
    : QFrame(parent) {
    // The name is also the id in the sheet `restyle` writes and the prefix of the segment names,
    // so it must be set before the first `restyle`.
    setObjectName(name);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    for (int i = 0; i < labels.size(); ++i) {
        auto* segment = new QPushButton(labels[i], this);
        segment->setObjectName(QStringLiteral("%1-%2").arg(name).arg(i));
        segment->setFixedHeight(24);
        segment->setFocusPolicy(Qt::NoFocus);
        // A click only asks. `selected_` stays as it is until the owner answers `chosen` with
        // `set_selected`, so an owner can refuse a choice by doing nothing.
        connect(segment, &QPushButton::clicked, this, [this, i] {
            if (interactive_ && i != selected_) emit chosen(i);
        });
        layout->addWidget(segment);
        segments_.push_back(segment);
    }
    layout->addStretch(0);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The group, not its segments, takes the focus: one Tab stop, and the arrows choose.
    setFocusPolicy(Qt::StrongFocus);
    connect(&theme::Theme::instance(), &theme::Theme::changed, this, [this] { restyle(); });
    restyle();
}

// Moves one step from the selected segment and reports the target without selecting it. Other keys
// go to the base class, so Tab and shortcuts keep working.
void SegmentedGroup::keyPressEvent(QKeyEvent* event) {
    int step = 0;
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Up:
            step = -1;
            break;
        case Qt::Key_Right:
        case Qt::Key_Down:
            step = 1;
            break;
        default:
            QFrame::keyPressEvent(event);
            return;
    }
    // Arrow keys are consumed even when they lead nowhere, so that a scroll area around the group
    // does not scroll at the ends.
    event->accept();
    // The keypad flag is masked out because arrow keys can carry it; an arrow with Ctrl, Shift or
    // Alt does nothing. An empty group must stop here, since `std::clamp` needs its upper bound
    // `count() - 1` to be no less than 0.
    if (!interactive_ || count() == 0 || (event->modifiers() & ~Qt::KeypadModifier)) return;
    // With nothing selected (a value of the configuration no segment offers), the first step
    // lands on the end the arrow points from.
    const int next =
        selected_ < 0 ? (step > 0 ? 0 : count() - 1) : std::clamp(selected_ + step, 0, count() - 1);
    // At an end the clamped step equals the selection and nothing is reported: with three segments
    // and 2 selected, Right gives clamp(3, 0, 2) = 2.
    if (next != selected_) emit chosen(next);
}

// The border colour depends on `hasFocus()`, so the sheet is built again whenever the focus comes
// or goes.
void SegmentedGroup::focusInEvent(QFocusEvent* event) {
    QFrame::focusInEvent(event);
    restyle();
}

void SegmentedGroup::focusOutEvent(QFocusEvent* event) {
    QFrame::focusOutEvent(event);
    restyle();
}

// Gives null for an index outside 0 to `count() - 1`, so callers have to check.
QAbstractButton* SegmentedGroup::segment(int index) const {
    return index >= 0 && index < count() ? segments_[static_cast<size_t>(index)] : nullptr;
}

// Does not emit `chosen`, so an owner can call it from its `chosen` slot without a loop. The index
// is not checked: one that no segment has is stored and leaves all segments unmarked.
void SegmentedGroup::set_selected(int index) {
    if (index == selected_) return;
    selected_ = index;
    restyle();
}

void SegmentedGroup::set_interactive(bool interactive) {
    if (interactive == interactive_) return;
    interactive_ = interactive;
    setFocusPolicy(interactive ? Qt::StrongFocus : Qt::NoFocus);
    // Changing the focus policy does not take away a focus the group already has, so it is handed
    // on here; otherwise the keyboard would stay on a group that ignores it.
    if (!interactive && hasFocus()) focusNextChild();
    if (interactive) {
        setGraphicsEffect(nullptr);
    } else {
        // The widget owns its effect, and `setGraphicsEffect` deletes the one it replaces, so
        // `fade` is not kept in a member and passing null above is enough to remove it.
        auto* fade = new QGraphicsOpacityEffect(this);
        fade->setOpacity(0.55);
        setGraphicsEffect(fade);
    }
    restyle();
}

// Rebuilds the look of the group and all segments from the selection, focus, interactivity and
// theme. Whatever changes one of these must call it afterwards.
void SegmentedGroup::restyle() {
    const bool dark = theme::Theme::instance().is_dark();
    setStyleSheet(fill_colors(QStringLiteral("#%1 { border: 1px solid {%2}; border-radius: "
                                             "6px; background-color: {muted.background}; }")
                                  .arg(objectName(), hasFocus() ? "ring" : "border")));
    // `arg` fills the lowest-numbered marker still left, so the order of the calls has to follow
    // the numbers: padding, then font size. The "{key}" parts pass through untouched until
    // `fill_colors`.
    const QString base = QStringLiteral(
                             "QPushButton { border: none; border-radius: 4px; padding: 0 %1px; %2 "
                             "background-color: transparent; color: {muted.foreground}; }")
                             .arg(rem(0.625))
                             .arg(font_px(rem(0.875)));
    const QString hover = QStringLiteral("QPushButton:hover { color: {foreground}; }");
    const QString chosen =
        QStringLiteral(
            "QPushButton { border: none; border-radius: 4px; padding: 0 %1px; %2 "
            "color: {foreground}; background-color: {%3}; }")
            .arg(rem(0.625))
            .arg(font_px(rem(0.875)))
            .arg(dark ? "secondary.active.background" : "popover.background");
    for (int i = 0; i < count(); ++i) {
        auto* segment = segments_[static_cast<size_t>(i)];
        const bool is_selected = i == selected_;
        segment->setStyleSheet(
            fill_colors(is_selected ? chosen : (interactive_ ? base + hover : base)));
        segment->setCursor(!is_selected && interactive_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
        segment->setProperty("selected", is_selected);
        // In a group that is not interactive the selected segment stays enabled, so it is not
        // drawn greyed out on top of the fade. Its clicks are still dropped by the `interactive_`
        // test in the click slot.
        segment->setEnabled(interactive_ || is_selected);
        // Style sheets draw no shadows: a faint drop shadow lifts the chosen segment.
        if (is_selected && !segment->graphicsEffect()) {
            auto* shadow = new QGraphicsDropShadowEffect(segment);
            shadow->setColor(QColor(0, 0, 0, 13));
            shadow->setOffset(0, 1);
            shadow->setBlurRadius(2);
            segment->setGraphicsEffect(shadow);
        } else if (!is_selected && segment->graphicsEffect()) {
            // Deletes the shadow of a segment that lost the selection. Together with the test
            // above, a segment has one shadow while it is selected and none otherwise, however
            // often this runs.
            segment->setGraphicsEffect(nullptr);
        }
    }
}

// --- ListRow ---------------------------------------------------------------------------------

ListRow::ListRow(QWidget* parent) : QFrame(parent) {
    setAttribute(Qt::WA_Hover, true);
    setCursor(Qt::PointingHandCursor);
    // `restyle` builds its selector from the object name, which must not be empty. A name set
    // later is used from the next `restyle` on.
    if (objectName().isEmpty()) setObjectName(QStringLiteral("list-row"));
    connect(&theme::Theme::instance(), &theme::Theme::changed, this, [this] { restyle(); });
    restyle();
}

void ListRow::set_selected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    restyle();
}

// Selection wins over hover, so a selected row does not change under the pointer. With neither,
// the sheet is emptied and the row shows what lies behind it.
void ListRow::restyle() {
    const char* key =
        selected_ ? "list.active.background" : (hover_ ? "list.hover.background" : nullptr);
    // Scoped to this very frame: the children keep their own look.
    setStyleSheet(key ? fill_colors(QStringLiteral("ListRow#%1, QFrame#%1 { background-color: "
                                                   "{%2}; border-radius: 6px; }")
                                        .arg(objectName(), key))
                      : QString());
}

void ListRow::enterEvent(QEnterEvent* event) {
    hover_ = true;
    restyle();
    QFrame::enterEvent(event);
}

// Also forgets a press, so a release after this is not taken for a click.
void ListRow::leaveEvent(QEvent* event) {
    hover_ = false;
    pressed_ = false;
    restyle();
    QFrame::leaveEvent(event);
}

// Accepting the press keeps it from going on to the parent widget and makes this row the one that
// receives the release.
void ListRow::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

// A click needs the left button both pressed and released on the row; letting go outside its
// rectangle cancels it.
void ListRow::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    // Cleared before the signal goes out, so a slot finds the row already done with this press.
    pressed_ = false;
    event->accept();
    if (click && isEnabled()) emit clicked();
}

// --- StatusItem ------------------------------------------------------------------------------

StatusItem::StatusItem(std::string_view dot_key, const QString& text, QWidget* parent)
    : QWidget(parent), dot_(new QWidget(this)), label_(plain_label(text, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Taken from the root size once, at construction; the theme slot below renews the dot's
    // colour, not this spacing.
    layout->setSpacing(rem(0.375));
    dot_->setObjectName(QStringLiteral("dot"));
    dot_->setFixedSize(7, 7);
    dot_->setAttribute(Qt::WA_StyledBackground, true);
    layout->addWidget(dot_, 0, Qt::AlignVCenter);
    layout->addWidget(label_, 1, Qt::AlignVCenter);
    set(dot_key, text);
    connect(&theme::Theme::instance(), &theme::Theme::changed, this,
            [this] { set(dot_key_, label_->text()); });
}

void StatusItem::set(std::string_view dot_key, const QString& text) {
    // `dot_key` may view `dot_key_` itself (the theme handler passes it): read the key only
    // from the member once it holds the new text.
    dot_key_ = std::string(dot_key);
    dot_->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 3px;")
                            .arg(theme::css_color(theme_color(dot_key_))));
    set_plain(label_, text);
}

QString StatusItem::text() const {
    return label_->text();
}
// Looked up from the key at each call, so it follows the theme without a stored colour.
QColor StatusItem::dot_color() const {
    return theme_color(dot_key_);
}

StatusItem* status_item(std::string_view dot_key, const QString& text, QWidget* parent) {
    return new StatusItem(dot_key, text, parent);
}

// --- Badge, key cap, card, rows --------------------------------------------------------------

QLabel* badge(const QString& text, std::string_view bg_key, std::string_view fg_key,
              QWidget* parent) {
    auto* label = plain_label(text, parent);
    label->setAttribute(Qt::WA_StyledBackground, true);
    // The two-argument `arg` puts the key names inside the braces in one go, so "{%1}" becomes for
    // example "{success.background}", and `style` then swaps that for the colour. The calls after
    // it fill %3 and %4.
    style(label, QStringLiteral("background-color: {%1}; color: {%2}; border: 1px solid {border}; "
                                "border-radius: 4px; padding: 0 %3px; %4")
                     .arg(QString::fromUtf8(bg_key.data(), bg_key.size()),
                          QString::fromUtf8(fg_key.data(), fg_key.size()))
                     .arg(rem(0.375))
                     .arg(font_px(11)));
    // Fixed in both directions, so a layout cannot stretch the filled box beyond its text.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

QLabel* key_cap(const QString& text, QWidget* parent) {
    auto* label = plain_label(text, parent);
    label->setAttribute(Qt::WA_StyledBackground, true);
    label->setAlignment(Qt::AlignCenter);
    style(label, QStringLiteral("background-color: {muted.background}; color: {foreground}; "
                                "border: 1px solid {border}; border-bottom-width: 2px; "
                                "border-radius: 4px; padding: 1px 6px; %1")
                     .arg(font_px(rem(0.75))));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

// `name` goes into the selector as it is, so it has to be usable as a style sheet id and must stay
// the frame's object name for the sheet to match.
QFrame* card(const QString& name, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    style(frame, QStringLiteral("QFrame#%1 { border: 1px solid {border}; border-radius: 8px; "
                                "background-color: {list.background}; }")
                     .arg(name));
    return frame;
}

QWidget* labeled_row(const QString& label, QWidget* control, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(rem());
    auto* title = text(label, "muted.foreground", rem(0.875), row);
    title->setFixedWidth(76);
    // The label's name is derived from the control's, so the control must be named before it is
    // passed in. An unnamed control leaves the label unnamed too.
    if (!control->objectName().isEmpty())
        title->setObjectName(control->objectName() + QStringLiteral("-label"));
    layout->addWidget(title, 0, Qt::AlignVCenter);
    // Adding the control to the layout makes it a child of the row, which then owns it.
    layout->addWidget(control, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return row;
}

QWidget* labeled_select(const QString& label, QComboBox* select, QWidget* parent) {
    return labeled_row(label, select, parent);
}

// The parameter has a trailing underscore because a plain `text` would hide the function called
// here.
QLabel* section_label(const QString& text_, QWidget* parent) {
    return text(text_, "muted.foreground", rem(0.75), parent);
}

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setAttribute(Qt::WA_StyledBackground, true);
    style(line, QStringLiteral("background-color: {border}; border: none;"));
    return line;
}

QAbstractButton* button(const QString& text_, std::string_view kind, QWidget* parent) {
    auto* b = new QPushButton(text_, parent);
    set_button_kind(b, kind);
    return b;
}

// The kind is kept as the dynamic property "kind", which style sheet selectors can match; no
// colours are set here.
void set_button_kind(QAbstractButton* button, std::string_view kind) {
    const QString value = QString::fromUtf8(kind.data(), kind.size());
    // The validity test matters for an empty kind: a new button has no such property, which also
    // reads as "", and without the test it would be taken as already set.
    if (button->property("kind").toString() == value && button->property("kind").isValid()) return;
    button->setProperty("kind", value);
    // Property selectors are matched when the style is applied: polish again.
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->update();
}

}  // namespace ovrin::ui::kit
