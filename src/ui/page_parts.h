#pragma once
// Small builders the host, settings and about pages share: cards, section labels and headers,
// the setting and info rows, and theme-following styles. Main thread only.
#include <QString>
#include <string_view>

#include "ui/kit.h"

class QBoxLayout;
class QFrame;
class QLabel;
class QWidget;

namespace ovrin::ui::parts {

// The kit's basics, under the names these pages use: lengths in rem follow the theme's root text
// size; style sheets follow theme switches.
using kit::bind_style;
using kit::rem;

// A theme colour (by its key in the theme document) as QSS writes it.
QString color(std::string_view key);
// The same colour with its opacity scaled by `factor`.
QString color(std::string_view key, double factor);

// A plain-text label in `size_rem`, in the colour `key` (none: the default text colour), weight
// `weight`.
QLabel* styled_text(const QString& content, double size_rem, std::string_view key = {},
                    int weight = 400);

// The bordered rounded box the pages group their rows in: a vertical column without gaps.
QFrame* card();
// Text 0.875 rem, weight 500, muted.
QLabel* section_label(const QString& content);
// Title (1.125 rem, weight 600) above a muted hint, and an optional element on the right.
QWidget* section_header(const QString& title, const QString& hint, QWidget* right = nullptr);
// Label with an optional muted description on the left, the control on the right; rows after
// the first have a top border.
QWidget* setting_row(const QString& label, const QString& description, QWidget* control,
                     bool first);
// A 76 px muted label column, then the value. The label sits at the top beside a value of several
// lines; a value of one line of controls centres it instead.
QWidget* info_row(const QString& label, QWidget* value, bool first,
                  Qt::Alignment label_align = Qt::AlignTop);
// A vertical column with the given gap in rem and no margins.
QBoxLayout* column(QWidget* owner, double gap_rem);

}  // namespace ovrin::ui::parts
