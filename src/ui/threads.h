#pragma once
// The worker threads of the main window: the LAN scanner ("discovery", one per process), the
// viewer session runner ("session", one per outgoing session) and the HEVC probe
// ("hevc-probe", once at start). Each reports only by posting on the message channel; none
// touches the application state. All are detached at once; nothing joins them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/discovery.h"
#include "core/session.h"
#include "ui/channel.h"

namespace ovrin::ui {

// The base port every discovery broadcast asks for, whatever port this machine hosts on.
inline constexpr uint16_t scanBasePort = 47800;
inline constexpr std::chrono::milliseconds scanListen{800};
inline constexpr std::chrono::milliseconds scanProbeLimit{450};
inline constexpr std::chrono::milliseconds scanWaitStep{100};
inline constexpr int scanWaitSteps = 40;

// What the scanner shares with the application state. The main thread stores the flags and
// replaces the whole target list; the scanner reads `stop`, swaps `kick` back to false and
// copies the targets once per scan.
struct ScanShared {
    std::atomic<bool> stop{false};  // while set no scan starts (a viewer session is running)
    std::atomic<bool> kick{false};  // ends the current wait early
    std::mutex mutex;
    std::vector<std::pair<std::string, uint16_t>> targets;  // saved hosts: address text, port

    void set_targets(std::vector<std::pair<std::string, uint16_t>> list);
    std::vector<std::pair<std::string, uint16_t>> copy_targets();
};

// The LAN as the scanner sees it; tests give a scripted one.
class ScanNet {
  public:
    virtual ~ScanNet() = default;
    virtual std::vector<core::discovery::Found> discover(uint16_t port,
                                                         std::chrono::milliseconds listen) = 0;
    virtual std::optional<core::discovery::Found> probe(const std::string& host, uint16_t port,
                                                        std::chrono::milliseconds limit) = 0;
    virtual void finish(std::vector<core::discovery::Found>& list) = 0;
};
// The real network through the discovery client.
std::shared_ptr<ScanNet> lan_scan_net();

// Dotted decimal of a host-order IPv4 address, without leading zeros.
std::string ipv4_dotted(uint32_t addr);

class Scanner {
  public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    Scanner(std::shared_ptr<ScanShared> shared, MsgSender tx, std::shared_ptr<ScanNet> net,
            Sleep sleep = {});

    // One turn of the loop: a scan when `stop` is clear (Scanning true, Found, Scanning
    // false), then the wait of up to 40 × 100 ms that a kick ends before its next step. False
    // when the channel is closed, which ends the thread.
    bool turn();
    void run();

  private:
    bool scan();
    void wait();

    std::shared_ptr<ScanShared> shared_;
    MsgSender tx_;
    std::shared_ptr<ScanNet> net_;
    Sleep sleep_;
};

// Starts a named, detached thread; the error is the system's text when it cannot be started.
Result<void> spawn_thread(const std::string& name, std::function<void()> body);

// Body of the "session" thread: runs the viewer for the whole session, then posts its end.
void session_thread_main(
    core::SessionRequest request,
    std::function<core::SessionEnd(core::SessionRequest, core::SessionCtl)> open_viewer,
    core::SessionCtl ctl, MsgSender tx);

// Body of the "hevc-probe" thread.
void hevc_probe_thread_main(std::function<bool()> hevc_supported, MsgSender tx);

}  // namespace ovrin::ui
