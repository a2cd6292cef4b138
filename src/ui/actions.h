#pragma once
// The application's sixteen commands, their key bindings and the three application menus.
// Each command is one `ActionId`; the thirteen bound keys are QActions with application-wide
// shortcuts, attached to every top-level window as it becomes active so they fire from a viewer
// window too (a key the viewer forwards to the host it claims through ShortcutOverride, and no
// shortcut sees it). The menus carry their own items, which run the same commands. Main thread.
#include <QObject>
#include <QString>
#include <array>
#include <optional>
#include <string>
#include <tuple>

class QAction;
class QMenu;
class QMenuBar;

namespace ovrin::ui {

class AppState;
class Actions;
Actions& install_actions(AppState& state);

enum class ActionId : uint8_t {
    OpenMain,
    HideApp,
    HideOthers,
    ShowAll,
    Quit,
    CloseWindow,
    Minimize,
    SessionFullscreen,
    SessionGame,
    SessionSwap,
    SessionStats,
    SessionToolbar,
    SessionMenu,
    SessionRefresh,
    SessionMinimize,
    SessionDisconnect,
};

struct ActionSpec {
    ActionId id;
    const char* name;       // "ovrin::OpenMain"
    const char* key;        // in QKeySequence's portable text; null: no binding
    const char* menu_item;  // the item's text
};
// In declaration order.
const std::array<ActionSpec, 16>& action_table();
const ActionSpec& action_spec(ActionId id);
// The thirteen bindings in binding order.
const std::array<ActionId, 13>& binding_order();

class Actions : public QObject {
  public:
    explicit Actions(AppState& state);
    ~Actions() override;

    // Runs the command as its key or menu item would.
    void trigger(ActionId id);
    // The QAction carrying the key binding; null for the three without a key.
    QAction* bound(ActionId id) const;
    // Rebuilds the three menus; the "远程" items are enabled only with a session.
    void build_menus(bool session, bool swap_offered = false);
    // "ovrin", "远程", "窗口".
    const std::array<QMenu*, 3>& menus() const { return menus_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend Actions& install_actions(AppState& state);
    void sync_dock_and_menus();
    void on_window_closed();

    AppState& state_;
    std::array<QAction*, 16> bound_{};
    std::array<QMenu*, 3> menus_{};
    // Visible, session, and whether the session's host takes the Control/Command swap.
    std::optional<std::tuple<bool, bool, bool>> last_applied_;
    uint64_t observer_ = 0;
};

// Creates the application's actions once: key bindings, menus, the Dock-presence observer and
// the window-closed hook. Also stops Qt from quitting when the last window closes: the tray
// keeps the application. The caller owns them and must delete them before `state`.
Actions& install_actions(AppState& state);
// The installed actions; null before `install_actions`.
Actions* installed_actions();
// Puts the application menus into a window's menu bar (nothing before `install_actions`).
void attach_menus(QMenuBar* bar);
// Passes a command name to the running viewer, when there is a state and a viewer-command hook.
void send_viewer_command(const std::string& name);

}  // namespace ovrin::ui
