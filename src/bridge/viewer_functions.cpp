// qv.h: the viewer functions. Behind every handle stands a slot on the main thread holding the
// caller's callback and, once connected, the window's controller. Each open connects on a thread
// of its own, so a slow handshake never holds up another viewer; the outcome comes back to the
// main thread, where the window is built and the events go out. A slot sends exactly one
// "closed", and nothing after it.
#include <QApplication>
#include <QWidget>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/main_queue.h"
#include "bridge/boundary.h"
#include "bridge/documents.h"
#include "bridge/qv.h"
#include "viewer/viewer_session.h"
#include "viewer/window/toast_view.h"
#include "viewer/window/viewer_controller.h"
#include "wire/control.h"

using namespace ovrin;
using namespace ovrin::bridge;
using viewer::ViewerController;

namespace {

struct ViewerSlot {
    qv_event_callback cb = nullptr;
    void* ctx = nullptr;
    std::shared_ptr<ViewerController> controller;
    bool cancelled = false;
    bool finished = false;
    // Ends the handshake at once when the viewer is closed while still connecting.
    std::shared_ptr<viewer::ConnectCancel> connecting = std::make_shared<viewer::ConnectCancel>();
};
using SlotPtr = std::shared_ptr<ViewerSlot>;

// Main thread only. Ordered, so the front-viewer fallback is the oldest open viewer.
std::map<uint64_t, SlotPtr>& viewerSlots() {
    static auto* registry = new std::map<uint64_t, SlotPtr>();
    return *registry;
}

constexpr const char* kNoApplication = "无法打开远程窗口（no Qt application）";

std::mutex viewerSlotsLock;
uint64_t nextViewerHandle = 1;

// The connect threads. Finished ones are joined at the next open; the rest at exit, after they
// were told not to hand anything to a main thread that is going away and their handshakes were
// cancelled, so exiting never waits out a connect or a silent host's reply. An open that comes
// once exiting has begun (from a session thread the application no longer waits for) starts
// nothing.
class ConnectThreads {
  public:
    template <class F>
    void start(std::shared_ptr<viewer::ConnectCancel> cancel, F&& body) {
        std::lock_guard lk(mu_);
        if (exiting_.load()) return;
        reapLocked();
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back(Entry{std::thread([body = std::forward<F>(body), done] {
                                     body();
                                     done->store(true);
                                 }),
                                 done, std::move(cancel)});
    }
    bool exiting() const { return exiting_.load(); }
    void stopAll() {
        std::list<Entry> all;
        {
            std::lock_guard lk(mu_);
            exiting_.store(true);
            all.swap(threads_);
        }
        for (auto& e : all) e.cancel->cancel();
        for (auto& e : all)
            if (e.thread.joinable()) e.thread.join();
    }

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<viewer::ConnectCancel> cancel;
    };
    void reapLocked() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mu_;
    std::list<Entry> threads_;
    std::atomic<bool> exiting_{false};
};

// Never destroyed, so an open during the exit still finds it; its threads are stopped and
// joined when the process exits.
ConnectThreads& connectThreads() {
    static ConnectThreads* threads = [] {
        auto* made = new ConnectThreads();
        std::atexit([] { connectThreads().stopAll(); });
        return made;
    }();
    return *threads;
}

void emitEvent(const SlotPtr& slot, std::string_view event,
               const std::function<nlohmann::json()>& build) {
    if (slot->finished) return;
    sendEvent(slot->cb, slot->ctx, event, build);
}

void emitViewerClosed(const SlotPtr& slot, const std::optional<std::string>& error,
                      const ClosedValues& values = {}) {
    if (slot->finished) return;
    slot->finished = true;
    sendEvent(slot->cb, slot->ctx, "closed", [&] { return closedEvent(error, values); });
}

