#pragma once
// The tray icon: a small monitor drawn at run time, outlined while nobody controls this machine
// and filled while a viewer does, with a tooltip that says what is going on and a menu that opens
// the main window, turns allow-control on and off, copies this machine's address and password,
// ends the current connection and quits. The menu and icon handlers never change `AppState`:
// they post `msg::Tray` on its channel, and `AppState::on_msg` carries the command out.
//
// Linux trays have no template images (an alpha mask the panel tints), so the mask is tinted
// here: black or white, whichever stands out more from the panel as the screen shows it behind
// the icon. Until the panel has been seen the glyph carries a halo of the other shade. The panel
// is looked at for a while after the icon docks, again whenever it docks anew (a panel that
// restarts, perhaps in other colours) and when the desktop's colour scheme changes.
//
// A left click opens the menu where the tray leaves that to the icon (XEmbed trays), unless a
// second click makes it a double click, which opens the main window; where the tray shows the
// menu itself (StatusNotifier trays) a left click opens the main window.
//
// Main thread only, except the pure drawing functions.
#include <QColor>
#include <QImage>
#include <QPoint>
#include <memory>
#include <optional>
#include <string>

#include "ui/channel.h"

class QAction;
class QMenu;
class QObject;
class QSystemTrayIcon;
class QTimer;

namespace ovrin::ui {

class AppState;

inline constexpr int trayIconSize = 36;

// Share of the 16 sample points of pixel (px, py) (4 × 4, at offsets 0.125 … 0.875) that lie in
// the rounded rectangle. `r` must not exceed half the width or half the height.
float rounded_rect_coverage(float px, float py, float left, float top, float right, float bottom,
                            float r);

// The 36 × 36 mask: red, green and blue 0, only alpha drawn (QImage::Format_RGBA8888, rows top
// to bottom). `filled`: the screen drawn solid instead of as a ring.
QImage draw_tray_icon(bool filled);

// The mask with its colour channels set to `color` (alpha kept), as the panel shows it.
QImage tint_tray_icon(const QImage& mask, const QColor& color);

// The WCAG contrast ratio of two opaque colours (1 to 21).
double contrast_ratio(const QColor& a, const QColor& b);
// Black or white, whichever contrasts more with `panel`.
QColor tray_tint_for(const QColor& panel);
// The mask in `ink` over a two-pixel halo of `halo`.
QImage outline_tray_icon(const QImage& mask, const QColor& ink, const QColor& halo);

// "ovrin · 正在控制 {host}", "ovrin · 被控中 {peer}", "ovrin · 允许被控" or "ovrin".
std::string tray_tooltip(const AppState& state);

// How the tray follows the panel behind it. Tests shorten the looks.
struct TrayOptions {
    // After each dock or scheme change, the panel is looked at this many times, this far apart:
    // docking and the panel's first paint take their time.
    int panel_looks = 40;
    int look_interval_ms = 250;
};

// The tray icon with its menu and the observer that keeps both in step with `AppState`.
class Tray {
  public:
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_.get(); }
    // The five items in menu order: open, allow control, copy, disconnect, quit.
    QAction* item(int command) const;
    bool filled() const { return last_peer_; }
    // The panel's colour behind the icon, once seen.
    std::optional<QColor> panel() const { return panel_; }
    // Whether the panel is still being looked at (after a dock or a scheme change).
    bool watching_panel() const;

  private:
    friend std::unique_ptr<Tray> install_tray(AppState& state, TrayOptions options);
    Tray() = default;
    void sync(const AppState& state);
    void set_icon(bool filled);
    // Looks at the panel anew, `options_.panel_looks` times.
    void watch_panel();
    void look_at_panel();
    void on_activated(int reason);

    TrayOptions options_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QObject> dock_watch_;
    QTimer* look_timer_ = nullptr;   // owned by the icon
    QTimer* click_timer_ = nullptr;  // owned by the icon: a left click waits for a second one
    QPoint click_at_;
    QAction* items_[5] = {};
    MsgSender tx_;
    AppState* state_ = nullptr;
    uint64_t observer_ = 0;
    bool last_peer_ = false;
    std::optional<QColor> panel_;
    int looks_left_ = 0;
};

// Creates the tray icon, its menu and handlers and starts following `state`. Without a system
// tray writes "tray icon: {}" to standard error and returns null; the application runs on
// without one. The result must not outlive `state`.
std::unique_ptr<Tray> install_tray(AppState& state, TrayOptions options = {});

// Whether a tray icon is up in this process (the main window's close button quits without one:
// nothing could bring the window back).
bool tray_installed();

}  // namespace ovrin::ui
