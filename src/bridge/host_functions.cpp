// qv.h: the in-app host. One host engine per process, made by the first successful start and
// never torn down: stopping only stops accepting viewers and answering discovery.
#include <QCoreApplication>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "base/process_exit.h"
#include "bridge/boundary.h"
#include "bridge/display_loss.h"
#include "bridge/documents.h"
#include "bridge/qv.h"
#include "core/config.h"
#include "host/host.h"
#include "host/host_error.h"
#include "host/transport/telemetry_log.h"
#include "platform/display_server.h"

using namespace ovrin;
using namespace ovrin::bridge;

namespace {

// Serialises starts, so two callers can never build two engines.
std::mutex startMutex;
// Set once, then read without the lock; deliberately never deleted (it lives until exit, and
// tearing its threads down inside static destruction would race the rest of the process).
std::atomic<host::Host*> sharedHost{nullptr};
// Set by qv_host_shutdown: the host accepts no viewer again in this process.
std::atomic<bool> shutDown{false};

void emitHostStatus(const std::optional<host::SessionStatus>& status, qv_event_callback callback,
                    void* ctx) {
    sendEvent(callback, ctx, "host_status", [&] { return hostStatusEvent(status); });
}

// Tells the viewer why the session ends, without touching the host's broken X connections.
void sayGoodbye() {
    if (auto* h = sharedHost.load())
        if (auto s = h->server().current()) s->sayGoodbye(host::displayServerLostReason, 2);
}

[[noreturn]] void endForLostDisplay() {
    sayGoodbye();
    std::exit(1);
}

void installOnce() {
    platform::setOnDisplayServerLost([] {
        // Called inside an X call on the thread that met the break.
        if (isMainThread()) endForLostDisplay();
        try {
            if (QCoreApplication::instance())
                postMain(endForLostDisplay);
            else
                std::thread(endForLostDisplay).detach();
        } catch (const std::exception& e) {
            log(std::string("host: cannot end after the X server went away: ") + e.what());
        }
    });
    // Qt's own connection may meet the break first: Qt then exits from the main thread, and
    // the viewer is still told first.
    setExitPrologue([] {
        if (sharedHost.load() && platform::displayServerLost(true)) sayGoodbye();
    });
}

}  // namespace

namespace ovrin::bridge {

void installDisplayLossHandling() {
    static std::once_flag once;
    std::call_once(once, installOnce);
}

}  // namespace ovrin::bridge

extern "C" {

char* qv_host_start(uint16_t port, const char* password, qv_event_callback callback, void* ctx) {
    // The host's threads start here: they inherit the mask (see base/async_signals.h).
    const AsyncSignalsBlocked blocked;
    try {
        std::string pw = password ? password : "";
        // With an empty password any viewer on the network could take this machine.
        if (pw.empty()) return dupText("an empty password is not allowed");
        std::lock_guard lk(startMutex);
        if (shutDown) return dupText("the host was shut down");
        host::Host* h = sharedHost.load();
        if (h) {
            // The engine keeps the ports it started with until the process ends.
            h->server().setPassword(pw);
        } else {
            // Also for a program that never called qv_init.
            installDisplayLossHandling();
            host::requestPermissions();
            host::HostOptions opts;
            opts.port = port;
            opts.maxFps = 144;
            opts.maxBitrateKbps = 400000;
            opts.scrollScale = 0.4;
            opts.telemetryLogPath = (stateDir() / "telemetry.jsonl").string();
            // Host::create refuses these too, in the log's English; the app shows this text to
            // the person as it is, so it is in the app's language.
            if (!core::usable_host_port(port)) {
                log("host: start failed: port " + std::to_string(port) +
                    " cannot be the control port (use 1..65533)");
                return dupText(core::unusable_port_text(port));
            }
            // Host::create leaves nothing running when it throws, so a later start can bind the
            // same ports.
            h = host::Host::create(opts, pw).release();
            sharedHost.store(h);
        }
        h->server().setOnStatus([callback, ctx](const std::optional<host::SessionStatus>& s) {
            emitHostStatus(s, callback, ctx);
        });
        h->setEnabled(true);
        return nullptr;
    } catch (const host::HostError& e) {
        // A port another program holds is the usual cause, and one a person can act on: say
        // which port in words; the system's detail goes to the log. The person set one port and
        // knows nothing of the two after it that the host also binds: when one of those is
        // taken, name the whole range rather than a number they never typed.
        log(std::string("host: start failed: ") + e.what());
        if (e.bindErrno() == EADDRINUSE) {
            const std::string taken = e.bindPort() == port ? std::to_string(port)
                                                           : std::to_string(port) + "–" +
                                                                 std::to_string(uint32_t(port) + 2);
            return dupText("端口 " + taken + " 已被占用");
        }
        return dupText(e.what());
    } catch (const std::exception& e) {
        return dupText(e.what());
    } catch (...) {
        return dupText("host start failed");
    }
}

uint16_t qv_host_port(void) {
    try {
        auto* h = sharedHost.load();
        return h ? h->server().port() : 0;
    } catch (...) {
        return 0;
    }
}

uint16_t qv_host_discovery_port(void) {
    try {
        auto* h = sharedHost.load();
        // The responder exists only when its port was bound at the start.
        return h && h->discovery() ? static_cast<uint16_t>(h->server().port() + 2) : 0;
    } catch (...) {
        return 0;
    }
}

void qv_host_stop(void) {
    guardedVoid("qv_host_stop", [] {
        if (auto* h = sharedHost.load()) h->setEnabled(false);
    });
}

void qv_host_disconnect(void) {
    guardedVoid("qv_host_disconnect", [] {
        auto* h = sharedHost.load();
        if (!h) return;
        if (auto s = h->server().current()) s->close(host::endedHereReason, 2);
    });
}

void qv_host_set_password(const char* password) {
    guardedVoid("qv_host_set_password", [password] {
        auto* h = sharedHost.load();
        if (!h) return;
        std::string pw = password ? password : "";
        if (pw.empty()) {
            log("host: empty password ignored; the previous one stays");
            return;
        }
        h->server().setPassword(std::move(pw));
    });
}

void qv_host_shutdown(void) {
    guardedVoid("qv_host_shutdown", [] {
        std::lock_guard lk(startMutex);
        auto* h = sharedHost.load();
        if (!h) return;
        shutDown = true;
        h->stop();
        if (const auto& t = h->server().telemetry()) t->close();
    });
}

}  // extern "C"
