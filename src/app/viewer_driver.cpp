#include "app/viewer_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/documents.h"
#include "base/thread_name.h"
#include "bridge/qv.h"
#include "core/config.h"
#include "core/discovery.h"
#include "core/session_ui.h"

namespace ovrin::app {

namespace {

using nlohmann::json;

// Unbounded, many senders, one receiver. Closed for the receiver once every sender is gone.
class Channel {
  public:
    void send(json value) {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(value));
        cv_.notify_one();
    }
    void addSender() {
        std::lock_guard lk(mu_);
        ++senders_;
    }
    void dropSender() {
        std::lock_guard lk(mu_);
        if (--senders_ == 0) cv_.notify_one();
    }
    enum class Got { Value, Timeout, Closed };
    Got receive(std::chrono::steady_clock::time_point deadline, json& out) {
        std::unique_lock lk(mu_);
        cv_.wait_until(lk, deadline, [&] { return !queue_.empty() || senders_ == 0; });
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            return Got::Value;
        }
        return senders_ == 0 ? Got::Closed : Got::Timeout;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<json> queue_;
    int senders_ = 0;
};

class Sender {
  public:
    explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) { ch_->addSender(); }
    Sender(const Sender& o) : ch_(o.ch_) { ch_->addSender(); }
    Sender& operator=(const Sender&) = delete;
    ~Sender() { ch_->dropSender(); }
    void send(json value) const { ch_->send(std::move(value)); }

  private:
    std::shared_ptr<Channel> ch_;
};

// The running session's channel, for viewer_command to inject commands into.
std::mutex sessionEventsMutex;
// A session thread that is still running when the application has quit may end while the
// process exits: the slot is never destroyed.
std::optional<std::pair<uint64_t, std::shared_ptr<Sender>>>& session_events() {
    static auto* slot = new std::optional<std::pair<uint64_t, std::shared_ptr<Sender>>>();
    return *slot;
}
std::atomic<uint64_t> sessionGeneration{1};
std::atomic<uint64_t> currentViewer{0};

const char* codecName(bool hevc) {
    return hevc ? "HEVC" : "H.264";
}

struct ViewerSessionState {
    core::SessionRequest request;
    core::SessionRequest applied;
    std::optional<core::SessionInfo> host;
    uint64_t viewer = 0;
    bool applied_game = false;
    // The window's state as it last reported it.
    bool fullscreen = false;
    // Full-screen toggles the user asked for whose report has not come yet. Only such a report
    // is saved: the window also reports its own steps (a start option taking effect, which
    // may pass through windowed and back, or leaving full screen to minimise).
    int fullscreen_asked = 0;
    bool game = false;
    bool apply_running = false;
    bool apply_pending = false;
    bool apply_game = false;
    // The settings as this session last saved them (at first as it started with them).
    core::Settings saved;
    // The application's copy of the configuration: what a save keeps when config.json was
    // removed while the application runs.
    std::shared_ptr<core::Shared<core::Config>> app_config;
};

// Saves what the session changed since its last save, and nothing else: the applications on
// other displays may have changed other settings meanwhile, and settings the command line gave
// for this session alone are no change. `chosen` adds what the user chose even where it equals
// the value before (a choice made in the menu is the latest word on its field). A save that
// could not be written (a full disk) leaves its changes to go with the next one.
void save_settings(ViewerSessionState& s, const core::ConfigEdit& chosen = {}) {
    const core::Settings now = s.request.settings;
    if (now == s.saved && !chosen) return;
    bool written = false;
    core::Config::save_edit(
        [&](core::Config& c) {
            core::carry_changes(s.saved, now, c.settings);
            if (chosen) chosen(c);
        },
        s.app_config->get().value_or(core::Config{}), &written);
    if (written) s.saved = now;
}

void show_viewer_toast(uint64_t viewer, const std::string& text) {
    qv_viewer_toast(viewer, c_string(text).c_str());
}

void send_command(uint64_t viewer, const char* name) {
    qv_viewer_command(viewer, name);
}

