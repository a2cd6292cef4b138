#pragma once
// The small widgets every page of the main window shares, styled from the current theme and
// restyled whenever the theme switches: a switch, a segmented choice group, a clickable list
// row, a status item (dot and text), a badge, a key cap, the card that holds a form, and the
// form-row builders. Labels built here show plain text only: much of what they carry comes from
// other machines (host names, display names, error texts), and Qt would otherwise render
// anything that looks like markup as rich text.
//
// Main thread only.
#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <string_view>
#include <vector>

class QComboBox;

namespace ovrin::ui::kit {

// Root font size of the theme in px (what the design calls 1 rem).
int rem();
// `rem() * factor`, rounded.
int rem(double factor);

// Sets `widget`'s style sheet from `make` now and after every theme switch, for as long as the
// widget lives. `make` runs with the new theme in effect.
void bind_style(QWidget* widget, std::function<QString()> make);
// Applies `qss` to `widget` now and again on every theme switch. Every "{key}" in `qss` is
// replaced by the active theme's colour of that key ("{muted.foreground}").
void style(QWidget* widget, QString qss);
// `qss` with its "{key}" placeholders filled from the active theme.
QString fill_colors(const QString& qss);

// A label that never interprets its text as markup.
QLabel* plain_label(const QString& text, QWidget* parent = nullptr);
// Puts text from anywhere on a label as plain text.
void set_plain(QLabel* label, const QString& text);

// A text label at `px` size in the theme colour `color_key` (empty: the theme's foreground).
QLabel* text(const QString& text, std::string_view color_key = {}, int px = 0,
             QWidget* parent = nullptr);
// Changes the colour key of a label made by `text`.
void set_text_color(QLabel* label, std::string_view color_key, int px = 0);

// An on/off switch: a rounded track in `primary.background` when on and `input.border` when
// off, with a round knob. Checkable; `toggled` reports the change.
class Switch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    bool hover_ = false;
};

// A horizontal group of segments of which at most one is selected. Segment i is a QPushButton
// named "{group name}-{i}". The selected segment takes no clicks; the others report `chosen`.
// The group is one stop of the Tab chain, ringed in `ring` while it has the focus; there the
// arrow keys report the segment before (Left, Up) or after (Right, Down) the selected one.
// A group set not interactive is drawn at 55 % opacity, takes no clicks or keys at all and
// leaves the Tab chain.
class SegmentedGroup : public QFrame {
    Q_OBJECT
  public:
    SegmentedGroup(const QString& name, const QStringList& labels, QWidget* parent = nullptr);
    // -1: none.
    void set_selected(int index);
    int selected() const { return selected_; }
    void set_interactive(bool interactive);
    bool interactive() const { return interactive_; }
    QAbstractButton* segment(int index) const;
    int count() const { return static_cast<int>(segments_.size()); }

  signals:
    void chosen(int index);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void restyle();
    std::vector<QAbstractButton*> segments_;
    int selected_ = -1;
    bool interactive_ = true;
};

// A row of a list: a frame that lights up on hover (`list.hover.background`), shows the selected
// state (`list.active.background`) and reports a left click as `clicked`. Put any layout in it.
class ListRow : public QFrame {
    Q_OBJECT
  public:
    explicit ListRow(QWidget* parent = nullptr);
    void set_selected(bool selected);
    bool is_selected() const { return selected_; }
    bool hovered() const { return hover_; }

  signals:
    void clicked();

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void restyle();
    bool selected_ = false;
    bool hover_ = false;
    bool pressed_ = false;
};

// A round 7 x 7 px dot in a theme colour followed by a plain-text label, centred vertically,
// 0.375 rem apart. Both can change after building.
class StatusItem : public QWidget {
    Q_OBJECT
  public:
    StatusItem(std::string_view dot_key, const QString& text, QWidget* parent = nullptr);
    void set(std::string_view dot_key, const QString& text);
    QString text() const;
    QColor dot_color() const;
    QLabel* label() const { return label_; }

  private:
    QWidget* dot_;
    QLabel* label_;
    std::string dot_key_;
};
StatusItem* status_item(std::string_view dot_key, const QString& text, QWidget* parent = nullptr);

// A small rounded label with a filled background `bg_key` inside a 1 px `border`, 11 px text in
// `fg_key`.
QLabel* badge(const QString& text, std::string_view bg_key, std::string_view fg_key,
              QWidget* parent = nullptr);
// A keyboard key ("Ctrl", "Q"): bordered, `muted.background`, small text.
QLabel* key_cap(const QString& text, QWidget* parent = nullptr);

// The card forms and lists sit in: radius 8 px, 1 px `border`, background `list.background`.
// Selector-scoped by object name so it does not cascade to the children.
QFrame* card(const QString& name, QWidget* parent = nullptr);

// A form row: the label (76 px wide, 0.875 rem, `muted.foreground`, never shrinking) and then
// `control`, 1 rem apart, vertically centred. The label is named "{row name}-label".
QWidget* labeled_row(const QString& label, QWidget* control, QWidget* parent = nullptr);
// `labeled_row` with a select.
QWidget* labeled_select(const QString& label, QComboBox* select, QWidget* parent = nullptr);
// A section label above a block ("连接"): 0.75 rem, `muted.foreground`.
QLabel* section_label(const QString& text, QWidget* parent = nullptr);
// A thin horizontal line in `border`.
QFrame* separator(QWidget* parent = nullptr);
// A push button in the kit's "primary" or "danger" style (empty kind: the default style).
QAbstractButton* button(const QString& text, std::string_view kind, QWidget* parent = nullptr);
// Changes a button's style kind ("primary", "danger", "").
void set_button_kind(QAbstractButton* button, std::string_view kind);

}  // namespace ovrin::ui::kit
