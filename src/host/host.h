#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host_options.h"
#include "host/transport/control_server.h"
#include "host/transport/discovery_responder.h"
#include "host/transport/udp_server.h"

namespace ovrin::host {

// The host engine for one control port: the UDP media server on N+1, the control server on N
// and the discovery responder on N+2, started in that order. One per process, never torn down:
// hosting off only stops accepting viewers and answering discovery.
class Host {
  public:
    using EnvironmentFactory = std::function<std::shared_ptr<SessionEnvironment>(
        std::shared_ptr<UdpServer> udp, const HostOptions& opts)>;

    // Throws HostError when the UDP socket or the TCP listener cannot be set up (nothing is left
    // running then, so a later attempt can succeed). Port 0 and ports above 65533 are refused
    // first.
    // Logs the start banner. `environment` makes what sessions are built from; by default the
    // live capture / encode / send pipeline.
    static std::unique_ptr<Host> create(const HostOptions& opts, const std::string& password,
                                        EnvironmentFactory environment = nullptr);
    ~Host();

    // Accept viewers and answer discovery, or not; turning off disconnects the current viewer
    // with `endedHereReason` (Bye 2). Logs every call.
    void setEnabled(bool on);

    // The end of hosting in this process, the same in every program that hosts (a later call only
    // waits again). In order:
    // 1. No connection is accepted and no session begins any more; discovery stops answering. A
    //    handshake in flight that passes its password check is told the session ended here
    //    (HelloAck 0, then Bye 2); one that is still waiting gets no reply, its connection closes.
    // 2. The current session, starting or running, is closed on a thread of its own: a running
    //    one's viewer gets Bye 2 and its end is recorded, then the keys and buttons it holds are
    //    released without waiting on the X server, then its pipeline stops (which needs it). A
    //    starting one's handshake answers HelloAck 0 and Bye 2 once its start returns.
    // 3. Waits until every session of the process has ended, at most until the exit bound runs
    //    out (when the process is exiting), never longer than `stopWait`, and no longer once
    //    the X server is known to be gone.
    // True when none runs any more. False when one still does (stuck on an X server that stops
    // answering): the process then runs no library's exit handler when it exits (they would
    // tear down what that thread still uses), and its sessions and this host stay as they are.
    bool stop();
    static constexpr std::chrono::seconds stopWait{3};

    ControlServer& server() { return *server_; }
    UdpServer& udp() { return *udp_; }
    DiscoveryResponder* discovery() { return discovery_.get(); }

  private:
    Host() = default;
    std::shared_ptr<UdpServer> udp_;
    std::shared_ptr<ControlServer> server_;
    std::unique_ptr<DiscoveryResponder> discovery_;
    // A stop asked twice (a signal, then the program's own end) says once that it gave up.
    std::atomic<bool> saidStillWaits_{false};
};

// Logs what the host lacks on this desktop (it cannot prompt for anything on X11).
void requestPermissions();
// Bit 0: screen capture works; bit 1: input injection works.
uint32_t permissions();
// There is no settings pane to open on Linux: logs the request only.
void openPermissionSettings(int which);
// "a.b.c.d (ifname)" for every up, non-loopback IPv4 address, skipping 198.18.* and 169.254.*.
std::vector<std::string> localAddresses();
// The host password the application saved in config.json ("host" → "password"), if non-empty.
std::optional<std::string> savedHostPassword();

}  // namespace ovrin::host