void push_viewer_ui(const ViewerSessionState& s) {
    core::session_ui::UiState ui{.host = s.host ? &*s.host : nullptr,
                                 .settings = s.request.settings,
                                 .custom_size = s.request.size.has_value(),
                                 .hevc_supported = s.request.hevc_supported,
                                 .fullscreen = s.fullscreen,
                                 .game = s.game};
    std::string text = core::session_ui::ui_json(ui).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    qv_viewer_set_ui(s.viewer, c_string(text).c_str());
}

// The connect form's line for the stream `h` describes; true when it changed.
bool set_status(const core::SessionCtl& ctl, const core::SessionInfo& h) {
    std::string text = h.name + " " + std::to_string(h.width) + "×" + std::to_string(h.height) +
                       " @ " + std::to_string(h.fps) + " fps · " + std::to_string(h.kbps / 1000) +
                       " Mbit/s · " + codecName(h.hevc);
    if (ctl.status->get() == text) return false;
    ctl.status->set(std::move(text));
    return true;
}

void apply_viewer_settings(ViewerSessionState& s, bool game) {
    if (s.apply_running) {
        s.apply_pending = true;
        return;
    }
    s.apply_running = true;
    s.apply_game = game;
    if (!game) show_viewer_toast(s.viewer, "正在应用新设置…");
    qv_viewer_reconnect(s.viewer, c_string(viewer_params_json(s.request, s.game)).c_str());
}

const char* gameToast(bool on) {
    return on ? "游戏模式：鼠标已锁定，Ctrl+Alt+Shift+G 退出" : "已退出游戏模式";
}

void on_viewer_connected(ViewerSessionState& s, const ViewerConnected& ev,
                         const core::SessionCtl& ctl, core::SessionEnd& end, bool reconnect) {
    s.request.display_id = ev.display_id;
    auto it = std::find_if(ev.displays.begin(), ev.displays.end(),
                           [&](const core::DisplayInfo& d) { return d.id == ev.display_id; });
    if (it != ev.displays.end())
        s.request.native = std::pair{static_cast<uint32_t>(it->pixelWidth),
                                     static_cast<uint32_t>(it->pixelHeight)};
    end.host_name = ev.host_name;
    end.host_os = ev.host_os;
    end.display_id = ev.display_id;
    end.displays = ev.displays;
    s.host = core::SessionInfo{ev.host_name, ev.displays,   ev.width, ev.height, ev.fps,
                               ev.kbps,      ev.display_id, ev.hevc,  ev.host_os};
    const bool status_changed = set_status(ctl, *s.host);
    s.applied = s.request;
    s.applied_game = s.game;
    const bool settings_changed = ctl.settings->get() != s.request.settings;
    ctl.settings->set(s.request.settings);
    const bool was_running = std::exchange(s.apply_running, false);
    const bool was_game = std::exchange(s.apply_game, false);
    save_settings(s);
    push_viewer_ui(s);
    if (!reconnect) {
        currentViewer.store(s.viewer, std::memory_order_relaxed);
        ctl.host_os->store(ev.host_os);
        ctl.connected->store(true);
        ctl.notify->call();
        return;
    }
    // The main window shows the stream and the settings in use: a reconnect changes them.
    if (status_changed || settings_changed) ctl.notify->call();
    if (!was_running) return;
    if (s.apply_pending) {
        s.apply_pending = false;
        apply_viewer_settings(s, false);
    } else if (was_game) {
        show_viewer_toast(s.viewer, gameToast(s.game));
    } else {
        show_viewer_toast(s.viewer, "已切换：" + std::to_string(ev.width) + "×" +
                                        std::to_string(ev.height) + " @ " + std::to_string(ev.fps) +
                                        " fps · " + codecName(ev.hevc));
    }
}

void on_reconnect_failed(ViewerSessionState& s, const viewer_event::ReconnectFailed& ev) {
    s.apply_running = s.apply_pending = s.apply_game = false;
    s.request = s.applied;
    if (s.game != s.applied_game) {
        s.game = s.applied_game;
        send_command(s.viewer, s.game ? "game_on" : "game_off");
    }
    save_settings(s);
    push_viewer_ui(s);
    show_viewer_toast(s.viewer, ev.restored ? std::string("新设置无法生效，已恢复原设置")
                                            : "切换失败：" + ev.error);
}

