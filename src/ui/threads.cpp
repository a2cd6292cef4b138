/*
 * Runs the main window's background work and reports it over the message channel. The scanner
 * loops through turns: a broadcast, direct probes of the saved hosts the broadcast missed, one
 * merged list posted, then a pause. `ScanShared` carries the main thread's flags and targets to
 * it, with the mutex guarding only the target list. The session and probe bodies each make one
 * call and post its result.
 */
#include "ui/threads.h"

#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace ovrin::ui {

namespace discovery = core::discovery;

void ScanShared::set_targets(std::vector<std::pair<std::string, uint16_t>> list) {
    std::lock_guard lock(mutex);
    targets = std::move(list);
}

// Returns a copy so that the probes, up to 450 ms apiece, run without the lock and `set_targets`
// need not wait for them.
std::vector<std::pair<std::string, uint16_t>> ScanShared::copy_targets() {
    std::lock_guard lock(mutex);
    return targets;
}

namespace {

class LanScanNet : public ScanNet {
  public:
    std::vector<discovery::Found> discover(uint16_t port,
                                           std::chrono::milliseconds listen) override {
        return discovery::discover(port, listen);
    }
    std::optional<discovery::Found> probe(const std::string& host, uint16_t port,
                                          std::chrono::milliseconds limit) override {
        return discovery::probe(host, port, limit);
    }
    void finish(std::vector<discovery::Found>& list) override { discovery::finish(list); }
};

}  // namespace

std::shared_ptr<ScanNet> lan_scan_net() {
    return std::make_shared<LanScanNet>();
}

std::string ipv4_dotted(uint32_t addr) {
    return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xff) + "." +
           std::to_string((addr >> 8) & 0xff) + "." + std::to_string(addr & 0xff);
}

Scanner::Scanner(std::shared_ptr<ScanShared> shared, MsgSender tx, std::shared_ptr<ScanNet> net,
                 Sleep sleep)
    : shared_(std::move(shared)),
      tx_(std::move(tx)),
      net_(std::move(net)),
      sleep_(std::move(sleep)) {
    if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

bool Scanner::scan() {
    tx_.send(msg::Scanning{true});
    auto list = net_->discover(scanBasePort, scanListen);
    for (const auto& [addr, port] : shared_->copy_targets()) {
        // Textual on purpose: a target saved as a name, or with leading zeros, is asked anyway.
        bool seen = false;
        for (const auto& f : list)
            if (f.port == port && ipv4_dotted(f.addr) == addr) seen = true;
        if (seen) continue;
        auto reply = net_->probe(addr, port, scanProbeLimit);
        if (!reply) continue;
        // A target saved as a name can resolve to a host the broadcast already found, so the reply
        // is compared again by numeric address and port.
        bool duplicate = false;
        for (const auto& f : list)
            if (f.addr == reply->addr && f.port == reply->port) duplicate = true;
        if (!duplicate) list.push_back(std::move(*reply));
    }
    net_->finish(list);
    if (!tx_.send(msg::Found{std::move(list)})) return false;
    tx_.send(msg::Scanning{false});
    return true;
}

void Scanner::wait() {
    for (int i = 0; i < scanWaitSteps; ++i) {
        // The exchange consumes the kick, so one set during the scan skips this wait entirely, and
        // several before this point count as one.
        if (shared_->kick.exchange(false)) return;
        sleep_(scanWaitStep);
    }
}

bool Scanner::turn() {
    if (!shared_->stop.load() && !scan()) return false;
    wait();
    return true;
}

void Scanner::run() {
    while (turn()) {
    }
}

Result<void> spawn_thread(const std::string& name, std::function<void()> body) {
    try {
        // The thread owns copies of the name and body, since it may outlive the caller's. The
        // catch covers only a failed start, not exceptions thrown by `body`.
        std::thread([name, body = std::move(body)] {
            setThreadName(name);
            body();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return {};
}

void session_thread_main(
    core::SessionRequest request,
    std::function<core::SessionEnd(core::SessionRequest, core::SessionCtl)> open_viewer,
    core::SessionCtl ctl, MsgSender tx) {
    core::SessionEnd end = open_viewer(std::move(request), std::move(ctl));
    tx.send(msg::SessionEnded{std::move(end)});
}

void hevc_probe_thread_main(std::function<bool()> hevc_supported, MsgSender tx) {
    // An empty function counts as unsupported; calling it would throw.
    tx.send(msg::StartupDone{hevc_supported && hevc_supported()});
}

}  // namespace ovrin::ui
