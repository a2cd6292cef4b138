#include "ui/tray.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {

namespace {

struct Shape {
    float left, top, right, bottom, radius;
};

// Fractions of the icon's size.
constexpr Shape outerScreen{0.06f, 0.14f, 0.94f, 0.72f, 0.08f};
constexpr Shape innerScreen{0.14f, 0.22f, 0.86f, 0.64f, 0.03f};
constexpr Shape neck{0.44f, 0.72f, 0.56f, 0.82f, 0.0f};
constexpr Shape base{0.28f, 0.80f, 0.72f, 0.88f, 0.03f};

float coverage(int x, int y, const Shape& s) {
    constexpr float size = float(trayIconSize);
    return rounded_rect_coverage(float(x), float(y), size * s.left, size * s.top, size * s.right,
                                 size * s.bottom, size * s.radius);
}

bool installed = false;

// Light glyph for dark panels, dark glyph for light ones.
QColor tray_tint() {
    return theme::Theme::instance().is_dark() ? QColor(255, 255, 255) : QColor(0, 0, 0);
}

// Tooltips are shown as rich text when they look like it; the peer's name comes from another
// machine.
QString tooltip_text(const std::string& text) {
    QString t = QString::fromStdString(text);
    return Qt::mightBeRichText(t) ? "<qt>" + t.toHtmlEscaped() + "</qt>" : t;
}

}  // namespace

float rounded_rect_coverage(float px, float py, float left, float top, float right, float bottom,
                            float r) {
    int inside = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float sx = px + (float(i) + 0.5f) / 4.0f;
            float sy = py + (float(j) + 0.5f) / 4.0f;
            if (sx < left || sx > right || sy < top || sy > bottom) continue;
            float dx = sx - std::clamp(sx, left + r, right - r);
            float dy = sy - std::clamp(sy, top + r, bottom - r);
            if (dx * dx + dy * dy <= r * r) ++inside;
        }
    return float(inside) / 16.0f;
}

QImage draw_tray_icon(bool filled) {
    QImage image(trayIconSize, trayIconSize, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    for (int y = 0; y < trayIconSize; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < trayIconSize; ++x) {
            float outer = coverage(x, y, outerScreen);
            float frame = filled ? outer : std::max(outer - coverage(x, y, innerScreen), 0.0f);
            float a = std::min(coverage(x, y, base) + coverage(x, y, neck) + frame, 1.0f);
            row[x * 4 + 3] = uchar(std::min(std::round(a * 255.0f), 255.0f));
        }
    }
    return image;
}

QImage tint_tray_icon(const QImage& mask, const QColor& color) {
    QImage out = mask.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < out.height(); ++y) {
        uchar* row = out.scanLine(y);
        for (int x = 0; x < out.width(); ++x) {
            row[x * 4 + 0] = uchar(color.red());
            row[x * 4 + 1] = uchar(color.green());
            row[x * 4 + 2] = uchar(color.blue());
        }
    }
    return out;
}

std::string tray_tooltip(const AppState& state) {
    if (state.session) return "ovrin · 正在控制 " + state.session->host;
    if (state.peer) return "ovrin · 被控中 " + *state.peer;
    if (state.hosting) return "ovrin · 允许被控";
    return "ovrin";
}

Tray::~Tray() {
    if (state_) state_->unobserve(observer_);
    if (icon_) icon_->hide();
    installed = false;
}

QAction* Tray::item(int command) const {
    return command >= 0 && command < 5 ? items_[command] : nullptr;
}

void Tray::set_icon(bool filled) {
    icon_->setIcon(QIcon(QPixmap::fromImage(tint_tray_icon(draw_tray_icon(filled), tray_tint()))));
}

void Tray::sync(const AppState& state) {
    items_[1]->setChecked(state.hosting);
    items_[3]->setEnabled(state.session.has_value() || state.peer.has_value());
    icon_->setToolTip(tooltip_text(tray_tooltip(state)));
    bool peer = state.peer.has_value();
    if (peer != last_peer_) {
        last_peer_ = peer;
        set_icon(peer);
    }
}

std::unique_ptr<Tray> install_tray(AppState& state) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "tray icon: %s\n", "no system tray is available");
        std::fflush(stderr);
        return nullptr;
    }
    bool has_host = state.hooks.host != nullptr;
    std::unique_ptr<Tray> tray(new Tray);
    tray->tx_ = state.sender();
    tray->menu_ = std::make_unique<QMenu>();
    auto* menu = tray->menu_.get();
    auto add = [&](int command, const char* text, bool enabled) {
        auto* action = menu->addAction(QString::fromUtf8(text));
        action->setEnabled(enabled);
        QObject::connect(action, &QAction::triggered,
                         [tx = tray->tx_, command] { tx.send(msg::Tray{uint8_t(command)}); });
        tray->items_[command] = action;
    };
    add(0, "打开 ovrin", true);
    menu->addSeparator();
    add(1, "允许被控", has_host);
    tray->items_[1]->setCheckable(true);
    tray->items_[1]->setChecked(state.hosting);
    add(2, "复制本机地址和密码", has_host);
    add(3, "断开当前会话", false);
    menu->addSeparator();
    add(4, "退出 ovrin", true);

    tray->icon_ = std::make_unique<QSystemTrayIcon>();
    tray->icon_->setToolTip("ovrin");
    tray->icon_->setContextMenu(menu);
    tray->set_icon(false);
    auto* icon = tray->icon_.get();
    // A right click opens the menu by itself; a left click opens it too, and a double click
    // opens the main window.
    QObject::connect(icon, &QSystemTrayIcon::activated,
                     [menu, tx = tray->tx_](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger)
                             menu->popup(QCursor::pos());
                         else if (reason == QSystemTrayIcon::DoubleClick)
                             tx.send(msg::Tray{uint8_t(TrayCommand::OpenMainWindow)});
                     });
    // The glyph follows the theme's mode, since the panel's shade is not known here.
    Tray* raw = tray.get();
    QObject::connect(&theme::Theme::instance(), &theme::Theme::changed, icon,
                     [raw] { raw->set_icon(raw->last_peer_); });
    tray->icon_->show();
    tray->state_ = &state;
    tray->observer_ = state.observe([raw, &state] { raw->sync(state); });
    installed = true;
    return tray;
}

bool tray_installed() {
    return installed;
}

}  // namespace ovrin::ui
