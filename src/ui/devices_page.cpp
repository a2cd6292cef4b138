// The devices page: the hosts found on the LAN, the recently used hosts that are not online, and
// the connect form. Rows are kept between notifications and only the ones whose host changed
// are rewritten, so a large scan result costs its size once and nothing on later notifies.
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/devices_model.h"
#include "ui/icons.h"
#include "ui/kit.h"
#include "ui/main_view.h"
#include "ui/pages.h"
#include "ui/state.h"
#include "ui/theme.h"
#include "ui/threads.h"

namespace ovrin::ui {
namespace {

std::string dotted(uint32_t addr) {
    return ipv4_dotted(addr);
}

// The colour is looked up at the time of the call, so a style sheet built from it goes stale when
// the theme changes; `restyle` then builds it anew.
QString css(const char* key) {
    return theme::css_color(theme::Theme::instance().color(key));
}

// A clickable list row.
class RowWidget : public QWidget {
  public:
    // The object names given here are what the selectors in `restyle` match, so renaming one drops
    // its styling.
    explicit RowWidget(QWidget* parent) : QWidget(parent) {
        // A QWidget subclass does not paint a style sheet background by itself; without this
        // attribute the hover and selection colours would not appear.
        setAttribute(Qt::WA_StyledBackground);
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(12);
        dot = new QLabel(this);
        dot->setObjectName("dot");
        dot->setFixedSize(7, 7);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* first = new QHBoxLayout;
        first->setSpacing(8);
        title = new QLabel(this);
        title->setObjectName("title");
        // Plain text, so a host name that contains markup appears literally instead of being
        // rendered.
        title->setTextFormat(Qt::PlainText);
        badge = new QLabel(this);
        badge->setObjectName("badge");
        badge->setTextFormat(Qt::PlainText);
        first->addWidget(title);
        first->addWidget(badge);
        first->addStretch(1);
        subtitle = new QLabel(this);
        subtitle->setObjectName("subtitle");
        subtitle->setTextFormat(Qt::PlainText);
        title->setMinimumWidth(0);
        subtitle->setMinimumWidth(0);
        texts->addLayout(first);
        texts->addWidget(subtitle);
        row->addWidget(dot);
        row->addLayout(texts, 1);
    }

    // Labels whose text is unchanged are not touched, which spares the layout work. An empty badge
    // is hidden as well, or its border and padding would still be drawn.
    void set_texts(const DeviceRow& r) {
        if (title->text() != r.title) title->setText(r.title);
        if (subtitle->text() != r.subtitle) subtitle->setText(r.subtitle);
        if (badge->text() != r.badge) badge->setText(r.badge);
        badge->setVisible(!r.badge.isEmpty());
    }
    void set_selected(bool on) {
        // The validity test lets the first call through even for false, when the property does not
        // exist yet and would read as false. After that, repeated values return before the costly
        // restyling below.
        if (property("selected").toBool() == on && property("selected").isValid()) return;
        setProperty("selected", on);
        style()->unpolish(this);  // the style sheet selects on the property
        style()->polish(this);
    }

    std::function<void()> on_click;
    QLabel* dot;
    QLabel* title;
    QLabel* badge;
    QLabel* subtitle;

  protected:
    // Acts on release, and only with the pointer still inside the row, so a press can be cancelled
    // by dragging away. A row without a handler ignores the click.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
            on_click)
            on_click();
    }
};

// Two signals lead to `refresh`: a notification from the state, and `MainView::synced`, which also
// covers the address being typed. `refresh` compares the rows with the current lists and can be
// repeated freely.
class DevicesPage : public QWidget {
  public:
    explicit DevicesPage(MainView& view);
    // The observer holds `this` and, unlike the Qt connections, is not tied to the widget's
    // lifetime, so it must be removed here. `state_` therefore has to outlive the page.
    ~DevicesPage() override { state_.unobserve(observer_); }

  private:
    void refresh();
    void restyle();
    void sync_found(const std::optional<std::pair<std::string, uint16_t>>& target);
    void sync_recent(const std::optional<std::pair<std::string, uint16_t>>& target);
    // Scrolls the page so the connect form's status line is in view.
    void reveal_status();