std::shared_ptr<ViewerController> findViewerController(uint64_t handle) {
    auto& registry = viewerSlots();
    if (handle != 0) {
        auto it = registry.find(handle);
        return it == registry.end() ? nullptr : it->second->controller;
    }
    std::vector<std::shared_ptr<ViewerController>> all;
    for (auto& [h, slot] : registry)
        if (slot->controller) all.push_back(slot->controller);
    // The key window is the active one; X has no separate main window, so the oldest follows.
    for (auto& c : all)
        if (c->window() && c->window()->isActiveWindow()) return c;
    return all.empty() ? nullptr : all.front();
}

void onViewerClosedEvent(const std::optional<std::string>& reason, uint64_t handle,
                         const std::weak_ptr<ViewerController>& weak,
                         const viewer::ViewerInfo& info, const SlotPtr& slot) {
    viewerSlots().erase(handle);
    ClosedValues values;
    if (auto c = weak.lock()) {
        // The swap is only ever on towards a Mac host: its value means nothing otherwise.
        if (c->session() && c->session()->info().hostOS == wire::HostOS::macOS)
            values.swapCtrlCmd = c->swapCmdCtrl();
        values.showStats = c->showStats;
        values.edgePos = c->edgePos;
        values.fullscreen = c->isFullscreen();
    }
    (void)info;
    emitViewerClosed(slot, reason, values);
    slot->controller.reset();
}

void viewerConnected(const SlotPtr& slot, std::shared_ptr<viewer::ViewerSession> session,
                     uint64_t handle, const WindowOptions& window) {
    if (slot->cancelled) {
        session->close();
        viewerSlots().erase(handle);
        emitViewerClosed(slot, std::nullopt);
        return;
    }
    ViewerController::Options options;
    options.swapCmdCtrl = window.swapCtrlCmd;
    options.showStats = window.showStats;
    options.startFullscreen = window.fullscreen;
    options.showToolbar = window.showToolbar;
    options.edgePos = window.edgePos;
    auto controller = ViewerController::create(session, options);
    slot->controller = controller;
    controller->onCommand = [slot](uint32_t id) {
        emitEvent(slot, "cmd", [&] { return cmdEvent(id); });
    };
    controller->onEdgePos = [slot](double pos) {
        emitEvent(slot, "edge_pos", [&] { return edgePosEvent(pos); });
    };
    controller->onWindowState = [slot](bool fullscreen, bool game) {
        emitEvent(slot, "window_state", [&] { return windowStateEvent(fullscreen, game); });
    };
    controller->onReconnected = [slot](const viewer::ViewerInfo& info) {
        emitEvent(slot, "reconnected", [&] { return connectedEvent(info, true); });
    };
    controller->onStreamChanged = [slot](const viewer::StreamState& stream) {
        emitEvent(slot, "stream", [&] { return streamEvent(stream); });
    };
    controller->onReconnectFailed = [slot](const std::string& error, bool restored) {
        emitEvent(slot, "reconnect_failed", [&] { return reconnectFailedEvent(error, restored); });
    };
    std::weak_ptr<ViewerController> weak = controller;
    controller->onClosed = [slot, handle, weak,
                            info = session->info()](std::optional<std::string> reason) {
        onViewerClosedEvent(reason, handle, weak, info, slot);
    };
    const viewer::ViewerInfo info = session->info();
    emitEvent(slot, "connected", [&] { return connectedEvent(info, false); });
    controller->show();
}