// The stream parameters a change is measured against.
core::StreamParams stream_params(const ViewerSessionState& s) {
    core::StreamParams p = s.request.params(false);
    p.cursor_in_video = p.cursor_in_video || s.game;
    return p;
}

bool stream_differs(const core::StreamParams& a, const core::StreamParams& b) {
    return a.width != b.width || a.height != b.height || a.fps != b.fps || a.kbps != b.kbps ||
           a.hevc != b.hevc || a.audio != b.audio || a.clipboard != b.clipboard ||
           a.display_id != b.display_id || a.cursor_in_video != b.cursor_in_video;
}

void on_cmd(ViewerSessionState& s, uint32_t id) {
    core::Settings& set = s.request.settings;
    const core::StreamParams before = stream_params(s);
    auto save_push = [&](const core::ConfigEdit& chosen = {}) {
        save_settings(s, chosen);
        push_viewer_ui(s);
    };
    auto apply_if_changed = [&] {
        if (stream_differs(before, stream_params(s))) apply_viewer_settings(s, false);
    };
    auto save_push_apply = [&](const core::ConfigEdit& chosen = {}) {
        save_push(chosen);
        apply_if_changed();
    };

    if (id >= 1000 && id < 1100) {
        const uint32_t i = id - 1000;
        if (!s.host || s.host->displays.size() <= i) return;
        const core::DisplayInfo& d = s.host->displays[i];
        if (d.id == s.request.display_id) return;
        s.request.native =
            std::pair{static_cast<uint32_t>(d.pixelWidth), static_cast<uint32_t>(d.pixelHeight)};
        s.request.display_id = d.id;
        push_viewer_ui(s);
        apply_viewer_settings(s, false);
    } else if (id >= 1100 && id < 1107) {
        set.resolution = static_cast<core::Resolution>(id - 1100);
        s.request.size.reset();
        save_push_apply([r = set.resolution](core::Config& c) { c.settings.resolution = r; });
    } else if (id >= 1200 && id < 1205) {
        static constexpr uint16_t rates[] = {30, 60, 90, 120, 144};
        set.fps = rates[id - 1200];
        save_push_apply([f = set.fps](core::Config& c) { c.settings.fps = f; });
    } else if (id >= 1300 && id < 1305) {
        set.quality = static_cast<core::Quality>(id - 1300);
        s.request.bitrate.reset();
        save_push_apply([q = set.quality](core::Config& c) { c.settings.quality = q; });
    } else if (id >= 1400 && id < 1403) {
        set.codec = static_cast<core::Codec>(id - 1400);
        save_push_apply([k = set.codec](core::Config& c) { c.settings.codec = k; });
    } else if (id == 1500) {
        ++s.fullscreen_asked;
        send_command(s.viewer, "fullscreen");
    } else if (id == 1501) {
        s.game = !s.game;
        send_command(s.viewer, s.game ? "game_on" : "game_off");
        push_viewer_ui(s);
        if (set.cursor_in_video)
            show_viewer_toast(s.viewer, gameToast(s.game));
        else
            apply_viewer_settings(s, true);
    } else if (id == 1502) {
        set.audio = !set.audio;
        save_push_apply();
    } else if (id == 1503) {
        send_command(s.viewer, set.clipboard ? "clipboard_off" : "clipboard_on");
        set.clipboard = !set.clipboard;
        save_push_apply();
    } else if (id == 1504) {
        set.cursor_in_video = !set.cursor_in_video;
        save_push();
        if (!s.game) apply_if_changed();
    } else if (id == 1505) {
        if (set.swap_ctrl_cmd)
            send_command(s.viewer, "swap_off");
        else
            send_command(s.viewer, s.host && s.host->host_os == 0 ? "swap_on" : "swap_off");
        set.swap_ctrl_cmd = !set.swap_ctrl_cmd;
        save_push();
    } else if (id == 1506) {
        set.vsync = !set.vsync;
        save_push();
    } else if (id == 1507) {
        send_command(s.viewer, set.show_stats ? "stats_off" : "stats_on");
        set.show_stats = !set.show_stats;
        save_push();
    } else if (id == 1508) {
        set.show_toolbar = !set.show_toolbar;
        save_push();
    } else if (id >= 1600 && id < 1700) {
        auto table = core::session_ui::combo_table(s.host ? &*s.host : nullptr);
        const uint32_t i = id - 1600;
        if (i < table.size())
            qv_viewer_send_combo(s.viewer, c_string(key_combo_json(table[i].codes)).c_str());
    } else if (id == 1700) {
        send_command(s.viewer, "minimize");
    } else if (id == 1701) {
        qv_viewer_close(s.viewer);
    } else if (id == 1702) {
        send_command(s.viewer, "refresh");
    }
}

