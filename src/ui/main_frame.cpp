/*
 * Builds the frame of the main window, with a title strip, a sidebar, four pages that scroll
 * separately and a status bar, and keeps it in step with `AppState`. `Frame::build` creates the
 * widgets once, then colours them with `restyle`, connects to the theme and the state, and fills
 * them with `refresh`. Clicks do not change the shown page or icon directly: a sidebar button
 * writes the page into the state and the appearance button calls the view, and `refresh` then
 * shows what the state holds. After a theme switch `restyle` must run before `refresh`, because it
 * clears the marks that `refresh` sets again.
 */
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "ui/appearance.h"
#include "ui/icons.h"
#include "ui/main_view.h"
#include "ui/pages.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {
namespace {

// Text is kept as UTF-8 `const char*` so that the table can be `constexpr`; it is decoded with
// `QString::fromUtf8` where it is shown.
struct PageEntry {
    const char* name;
    const char* id;
    const char* icon;
};
// The position is the page's number: `Page(i)` is written on a click, and `nav_`, `scrolls_`, the
// stack and the `built` array use the same index. A new or moved page has to change in all of them
// and in the `Page` enum together.
constexpr std::array<PageEntry, 4> kPages{{{"设备", "nav-devices", "icons/monitor.svg"},
                                           {"本机", "nav-host", "icons/screen-share.svg"},
                                           {"设置", "nav-settings", "icons/settings.svg"},
                                           {"关于", "nav-about", "icons/info.svg"}}};

struct AppearanceEntry {
    const char* name;
    const char* icon;
};
// Indexed by the numeric value of `core::Appearance`, so the order must follow that enum.
constexpr std::array<AppearanceEntry, 3> kAppearances{
    {{"跟随系统", "icons/sun-moon.svg"}, {"浅色", "icons/sun.svg"}, {"深色", "icons/moon.svg"}}};

// Gives the colour of this moment as text. A sheet made from it does not follow the theme, which
// is why `restyle` writes them all anew.
QString css(const char* key) {
    return theme::css_color(theme::Theme::instance().color(key));
}

// One dot and its text; the dot's colour is set by the owner.
struct StatusItem {
    // The widgets belong to their Qt parent, so the struct can be copied and dropped freely.
    QWidget* widget = nullptr;
    QLabel* dot = nullptr;
    QLabel* text = nullptr;
    QColor color;
};

StatusItem make_status_item(QWidget* parent, const char* id) {
    StatusItem item;
    item.widget = new QWidget(parent);
    item.widget->setObjectName(id);
    auto* row = new QHBoxLayout(item.widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    item.dot = new QLabel(item.widget);
    item.dot->setFixedSize(7, 7);
    item.text = new QLabel(item.widget);
    // The text can hold a peer's name or a host, which must not be read as markup.
    item.text->setTextFormat(Qt::PlainText);
    row->addWidget(item.dot);
    row->addWidget(item.text);
    return item;
}

// Also makes the item visible again, since `refresh` hides it while there is nothing to tell.
void set_status_item(StatusItem& item, QColor color, const QString& text) {
    item.color = color;
    item.dot->setStyleSheet(
        QString("background: %1; border-radius: 3px;").arg(theme::css_color(color)));
    if (item.text->text() != text) item.text->setText(text);
    item.widget->setVisible(true);
}

// One page in its own scroll area: a column at most 720 px wide, centred, with the page packed
// to its top at its natural height.
QScrollArea* make_page_scroll(QWidget* parent, QWidget* page) {
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName("page-scroll");
    // Lets the holder follow the viewport's width; with the horizontal bar off, the content has to
    // fit that width.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget(scroll);
    holder->setObjectName("page-holder");
    auto* centre = new QHBoxLayout(holder);
    centre->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget(holder);
    column->setObjectName("content-column");
    // The side margins of 24 px are inside this limit, so a page gets at most 720 - 48 = 672 px.
    column->setMaximumWidth(720);
    auto* column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(24, 20, 24, 32);
    page->setParent(column);
    // Exactly as tall as it asks: the free height goes below it, not between its sections, and a
    // page taller than the window scrolls rather than squeezing its rows.
    page->setSizePolicy(page->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    column_layout->addWidget(page);
    column_layout->addStretch(1);
    centre->addStretch(0);
    // The column takes the whole width up to its maximum, and only the rest goes to the two
    // stretches: at 1000 px free, 280 are left and each side gets 140.
    centre->addWidget(column, 1);
    centre->addStretch(0);
    scroll->setWidget(holder);
    // The scroll bar's room is kept while it is hidden (it shows exactly while there is something
    // to scroll), so the centred column does not shift sideways under the pointer when the page
    // grows past the window's height.
    auto* bar = scroll->verticalScrollBar();
    // Either the bar or the margin takes the room. With a bar 14 px wide in an area of 800, the
    // column has 786 px to sit in both when the page fits and when it scrolls.
    auto keep_room = [bar, centre](int, int max) {
        centre->setContentsMargins(0, 0, max > 0 ? 0 : bar->sizeHint().width(), 0);
    };
    // `rangeChanged` reports changes only, so the margin for the starting range is set by hand.
    keep_room(0, bar->maximum());
    // With `centre` as the context, the connection ends together with the layout the slot changes.
    QObject::connect(bar, &QScrollBar::rangeChanged, centre, keep_room);
    return scroll;
}

// The frame's moving parts, kept in step with AppState by one observer for as long as the view
// lives. Every change is applied only where it differs, so a notify touches almost nothing.
class Frame : public QObject {
  public:
    // Being a child of the view, the frame is deleted along with it, after the body of the view's
    // own destructor. `state_` is a reference and is used once more in `~Frame`, so the `AppState`
    // must still exist then.
    Frame(MainView& view) : QObject(&view), view_(view), state_(view.app_state()) {}
    ~Frame() override { state_.unobserve(observer_); }

    void build();

  private:
    void refresh();
    void restyle();

    MainView& view_;
    AppState& state_;
    AppState::ObserverId observer_ = 0;
    QWidget* title_ = nullptr;
    QLabel* page_name_ = nullptr;
    QToolButton* appearance_ = nullptr;
    QWidget* sidebar_ = nullptr;
    std::array<QPushButton*, 4> nav_{};
    QStackedWidget* pages_ = nullptr;
    std::array<QScrollArea*, 4> scrolls_{};
    QWidget* status_ = nullptr;
    StatusItem hosting_;
    StatusItem session_;
    // -1 equals no real appearance, so the first `refresh` always sets the icon and the tooltip.
    int shown_appearance_ = -1;
};

// Runs once per frame. `restyle` and `refresh` use the widget pointers without checking them, so
// both have to come after all the widgets exist.
void Frame::build() {
    auto* root = new QVBoxLayout(&view_);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Title strip.
    title_ = new QWidget(&view_);
    title_->setObjectName("title-bar");
    // Makes a plain `QWidget` paint the background its style sheet gives it; the sidebar, the page
    // stack and the status bar set it for the same reason.
    title_->setAttribute(Qt::WA_StyledBackground);
    auto* title_row = new QHBoxLayout(title_);
    title_row->setContentsMargins(12, 4, 8, 4);
    title_row->setSpacing(6);
    auto* brand = new QLabel("ovrin", title_);
    brand->setObjectName("title-brand");
    auto* slash = new QLabel("/", title_);
    slash->setObjectName("title-slash");
    page_name_ = new QLabel(title_);
    page_name_->setObjectName("title-page");
    appearance_ = new QToolButton(title_);
    appearance_->setObjectName("appearance");
    appearance_->setAutoRaise(true);
    appearance_->setCursor(Qt::PointingHandCursor);
    title_row->addWidget(brand);
    title_row->addWidget(slash);
    title_row->addWidget(page_name_);
    title_row->addStretch(1);
    title_row->addWidget(appearance_);
    QObject::connect(appearance_, &QToolButton::clicked, this, [this] {
        // Steps 0, 1, 2 and back to 0, starting from the configured value at the time of the
        // click.
        const auto next = core::Appearance((int(state_.config.ui.appearance) + 1) % 3);
        view_.set_appearance(next);
    });
    root->addWidget(title_);

    // Body: sidebar and the scrolling content column.
    auto* body = new QWidget(&view_);
    auto* body_row = new QHBoxLayout(body);
    body_row->setContentsMargins(0, 0, 0, 0);
    body_row->setSpacing(0);
    sidebar_ = new QWidget(body);
    sidebar_->setObjectName("sidebar");
    sidebar_->setAttribute(Qt::WA_StyledBackground);
    sidebar_->setFixedWidth(184);
    auto* side = new QVBoxLayout(sidebar_);
    side->setContentsMargins(8, 8, 8, 8);
    side->setSpacing(2);
    for (size_t i = 0; i < kPages.size(); ++i) {
        auto* button = new QPushButton(QString::fromUtf8(kPages[i].name), sidebar_);
        button->setObjectName(kPages[i].id);
        button->setFixedHeight(30);
        button->setCursor(Qt::PointingHandCursor);
        button->setFlat(true);
        bind_icon(button, kPages[i].icon, "foreground", QSize(16, 16));
        // Only the state is changed here. The page switch and the highlight follow in `refresh`,
        // so a page set from other code is shown in the same way.
        QObject::connect(button, &QPushButton::clicked, this,
                         [this, i] { state_.update([i](AppState& s) { s.page = Page(i); }); });
        side->addWidget(button);
        nav_[i] = button;
    }
    side->addStretch(1);
    body_row->addWidget(sidebar_);

    // Every page scrolls on its own: a page is only as tall as its own content, and opening one
    // never inherits how far another was scrolled.
    pages_ = new QStackedWidget(body);
    pages_->setObjectName("content");
    pages_->setAttribute(Qt::WA_StyledBackground);
    // The order must match `kPages`, since the loop below files each page under its index.
    QWidget* const built[] = {make_devices_page(view_), make_host_page(view_),
                              make_settings_page(view_), make_about_page(view_)};
    for (size_t i = 0; i < scrolls_.size(); ++i) {
        scrolls_[i] = make_page_scroll(pages_, built[i]);
        pages_->addWidget(scrolls_[i]);
    }
    body_row->addWidget(pages_, 1);
    root->addWidget(body, 1);

    // Status bar.
    status_ = new QWidget(&view_);
    status_->setObjectName("status-bar");
    status_->setAttribute(Qt::WA_StyledBackground);
    status_->setFixedHeight(26);
    auto* status_row = new QHBoxLayout(status_);
    status_row->setContentsMargins(12, 0, 12, 0);
    status_row->setSpacing(16);
    hosting_ = make_status_item(status_, "status-hosting");
    session_ = make_status_item(status_, "status-session");
    auto* version = new QLabel("v0.3.0", status_);
    version->setObjectName("status-version");
    status_row->addWidget(hosting_.widget);
    status_row->addWidget(session_.widget);
    status_row->addStretch(1);
    status_row->addWidget(version);
    root->addWidget(status_);

    restyle();
    // `refresh` is needed here as well: the colours of the status dots are fixed values in their
    // own sheets, and the sidebar marks were just cleared.
    QObject::connect(&theme::Theme::instance(), &theme::Theme::changed, this, [this] {
        restyle();
        refresh();
    });
    // The id is kept for the destructor. The observer captures `this`, so it has to be removed
    // before the frame is gone.
    observer_ = state_.observe([this] { refresh(); });
    refresh();
}

// Writes one sheet per area, with ids in the selectors so that a background stays on its own panel
// and does not spread to the children.
void Frame::restyle() {
    title_->setStyleSheet(
        QString("#title-bar { background: %1; } #title-bar QLabel { font-size: 13px; }"
                " #title-brand { font-weight: 600; } #title-slash, #title-page { color: %2; }")
            .arg(css("title_bar.background"), css("muted.foreground")));
    // The rules for hover and for the current page weigh the same, so the later one wins: the
    // current page keeps its own background under the pointer. %5 is used in both.
    sidebar_->setStyleSheet(QString("#sidebar { background: %1; border-right: 1px solid %2; }"
                                    " QPushButton { text-align: left; padding: 0 8px; border: none;"
                                    " border-radius: 5px; color: %3; background: transparent; }"
                                    " QPushButton:hover { background: %4; color: %5; }"
                                    " QPushButton[current=\"true\"] { background: %6; color: %5; }")
                                .arg(css("sidebar.background"), css("sidebar.border"),
                                     css("muted.foreground"), css("accent.background"),
                                     css("foreground"), css("sidebar.accent.background")));
    pages_->setStyleSheet(
        QString("#content, #page-scroll, #page-holder { background: %1; }").arg(css("background")));
    status_->setStyleSheet(
        QString("#status-bar { background: %1; border-top: 1px solid %2; }"
                " #status-bar QLabel { font-size: 12px; color: %3; }")
            .arg(css("status_bar.background"), css("status_bar.border"), css("muted.foreground")));
    // Setting an invalid `QVariant` removes the property. The next `refresh` then finds it missing
    // on all four buttons and polishes each of them against the new sheet.
    for (auto* button : nav_) button->setProperty("current", QVariant());
}

// Safe to call at any time after `build`, also when nothing has changed: each part compares with
// what is shown or sets the same values again.
void Frame::refresh() {
    // A page number above 3 shows the last page instead of reading past the tables.
    const int page = std::min<int>(int(state_.page), 3);
    page_name_->setText(QString::fromUtf8(kPages[size_t(page)].name));
    // The scroll position is reset only on a real change of page, so a notify about something else
    // does not move the page being read.
    if (pages_->currentIndex() != page) {
        // A page opens at its top, whatever was scrolled before.
        scrolls_[size_t(page)]->verticalScrollBar()->setValue(0);
        pages_->setCurrentIndex(page);
    }
    for (size_t i = 0; i < nav_.size(); ++i) {
        const bool current = int(i) == page;
        // A missing property reads as false, so the second test is what gets the buttons of the
        // other pages marked and polished after `restyle`. The selector in the sheet matches the
        // value "true".
        if (nav_[i]->property("current").toBool() != current ||
            !nav_[i]->property("current").isValid()) {
            nav_[i]->setProperty("current", current);
            // A property selector is evaluated when the widget is polished, so setting the
            // property alone would not change the look.
            nav_[i]->style()->unpolish(nav_[i]);
            nav_[i]->style()->polish(nav_[i]);
        }
    }

    // Clamped because it indexes `kAppearances`, and the value comes from the configuration.
    const int appearance = std::clamp(int(state_.config.ui.appearance), 0, 2);
    if (appearance != shown_appearance_) {
        shown_appearance_ = appearance;
        const int next = (appearance + 1) % 3;
        // The icon is bound only when the appearance differs from the one shown, not on each
        // notify.
        bind_icon(appearance_, kAppearances[size_t(appearance)].icon, "foreground", QSize(16, 16));
        // Names the present choice and the one a click leads to: for 2 that is "深色" and, as (2 +
        // 1) % 3 = 0, "跟随系统".
        appearance_->setToolTip(QString("外观：%1（点击换成%2）")
                                    .arg(QString::fromUtf8(kAppearances[size_t(appearance)].name),
                                         QString::fromUtf8(kAppearances[size_t(next)].name)));
    }

    // The order of the tests is the precedence: without a host hook the item is hidden, a
    // connected peer comes before the plain hosting state, and the last branch covers hosting
    // turned off.
    auto& theme = theme::Theme::instance();
    if (!state_.hooks.host) {
        hosting_.widget->setVisible(false);
    } else if (state_.peer) {
        const auto& peer = *state_.peer;
        // Shows only what stands before the first " · ": "office · 42" becomes "office". A text
        // without the separator is shown whole.
        const auto cut = peer.find(" · ");
        const std::string who = cut == std::string::npos ? peer : peer.substr(0, cut);
        set_status_item(hosting_, theme.color("success.background"),
                        QString("被控中 · %1").arg(QString::fromStdString(who)));
    } else if (state_.hosting) {
        set_status_item(hosting_, theme.color("success.background"), "允许被控 · 等待连接");
    } else {
        QColor muted = theme.color("muted.foreground");
        // Draws the dot at 60 % of the theme colour's own opacity, on a copy, so the theme's
        // colour is not changed.
        muted.setAlphaF(muted.alphaF() * 0.6f);
        set_status_item(hosting_, muted, "未开启被控");
    }

    if (!state_.session) {
        session_.widget->setVisible(false);
    } else {
        const auto& s = *state_.session;
        const QString host = QString::fromStdString(host_text(s.host, s.port));
        // A missing flag counts as still connecting. The frame does not watch the flag itself, so
        // a change in it shows at the next `refresh`.
        if (s.ctl.connected && s.ctl.connected->load())
            set_status_item(session_, theme.color("success.background"),
                            QString("正在控制 %1").arg(host));
        else
            set_status_item(session_, theme.color("ring"), QString("正在连接 %1…").arg(host));
    }
}

}  // namespace

// The frame is not leaked: its constructor makes it a child of the view, which deletes it. Call
// this once per view, since `build` installs the view's top layout and a widget can have just one.
void build_main_frame(MainView& view) {
    (new Frame(view))->build();
}

}  // namespace ovrin::ui
