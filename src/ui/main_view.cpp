#include "ui/main_view.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWindow>
#include <algorithm>

#include "ui/appearance.h"
#include "ui/connect_form.h"
#include "ui/pages.h"
#include "ui/state.h"
#include "ui/threads.h"
#include "ui/wheel_guard.h"

namespace ovrin::ui {

namespace {

// Enter or Return in a text input, with no modifier or with Ctrl (the secondary modifier of
// this platform), runs `on_enter` and is swallowed.
class EnterFilter : public QObject {
  public:
    EnterFilter(QObject* parent, std::function<void()> on_enter)
        : QObject(parent), on_enter_(std::move(on_enter)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const auto mods = key->modifiers() & ~Qt::KeypadModifier;
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                (mods == Qt::NoModifier || mods == Qt::ControlModifier)) {
                on_enter_();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> on_enter_;
};

// Whether a focus change came from the user (a click, Tab, a shortcut) rather than from the
// window getting or losing activation, or from a pop-up.
bool by_user(Qt::FocusReason reason) {
    return reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason ||
           reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

QString display_item(const wire::DisplayInfo& d) {
    return QStringLiteral("%1  %2×%3%4")
        .arg(QString::fromStdString(d.name))
        .arg(d.pixelWidth)
        .arg(d.pixelHeight)
        .arg(d.isMain ? QStringLiteral("（主显示器）") : QString());
}

}  // namespace

// What the user did with one input since the view last filled it: typed into it, or put the
// focus in it (a click, Tab, a key). The first focus a window gives itself when it opens is not
// the user's: an empty address that merely has it is still filled from the LAN.
class FieldUse : public QObject {
  public:
    explicit FieldUse(QLineEdit* field) : QObject(field) {
        field->installEventFilter(this);
        connect(field, &QLineEdit::textEdited, this, [this] { typed_ = true; });
    }
    bool held() const { return typed_ || focused_; }
    void filled() { typed_ = false; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            if (by_user(static_cast<QFocusEvent*>(event)->reason())) focused_ = true;
        } else if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress) {
            // A click or a key in the field the window focused by itself makes it the user's.
            if (static_cast<QWidget*>(watched)->hasFocus()) focused_ = true;
        } else if (event->type() == QEvent::FocusOut) {
            // The window going inactive or a pop-up opening keeps the focus where it was.
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
                focused_ = false;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    bool typed_ = false;
    bool focused_ = false;
};

QStringList MainView::resolution_items() {
    return {QStringLiteral("原生分辨率"),       QStringLiteral("4K  3840×2160"),
            QStringLiteral("1944p  3456×1944"), QStringLiteral("1800p  3200×1800"),
            QStringLiteral("2K  2560×1440"),    QStringLiteral("1080p  1920×1080"),
            QStringLiteral("720p  1280×720")};
}

QStringList MainView::codec_items(uint8_t hevc) {
    return {QStringLiteral("自动（4K 用 HEVC，其余 H.264）"), QStringLiteral("H.264"),
            hevc == 0 ? QStringLiteral("HEVC (H.265)（这台电脑不能解码）")
                      : QStringLiteral("HEVC (H.265)")};
}

MainView::MainView(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), scheme_(system_color_scheme()) {
    setObjectName("main-view");
    const auto& settings = state_.config.settings;

    address_input = new QLineEdit(this);
    address_input->setObjectName("address");
    address_input->setPlaceholderText(QStringLiteral("被控端 IP，例如 192.168.1.20"));
    password_input = new QLineEdit(this);
    password_input->setObjectName("password");
    password_input->setPlaceholderText(QStringLiteral("被控端显示的密码"));
    password_input->setEchoMode(QLineEdit::Password);
    mbps_input = new QLineEdit(QString::number(settings.custom_mbps), this);
    mbps_input->setObjectName("mbps");

    resolution_select = new QComboBox(this);
    resolution_select->setObjectName("resolution");
    resolution_select->addItems(resolution_items());

    codec_select = new QComboBox(this);
    codec_select->setObjectName("codec");
    codec_select->addItems(codec_items(state_.hevc));
    refresh_settings_selects();

    display_select = new QComboBox(this);
    display_select->setObjectName("display");

    address_use_ = new FieldUse(address_input);
    password_use_ = new FieldUse(password_input);

    observer_ = state_.observe([this] { schedule_sync(); });
    connect(address_input, &QLineEdit::textChanged, this, [this] {
        refresh_display_items();
        schedule_emit();
    });
    address_input->installEventFilter(
        new EnterFilter(address_input, [this] { connect_clicked(); }));
    password_input->installEventFilter(
        new EnterFilter(password_input, [this] { connect_clicked(); }));
    connect(mbps_input, &QLineEdit::textEdited, this, &MainView::on_mbps_changed);
    connect(resolution_select, &QComboBox::activated, this, &MainView::on_resolution_selected);
    connect(codec_select, &QComboBox::activated, this, &MainView::on_codec_selected);
    connect(display_select, &QComboBox::activated, this, &MainView::on_display_selected);

    build_main_frame(*this);
    wheel_only_with_focus_within(this);

    if (!state_.config.hosts.empty()) {
        const auto& recent = state_.config.hosts.front();
        fill_target(recent.addr, recent.port, Fill::Auto);
    }
    schedule_sync();
}

MainView::~MainView() {
    state_.unobserve(observer_);
}

void MainView::schedule_sync() {
    state_pending_ = true;
    post_turn();
}

void MainView::schedule_emit() {
    if (in_sync_) return;
    post_turn();
}

void MainView::post_turn() {
    if (turn_posted_) return;
    turn_posted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            turn_posted_ = false;
            if (state_pending_) {
                state_pending_ = false;
                on_state_changed();
            } else {
                emit synced();
            }
        },
        Qt::QueuedConnection);
}

void MainView::on_state_changed() {
    in_sync_ = true;
    if (!state_.session) {
        const bool empty = address_input->text().trimmed().isEmpty();
        const auto& found = state_.found;
        const bool one_host =
            !found.empty() && std::all_of(found.begin(), found.end(), [&](const auto& f) {
                return f.name == found.front().name && f.port == found.front().port;
            });
        if (empty && one_host)
            fill_target(ipv4_dotted(found.front().addr), found.front().port, Fill::Auto);
        else
            refresh_display_items();
    } else {
        refresh_display_items();
    }
    refresh_settings_selects();

    if (state_.session_epoch != last_epoch) {
        last_epoch = state_.session_epoch;
        const bool connected = state_.session && state_.session->ctl.connected->load();
        QWidget* win = window();
        if (!minimized && state_.config.ui.hide_during_session && connected) {
            minimized = true;
            step_aside();
        } else if (minimized && !connected) {
            minimized = false;
            step_aside_pending_ = false;
            win->setWindowState((win->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
            win->show();
            win->raise();
            win->activateWindow();
        }
    }
    in_sync_ = false;
    emit synced();
}

void MainView::step_aside() {
    QWidget* win = window();
    QWindow* handle = win->windowHandle();
    // A window shown but not yet mapped by the window manager still owes its activation: Qt sends
    // it when the map arrives, and the window manager would then bring the window straight back
    // from a minimise made now. A session that connects that quickly steps aside at exposure.
    if (win->isVisible() && !win->isMinimized() && handle && !handle->isExposed()) {
        if (!step_aside_pending_) handle->installEventFilter(this);
        step_aside_pending_ = true;
        return;
    }
    win->showMinimized();
}

bool MainView::eventFilter(QObject* watched, QEvent* event) {
    QWindow* handle = window()->windowHandle();
    if (watched == handle && event->type() == QEvent::Expose && handle->isExposed()) {
        handle->removeEventFilter(this);
        // After the exposure has been handled, so the minimise follows the activation.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!step_aside_pending_) return;
                step_aside_pending_ = false;
                if (minimized) window()->showMinimized();
            },
            Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void MainView::fill_target(const std::string& host, uint16_t port, Fill by) {
    // A scan that arrives while the user types must not change the form under the keyboard.
    if (by == Fill::Auto && address_use_->held()) {
        refresh_display_items();
        return;
    }
    const std::string text = host_text(host, port);
    const core::SavedHost* saved = nullptr;
    for (const auto& h : state_.config.hosts)
        if (h.addr == host && h.port == port) {
            saved = &h;
            break;
        }
    address_input->setText(QString::fromStdString(text));
    address_use_->filled();
    if (by == Fill::User || !password_use_->held()) {
        password_input->setText(saved ? QString::fromStdString(saved->password) : QString());
        password_use_->filled();
    }
    const uint32_t display = saved ? saved->display_id : 0;
    const bool remember = saved ? !saved->password.empty() : true;
    state_.update([&](AppState& s) {
        s.selected_display = display;
        s.remember = remember;
        // A fill the view makes by itself keeps the status line: it may say why the last
        // session failed.
        if (by == Fill::User) s.status.reset();
    });
    refresh_display_items();
}

std::optional<std::pair<std::string, uint16_t>> MainView::parse_address_input() const {
    return parse_target(address_input->text().toStdString());
}

void MainView::refresh_display_items() {
    std::vector<uint32_t> ids;
    uint32_t chosen = state_.selected_display;
    const core::discovery::Found* f = nullptr;
    if (auto target = parse_address_input()) f = state_.found_for(target->first, target->second);
    if (f && !f->displays.empty()) {
        for (const auto& d : f->displays) ids.push_back(d.id);
        if (std::find(ids.begin(), ids.end(), chosen) == ids.end()) {
            chosen = 0;
            for (const auto& d : f->displays)
                if (d.isMain) {
                    chosen = d.id;
                    break;
                }
        }
    }
    QStringList items;
    if (f)
        for (const auto& d : f->displays) items << display_item(d);
    QStringList shown;
    for (int i = 0; i < display_select->count(); ++i) shown << display_select->itemText(i);
    // Two hosts may share display ids (on X11 they are connector names, "HDMI-1" is common):
    // the texts decide too, or the select would keep the previous host's names and sizes.
    if (ids != display_ids || items != shown) {
        QSignalBlocker block(display_select);
        display_select->clear();
        display_select->addItems(items);
        const auto at = std::find(ids.begin(), ids.end(), chosen);
        display_select->setCurrentIndex(at == ids.end() ? -1 : static_cast<int>(at - ids.begin()));
        display_ids = ids;
    }
    // Settling the choice is no change the others need to hear about.
    state_.selected_display = chosen;
    schedule_emit();
}

void MainView::refresh_settings_selects() {
    const auto& settings = state_.settings_in_view();
    const auto resolution = static_cast<int>(settings.resolution);
    const int resolution_row = resolution >= 1 && resolution <= 6 ? resolution : 0;
    // Only what differs, and a select whose list the user has open keeps its highlighted row.
    const auto follow = [](QComboBox* select, int row) {
        if (select->currentIndex() != row && !select->view()->isVisible())
            select->setCurrentIndex(row);
    };
    follow(resolution_select, resolution_row);
    const QString hevc_item = codec_items(state_.hevc).at(2);
    if (codec_select->itemText(2) != hevc_item) codec_select->setItemText(2, hevc_item);
    const auto codec = static_cast<int>(settings.codec);
    const int codec_row = codec == 1 || codec == 2 ? codec : 0;
    follow(codec_select, codec_row);
}

void MainView::connect_clicked() {
    const auto address = address_input->text().toStdString();
    const auto password = password_input->text().toStdString();
    state_.update([&](AppState& s) { s.connect(address, password); });
}

void MainView::set_appearance(core::Appearance appearance) {
    state_.update(
        [&](AppState& s) { s.save([&](core::Config& c) { c.ui.appearance = appearance; }); });
    apply_appearance(appearance, scheme_);
}

void MainView::set_color_scheme_source(ColorSchemeSource* source) {
    scheme_ = source;
}

void MainView::on_mbps_changed(const QString& text) {
    const auto value = parse_mbps(text.toStdString());
    if (!value) return;
    state_.update([&](AppState& s) {
        s.save([&](core::Config& c) {
            c.settings.custom_mbps = std::clamp<uint32_t>(*value, 2, 400);
        });
    });
}

void MainView::on_resolution_selected(int row) {
    if (row < 0 || row > 6) return;
    state_.update([&](AppState& s) {
        s.save(
            [&](core::Config& c) { c.settings.resolution = static_cast<core::Resolution>(row); });
    });
}

void MainView::on_codec_selected(int row) {
    if (row < 0 || row > 2) return;
    state_.update([&](AppState& s) {
        s.save([&](core::Config& c) { c.settings.codec = static_cast<core::Codec>(row); });
    });
}

void MainView::on_display_selected(int row) {
    if (row < 0 || static_cast<size_t>(row) >= display_ids.size()) return;
    const uint32_t id = display_ids[static_cast<size_t>(row)];
    state_.update([&](AppState& s) { s.selected_display = id; });
}

}  // namespace ovrin::ui