// The host changed the stream's size or rate while it runs: the menu's first line and the main
// window's status line say what is received now, not what was negotiated at connect.
void on_stream(ViewerSessionState& s, const viewer_event::Stream& ev, const core::SessionCtl& ctl) {
    if (!s.host) return;
    core::SessionInfo& h = *s.host;
    const core::SessionInfo before = h;
    h.width = ev.width.value_or(h.width);
    h.height = ev.height.value_or(h.height);
    h.fps = ev.fps.value_or(h.fps);
    h.kbps = ev.kbps.value_or(h.kbps);
    if (h == before) return;
    push_viewer_ui(s);
    if (set_status(ctl, h)) ctl.notify->call();
}

void on_closed(ViewerSessionState& s, const viewer_event::Closed& ev, core::SessionEnd& end) {
    end.error = ev.error;
    core::Settings& set = s.request.settings;
    // Full screen stays as the user last chose it: the window's state at its close may be
    // its own (a start option, or left for a minimise).
    if (ev.edge_pos) set.edge_pos = *ev.edge_pos;
    if (ev.show_stats) set.show_stats = *ev.show_stats;
    // The window's swap only means something towards a Mac host; elsewhere it is always off.
    if (ev.swap_ctrl_cmd && s.host && s.host->host_os == 0) set.swap_ctrl_cmd = *ev.swap_ctrl_cmd;
    end.settings = set;
    end.display_id = s.request.display_id;
}

// The host's native size, when not known yet, from a discovery probe of the host. The probe
// looks the host's name up first, which takes as long as the system's resolver does (many
// seconds when it never answers), so it runs on a thread of its own that is no longer waited for
// once `stop` is set; what it finds then is dropped. False when stopped first.
bool probe_native(core::SessionRequest& request, const std::atomic<bool>& stop) {
    if (request.native) return true;
    struct Probe {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<std::pair<uint32_t, uint32_t>> native;
    };
    auto probe = std::make_shared<Probe>();
    try {
        std::thread([probe, copy = request]() mutable {
            setThreadName("ovrin.probe");
            core::discovery::resolve_native(copy);
            {
                std::lock_guard lk(probe->mu);
                probe->native = copy.native;
                probe->done = true;
            }
            probe->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        core::discovery::resolve_native(request);
        return true;
    }
    std::unique_lock lk(probe->mu);
    while (!probe->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return probe->done; }))
        if (stop.load()) return false;
    request.native = probe->native;
    return true;
}

}  // namespace

void on_viewer_event(void* ctx, const char* json_text) {
    auto* sender = static_cast<Sender*>(ctx);
    if (!sender) return;
    json value = json_text ? json::parse(json_text, nullptr, false) : json();
    if (value.is_discarded()) value = nullptr;
    const bool closed = value.is_object() && value.contains("event") &&
                        value["event"].is_string() && value["event"] == "closed";
    sender->send(std::move(value));
    if (closed) delete sender;
}