void connectViewer(const viewer::ViewerParams& params, uint64_t handle, const SlotPtr& slot,
                   const WindowOptions& window) {
    std::shared_ptr<viewer::ViewerSession> session;
    std::optional<std::string> error;
    bool cancelled = false;
    try {
        viewer::ConnectOptions options;
        options.cancel = slot->connecting;
        session = viewer::ViewerSession::connect(params, options);
    } catch (const viewer::ConnectCancelled& e) {
        // Closed by its owner while connecting: that is no connection error.
        error = e.description();
        cancelled = true;
    } catch (const viewer::ViewerError& e) {
        error = e.description();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "连接失败";
    }
    if (connectThreads().exiting()) {
        if (session) session->close();
        return;
    }
    if (error) {
        log("viewer: connect " + params.host + ":" + std::to_string(params.port) +
            " failed: " + *error);
        runOnMain([slot, handle, error, cancelled] {
            guardedVoid("qv_viewer_open", [&] {
                viewerSlots().erase(handle);
                emitViewerClosed(slot, cancelled ? std::nullopt : error);
            });
        });
        return;
    }
    runOnMain([slot, session, handle, window] {
        guardedVoid("qv_viewer_open", [&] {
            try {
                viewerConnected(slot, session, handle, window);
            } catch (...) {
                // A window that could not be built must still end its handle.
                session->close();
                viewerSlots().erase(handle);
                slot->controller.reset();
                emitViewerClosed(slot, std::string("连接失败"));
                throw;
            }
        });
    });
}

// Key-downs in order, key-ups in reverse.
void sendCombo(ViewerController& c, const std::vector<uint16_t>& codes) {
    if (c.closed() || !c.session()) return;
    for (uint16_t code : codes) c.session()->sendKey(code, true, false);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        c.session()->sendKey(*it, false, false);
}

void runViewerCommand(ViewerController& c, const std::string& name) {
    if (name == "fullscreen") {
        c.toggleFullScreen();
    } else if (name == "minimize") {
        if (!c.closed()) c.minimize();
    } else if (name == "refresh") {
        if (c.session()) c.session()->requestKeyframeNow();
    } else if (name == "close") {
        c.close();
    } else if (name == "stats_on" || name == "stats_off" || name == "stats") {
        c.showStats = name == "stats_on" ? true : name == "stats_off" ? false : !c.showStats;
        c.updateStatsDisplay();
    } else if (name == "swap_on" || name == "swap_off") {
        // Held keys go up under the codes they went down with when the value changes.
        c.setSwapCmdCtrl(name == "swap_on");
    } else if (name == "swap") {
        const bool was = c.swapCmdCtrl();
        c.setSwapCmdCtrl(!was);
        if (c.swapCmdCtrl() == was) c.releasePressedKeys();
    } else if (name == "toolbar_on" || name == "toolbar_off" || name == "toolbar") {
        c.showToolbar = name == "toolbar_on"    ? true
                        : name == "toolbar_off" ? false
                                                : !c.showToolbar;
        c.updateChromeVisibility();
        c.updateStatsDisplay();
    } else if (name == "menu_full") {
        c.openMainMenu();
    } else if (name == "game_on" || name == "game_off" || name == "game") {
        c.setGameMode(name == "game_on" ? true : name == "game_off" ? false : !c.gameMode());
    } else if (name == "clipboard_on" || name == "clipboard_off") {
        c.setClipboardSync(name == "clipboard_on");
    } else {
        log("viewer: unknown command " + name);
    }
}

// Copies the text, then runs `job` with the controller of `handle` on the main thread.
void withController(const char* what, uint64_t handle, const char* text,
                    std::function<void(ViewerController&, const std::string&)> job) {
    guardedVoid(what, [&] {
        std::string copy = text ? text : "";
        runOnMain([what, handle, copy = std::move(copy), job = std::move(job)] {
            guardedVoid(what, [&] {
                if (auto c = findViewerController(handle)) job(*c, copy);
            });
        });
    });
}

}  // namespace

extern "C" {

uint64_t qv_viewer_open(const char* params, qv_event_callback callback, void* ctx) {
    uint64_t handle;
    {
        std::lock_guard lk(viewerSlotsLock);
        handle = nextViewerHandle++;
    }
    guardedVoid("qv_viewer_open", [&] {
        auto slot = std::make_shared<ViewerSlot>();
        slot->cb = callback;
        slot->ctx = ctx;
        auto open = params ? readViewerParams(params) : std::nullopt;
        if (!open) {
            emitViewerClosed(slot, std::string("参数错误"));
            return;
        }
        // The window and every event need the Qt application's event loop: without one the
        // outcome of the connection could never be delivered.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
            emitViewerClosed(slot, std::string(kNoApplication));
            return;
        }
        runOnMain([handle, slot] { viewerSlots()[handle] = slot; });
        connectThreads().start(
            slot->connecting, [p = open->params, handle, slot, w = open->window] {
                guardedVoid("qv_viewer_open", [&] { connectViewer(p, handle, slot, w); });
            });
    });
    return handle;
}

