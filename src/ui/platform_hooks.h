#pragma once
// What the application needs of the engines, handed to the UI by the program entry. The UI
// never calls the C-callable interface itself; everything reaches it through this record.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/session.h"

namespace ovrin::ui {

// One permission the host needs, as the host page lists it.
struct Permission {
    const char* name;    // "屏幕录制", "辅助功能"
    const char* effect;  // what the peer loses without it
    bool granted = false;
};

// Called on the main thread with the connected peer's description, or none when the host
// session ended.
using HostStatusSink = std::function<void(std::optional<std::string>)>;

// The host engine as the UI drives it. Every operation runs on the main thread.
class HostBackend {
  public:
    virtual ~HostBackend() = default;
    // The sink stays installed whatever the outcome.
    virtual Result<void> start(uint16_t port, const std::string& password, HostStatusSink sink) = 0;
    virtual void stop() = 0;
    // The TCP port the host listens on: that of its first successful start, which the engine
    // keeps until the program ends (a port set later waits for the next run); 0 before then.
    virtual uint16_t port() = 0;
    // The UDP port the host answers LAN discovery on (port() + 2); 0 before the first successful
    // start, and for good when that start could not have it (the host then runs without).
    virtual uint16_t discovery_port() = 0;
    virtual void disconnect() = 0;
    virtual void set_password(const std::string& password) = 0;
    // Always two entries: screen capture, then input injection.
    virtual std::vector<Permission> permissions() = 0;
    virtual void open_permission_settings(int32_t index) = 0;
};

struct PlatformHooks {
    std::string computer_name;
    // Callable from any thread (the "hevc-probe" thread).
    std::function<bool()> hevc_supported;
    // Blocks for the whole session; called on the "session" thread.
    std::function<core::SessionEnd(core::SessionRequest, core::SessionCtl)> open_viewer;
    std::shared_ptr<HostBackend> host;
    // Steers the running viewer window by command name; called on the main thread.
    std::function<void(const std::string&)> viewer_command;
    // Sends the program's output to its log file where it has one; called once, on the main
    // thread, when the application is about to become the running instance (never when it
    // only hands over to one already running).
    std::function<void()> redirect_logs;
    // Ends hosting for good; called on a thread of its own when the program is asked to end by
    // a signal, whatever the main thread is doing (it may wait on an X server that stopped
    // answering).
    std::function<void()> end_hosting;
};

}  // namespace ovrin::ui
