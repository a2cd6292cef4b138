#pragma once
// Everything the running application knows, on the main thread: the platform hooks, the
// configuration, the hosts found on the LAN, the running outgoing session, the connect form's
// status line, who controls this machine, whether hosting is on, the main window's page.
//
// Two roads lead in. Views, actions and tray handlers call the operations below (inside
// `update`, or directly followed by `notify`). Worker threads and platform callbacks never
// touch it: they post a `Msg` on the channel (`tx`), which the main thread's event loop
// applies one at a time through `on_msg`. Every change ends with a notification of the
// observers (the main window, the tray, the menus), which then redraw from this state.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/discovery.h"
#include "core/session.h"
#include "ui/channel.h"
#include "ui/platform_hooks.h"
#include "ui/threads.h"

class QFileSystemWatcher;
class QTimer;

namespace ovrin::ui {

struct StatusMessage {
    enum Kind : uint8_t { Info = 0, Error = 1 };
    std::string text;
    uint8_t kind = Info;
    bool operator==(const StatusMessage&) const = default;
};

// The running outgoing viewer session.
struct ActiveSession {
    std::string host;  // as the user gave it
    std::string password;
    core::SessionCtl ctl;  // shared with the session driver
    uint16_t port = 0;
    bool remember = true;  // store the password with the host when the session ends
    // The settings the session started with: what it changed is measured against them.
    core::Settings settings;
    // The settings the viewer last connected with (its menus' choices included).
    std::optional<core::Settings> in_use;
    // Its connect has been counted in `session_epoch`; later notifications only redraw.
    bool connect_counted = false;
};

// Pages of the main window.
enum class Page : uint8_t { Devices = 0, Host = 1, Settings = 2, About = 3 };

// What the state takes from its surroundings besides the hooks. Every member has a working
// default; tests replace them.
struct AppStateOptions {
    // The LAN the scanner sees (null: the real network).
    std::shared_ptr<ScanNet> scan_net;
    // The scanner's pause between steps (null: really sleep).
    Scanner::Sleep scan_sleep;
    bool start_scanner = true;
    // This machine's IPv4 addresses (host order) with link kinds (null: the system's).
    std::function<std::vector<std::pair<uint32_t, uint8_t>>()> local_links;
    // Starts a named worker thread (null: `spawn_thread`).
    std::function<Result<void>(const std::string&, std::function<void()>)> spawn;
    // Ends the application (null: QCoreApplication::quit). Called from the event loop, never
    // inside an update.
    std::function<void()> quit;
    // Puts plain text on the clipboard (null: the system clipboard).
    std::function<void(const std::string&)> set_clipboard;
    // How long a quit during a session waits for the session's end before it quits anyway.
    int quit_grace_ms = 3000;
    // Follows config.json while the application runs, taking what other applications (on
    // other displays) save.
    bool watch_config = true;
};

// "host:port" or "host": the address and the port (47800 when none is given). None for an
// empty text; ":5000" gives an empty host with its port.
std::optional<std::pair<std::string, uint16_t>> parse_target(std::string_view text);

// "host:port", or the host alone when the port is the default 47800: how an address is shown.
std::string host_text(const std::string& host, uint16_t port);

// Why a session request is refused while `running` is recorded: "已有会话进行中（正在控制
// {running}）： 请先断开，再连接 {wanted}" (a host with its port unless that is 47800).
std::string session_busy_text(const ActiveSession& running, const core::SessionRequest& wanted);

class AppState {
  public:
    using ObserverId = uint64_t;

    // Loads the configuration and starts the LAN scanner. Main thread; the Qt application must
    // exist.
    explicit AppState(PlatformHooks hooks, AppStateOptions options = {});
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // --- Observers -------------------------------------------------------------------------
    ObserverId observe(std::function<void()> observer);
    void unobserve(ObserverId id);
    // Runs every observer. A notify while observers run (an observer changing the state) does
    // not recurse: it marks the state dirty and the observers run once more afterwards.
    void notify();
    // Runs `change` and then notifies.
    void update(const std::function<void(AppState&)>& change);

    // --- Messages --------------------------------------------------------------------------
    // A sender for a new producer.
    MsgSender sender() const { return pump_.sender(); }
    // Applies one message and notifies. Only the channel calls it (tests may too).
    void on_msg(Msg msg);
    // Applies every message already queued (tests).
    void drain_messages() { pump_.drain(); }