void qv_viewer_set_ui(uint64_t handle, const char* ui) {
    withController("qv_viewer_set_ui", handle, ui,
                   [](ViewerController& c, const std::string& text) { c.applyUIModel(text); });
}

void qv_viewer_reconnect(uint64_t handle, const char* params) {
    withController("qv_viewer_reconnect", handle, params,
                   [](ViewerController& c, const std::string& text) {
                       // Only the connection keys count: the window keeps its own options.
                       if (auto open = readViewerParams(text)) c.reconnect(open->params);
                   });
}

void qv_viewer_toast(uint64_t handle, const char* text) {
    withController("qv_viewer_toast", handle, text, [](ViewerController& c, const std::string& t) {
        if (c.closed() || !c.toast()) return;
        c.toast()->show(QString::fromStdString(t), 0, true);
    });
}

void qv_viewer_send_combo(uint64_t handle, const char* codes) {
    withController("qv_viewer_send_combo", handle, codes,
                   [](ViewerController& c, const std::string& text) {
                       if (auto list = readKeyCombo(text)) sendCombo(c, *list);
                   });
}

void qv_viewer_close(uint64_t handle) {
    guardedVoid("qv_viewer_close", [&] {
        runOnMain([handle] {
            guardedVoid("qv_viewer_close", [&] {
                // 0 is the front viewer window; a viewer still connecting has none yet.
                if (handle == 0) {
                    if (auto c = findViewerController(0)) c->close();
                    return;
                }
                auto& registry = viewerSlots();
                auto it = registry.find(handle);
                if (it == registry.end()) return;
                if (auto c = it->second->controller) {
                    c->close();
                } else {
                    it->second->cancelled = true;
                    it->second->connecting->cancel();
                }
            });
        });
    });
}

void qv_viewer_command(uint64_t handle, const char* name) {
    withController("qv_viewer_command", handle, name, runViewerCommand);
}

char* qv_viewer_state(void) {
    return guarded<char*>("qv_viewer_state", nullptr, [] {
        auto compute = [] {
            std::optional<ViewerFlags> flags;
            if (auto c = findViewerController(0))
                flags = ViewerFlags{c->swapCmdCtrl(), c->showStats};
            return viewerStateText(flags);
        };
        if (isMainThread()) return dupText(compute());
        // Asked from another thread: wait for the main thread however busy it is. Only a job the
        // main queue drops unrun (no application, or one that ends before it runs the job)
        // answers "null", as no viewer window can exist then.
        struct Reply {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<std::string> text;
            void answer(std::string value) {
                std::lock_guard lk(mu);
                if (!text) text = std::move(value);
                cv.notify_all();
            }
        };
        // Answers "null" when the job is destroyed without having run.
        struct Unanswered {
            std::shared_ptr<Reply> reply;
            ~Unanswered() {
                if (reply) reply->answer("null");
            }
        };
        auto reply = std::make_shared<Reply>();
        auto guard = std::make_shared<Unanswered>();
        guard->reply = reply;
        postMain([guard, compute] {
            std::string text = "null";
            guardedVoid("qv_viewer_state", [&] { text = compute(); });
            guard->reply->answer(std::move(text));
        });
        guard.reset();
        std::unique_lock lk(reply->mu);
        reply->cv.wait(lk, [&] { return reply->text.has_value(); });
        return dupText(*reply->text);
    });
}

}  // extern "C"
