#include "ui/state.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "base/paths.h"
#include "ui/appearance.h"

namespace ovrin::ui {

namespace {

AppState* globalState = nullptr;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return uint16_t(value);
}

uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : uint64_t(secs);
}

// Runs `fn` from the event loop once the current update is over, unless `alive` has gone.
void defer(const std::shared_ptr<bool>& alive, std::function<void()> fn, int delay_ms = 0) {
    std::weak_ptr<bool> weak = alive;
    QTimer::singleShot(delay_ms, QCoreApplication::instance(), [weak, fn = std::move(fn)] {
        if (auto a = weak.lock(); a && *a) fn();
    });
}

}  // namespace

std::optional<std::pair<std::string, uint16_t>> parse_target(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::string_view host = text;
    uint16_t port = scanBasePort;
    if (auto colon = text.rfind(':'); colon != std::string_view::npos &&
                                      text.substr(0, colon).find(':') == std::string_view::npos) {
        if (auto p = parse_port(text.substr(colon + 1))) {
            host = text.substr(0, colon);
            port = *p;
        }
    }
    return std::pair{std::string(host), port};
}

std::string host_text(const std::string& host, uint16_t port) {
    return port == scanBasePort ? host : host + ":" + std::to_string(port);
}

std::string session_busy_text(const ActiveSession& running, const core::SessionRequest& wanted) {
    return "已有会话进行中（正在控制 " + host_text(running.host, running.port) +
           "）：请先断开，再连接 " + host_text(wanted.host, wanted.port);
}

AppState::AppState(PlatformHooks hooks_in, AppStateOptions options)
    : hooks(std::move(hooks_in)),
      options_(std::move(options)),
      pump_([this](Msg m) { on_msg(std::move(m)); }) {
    tx_ = pump_.sender();
    if (!options_.spawn) options_.spawn = spawn_thread;
    config = core::Config::load();
    if (options_.watch_config) watch_config();
    if (options_.start_scanner) {
        auto net = options_.scan_net ? options_.scan_net : lan_scan_net();
        Scanner scanner(scan, tx_, net, options_.scan_sleep);
        // Without the thread the application runs on without LAN scanning.
        (void)options_.spawn("discovery", [scanner]() mutable { scanner.run(); });
    }
    retarget_scanner();
}

AppState::~AppState() {
    *alive_ = false;
    config_watcher_.reset();
    config_reload_.reset();
    if (globalState == this) globalState = nullptr;
    pump_.close();
}

AppState::ObserverId AppState::observe(std::function<void()> observer) {
    ObserverId id = next_observer_++;
    observers_.emplace(id, std::make_shared<std::function<void()>>(std::move(observer)));
    return id;
}

void AppState::unobserve(ObserverId id) {
    observers_.erase(id);
}

void AppState::notify() {
    if (notifying_) {
        dirty_ = true;
        return;
    }
    notifying_ = true;
    auto alive = alive_;
    do {
        dirty_ = false;
        // A snapshot: observers may add or remove observers while they run.
        std::vector<std::shared_ptr<std::function<void()>>> list;
        for (const auto& [id, fn] : observers_) list.push_back(fn);
        for (const auto& fn : list) {
            (*fn)();
            if (!*alive) return;
        }
    } while (dirty_);
    notifying_ = false;
}

void AppState::update(const std::function<void(AppState&)>& change) {
    change(*this);
    notify();
}

void AppState::on_msg(Msg message) {
    std::visit(Overloaded{
                   [&](msg::Found& m) {
                       // Any LAN sender may answer a scan with thousands of names: keep the
                       // first ones the scan delivered and drop the rest, but never a saved
                       // host's entry, which its own probe found however full the LAN is.
                       found.clear();
                       size_t others = 0;
                       for (auto& f : m.hosts) {
                           const std::string addr = ipv4_dotted(f.addr);
                           const bool saved = std::any_of(
                               config.hosts.begin(), config.hosts.end(),
                               [&](const auto& h) { return h.port == f.port && h.addr == addr; });
                           if (!saved) {
                               if (others == kMaxFound) continue;
                               ++others;
                           }
                           found.push_back(std::move(f));
                       }
                   },
                   [&](msg::Scanning& m) { scanning = m.on; },
                   [&](msg::StartupDone& m) { hevc = m.hevc ? 1 : 0; },
                   [&](msg::SessionChanged&) {
                       if (!session || !session->ctl.connected->load()) return;
                       if (!std::exchange(session->connect_counted, true)) ++session_epoch;
                       // What the viewer connected with, its menus' choices included.
                       if (auto in_use = session->ctl.settings->get()) session->in_use = *in_use;
                   },
                   [&](msg::SessionEnded& m) { on_session_ended(std::move(m.end)); },
                   [&](msg::HostPeer& m) { peer = std::move(m.peer); },
                   [&](msg::Tray& m) { on_tray(m.command); },
               },
               message);
    notify();
}