    MainView& view_;
    AppState& state_;
    AppState::ObserverId observer_ = 0;
    QPushButton* refresh_ = nullptr;
    QWidget* found_card_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* recent_section_ = nullptr;
    QWidget* recent_card_ = nullptr;
    // Rows in list order with the host each one shows now.
    std::vector<std::pair<RowWidget*, core::discovery::Found>> found_rows_;
    std::vector<std::pair<RowWidget*, core::SavedHost>> recent_rows_;
    // The connect form's status line and the status it showed when last looked at (at first,
    // the one the page was built with).
    QWidget* status_ = nullptr;
    std::optional<StatusMessage> seen_status_;
};

// The list code casts this layout back to QVBoxLayout to append rows, so its type must stay the
// same.
QWidget* make_card(QWidget* parent, const char* id) {
    auto* card = new QWidget(parent);
    card->setObjectName(id);
    card->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(1);
    return card;
}

// The literals hold Chinese text in UTF-8, hence the explicit decoding.
QLabel* make_label(QWidget* parent, const char* text, const char* id) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(id);
    return label;
}

// Order matters here: the form must exist before its status line can be looked up, and the current
// status is noted before `synced` is connected, so an old message causes no scrolling. The closing
// `refresh` fills the lists for the first time.
DevicesPage::DevicesPage(MainView& view) : QWidget(&view), view_(view), state_(view.app_state()) {
    setObjectName("page-devices");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    // Section 1: the LAN.
    auto* lan = new QVBoxLayout;
    lan->setSpacing(12);
    auto* header = new QHBoxLayout;
    auto* heading = new QVBoxLayout;
    heading->setSpacing(2);
    heading->addWidget(make_label(this, "局域网设备", "section-title"));
    auto* hint =
        make_label(this, "同一局域网里打开了 ovrin、允许被控的电脑会出现在这里", "section-hint");
    hint->setWordWrap(true);
    heading->addWidget(hint);
    header->addLayout(heading, 1);
    refresh_ = new QPushButton(this);
    refresh_->setObjectName("refresh");
    bind_icon(refresh_, "icons/refresh-cw.svg", "foreground", QSize(14, 14));
    connect(refresh_, &QPushButton::clicked, this, [this] {
        // Starts a new scan at once; nothing to redraw until it reports.
        state_.scan->kick = true;
    });
    header->addWidget(refresh_, 0, Qt::AlignBottom);
    lan->addLayout(header);
    found_card_ = make_card(this, "lan-card");
    empty_ = make_label(found_card_,
                        "正在搜索局域网里的设备…  请确认对方已打开 ovrin "
                        "并允许被控，两台电脑在同一局域网。也可以在下面直接输入 IP。",
                        "lan-empty");
    empty_->setWordWrap(true);
    empty_->setContentsMargins(12, 8, 12, 8);
    // First in the card's layout for good: rows are appended after it, and `sync_found` hides it
    // while there are any.
    found_card_->layout()->addWidget(empty_);
    lan->addWidget(found_card_);
    column->addLayout(lan);

    // Section 2: recently used hosts that are not online.
    recent_section_ = new QWidget(this);
    auto* recent = new QVBoxLayout(recent_section_);
    recent->setContentsMargins(0, 0, 0, 0);
    recent->setSpacing(8);
    recent->addWidget(make_label(recent_section_, "最近连接", "section-label"));
    recent_card_ = make_card(recent_section_, "recent-card");
    recent->addWidget(recent_card_);
    column->addWidget(recent_section_);

    // Section 3: connecting.
    auto* connecting = new QVBoxLayout;
    connecting->setSpacing(8);
    connecting->addWidget(make_label(this, "连接", "section-label"));
    // Built before this page connects to `synced`. Slots run in the order they were connected, so
    // the form's own `sync` has already updated the status line when the handler below looks at
    // it.
    auto* form = make_connect_form(view_);
    connecting->addWidget(form);
    column->addLayout(connecting);
    // Found by the object name the form gives its label. If that name changes, this becomes null
    // and `reveal_status` does nothing.
    status_ = form->findChild<QWidget*>("status");
    // A page opens at its top: the status it finds is old news, not one to scroll to.
    seen_status_ = state_.status;

    restyle();
    connect(&theme::Theme::instance(), &theme::Theme::changed, this, [this] { restyle(); });
    observer_ = state_.observe([this] { refresh(); });
    // The view's own inputs (the address typed) decide which row is selected.
    connect(&view_, &MainView::synced, this, [this] {
        refresh();
        // A new status line (why connecting failed) sits at the foot of the form, often below
        // the fold: bring it into view once the form has shown it.
        if (state_.status != seen_status_) {
            // Recorded before the scroll is queued, so one message scrolls the page once. A
            // cleared status is recorded too, so the same error coming back later counts as new
            // and scrolls again.
            seen_status_ = state_.status;
            if (seen_status_)
                QMetaObject::invokeMethod(
                    this, [this] { reveal_status(); }, Qt::QueuedConnection);
        }
    });
    refresh();
}

