#pragma once
// The root view of the main window: owns the connect form's inputs so what the user types
// survives every state change, keeps them in step with AppState, and holds the frame and pages.
//
// Widgets are built once and kept. AppState notifies often (every scanner round, every session
// message); the view answers at most once per event-loop turn: `on_state_changed` brings its own
// inputs in step, then `synced` tells the pages to bring theirs in step too. Pages connect to
// `synced` and change only what differs, so focus, scroll positions and hover survive.
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"

class QComboBox;
class QLineEdit;

namespace ovrin::ui {

class AppState;
class ColorSchemeSource;
class FieldUse;

class MainView : public QWidget {
    Q_OBJECT
  public:
    // Who asked for a form fill. Only a fill the user asked for (a click on a host) clears the
    // status line; a fill the view makes by itself must not wipe a status such as why the last
    // session failed.
    enum class Fill : uint8_t { Auto, User };

    // Main thread; lives exactly as long as its window. Fills the form from the most recently
    // used saved host, if any.
    explicit MainView(AppState& state, QWidget* parent = nullptr);
    ~MainView() override;

    AppState& app_state() const { return state_; }

    // Puts host (and port, unless it is 47800) into the address input and the saved password,
    // if any, into the password input; resets the chosen display and "remember". A fill the
    // view makes by itself leaves alone an input the user holds (typed into since the last
    // fill, or put the focus in): it fills nothing when that is the address, and keeps the
    // password as typed when that is the password.
    void fill_target(const std::string& host, uint16_t port, Fill by = Fill::User);
    // The address input through `parse_target`.
    std::optional<std::pair<std::string, uint16_t>> parse_address_input() const;
    // Lists the displays of the host the address names in `display_select` (rebuilt only when
    // the ids or the items' texts change) and settles `selected_display` without a notification.
    void refresh_display_items();
    // Connects with the address and password as typed.
    void connect_clicked();
    // Stores and applies the user's appearance choice.
    void set_appearance(core::Appearance appearance);
    // Where "follow the system" reads the desktop's preference (null: light); starts as the
    // application's `system_color_scheme`, which also follows the desktop's changes. Not owned;
    // must outlive the view.
    void set_color_scheme_source(ColorSchemeSource* source);
    // Brings the view in step with AppState now (normally runs once per event-loop turn after
    // notifications).
    void on_state_changed();

    // --- Fields the pages read (the connect form owns their placement) ----------------------
    std::vector<uint32_t> display_ids;
    QLineEdit* address_input = nullptr;      // "address"
    QLineEdit* password_input = nullptr;     // "password", masked
    QLineEdit* mbps_input = nullptr;         // "mbps"
    QComboBox* resolution_select = nullptr;  // "resolution"
    QComboBox* codec_select = nullptr;       // "codec"
    QComboBox* display_select = nullptr;     // "display"
    uint64_t last_epoch = 0;
    bool show_password = false;  // the host page shows this machine's password in clear
    bool minimized = false;      // this view minimised its window for a connected session

    // The resolution and codec items, in the order of their enum values.
    static QStringList resolution_items();
    static QStringList codec_items(uint8_t hevc);

  signals:
    // After each coalesced state change, once `on_state_changed` has run: pages re-read the state.
    void synced();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Minimises the window for a connected session, now or once the window is exposed.
    void step_aside();
    // The coalescing: a state change runs `on_state_changed` (which emits `synced`) at the next
    // turn; a change of the view's own (the address typed) only emits `synced`.
    void schedule_sync();
    void schedule_emit();
    void post_turn();
    void on_mbps_changed(const QString& text);
    void on_resolution_selected(int row);
    void on_codec_selected(int row);
    void on_display_selected(int row);
    // Shows the configured resolution and codec in their selects, and the codec items for what
    // the HEVC probe found. The settings change behind the selects too: a session ends with the
    // settings it ran with (command-line choices and the viewer's menus included).
    void refresh_settings_selects();

    AppState& state_;
    FieldUse* address_use_ = nullptr;
    FieldUse* password_use_ = nullptr;
    uint64_t observer_ = 0;
    bool state_pending_ = false;
    bool turn_posted_ = false;
    bool in_sync_ = false;
    bool step_aside_pending_ = false;  // waiting for the window's first exposure to minimise it
    ColorSchemeSource* scheme_ = nullptr;
};

}  // namespace ovrin::ui
