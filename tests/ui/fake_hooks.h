#pragma once
// Fake platform hooks for UI tests: every hook records its calls; the host back-end's start
// can be made to fail; the viewer runs a scripted session on the "session" thread. All
// recording is thread-safe, and the hooks keep their shared state alive on their own, so a
// session thread outliving its test is harmless.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/session.h"
#include "ui/platform_hooks.h"

namespace ovrin::ui::test {

class FakeHostBackend : public HostBackend {
  public:
    Result<void> start(uint16_t port, const std::string& password, HostStatusSink sink) override;
    void stop() override;
    // The port of the first successful start, as the engine keeps it.
    uint16_t port() override;
    // The port's + 2 once started, unless `discovery_taken` said otherwise.
    uint16_t discovery_port() override;
    void disconnect() override;
    void set_password(const std::string& password) override;
    std::vector<Permission> permissions() override;
    void open_permission_settings(int32_t index) override;

    // "start 47800 123456", "stop", "disconnect", "set_password 654321", "open_permission 1".
    std::vector<std::string> calls() const;
    // The next starts fail with this message (none: they succeed).
    void fail_start(std::optional<std::string> message);
    // The starts from now on find the discovery port taken, as the engine's first start may.
    void discovery_taken();
    // The sink handed to the last start.
    HostStatusSink sink() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::optional<std::string> fail_;
    HostStatusSink sink_;
    uint16_t port_ = 0;
    bool discovery_taken_ = false;
    bool discovery_ = false;
};

class FakeHooks {
  public:
    using Viewer = std::function<core::SessionEnd(core::SessionRequest, core::SessionCtl)>;

    FakeHooks();
    // A record with every hook wired to this fake; copies share its state.
    PlatformHooks hooks() const;

    std::shared_ptr<FakeHostBackend> host = std::make_shared<FakeHostBackend>();
    std::string computer_name = "Test-PC";

    void set_hevc(bool supported);
    int hevc_calls() const;
    // Replaces the viewer's script. The default records the request, waits (at most 20 s) for
    // the stop flag and returns `end()`.
    void set_viewer(Viewer viewer);
    void set_end(core::SessionEnd end);
    std::vector<core::SessionRequest> requests() const;
    // Waits for the n-th open_viewer call to begin.
    bool wait_for_sessions(size_t n,
                           std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    std::vector<std::string> viewer_commands() const;

    // The default viewer's body, for scripts that extend it.
    static core::SessionEnd wait_for_stop(const core::SessionCtl& ctl, core::SessionEnd end);

  private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable cv;
        bool hevc = true;
        int hevc_calls = 0;
        Viewer viewer;
        core::SessionEnd end;
        std::vector<core::SessionRequest> requests;
        std::vector<std::string> commands;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Records with only the fields a test cares about.
core::SessionRequest request_to(std::string host, std::string password, uint16_t port);
core::SavedHost saved_host(std::string addr, uint16_t port, std::string name = {},
                           std::string password = {});
core::SessionEnd session_end(std::optional<std::string> host_name, core::Settings settings = {},
                             uint32_t display_id = 0);

}  // namespace ovrin::ui::test
