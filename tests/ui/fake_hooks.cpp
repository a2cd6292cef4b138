/*
 * Stands in for the platform beneath the UI: a host back-end that logs its calls as strings, and
 * hooks whose viewer runs a script chosen by the test. Every lambda made by `hooks()` holds the
 * same shared state, so what the UI does through the hooks can be read back from the `FakeHooks`
 * object. A session is recorded and announced before its script starts, which lets a test call
 * `wait_for_sessions` and then act while the session runs. The functions at the end build small
 * records for requests, saved hosts and session results.
 */
#include "ui/fake_hooks.h"

#include <thread>

namespace ovrin::ui::test {

// Logs the call and keeps the sink whether or not the start succeeds. The port is fixed by the
// first success: after starts on 47800 and then 47801, both succeed but `port()` still returns
// 47800.
Result<void> FakeHostBackend::start(uint16_t port, const std::string& password,
                                    HostStatusSink sink) {
    std::lock_guard lock(mutex_);
    calls_.push_back("start " + std::to_string(port) + " " + password);
    sink_ = std::move(sink);
    // The test's message is the outer error and the address failure its cause. Returning here
    // leaves the port untouched, so a later success still counts as the first.
    if (fail_) return std::unexpected(Error(*fail_, Error("Address already in use")));
    if (port_ == 0) {
        port_ = port;
        discovery_ = !discovery_taken_;
    }
    return {};
}

uint16_t FakeHostBackend::port() {
    std::lock_guard lock(mutex_);
    return port_;
}

// After a start on 47800 this gives 47802. It gives 0 before any start, or when the discovery port
// was marked as taken by then.
uint16_t FakeHostBackend::discovery_port() {
    std::lock_guard lock(mutex_);
    return discovery_ ? uint16_t(port_ + 2) : 0;
}

// Read only by the start that fixes the port, so it has to be called before that one to have an
// effect.
void FakeHostBackend::discovery_taken() {
    std::lock_guard lock(mutex_);
    discovery_taken_ = true;
}

// Only logged: the port and the sink stay as they were, and a later start doesn't pick a new port.
void FakeHostBackend::stop() {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
}

void FakeHostBackend::disconnect() {
    std::lock_guard lock(mutex_);
    calls_.push_back("disconnect");
}

void FakeHostBackend::set_password(const std::string& password) {
    std::lock_guard lock(mutex_);
    calls_.push_back("set_password " + password);
}

// Returns fixed entries and touches no member, so it needs no lock. Unlike the other actions, it
// leaves nothing in the log.
std::vector<Permission> FakeHostBackend::permissions() {
    return {{"屏幕录制", "对方看不到画面", true}, {"辅助功能", "对方无法操作", true}};
}

void FakeHostBackend::open_permission_settings(int32_t index) {
    std::lock_guard lock(mutex_);
    calls_.push_back("open_permission " + std::to_string(index));
}

std::vector<std::string> FakeHostBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeHostBackend::fail_start(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(message);
}

// Hands out a copy, so a test calls the sink with the mutex released and the sink may call back
// into this object without deadlock.
HostStatusSink FakeHostBackend::sink() const {
    std::lock_guard lock(mutex_);
    return sink_;
}

FakeHooks::FakeHooks() {
    state_->viewer = [](core::SessionRequest, core::SessionCtl ctl) {
        return wait_for_stop(ctl, core::SessionEnd{});
    };
}

// Polls the stop flag every 5 ms. The deadline keeps a test that never stops its session from
// hanging, and `end` is returned in either case, so the result doesn't tell a stop from a timeout.
core::SessionEnd FakeHooks::wait_for_stop(const core::SessionCtl& ctl, core::SessionEnd end) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ctl.stop->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return end;
}

PlatformHooks FakeHooks::hooks() const {
    PlatformHooks h;
    // Read once here, so a test that wants another name sets it before calling `hooks()`.
    h.computer_name = computer_name;
    // The lambdas capture this local pointer and not `this`, which is what lets them outlive the
    // fake.
    auto s = state_;
    h.hevc_supported = [s] {
        std::lock_guard lock(s->mutex);
        ++s->hevc_calls;
        return s->hevc;
    };
    h.open_viewer = [s](core::SessionRequest request, core::SessionCtl ctl) {
        Viewer viewer;
        core::SessionEnd end;
        {
            // The script and the end are copied under the lock but run outside it. A session may
            // last many seconds, and holding the mutex would block every other hook and getter,
            // including the wait for the session to begin. A script set meanwhile applies from the
            // next session.
            std::lock_guard lock(s->mutex);
            s->requests.push_back(request);
            viewer = s->viewer;
            end = s->end;
        }
        s->cv.notify_all();
        // The default script returns the configured end once stopped.
        if (!viewer) return wait_for_stop(ctl, end);
        return viewer(std::move(request), std::move(ctl));
    };
    h.host = host;
    h.viewer_command = [s](const std::string& command) {
        std::lock_guard lock(s->mutex);
        s->commands.push_back(command);
    };
    return h;
}

void FakeHooks::set_hevc(bool supported) {
    std::lock_guard lock(state_->mutex);
    state_->hevc = supported;
}

int FakeHooks::hevc_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->hevc_calls;
}

void FakeHooks::set_viewer(Viewer viewer) {
    std::lock_guard lock(state_->mutex);
    state_->viewer = std::move(viewer);
}

// Drops any script set earlier, so of `set_end` and `set_viewer` the later call decides.
void FakeHooks::set_end(core::SessionEnd end) {
    std::lock_guard lock(state_->mutex);
    state_->end = std::move(end);
    // The default script uses `end`.
    state_->viewer = nullptr;
}

std::vector<core::SessionRequest> FakeHooks::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// `n` counts all sessions since the fake was made, not since this call. It returns at once if
// enough have already begun, and false when the limit runs out.
bool FakeHooks::wait_for_sessions(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->requests.size() >= n; });
}

std::vector<std::string> FakeHooks::viewer_commands() const {
    std::lock_guard lock(state_->mutex);
    return state_->commands;
}

core::SessionRequest request_to(std::string host, std::string password, uint16_t port) {
    core::SessionRequest r;
    r.host = std::move(host);
    r.password = std::move(password);
    r.port = port;
    return r;
}

core::SavedHost saved_host(std::string addr, uint16_t port, std::string name,
                           std::string password) {
    core::SavedHost h;
    h.addr = std::move(addr);
    h.port = port;
    h.name = std::move(name);
    h.password = std::move(password);
    return h;
}

core::SessionEnd session_end(std::optional<std::string> host_name, core::Settings settings,
                             uint32_t display_id) {
    core::SessionEnd e;
    e.host_name = std::move(host_name);
    e.settings = settings;
    e.display_id = display_id;
    return e;
}

}  // namespace ovrin::ui::test