// Does nothing while the line is hidden, which includes the whole page being hidden. It runs
// queued, after the handlers of the signal that brought the new status have finished.
void DevicesPage::reveal_status() {
    if (!status_ || !status_->isVisible()) return;
    // The line may have just been shown: settle the layouts so its place is known.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // The page does not know its container, so it climbs to the nearest scroll area; without one
    // nothing happens. The 24 leaves some space above or below the line.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            area->ensureWidgetVisible(status_, 0, 24);
            return;
        }
}

void DevicesPage::restyle() {
    // The nine colours fill %1 to %9 in the order they are listed, so a new one must keep to that
    // numbering. The badge padding is joined into the text beforehand because it is a size and not
    // a colour.
    setStyleSheet(
        QString("#section-title { font-size: 15px; font-weight: 600; }"
                " #section-hint, #lan-empty, #subtitle { color: %1; font-size: 12px; }"
                " #section-label { color: %1; font-size: 12px; font-weight: 500; padding: 0 4px; }"
                " #lan-card, #recent-card { background: %2; border: 1px solid %3;"
                " border-radius: 8px; }"
                " #lan-card > QWidget, #recent-card > QWidget { border-radius: 6px; }"
                " #lan-card > QWidget:hover, #recent-card > QWidget:hover { background: %4; }"
                // After the hover rule and as specific: a selected row keeps its colour under
                // the pointer that just picked it.
                " #lan-card > QWidget[selected=\"true\"], #recent-card > QWidget[selected=\"true\"]"
                " { background: %5; }"
                " #title { font-weight: 500; }"
                " #lan-card #title { color: %6; } #recent-card #title { color: %1; }"
                " #badge { font-size: 11px; padding: 0 " +
                QString::number(kit::rem(0.375)) +
                "px; border-radius: 4px;"
                " border: 1px solid %3; background: %7; color: %1; }"
                " #lan-card #dot { background: %8; border-radius: 3px; }"
                " #recent-card #dot { background: %9; border-radius: 3px; }")
            .arg(css("muted.foreground"), css("list.background"), css("border"),
                 css("list.hover.background"), css("list.active.background"), css("foreground"),
                 css("muted.background"), css("success.background"), [] {
                     // The dot of an offline host takes the muted colour at half its opacity, so
                     // an alpha of 1.0 becomes 0.5, to stand back from the dot of a found host.
                     QColor c = theme::Theme::instance().color("muted.foreground");
                     c.setAlphaF(c.alphaF() * 0.5f);
                     return theme::css_color(c);
                 }()));
}

// Parses the address once and hands the result to both lists, so they mark their rows by the same
// target. The button is locked during a scan and during a session.
void DevicesPage::refresh() {
    refresh_->setText(state_.scanning ? "正在搜索" : "刷新");
    refresh_->setEnabled(!state_.scanning && !state_.session);
    const auto target = view_.parse_address_input();
    sync_found(target);
    sync_recent(target);
}

