#pragma once
// The UI's view of the engines, built over qv.h: the record the program entry hands to the UI,
// and the host back-end inside it.
#include "ui/platform_hooks.h"

namespace ovrin::app {

// The host engine as the UI drives it, over the qv_host_* functions. Holds no state of its own:
// the sink of the latest start is process-wide, as the engine's status callback is.
class QvHostBackend final : public ui::HostBackend {
  public:
    // Installs `sink` first, whatever the outcome; an engine failure reads
    // "无法开启被控端：" + the engine's text.
    Result<void> start(uint16_t port, const std::string& password,
                       ui::HostStatusSink sink) override;
    void stop() override;
    uint16_t port() override;
    uint16_t discovery_port() override;
    void disconnect() override;
    void set_password(const std::string& password) override;
    // Screen recording (bit 0 of qv_permissions), then accessibility (bit 1).
    std::vector<ui::Permission> permissions() override;
    void open_permission_settings(int32_t index) override;
};

// The C callback given to qv_host_start: hands the peer of each "host_status" document to the
// latest sink. The sink is called outside the lock that guards it, so a sink may restart the
// host.
void on_host_status(void* ctx, const char* json);

// Computer name, HEVC probe, host back-end, the viewer session driver and the log redirection.
ui::PlatformHooks platform_hooks();

}  // namespace ovrin::app