    // --- Operations (main thread) ----------------------------------------------------------
    // Hevc probe, hosting when enabled, and the requested session if any.
    void startup(std::optional<core::SessionRequest> request);
    // The connect form's connect: checks the inputs (status line on error), builds the
    // request from the settings and starts the session. The caller notifies.
    void connect(std::string_view address, const std::string& password);
    void start_session(core::SessionRequest request, bool remember);
    void start_hosting();
    void set_host_enabled(bool on);
    void host_new_password();
    // "ovrin {name}  地址 {address}  密码 {password}".
    std::string host_info_text() const;
    // The port viewers reach this machine's host on: the one the host engine listens on once it
    // has started (a port edited later applies at the next run of the program), else the
    // record's, which the first start takes.
    uint16_t host_port() const;
    // The host page's ports row: what the engine listens on once it has started (discovery
    // named off when its port could not be had), else what the next start takes. A port edited
    // since says when it applies, or that it cannot be used, as the start would refuse it.
    std::string host_ports_text() const;
    // (dotted address, "有线" / "Wi-Fi" / "").
    std::vector<std::pair<std::string, std::string>> local_addresses() const;
    const core::discovery::Found* found_for(std::string_view address, uint16_t port) const;
    // What the connect form shows: the running session's settings (command-line choices and the
    // viewer's menus included), else the saved ones.
    const core::Settings& settings_in_view() const {
        if (!session) return config.settings;
        return session->in_use ? *session->in_use : session->settings;
    }
    // Removes the saved host, re-targets the scanner and saves. The caller notifies.
    void forget(const std::string& address, uint16_t port);
    // Stops the session and hosting and quits the application (after the running session's
    // end arrives and is saved, or after the grace time). Every other change was saved as it
    // was made.
    void quit();
    // Saves one change the user made: applies it to config.json as the file is now (see
    // core::Config::save_edit) and takes the result, with what other applications saved
    // meanwhile, as `config`. Changes that could not be saved (a full disk) stay in `config` and
    // go with every later save until one is written. The caller notifies.
    void save(const core::ConfigEdit& edit);
    // Takes `latest`, the record the file holds now, as `config`: the scanner follows its
    // hosts, a running host its password, the theme its appearance. False when nothing
    // differs. The caller notifies.
    bool adopt_config(core::Config latest);

    // Hooks the window side sets: menu-bar command 0 opens the main window through it.
    std::function<void()> open_main_window;

    // --- State (read by the views) ---------------------------------------------------------
    PlatformHooks hooks;
    core::Config config;
    // The saved hosts' entries and at most `kMaxFound` others, in the order the scan delivered
    // them.
    static constexpr size_t kMaxFound = 256;
    std::vector<core::discovery::Found> found;
    std::optional<ActiveSession> session;
    std::optional<StatusMessage> status;
    std::optional<std::string> peer;
    std::optional<std::string> host_error;
    std::shared_ptr<ScanShared> scan = std::make_shared<ScanShared>();
    uint64_t session_epoch = 0;
    uint32_t selected_display = 0;
    bool scanning = true;
    bool remember = true;
    bool hosting = false;
    uint8_t hevc = 2;  // 0 no, 1 yes, 2 not yet known
    Page page = Page::Devices;

  private:
    void on_session_ended(core::SessionEnd end);
    void on_tray(uint8_t command);
    void retarget_scanner();
    // `save`'s write: `edit` applied to the file's record with the changes not yet saved, or to
    // `fallback` where core::Config::save_edit takes that; the record that results.
    core::Config save_change(const core::ConfigEdit& edit, const core::Config& fallback);
    void watch_config();
    void quit_now();

    AppStateOptions options_;
    MsgPump pump_;
    MsgSender tx_;
    std::map<ObserverId, std::shared_ptr<std::function<void()>>> observers_;
    ObserverId next_observer_ = 1;
    bool notifying_ = false;
    bool dirty_ = false;
    bool quitting_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<QFileSystemWatcher> config_watcher_;
    std::unique_ptr<QTimer> config_reload_;
    // The text config.json held when this program last read or wrote it (none: no file).
    std::optional<std::string> config_seen_;
    // The changes that could not be saved: the record the last failed save read from the file,
    // and what it meant to write there.
    std::optional<std::pair<core::Config, core::Config>> unsaved_;
};

// The application's one state, set once by the launch routine; null before.
AppState* app_state_global();
void set_app_state_global(AppState* state);

}  // namespace ovrin::ui