void AppState::on_session_ended(core::SessionEnd end) {
    if (!session) return;
    ActiveSession ended = std::move(*session);
    session.reset();
    std::optional<core::SavedHost> remembered;
    if (end.host_name) {
        core::SavedHost& saved = remembered.emplace();
        saved.addr = ended.host;
        saved.port = ended.port;
        saved.name = *end.host_name;
        saved.password = ended.remember ? ended.password : std::string();
        saved.display_id = end.display_id;
        saved.last_used = unix_seconds_now();
        saved.os = end.host_os;
        selected_display = end.display_id;
    }
    // Only what the session changed: the settings the other applications changed meanwhile
    // stay as they saved them.
    save([&](core::Config& c) {
        core::carry_changes(ended.settings, end.settings, c.settings);
        if (remembered) c.remember(*remembered);
    });
    status = end.error ? StatusMessage{*end.error, StatusMessage::Error}
                       : StatusMessage{"会话已结束", StatusMessage::Info};
    ++session_epoch;
    scan->stop = false;
    scan->kick = true;
    // A quit that waited for this end can go now: the end has been saved.
    if (quitting_) defer(alive_, [this] { quit_now(); });
}

void AppState::on_tray(uint8_t command) {
    switch (command) {
        case uint8_t(TrayCommand::OpenMainWindow):
            defer(alive_, [this] {
                if (open_main_window) open_main_window();
            });
            break;
        case uint8_t(TrayCommand::ToggleHosting):
            set_host_enabled(!hosting);
            break;
        case uint8_t(TrayCommand::CopyAddress): {
            std::string text = host_info_text();
            if (options_.set_clipboard)
                options_.set_clipboard(text);
            else if (auto* clipboard = QGuiApplication::clipboard())
                clipboard->setText(QString::fromStdString(text));
            break;
        }
        case uint8_t(TrayCommand::Disconnect):
            if (session) session->ctl.stop->store(true);
            if (peer && hooks.host) hooks.host->disconnect();
            break;
        default:
            quit();
            break;
    }
}

void AppState::retarget_scanner() {
    std::vector<std::pair<std::string, uint16_t>> targets;
    for (const auto& h : config.hosts) targets.emplace_back(h.addr, h.port);
    scan->set_targets(std::move(targets));
}

const core::discovery::Found* AppState::found_for(std::string_view address, uint16_t port) const {
    for (const auto& f : found)
        if (f.port == port && ipv4_dotted(f.addr) == address) return &f;
    return nullptr;
}

void AppState::connect(std::string_view address, const std::string& password) {
    if (session) return;
    auto target = parse_target(address);
    // ":5000" names a port but no host: nothing to connect to.
    if (!target || target->first.empty()) {
        status = StatusMessage{"请输入被控端的 IP 地址，或在上方选择设备", StatusMessage::Error};
        return;
    }
    if (password.empty()) {
        status = StatusMessage{"请输入密码（被控端的「本机」页或菜单栏 / 托盘图标里可以看到）",
                               StatusMessage::Error};
        return;
    }
    core::SessionRequest request;
    request.host = target->first;
    request.password = password;
    request.settings = config.settings;
    request.display_id = selected_display;
    request.port = target->second;
    request.hevc_supported = hevc != 0;
    if (const auto* f = found_for(target->first, target->second); f && !f->displays.empty()) {
        const wire::DisplayInfo* chosen = nullptr;
        for (const auto& d : f->displays)
            if (d.id == selected_display) {
                chosen = &d;
                break;
            }
        if (!chosen)
            for (const auto& d : f->displays)
                if (d.isMain) {
                    chosen = &d;
                    break;
                }
        if (chosen)
            request.native = std::pair<uint32_t, uint32_t>{uint32_t(chosen->pixelWidth),
                                                           uint32_t(chosen->pixelHeight)};
    }
    start_session(std::move(request), remember);
}

void AppState::start_session(core::SessionRequest request, bool remember_password) {
    core::SessionCtl ctl;
    ctl.config->set(config);
    core::Settings settings = request.settings;
    ctl.notify->set([tx = tx_] { tx.send(msg::SessionChanged{}); });
    std::string host = request.host;
    std::string password = request.password;
    uint16_t port = request.port;
    auto started = options_.spawn("session", [request = std::move(request),
                                              open = hooks.open_viewer, ctl, tx = tx_]() mutable {
        session_thread_main(std::move(request), std::move(open), std::move(ctl), std::move(tx));
    });
    if (!started) {
        status = StatusMessage{"无法启动会话线程：" + started.error().text(), StatusMessage::Error};
        notify();
        return;
    }
    scan->stop = true;
    status.reset();
    session = ActiveSession{std::move(host),   std::move(password), ctl,          port,
                            remember_password, std::move(settings), std::nullopt, false};
    notify();
}

