/*
 * Builds the page that offers this computer for remote control: a switch with its status line, the
 * connection details and the system permissions. The constructor lays out the widgets once, and
 * sync() then copies AppState into them at the end of construction, on a state or theme change and
 * after clicks that alter what is shown. Click handlers leave the labels alone: they change
 * AppState or the view's show_password flag, or call the host back-end. Without a host back-end
 * the page is only a notice, and sync() is not wired up because the widgets it writes to do not
 * exist.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "ui/icons.h"
#include "ui/kit.h"
#include "ui/main_view.h"
#include "ui/page_parts.h"
#include "ui/pages.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {

namespace {

using namespace parts;

// Six dots whatever the password's length, so the masked label does not give the length away.
constexpr const char* bullets = "••••••";

// Reads the bytes as UTF-8, which is what QString::fromStdString expects.
QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// A small dot and a text: the state of hosting at a glance.
class StatusLine : public QWidget {
  public:
    StatusLine() {
        auto* h = new QHBoxLayout(this);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(rem(0.375));
        dot_ = new QLabel;
        dot_->setObjectName("status-dot");
        dot_->setFixedSize(7, 7);
        text_ = kit::plain_label({});
        text_->setObjectName("status-text");
        h->addWidget(dot_, 0, Qt::AlignVCenter);
        h->addWidget(text_, 1);
        // With this widget as the context object, the connection ends when the widget is
        // destroyed.
        QObject::connect(&theme::Theme::instance(), &theme::Theme::changed, this,
                         [this] { restyle(); });
    }
    // Takes a theme colour key rather than a finished colour, so that restyle() can look the
    // colour up again after a theme switch.
    void set(std::string key, double opacity, const QString& content) {
        // sync() calls this on each pass, so equal input must cost nothing. The first call still
        // gets through: the fields start as "muted.foreground" at 1.0, while sync() passes that
        // key only with 0.6.
        if (key == key_ && opacity == opacity_ && content == text_->text()) return;
        key_ = std::move(key);
        opacity_ = opacity;
        text_->setText(content);
        restyle();
    }

  private:
    void restyle() {
        QString c = color(key_, opacity_);
        dot_->setStyleSheet(
            QStringLiteral("QLabel { background-color: %1; border-radius: 3px; }").arg(c));
        // Only a dimmed state colours the text as well. "success.background" at 1.0 colours the
        // dot and clears the label's own style sheet, while "muted.foreground" at 0.6 gives dot
        // and text the same colour.
        text_->setStyleSheet(opacity_ < 1.0 ? QStringLiteral("QLabel { color: %1; }").arg(c)
                                            : QString());
    }
    QLabel* dot_;
    QLabel* text_;
    // These defaults are what a theme change before the first set() would be drawn with.
    std::string key_ = "muted.foreground";
    double opacity_ = 1.0;
};

// Makes a button whose icon follows the theme through bind_icon(). The icon is given by its bare
// name: "copy" becomes "icons/copy.svg". An empty tooltip shows none, as for the button that
// carries a text label instead.
QPushButton* icon_button(const char* id, const char* icon, const QString& tooltip,
                         const QString& label = {}) {
    auto* b = new QPushButton(label);
    b->setObjectName(id);
    // Qt shows a tooltip that looks like markup as rich text; escaping keeps a "<" in the text
    // literal.
    b->setToolTip(tooltip.toHtmlEscaped());
    bind_icon(b, std::string("icons/") + icon + ".svg", "foreground", QSize(16, 16));
    return b;
}

// The page lives as long as the main view; it follows AppState through an observer and
// rebuilds only the rows whose content changed (addresses, permissions).
class HostPage : public QWidget {
  public:
    // The view is both the source of the state and the Qt parent. The references kept here are
    // used until the page is destroyed.
    HostPage(MainView& view, QWidget* parent)
        : QWidget(parent), view_(view), st_(view.app_state()) {
        setObjectName("page-host");
        auto* v = column(this, st_.hooks.host ? 1.25 : 0.75);
        v->addWidget(section_header("本机", "让其他设备控制这台电脑"));
        if (!st_.hooks.host) {
            auto* notice =
                styled_text("这台电脑上的「允许被控」将在下一版加入（目前请使用 ovrin-host）。",
                            1.0, "muted.foreground");
            notice->setObjectName("host-unavailable");
            v->addWidget(notice);
            v->addStretch(1);
            // Leaves observer_ empty and the widget pointers null. Nothing below may run in this
            // case, since sync() uses those pointers and hooks.host without checking them.
            return;
        }
        v->addWidget(build_allow_card());
        v->addWidget(build_connection());
        permissions_ = build_permissions();
        v->addWidget(permissions_);
        auto* hint = styled_text("对方连不上时，检查本机防火墙是否阻止了传入连接。", 0.875,
                                 "muted.foreground");
        hint->setObjectName("host-hint");
        hint->setWordWrap(true);
        v->addWidget(hint);
        v->addStretch(1);

        // Registered only after the cards are built, because a notification leads straight into
        // sync(), which writes to their widgets.
        observer_ = st_.observe([this] { sync(); });
        connect(&theme::Theme::instance(), &theme::Theme::changed, this, [this] {
            // The icon's path is the same after a theme switch but its colour is not. Forgetting
            // the path makes sync() render it again.
            shown_icon_.clear();
            sync();
        });
        // The builders leave the labels empty; this first pass fills them.
        sync();
    }
    ~HostPage() override {
        // The observer captures this, so it must be gone before the page is. It was never
        // registered if the page shows only the notice.
        if (observer_) st_.unobserve(*observer_);
    }

    // Brings every element in line with the state; cheap when nothing changed.
    void sync() {
        // setChecked() does not emit clicked, so writing the state back here cannot call
        // set_host_enabled() again.
        switch_->setChecked(st_.hosting);
        // A connected peer is tested before hosting, so its name wins over "waiting" while both
        // are set. The disconnect button is visible only in this branch.
        if (st_.peer) {
            status_->set("success.background", 1.0, "正在被控制：" + qs(*st_.peer));
            disconnect_->show();
        } else if (st_.hosting) {
            status_->set("success.background", 1.0, "正在等待连接");
            disconnect_->hide();
        } else {
            status_->set("muted.foreground", 0.6, "未开启：其他设备无法控制这台电脑");
            disconnect_->hide();
        }
        error_->setVisible(st_.host_error.has_value());
        error_->setText(st_.host_error ? qs(*st_.host_error) : QString());

        name_->setText(qs(st_.hooks.computer_name));
        sync_addresses();
        // A port edited since is told on this row, not on one of its own.
        ports_->setText(qs(st_.host_ports_text()));
        const std::string& pw = st_.config.host.password;
        // With the password "abc", the label reads "abc" when shown and six dots when hidden. An
        // empty password gives an empty text in both cases, and the two lines below swap this
        // label for the "not generated yet" one.
        password_->setText(view_.show_password ? qs(pw)
                           : pw.empty()        ? QString()
                                               : QString(bullets));
        password_->setVisible(!pw.empty());
        no_password_->setVisible(pw.empty());
        const char* icon = view_.show_password ? "icons/eye-off.svg" : "icons/eye.svg";
        // Rendering an SVG on each state change would be wasteful, so the icon is redrawn only
        // when its path differs from the last one. The comparison is by content, as shown_icon_ is
        // a std::string.
        if (shown_icon_ != icon) {
            shown_icon_ = icon;
            show_->setIcon(
                QIcon(render_icon(assets_, icon, theme::Theme::instance().color("foreground"),
                                  QSize(16, 16), devicePixelRatioF())));
            show_->setIconSize(QSize(16, 16));
            show_->setToolTip(view_.show_password ? "隐藏" : "显示");
        }
        sync_permissions();
    }

  private:
    QWidget* build_allow_card() {
        auto* c = card();
        switch_ = new kit::Switch;
        switch_->setObjectName("host-enabled");
        // Controlled: the state decides what the switch shows, so a failed start shows off.
        connect(switch_, &QAbstractButton::clicked, this, [this](bool on) {
            st_.set_host_enabled(on);
            // The click has already flipped the switch, so it is set again from the state: if
            // hosting is still false after a click to turn it on, the switch goes back to off.
            sync();
        });
        c->layout()->addWidget(setting_row(
            "允许其他设备控制这台电脑",
            "对方在 ovrin 的设备列表里会看到这台电脑，输入下面的密码即可连接。", switch_, true));

        auto* block = new QWidget;
        block->setObjectName("host-status");
        // A plain QWidget needs this attribute to paint the border given in its style sheet. The
        // selector below uses the object name, so the border applies to this block and not to the
        // widgets inside it; name and selector must change together.
        block->setAttribute(Qt::WA_StyledBackground, true);
        bind_style(block, [] {
            return QStringLiteral("QWidget#host-status { border-top: 1px solid %1; }")
                .arg(color("border"));
        });
        auto* v = column(block, 0.25);
        v->setContentsMargins(rem(1), rem(0.75), rem(1), rem(0.75));
        auto* line = new QWidget;
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(rem(0.75));
        status_ = new StatusLine;
        h->addWidget(status_);
        disconnect_ = new QPushButton("断开");
        disconnect_->setObjectName("host-disconnect");
        // The peer goes only when the back-end reports it gone.
        connect(disconnect_, &QPushButton::clicked, this, [this] {
            if (st_.hooks.host) st_.hooks.host->disconnect();
        });
        h->addWidget(disconnect_);
        h->addStretch(1);
        v->addWidget(line);
        // Starts empty; sync() shows it only while host_error holds a value and hides it
        // otherwise, so it takes no room in the normal case.
        error_ = styled_text({}, 0.875, "danger.background");
        error_->setObjectName("host-error");
        error_->setWordWrap(true);
        v->addWidget(error_);
        c->layout()->addWidget(block);
        return c;
    }

    QWidget* build_connection() {
        auto* section = new QWidget;
        auto* v = column(section, 0.5);
        v->addWidget(section_label("连接信息"));
        auto* c = card();
        name_ = kit::plain_label({});
        name_->setObjectName("host-name");
        c->layout()->addWidget(info_row("设备名", name_, true));
        addresses_ = new QWidget;
        addresses_->setObjectName("host-addresses");
        // Called for its side effect: it gives the holder the layout that sync_addresses() and
        // clear() later reach through addresses_->layout().
        column(addresses_, 0.25);
        c->layout()->addWidget(info_row("地址", addresses_, false));
        ports_ = kit::plain_label({});
        ports_->setObjectName("host-ports");
        // With discovery off and a port edited since, the line can be wider than the card: it
        // wraps rather than run out of it.
        ports_->setWordWrap(true);
        c->layout()->addWidget(info_row("端口", ports_, false));

        auto* pw = new QWidget;
        auto* h = new QHBoxLayout(pw);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(rem(0.25));
        password_ = styled_text({}, 1.125);
        password_->setObjectName("host-password");
        // The password and its placeholder share this minimum width, so a short text does not pull
        // the buttons to their right up against it.
        password_->setMinimumWidth(90);
        h->addWidget(password_);
        // No password exists until hosting first starts: say so rather than leave a gap.
        no_password_ = styled_text("开启被控后生成", 0.875, "muted.foreground");
        no_password_->setObjectName("host-password-none");
        no_password_->setMinimumWidth(90);
        h->addWidget(no_password_);
        // Not made with icon_button(), because its icon and tooltip depend on show_password;
        // sync() sets both.
        show_ = new QPushButton;
        show_->setObjectName("pw-show");
        connect(show_, &QPushButton::clicked, this, [this] {
            // The flag belongs to the view, not to this page. sync() then updates the text, the
            // icon and the tooltip together.
            view_.show_password = !view_.show_password;
            sync();
        });
        h->addWidget(show_);
        auto* copy = icon_button("pw-copy", "copy", "复制地址和密码");
        connect(copy, &QPushButton::clicked, this, [this] {
            // The text comes from the state rather than from the password label, which may hold
            // only dots.
            if (auto* clipboard = QGuiApplication::clipboard())
                clipboard->setText(qs(st_.host_info_text()));
        });
        h->addWidget(copy);
        auto* renew = icon_button("pw-new", "refresh-cw", {}, "更换密码");
        connect(renew, &QPushButton::clicked, this, [this] {
            // Shown first, so the new password is visible the moment it exists.
            view_.show_password = true;
            st_.host_new_password();
            sync();
        });
        h->addWidget(renew);
        h->addStretch(1);
        c->layout()->addWidget(info_row("密码", pw, false, Qt::AlignVCenter));
        v->addWidget(c);
        return section;
    }

    QWidget* build_permissions() {
        auto* section = new QWidget;
        section->setObjectName("host-permissions");
        auto* v = column(section, 0.5);
        v->addWidget(section_label("系统权限"));
        // Stays empty here: sync_permissions() fills it and hides the whole section when the
        // back-end lists no permissions.
        permission_card_ = card();
        v->addWidget(permission_card_);
        auto* note = styled_text(
            "这两项由 X 服务器提供：画面要用它的 MIT-SHM 扩展，键盘和鼠标要用它的 XTEST 扩展。"
            "在 X 服务器里启用后要重新打开 ovrin 才生效。",
            0.875, "muted.foreground");
        note->setObjectName("host-permission-note");
        note->setWordWrap(true);
        v->addWidget(note);
        return section;
    }

    // Rebuilds the address rows if the list differs from the one last drawn. Leaving them alone
    // otherwise keeps a text selection in a row alive across unrelated state changes.
    void sync_addresses() {
        std::vector<std::pair<QString, QString>> rows;
        const uint16_t port = st_.host_port();
        for (const auto& [addr, label] : st_.local_addresses()) {
            // The port is part of the compared text, so a new port rebuilds the rows even when the
            // addresses stay the same.
            QString shown = qs(host_text(addr, port));
            rows.emplace_back(shown, qs(label));
        }
        // The count matters on the first pass without a network: rows and shown_addresses_ are
        // both empty and equal, yet the placeholder still has to be added. After that the layout
        // holds one item and the same input returns here.
        if (rows == shown_addresses_ && addresses_->layout()->count() > 0) return;
        shown_addresses_ = rows;
        clear(addresses_);
        auto* v = addresses_->layout();
        if (rows.empty()) {
            auto* none = kit::plain_label("（没有可用的网络）");
            none->setObjectName("address");
            v->addWidget(none);
            return;
        }
        for (const auto& [shown, label] : rows) {
            auto* row = new QWidget;
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(rem(0.5));
            auto* a = kit::plain_label(shown);
            a->setObjectName("address");
            a->setTextInteractionFlags(Qt::TextSelectableByMouse);
            h->addWidget(a);
            if (!label.isEmpty()) {
                auto* b = kit::badge(label, "muted.background", "muted.foreground");
                b->setObjectName("badge");
                h->addWidget(b);
            }
            h->addStretch(1);
            v->addWidget(row);
        }
    }

    void sync_permissions() {
        // Asked again every time: a permission granted meanwhile shows at the next redraw.
        auto list = st_.hooks.host->permissions();
        // Copies the texts into strings so that they can be compared by content with the last
        // list. A null name or effect becomes an empty string.
        std::vector<std::tuple<std::string, std::string, bool>> key;
        for (const auto& p : list)
            key.emplace_back(p.name ? p.name : "", p.effect ? p.effect : "", p.granted);
        permissions_->setVisible(!key.empty());
        // Returns only if the content is unchanged and the card agrees with it: rows present for a
        // non-empty list, none for an empty one.
        if (key == shown_permissions_ && !key.empty() == (permission_card_->layout()->count() > 0))
            return;
        shown_permissions_ = key;
        clear(permission_card_);
        for (size_t i = 0; i < key.size(); ++i) {
            const auto& [name, effect, granted] = key[i];
            QWidget* control;
            if (granted) {
                control = styled_text("✓ 已允许", 0.875, "success.background");
                control->setObjectName("perm-granted");
            } else {
                auto* open = new QPushButton("打开系统设置");
                open->setObjectName(QStringLiteral("perm-open-%1").arg(i));
                connect(open, &QPushButton::clicked, this, [this, i] {
                    // The back-end is given the position in its own list. The rows follow that
                    // order, and a reordered list differs from shown_permissions_, so the rows and
                    // their captured indexes are built anew.
                    if (st_.hooks.host) st_.hooks.host->open_permission_settings(int32_t(i));
                });
                control = open;
            }
            // The effect is told only for a missing permission, as what the user goes without; a
            // granted one has no second text.
            QString lack = granted ? QString() : "未允许：" + qs(effect);
            auto* row = setting_row(qs(name), lack, control, i == 0);
            row->setObjectName(QStringLiteral("perm-%1").arg(i));
            permission_card_->layout()->addWidget(row);
        }
    }

    // Empties the layout but keeps it, so new rows can be added at once. takeAt() hands over the
    // item, which must be deleted here; deleting it does not delete its widget, hence the separate
    // handling.
    static void clear(QWidget* holder) {
        auto* layout = holder->layout();
        while (auto* item = layout->takeAt(0)) {
            if (auto* w = item->widget()) {
                // Off the page at once; deleted once the event that led here is over.
                w->hide();
                w->setParent(nullptr);
                w->deleteLater();
            }
            delete item;
        }
    }

    MainView& view_;
    AppState& st_;
    AppAssets assets_;
    // Empty when the page shows only the notice; the destructor relies on that.
    std::optional<AppState::ObserverId> observer_;
    std::string shown_icon_;
    // What the rows on screen were built from. Each must be updated together with its rows, or the
    // next sync() would wrongly skip or repeat a rebuild.
    std::vector<std::pair<QString, QString>> shown_addresses_;
    std::vector<std::tuple<std::string, std::string, bool>> shown_permissions_;

    // Created by the build functions and owned by their Qt parents, so the destructor does not
    // delete them. They stay null without a host back-end.
    kit::Switch* switch_ = nullptr;
    StatusLine* status_ = nullptr;
    QPushButton* disconnect_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* name_ = nullptr;
    QWidget* addresses_ = nullptr;
    QLabel* ports_ = nullptr;
    QLabel* password_ = nullptr;
    QLabel* no_password_ = nullptr;
    QPushButton* show_ = nullptr;
    QWidget* permissions_ = nullptr;
    QFrame* permission_card_ = nullptr;
};

}  // namespace

// The page is returned with the view as its Qt parent, which owns it; the caller must not delete
// it as its own.
QWidget* make_host_page(MainView& view) {
    return new HostPage(view, &view);
}

}  // namespace ovrin::ui
