/*
 * Forwards the UI's host controls to the qv C functions and carries peer status the other way. A
 * start stores the UI's sink in a process-wide slot before the engine runs, so a status arriving
 * during the start already finds it. The engine's callback parses each document and passes the
 * peer to whichever sink the slot then holds.
 */
#include "app/platform_hooks.h"

#include <memory>
#include <mutex>

#include "app/documents.h"
#include "app/viewer_driver.h"
#include "base/utf8.h"
#include "bridge/qv.h"

namespace ovrin::app {

namespace {

// The sink of the latest start. Replaced, never cleared: after a stop it still receives the
// null peer that ends the disconnected session.
std::mutex sinkMutex;
std::shared_ptr<const ui::HostStatusSink> hostStatusSink;

// Takes a text returned by qv.h: its bytes as UTF-8 (invalid sequences replaced), released.
std::optional<std::string> take_text(char* text) {
    // Null stays distinct from an empty text: start reads it as success, platform_hooks as a
    // missing name.
    if (!text) return std::nullopt;
    std::string out = utf8Repair(text);
    qv_free(text);
    return out;
}

}  // namespace

Result<void> QvHostBackend::start(uint16_t port, const std::string& password,
                                  ui::HostStatusSink sink) {
    auto boxed = std::make_shared<const ui::HostStatusSink>(std::move(sink));
    {
        std::lock_guard lk(sinkMutex);
        // After the swap `boxed` holds the previous sink, so its destructor cannot run under the
        // mutex.
        hostStatusSink.swap(boxed);
    }
    // The previous sink is released here, outside the lock.
    boxed.reset();
    std::string pw = c_string(password);
    if (auto err = take_text(qv_host_start(port, pw.c_str(), on_host_status, nullptr)))
        return fail("无法开启被控端：" + *err);
    return {};
}

void QvHostBackend::stop() {
    qv_host_stop();
}

uint16_t QvHostBackend::port() {
    return qv_host_port();
}

uint16_t QvHostBackend::discovery_port() {
    return qv_host_discovery_port();
}

void QvHostBackend::disconnect() {
    qv_host_disconnect();
}

void QvHostBackend::set_password(const std::string& password) {
    qv_host_set_password(c_string(password).c_str());
}

std::vector<ui::Permission> QvHostBackend::permissions() {
    uint32_t bits = qv_permissions();
    // With bits = 2, the first entry reads false and the second true.
    return {
        {"屏幕录制", "对方看不到这台电脑的画面", (bits & 1u) != 0},
        {"辅助功能", "对方的键盘和鼠标操作无效", (bits & 2u) != 0},
    };
}

void QvHostBackend::open_permission_settings(int32_t index) {
    qv_open_permission_settings(index);
}

void on_host_status(void*, const char* json) {
    if (!json) return;
    auto peer = read_host_status(json);
    if (!peer) return;
    std::shared_ptr<const ui::HostStatusSink> sink;
    {
        std::lock_guard lk(sinkMutex);
        // The copied pointer keeps this sink alive through the call below, even if a start
        // replaces it meanwhile.
        sink = hostStatusSink;
    }
    if (sink && *sink) (*sink)(std::move(*peer));
}

ui::PlatformHooks platform_hooks() {
    ui::PlatformHooks hooks;
    hooks.computer_name = take_text(qv_computer_name()).value_or("Linux");
    hooks.hevc_supported = [] { return qv_hevc_decode_supported(); };
    hooks.host = std::make_shared<QvHostBackend>();
    hooks.open_viewer = run_viewer_session;
    hooks.viewer_command = viewer_command;
    hooks.redirect_logs = [] { qv_redirect_logs(); };
    // main makes the same call once the UI returns.
    hooks.end_hosting = [] { qv_host_shutdown(); };
    return hooks;
}

}  // namespace ovrin::app