void AppState::start_hosting() {
    if (!hooks.host) return;
    if (config.host.password.empty()) {
        const std::string drawn = core::new_password();
        // Another application may have drawn one meanwhile: one password for this machine.
        save([&](core::Config& c) {
            if (c.host.password.empty()) c.host.password = drawn;
        });
    }
    auto started = hooks.host->start(
        config.host.port, config.host.password,
        [tx = tx_](std::optional<std::string> p) { tx.send(msg::HostPeer{std::move(p)}); });
    if (!started) {
        hosting = false;
        // The line shown says what happened in words; the causes behind it (the system's
        // error) are for the log.
        host_error = started.error().message();
        ovrin::log("hosting: " + started.error().text());
    } else {
        hosting = true;
        host_error.reset();
    }
    notify();
}

void AppState::set_host_enabled(bool on) {
    if (on == hosting) return;
    if (on) {
        start_hosting();
    } else {
        if (hooks.host) hooks.host->stop();
        hosting = false;
        peer.reset();
        host_error.reset();
    }
    // A start that failed (the ports taken, perhaps by this user's application on another
    // display) is no choice to store: the stored value stays as it is.
    if (hosting == on) save([on](core::Config& c) { c.host.enabled = on; });
    notify();
}

void AppState::host_new_password() {
    const std::string drawn = core::new_password();
    // Told to the host first, and once: the save then finds this password already taken.
    config.host.password = drawn;
    if (hooks.host) hooks.host->set_password(drawn);
    save([&](core::Config& c) { c.host.password = drawn; });
    notify();
}

std::vector<std::pair<std::string, std::string>> AppState::local_addresses() const {
    auto links = options_.local_links ? options_.local_links() : core::discovery::local_links();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [addr, kind] : links) {
        const char* label = kind == 1   ? core::discovery::wiredLabel
                            : kind == 2 ? core::discovery::wifiLabel
                                        : "";
        out.emplace_back(ipv4_dotted(addr), label);
    }
    return out;
}

uint16_t AppState::host_port() const {
    if (hooks.host)
        if (const uint16_t listening = hooks.host->port()) return listening;
    return config.host.port;
}

std::string AppState::host_ports_text() const {
    const uint16_t wanted = config.host.port;
    const uint16_t port = hooks.host ? hooks.host->port() : 0;
    auto tcp_udp = [](uint16_t n) {
        return "TCP " + std::to_string(n) + " / UDP " + std::to_string(uint16_t(n + 1));
    };
    // The engine's start refuses an unusable port with this same text, which the page shows
    // after "无法开启被控端：".
    if (port == 0) {
        if (!core::usable_host_port(wanted)) return core::unusable_port_text(wanted);
        return tcp_udp(wanted) + "（发现 " + std::to_string(uint16_t(wanted + 2)) + "）";
    }
    // The engine keeps its ports while the program runs, and runs without discovery when that
    // port was taken at its start.
    const uint16_t discovery = hooks.host->discovery_port();
    std::string text =
        tcp_udp(port) +
        (discovery ? "（发现 " + std::to_string(discovery) + "）"
                   : "（发现已关闭：UDP " + std::to_string(uint16_t(port + 2)) + " 无法使用）");
    if (wanted != port)
        text += core::usable_host_port(wanted) ? "；重新打开 ovrin 后改用 " + std::to_string(wanted)
                                               : "；改成的" + core::unusable_port_text(wanted);
    return text;
}

std::string AppState::host_info_text() const {
    auto addresses = local_addresses();
    std::string address = "（无网络）";
    if (!addresses.empty()) {
        address = host_text(addresses.front().first, host_port());
    }
    return "ovrin " + hooks.computer_name + "  地址 " + address + "  密码 " + config.host.password;
}

void AppState::forget(const std::string& address, uint16_t port) {
    save([&](core::Config& c) {
        std::erase_if(
            c.hosts, [&](const core::SavedHost& h) { return h.addr == address && h.port == port; });
    });
}

void AppState::startup(std::optional<core::SessionRequest> request) {
    (void)options_.spawn("hevc-probe", [probe = hooks.hevc_supported, tx = tx_] {
        hevc_probe_thread_main(probe, tx);
    });
    if (config.host.enabled) start_hosting();
    if (request) start_session(std::move(*request), true);
}

void AppState::save(const core::ConfigEdit& edit) {
    adopt_config(save_change(edit, config));
}