core::SessionEnd run_viewer_session(core::SessionRequest request, core::SessionCtl ctl) {
    if (!probe_native(request, *ctl.stop)) {
        // Stopped before a viewer was opened: ends as a connect cancelled later does.
        core::SessionEnd end;
        end.settings = request.settings;
        end.display_id = request.display_id;
        return end;
    }
    // Lives until the session ends, as the engine may read it until its open returns.
    const std::string params = c_string(viewer_params_json(request, false));

    auto channel = std::make_shared<Channel>();
    const uint64_t generation = sessionGeneration.fetch_add(1);
    {
        auto sender = std::make_shared<Sender>(channel);
        std::unique_lock lk(sessionEventsMutex);
        auto old = std::exchange(session_events(), std::pair{generation, std::move(sender)});
        lk.unlock();
    }

    auto* ctx = new Sender(channel);
    ViewerSessionState s;
    s.request = request;
    s.applied = request;
    s.saved = request.settings;
    s.app_config = ctl.config;
    s.fullscreen = request.settings.fullscreen;
    s.viewer = qv_viewer_open(params.c_str(), on_viewer_event, ctx);

    core::SessionEnd end;
    end.settings = request.settings;
    end.display_id = request.display_id;
    ctl.status->set("正在连接 " + request.host + "…");

    bool close_asked = false;
    for (;;) {
        json value;
        auto got = channel->receive(
            std::chrono::steady_clock::now() + std::chrono::milliseconds(100), value);
        if (got == Channel::Got::Timeout) {
            if (!close_asked && ctl.stop->load()) {
                qv_viewer_close(s.viewer);
                close_asked = true;
            }
            continue;
        }
        if (got == Channel::Got::Closed) break;
        auto ev = read_viewer_event(value.dump(-1, ' ', false, json::error_handler_t::replace));
        if (!ev) continue;
        bool done = false;
        std::visit(
            [&]<class E>(const E& e) {
                if constexpr (std::is_same_v<E, viewer_event::Connected>) {
                    on_viewer_connected(s, e.info, ctl, end, false);
                } else if constexpr (std::is_same_v<E, viewer_event::Reconnected>) {
                    on_viewer_connected(s, e.info, ctl, end, true);
                } else if constexpr (std::is_same_v<E, viewer_event::ReconnectFailed>) {
                    on_reconnect_failed(s, e);
                } else if constexpr (std::is_same_v<E, viewer_event::Cmd>) {
                    on_cmd(s, e.id);
                } else if constexpr (std::is_same_v<E, viewer_event::EdgePos>) {
                    if (e.pos) {
                        s.request.settings.edge_pos = *e.pos;
                        save_settings(s);
                    }
                } else if constexpr (std::is_same_v<E, viewer_event::WindowState>) {
                    bool changed = false;
                    if (e.fullscreen && *e.fullscreen != s.fullscreen) {
                        s.fullscreen = *e.fullscreen;
                        if (s.fullscreen_asked > 0) {
                            --s.fullscreen_asked;
                            s.request.settings.fullscreen = s.fullscreen;
                            save_settings(s, [f = s.fullscreen](core::Config& c) {
                                c.settings.fullscreen = f;
                            });
                        }
                        changed = true;
                    }
                    if (e.game && *e.game != s.game) {
                        s.game = *e.game;
                        changed = true;
                    }
                    if (changed) push_viewer_ui(s);
                } else if constexpr (std::is_same_v<E, viewer_event::Stream>) {
                    on_stream(s, e, ctl);
                } else if constexpr (std::is_same_v<E, viewer_event::Closed>) {
                    on_closed(s, e, end);
                    done = true;
                }
            },
            *ev);
        if (done) break;
    }

    {
        std::shared_ptr<Sender> mine;
        std::lock_guard lk(sessionEventsMutex);
        if (session_events() && session_events()->first == generation) {
            mine = std::move(session_events()->second);
            session_events().reset();
        }
    }
    uint64_t expected = s.viewer;
    currentViewer.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
    return end;
}

void viewer_command(const std::string& name) {
    static const std::pair<const char*, uint32_t> table[] = {
        {"fullscreen", 1500}, {"game", 1501},    {"swap", 1505},
        {"stats", 1507},      {"toolbar", 1508}, {"refresh", 1702},
        {"minimize", 1700},   {"close", 1701},   {"disconnect", 1701},
    };
    for (const auto& [n, id] : table) {
        if (name != n) continue;
        std::lock_guard lk(sessionEventsMutex);
        if (session_events()) {
            json cmd = json::object();
            cmd["event"] = "cmd";
            cmd["id"] = id;
            session_events()->second->send(std::move(cmd));
            return;
        }
        break;
    }
    // No session runs: the connected viewer, when there is one, gets the name itself.
    const uint64_t viewer = currentViewer.load(std::memory_order_relaxed);
    if (viewer != 0) qv_viewer_command(viewer, c_string(name).c_str());
}

}  // namespace ovrin::app