// Rows are matched to hosts by position, not by identity: when a host drops out of the middle, the
// rows after it are rewritten and the last one is removed. Row i then shows `found[i]` again.
void DevicesPage::sync_found(const std::optional<std::pair<std::string, uint16_t>>& target) {
    const auto& found = state_.found;
    auto* layout = static_cast<QVBoxLayout*>(found_card_->layout());
    empty_->setVisible(found.empty());
    // Surplus rows go from the end, so the object names of those left still match their positions.
    // Deleting a widget also takes it out of the layout.
    while (found_rows_.size() > found.size()) {
        delete found_rows_.back().first;
        found_rows_.pop_back();
    }
    for (size_t i = 0; i < found.size(); ++i) {
        const bool fresh = i >= found_rows_.size();
        if (fresh) {
            auto* row = new RowWidget(found_card_);
            row->setObjectName(QString("found-%1").arg(i));
            layout->addWidget(row);
            found_rows_.emplace_back(row, core::discovery::Found{});
        }
        auto& [row, shown] = found_rows_[i];
        // `fresh` forces the first write, because a new row's empty placeholder could compare
        // equal to a host with default values. Otherwise an unchanged host costs one comparison.
        if (fresh || !(shown == found[i])) {
            shown = found[i];
            row->set_texts(found_row(shown));
            const std::string addr = dotted(shown.addr);
            const uint16_t port = shown.port;
            // Holds copies of the address and port, since `shown` refers into a vector that may
            // grow and move. The session is tested at the time of the click, so a row does nothing
            // while one is running.
            row->on_click = [this, addr, port] {
                if (!state_.session) view_.fill_target(addr, port);
            };
        }
        // Set on every pass, even for an unchanged host, because the typed address may have
        // changed. With no valid address no row is selected.
        row->set_selected(target && target->first == dotted(shown.addr) &&
                          target->second == shown.port);
    }
}

// Works like `sync_found`, but on a list derived anew from the saved and the found hosts, so a
// host moves between the two cards as scans see it or lose it. The whole section disappears when
// nothing is left to show.
void DevicesPage::sync_recent(const std::optional<std::pair<std::string, uint16_t>>& target) {
    const auto recent = recent_hosts(state_.config.hosts, state_.found);
    recent_section_->setVisible(!recent.empty());
    auto* layout = static_cast<QVBoxLayout*>(recent_card_->layout());
    while (recent_rows_.size() > recent.size()) {
        delete recent_rows_.back().first;
        recent_rows_.pop_back();
    }
    for (size_t i = 0; i < recent.size(); ++i) {
        const bool fresh = i >= recent_rows_.size();
        if (fresh) {
            auto* row = new RowWidget(recent_card_);
            row->setObjectName(QString("recent-%1").arg(i));
            // Created once with the row and kept when the row is later given to another host.
            auto* forget = new QToolButton(row);
            forget->setObjectName(QString("forget-%1").arg(i));
            forget->setAutoRaise(true);
            forget->setToolTip("从列表中删除");
            bind_icon(forget, "icons/x.svg", "muted.foreground", QSize(14, 14));
            row->layout()->addWidget(forget);
            // Captures the position instead of the host, because the row may show another host by
            // the time it is clicked; the entry at `i` is looked up then.
            connect(forget, &QToolButton::clicked, this, [this, i] {
                if (i >= recent_rows_.size()) return;
                // A copy, because forgetting the host changes the list, and a refresh may rewrite
                // or remove this entry while the address is still in use.
                const auto host = recent_rows_[i].second;
                state_.update([&](AppState& s) { s.forget(host.addr, host.port); });
            });
            layout->addWidget(row);
            recent_rows_.emplace_back(row, core::SavedHost{});
        }
        auto& [row, shown] = recent_rows_[i];
        if (fresh || !(shown == recent[i])) {
            shown = recent[i];
            row->set_texts(recent_row(shown));
            const std::string addr = shown.addr;
            const uint16_t port = shown.port;
            row->on_click = [this, addr, port] {
                if (!state_.session) view_.fill_target(addr, port);
            };
        }
        // Saved addresses are already text, so they compare with the typed one without the
        // conversion that found hosts need.
        row->set_selected(target && target->first == shown.addr && target->second == shown.port);
    }
}

}  // namespace

// The page is created as a child of `view`, which therefore deletes it; the caller just places it.
QWidget* make_devices_page(MainView& view) {
    return new DevicesPage(view);
}

}  // namespace ovrin::ui
