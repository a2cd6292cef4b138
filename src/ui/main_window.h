#pragma once
// The application's one main window: a MainView in a window of its own, opened or brought
// back by `open_main_window`, closed to the tray or quitting as the settings and the desktop
// allow. Only MainWindow instances count as main windows; a viewer window is a Qt window too
// but never one. Main thread only.
#include <QMainWindow>
#include <functional>

namespace ovrin::ui {

class AppState;
class MainView;

// What closing depends on besides the configuration. Tests replace it.
struct MainWindowEnv {
    // Whether a tray icon can bring the window back (default: the desktop has a tray).
    std::function<bool()> tray_available;
};
void set_main_window_env(MainWindowEnv env);

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    static constexpr int kWidth = 980;
    static constexpr int kHeight = 700;
    static constexpr int kMinWidth = 820;
    static constexpr int kMinHeight = 560;

    explicit MainWindow(AppState& state);
    ~MainWindow() override;

    MainView& view() const { return *view_; }
    // Closes the window as the "close window" command does: it quits only when no tray could
    // bring the window back, whatever closing to the tray is set to.
    void remove();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    AppState& state_;
    MainView* view_;
    bool removing_ = false;
};

// The open main window, if any (the first in the application's window order).
MainWindow* find_main_window();
// Activates the open main window (restoring it when minimised) or opens a new one, centred.
MainWindow* open_main_window(AppState& state);
// Points `state.open_main_window` at `open_main_window`.
void install_open_main_window(AppState& state);

// The closing rule: whether closing the main window quits the application. Without a tray it
// always does, however the window was closed: a process left running with no window and no icon
// looks gone to the user while it still hosts and answers on the network. With a tray, the close
// button quits when closing to the tray is off; the "close window" command (`removed`) never does.
bool close_quits(bool close_to_tray, bool tray_available, bool removed = false);

// The Dock presence of the other platform, kept only as a record: Linux desktops have no
// per-application Dock icon, so setting it changes nothing on screen.
enum class ActivationPolicy { Regular, Accessory };
void set_activation_policy(ActivationPolicy policy);
ActivationPolicy activation_policy();

}  // namespace ovrin::ui
