#include "ui/tray.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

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

// Qt's own XEmbed tray icon is a window of this name (the xcb platform docks it by that name),
// made anew whenever a tray appears. Trays that speak StatusNotifier over D-Bus have none.
constexpr QLatin1StringView xembedIconName("QSystemTrayIconSys");

bool xembed_icon_present() {
    const auto windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(),
                       [](const QWidget* w) { return w->objectName() == xembedIconName; });
}

// Tells whenever Qt's XEmbed icon window is shown, moved or resized: it has docked, perhaps into
// a tray that has just (re)started.
class DockWatch : public QObject {
  public:
    explicit DockWatch(std::function<void()> on_dock) : on_dock_(std::move(on_dock)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if ((type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize) &&
            watched->isWidgetType() && watched->objectName() == xembedIconName)
            on_dock_();
        return false;
    }

  private:
    std::function<void()> on_dock_;
};

// What the panel shows behind the icon: the top row of the icon's place on the screen, which
// the glyph never covers (its screen starts 14 % down). None while the icon is not docked or
// the screen cannot be read.
std::optional<QColor> sample_panel(const QSystemTrayIcon& icon) {
    const QRect at = icon.geometry();
    if (at.isEmpty()) return std::nullopt;
    QScreen* screen = QGuiApplication::screenAt(at.center());
    if (!screen) return std::nullopt;
    const QPoint origin = at.topLeft() - screen->geometry().topLeft();
    const QImage row = screen->grabWindow(0, origin.x(), origin.y(), at.width(), 1)
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
    if (row.isNull() || row.width() < 1) return std::nullopt;
    // The most frequent colour of the row.
    std::map<QRgb, int> counts;
    for (int x = 0; x < row.width(); ++x) ++counts[row.pixel(x, 0)];
    auto most = std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    return QColor(most->first);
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

namespace {

double luminance(const QColor& c) {
    auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor tray_tint_for(const QColor& panel) {
    const QColor black(0, 0, 0), white(255, 255, 255);
    return contrast_ratio(black, panel) >= contrast_ratio(white, panel) ? black : white;
}

QImage outline_tray_icon(const QImage& mask, const QColor& ink, const QColor& halo) {
    const QImage src = mask.convertToFormat(QImage::Format_RGBA8888);
    QImage out(src.size(), QImage::Format_RGBA8888);
    const int w = src.width(), h = src.height();
    auto alpha = [&](int x, int y) {
        return x < 0 || y < 0 || x >= w || y >= h ? 0 : int(src.constScanLine(y)[x * 4 + 3]);
    };
    for (int y = 0; y < h; ++y) {
        uchar* row = out.scanLine(y);
        for (int x = 0; x < w; ++x) {
            // The halo is the glyph grown by two pixels, under the glyph itself.
            int grown = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    if (dx * dx + dy * dy <= 5) grown = std::max(grown, alpha(x + dx, y + dy));
            const double a = alpha(x, y) / 255.0, g = grown / 255.0;
            const double total = a + g * (1 - a);
            auto mix = [&](int inkc, int haloc) {
                return total <= 0 ? 0 : int(std::lround((inkc * a + haloc * g * (1 - a)) / total));
            };
            row[x * 4 + 0] = uchar(mix(ink.red(), halo.red()));
            row[x * 4 + 1] = uchar(mix(ink.green(), halo.green()));
            row[x * 4 + 2] = uchar(mix(ink.blue(), halo.blue()));
            row[x * 4 + 3] = uchar(std::lround(total * 255));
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
    dock_watch_.reset();
    if (icon_) icon_->hide();
    installed = false;
}

bool Tray::watching_panel() const {
    return look_timer_ && look_timer_->isActive();
}

QAction* Tray::item(int command) const {
    return command >= 0 && command < 5 ? items_[command] : nullptr;
}

void Tray::set_icon(bool filled) {
    const QImage mask = draw_tray_icon(filled);
    QImage shown;
    if (panel_) {
        shown = tint_tray_icon(mask, tray_tint_for(*panel_));
    } else {
        // The panel's shade is not known yet: a glyph in the theme's ink with a halo of the
        // other shade reads on any panel.
        const bool dark = theme::Theme::instance().is_dark();
        const QColor light(255, 255, 255), black(0, 0, 0);
        shown = outline_tray_icon(mask, dark ? light : black, dark ? black : light);
    }
    icon_->setIcon(QIcon(QPixmap::fromImage(shown)));
}

void Tray::watch_panel() {
    looks_left_ = options_.panel_looks;
    look_timer_->start(0);
}

void Tray::look_at_panel() {
    // Docking and the panel's first paint take their time: look a few times over the next
    // seconds and follow what is seen.
    if (--looks_left_ <= 0)
        look_timer_->stop();
    else
        look_timer_->setInterval(options_.look_interval_ms);
    auto panel = sample_panel(*icon_);
    if (!panel || (panel_ && *panel_ == *panel)) return;
    panel_ = panel;
    set_icon(last_peer_);
}

void Tray::on_activated(int reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            if (!xembed_icon_present()) {
                // The tray shows the menu itself (on a right click): a left click opens the
                // window.
                tx_.send(msg::Tray{uint8_t(TrayCommand::OpenMainWindow)});
                break;
            }
            // The menu grabs the pointer as it opens, and a second click would only close it:
            // it opens once no second click has come.
            click_at_ = QCursor::pos();
            click_timer_->start(QApplication::doubleClickInterval());
            break;
        case QSystemTrayIcon::DoubleClick:
            click_timer_->stop();
            tx_.send(msg::Tray{uint8_t(TrayCommand::OpenMainWindow)});
            break;
        default:
            break;  // the right click's menu is the tray's or Qt's own
    }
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

std::unique_ptr<Tray> install_tray(AppState& state, TrayOptions options) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "tray icon: %s\n", "no system tray is available");
        std::fflush(stderr);
        return nullptr;
    }
    bool has_host = state.hooks.host != nullptr;
    std::unique_ptr<Tray> tray(new Tray);
    tray->options_ = options;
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
    Tray* raw = tray.get();
    tray->click_timer_ = new QTimer(icon);
    tray->click_timer_->setSingleShot(true);
    QObject::connect(tray->click_timer_, &QTimer::timeout, icon,
                     [menu, raw] { menu->popup(raw->click_at_); });
    QObject::connect(
        icon, &QSystemTrayIcon::activated, icon,
        [raw](QSystemTrayIcon::ActivationReason reason) { raw->on_activated(reason); });
    // The glyph is tinted for the panel it sits on, once the panel can be seen; until then
    // its halo follows the theme's mode. A new scheme may come with a panel of other colours.
    tray->look_timer_ = new QTimer(icon);
    QObject::connect(tray->look_timer_, &QTimer::timeout, icon, [raw] { raw->look_at_panel(); });
    QObject::connect(&theme::Theme::instance(), &theme::Theme::changed, icon, [raw] {
        raw->set_icon(raw->last_peer_);
        raw->watch_panel();
    });
    tray->dock_watch_ = std::make_unique<DockWatch>([raw] { raw->watch_panel(); });
    tray->icon_->show();
    tray->watch_panel();
    tray->state_ = &state;
    tray->observer_ = state.observe([raw, &state] { raw->sync(state); });
    installed = true;
    return tray;
}

bool tray_installed() {
    return installed;
}

}  // namespace ovrin::ui