core::Config AppState::save_change(const core::ConfigEdit& edit, const core::Config& fallback) {
    std::optional<core::Config> read;
    bool written = false;
    core::Config result = core::Config::save_edit(
        [&](core::Config& c) {
            read = c;
            // What could not be saved before is not undone by this save, which is the next
            // chance to write it.
            if (unsaved_) core::carry_changes(unsaved_->first, unsaved_->second, c);
            if (edit) edit(c);
        },
        fallback, &written);
    if (written) {
        unsaved_.reset();
        // The folder's change this save makes is no news to this program.
        config_seen_ = result.text();
    } else if (read) {
        unsaved_.emplace(std::move(*read), result);
    }
    return result;
}

bool AppState::adopt_config(core::Config latest) {
    // A running host always takes a password, and the host page and the copied text show the
    // one it takes: a record that has none (a hand edit) gets the running one back, in the file
    // too, so every application shows what a viewer must give.
    if (hosting && hooks.host && latest.host.password.empty() && !config.host.password.empty()) {
        const std::string running = config.host.password;
        latest = save_change(
            [&](core::Config& c) {
                if (c.host.password.empty()) c.host.password = running;
            },
            latest);
    }
    if (session) session->ctl.config->set(latest);
    if (latest == config) return false;
    const core::Config before = std::exchange(config, std::move(latest));
    if (before.hosts != config.hosts) retarget_scanner();
    if (hosting && hooks.host && before.host.password != config.host.password)
        hooks.host->set_password(config.host.password);
    if (before.ui.appearance != config.ui.appearance)
        apply_appearance(config.ui.appearance, system_color_scheme());
    return true;
}

void AppState::watch_config() {
    const auto dir = core::data_dir();
    if (!dir) return;
    // The folder tells of a save, which replaces the file by a rename; the file itself of a
    // write into it in place (as an editor saves), which changes nothing in the folder. A
    // file's watch follows its inode, so after any change in the folder it is set again on
    // whatever config.json is now.
    ensurePrivateDir(*dir);
    config_watcher_ = std::make_unique<QFileSystemWatcher>();
    if (!config_watcher_->addPath(QString::fromStdString(dir->string()))) {
        config_watcher_.reset();
        return;
    }
    const QString file = QString::fromStdString((*dir / "config.json").string());
    auto watch_file = [watcher = config_watcher_.get(), file](bool renewed) {
        if (renewed) watcher->removePath(file);
        if (!watcher->files().contains(file) && QFileInfo::exists(file)) watcher->addPath(file);
    };
    watch_file(false);
    // One save makes several changes in the folder (its temporary file, the rename): they are
    // read as one.
    config_reload_ = std::make_unique<QTimer>();
    config_reload_->setSingleShot(true);
    config_reload_->setInterval(30);
    QObject::connect(config_reload_.get(), &QTimer::timeout, [this] {
        // Only a file whose text changed is news: this program's own saves, and the temporary
        // files of writes that failed (a full disk), change the folder too, and taking them for
        // news would write again at each wake, without end. A file that does not load (being
        // written by hand) is left for the next save to move aside; until then the application
        // keeps what it has. Changes not saved yet are laid over the new record and tried again:
        // the file changed, so something else may have too.
        auto latest = core::Config::peek(&config_seen_);
        if (!latest) return;
        if (unsaved_) *latest = save_change({}, *latest);
        if (adopt_config(std::move(*latest))) notify();
    });
    QObject::connect(config_watcher_.get(), &QFileSystemWatcher::directoryChanged,
                     config_reload_.get(), [timer = config_reload_.get(), watch_file] {
                         watch_file(true);
                         timer->start();
                     });
    QObject::connect(config_watcher_.get(), &QFileSystemWatcher::fileChanged, config_reload_.get(),
                     [timer = config_reload_.get(), watch_file] {
                         watch_file(false);
                         timer->start();
                     });
}

void AppState::quit() {
    if (session) session->ctl.stop->store(true);
    if (hosting && hooks.host) hooks.host->stop();
    if (session) {
        // The session's end (the host to remember, the settings it ended with) arrives once
        // the driver has closed the viewer; wait for it a little before quitting.
        quitting_ = true;
        defer(
            alive_, [this] { quit_now(); }, options_.quit_grace_ms);
        return;
    }
    defer(alive_, [this] { quit_now(); });
}

void AppState::quit_now() {
    if (options_.quit) {
        auto quit_fn = options_.quit;
        options_.quit = [] {};  // once
        quit_fn();
        return;
    }
    QCoreApplication::quit();
}

AppState* app_state_global() {
    return globalState;
}
void set_app_state_global(AppState* state) {
    globalState = state;
}

}  // namespace ovrin::ui
