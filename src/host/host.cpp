#include "host/host.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "base/computer_name.h"
#include "base/heap_policy.h"
#include "base/log.h"
#include "base/net_interfaces.h"
#include "base/paths.h"
#include "base/process_exit.h"
#include "base/socket.h"
#include "base/thread_name.h"
#include "host/host_error.h"
#include "host/media/display_list.h"
#include "host/session/session_pipeline.h"
#include "platform/display_server.h"
#include "platform/permissions.h"
#include "wire/control.h"

namespace ovrin::host {

std::unique_ptr<Host> Host::create(const HostOptions& opts, const std::string& password,
                                   EnvironmentFactory environment) {
    // N+1 and N+2 must be ports too.
    if (opts.port > 65533)
        throw HostError::socket("port " + std::to_string(opts.port) + " leaves no room for UDP " +
                                "ports N+1 and N+2 (use 1..65533)");
    // Port 0 would give a control port no viewer knows, and media on UDP port 1.
    if (opts.port == 0) throw HostError::socket("port 0 cannot be a control port (use 1..65533)");
    // Each session's frame buffers would otherwise stay behind in the heap when it ends.
    returnLargeBlocksOnFree();
    auto host = std::unique_ptr<Host>(new Host());
    const uint16_t n = opts.port;
    host->udp_ = std::make_shared<UdpServer>(static_cast<uint16_t>(n + 1));
    host->udp_->start();
    if (!environment)
        environment = [](std::shared_ptr<UdpServer> udp, const HostOptions& o) {
            return std::make_shared<LiveSessionEnvironment>(std::move(udp), o);
        };
    auto env = environment(host->udp_, opts);
    // On a throw here the UDP server is released with `host`, so a retry can bind it again.
    host->server_ = ControlServer::create(opts, env, password);
    host->server_->start();

    // Discovery answers probes for as long as the host runs: over one connection, not one per
    // answer (opening one holds Xlib's process-wide lock while the X server keeps it waiting).
    auto displays = std::make_shared<DisplayLister>();
    try {
        host->discovery_ = std::make_unique<DiscoveryResponder>(
            static_cast<uint16_t>(n + 2), n, [displays] { return displays->list(); },
            [] { return computerName(); });
        host->discovery_->start();
    } catch (const HostError& e) {
        log(std::string("LAN discovery disabled: ") + e.what());
    }

    // The banner says what runs: without the responder no probe is answered.
    log("ovrin-host (protocol v" + std::to_string(wire::protocolVersion) + ") listening on TCP " +
        std::to_string(n) + " / UDP " + std::to_string(n + 1) +
        (host->discovery_ ? ", discovery UDP " + std::to_string(n + 2) : ", discovery off"));
    log("name: " + computerName());
    std::string addrs;
    for (const auto& a : localAddresses()) addrs += (addrs.empty() ? "" : ", ") + a;
    log("addresses: " + addrs);
    log("telemetry log: " +
        (opts.telemetryLogPath.empty() ? std::string("disabled") : opts.telemetryLogPath));
    for (const auto& d : displays->list())
        log("display " + std::to_string(d.id) + ": " + d.name + " " + std::to_string(d.pixelWidth) +
            "x" + std::to_string(d.pixelHeight) + (d.isMain ? " (main)" : ""));
    return host;
}

Host::~Host() {
    // Order matters for tests that build several hosts: stop answering first, then the servers.
    discovery_.reset();
    server_.reset();
    udp_.reset();
}

void Host::setEnabled(bool on) {
    server_->setEnabled(on);
    if (!on) {
        if (auto s = server_->current()) s->close(endedHereReason, 2);
    }
    if (discovery_) discovery_->setEnabled(on);
    log(on ? "host: accepting connections" : "host: not accepting connections");
}

bool Host::stop() {
    const auto until = std::min(exitDeadline(), std::chrono::steady_clock::now() + stopWait);
    server_->stopAccepting();
    if (discovery_) discovery_->setEnabled(false);
    if (auto session = server_->current()) {
        // The viewer and the telemetry are told here, before any wait: at a logout the process
        // may end as soon as the X server is known gone.
        auto closing = session->tellEnd("host stopped",
                                        static_cast<uint8_t>(wire::ByeReason::hostDisconnected));
        if (closing) {
            // The teardown may wait on the X server for good: this thread waits only until
            // `until`.
            auto tearDown = [session, c = std::make_shared<Session::Closing>(std::move(*closing))] {
                setThreadName("ovrin.session.stop");
                session->tearDown(std::move(*c));
            };
            if (auto closer = startThread(tearDown))
                closer->detach();
            else
                tearDown();
        }
    }
    if (Session::waitAllEnded(until)) return true;
    // The X server's going away is logged where it was found.
    if (!platform::displayServerKnownLost() && !saidStillWaits_.exchange(true))
        log("host: a session still waits on the X server; the process ends without it");
    skipExitHandlers();
    return false;
}

namespace {
// On a Wayland desktop $DISPLAY is XWayland: only X11 programs' windows are in its picture and
// only they receive injected input. Say so once, or the host looks broken for no reason.
bool waylandSession() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && std::string_view(type) == "wayland");
}
}  // namespace

void requestPermissions() {
    if (waylandSession())
        log("host: this is a Wayland session; only X11 programs (XWayland) are captured and "
            "controlled");
    if (!platform::screenCaptureAllowed())
        log("Screen Recording permission missing — requesting (the X display must open and allow "
            "MIT-SHM for this user)");
    if (!platform::inputInjectionAllowed())
        log("Accessibility permission missing — keyboard/mouse control won't work until it is "
            "granted "
            "(the X server needs the XTEST extension)");
}

uint32_t permissions() {
    return (platform::screenCaptureAllowed() ? 1u : 0u) |
           (platform::inputInjectionAllowed() ? 2u : 0u);
}

void openPermissionSettings(int which) {
    log(std::string("host: permission settings requested (") +
        (which == 0 ? "Privacy_ScreenCapture" : "Privacy_Accessibility") +
        "); Linux has no such pane");
}

std::vector<std::string> localAddresses() {
    std::vector<std::string> out;
    for (const auto& i : ipv4Interfaces()) {
        if (!i.up || i.loopback) continue;
        std::string text = ipv4Text(i.addr);
        if (text.rfind("198.18.", 0) == 0 || text.rfind("169.254.", 0) == 0) continue;
        out.push_back(text + " (" + i.name + ")");
    }
    return out;
}

std::optional<std::string> savedHostPassword() {
    std::ifstream f(configDir() / "config.json", std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto host = j.find("host");
    if (host == j.end() || !host->is_object()) return std::nullopt;
    auto pw = host->find("password");
    if (pw == host->end() || !pw->is_string()) return std::nullopt;
    std::string s = pw->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace ovrin::host
