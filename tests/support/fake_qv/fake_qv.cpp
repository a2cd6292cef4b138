/*
 * The qv_* functions at the end share one process-wide object: apart from qv_free, each records
 * its name and arguments as text, and those with a result take it from the script or a handle
 * counter. A single mutex guards all of that object's state. It is not recursive, so hooks and
 * event callbacks are copied out under the lock and run after it is released, which lets them call
 * back in here. Most answers are read after the call is recorded, so a hook can still change the
 * answer to the very call it sees.
 */
#include "support/fake_qv/fake_qv.h"

#include <cstdlib>
#include <cstring>

namespace ovrin::test {

FakeQv& FakeQv::get() {
    static FakeQv* fake = new FakeQv();  // outlives every static that may call qv_*
    return *fake;
}

void FakeQv::reset() {
    // The set is swapped out under the lock and its texts are freed after it. A text that a caller
    // still holds is dangling from here on, and its address is no longer one that qv_free accepts.
    std::set<char*> texts;
    {
        std::lock_guard lk(mu_);
        script_ = Script{};
        calls_.clear();
        hook_ = nullptr;
        texts.swap(texts_);
        foreign_ = 0;
        host_.reset();
        viewers_.clear();
        nextHandle_ = script_.firstViewerHandle;
    }
    for (char* t : texts) std::free(t);
}

void FakeQv::setScript(Script script) {
    std::lock_guard lk(mu_);
    script_ = std::move(script);
    // Numbering restarts but the open viewers stay registered. With a first handle of 1, a viewer
    // opened before and one opened after this call can both be 1.
    nextHandle_ = script_.firstViewerHandle;
}

FakeQv::Script FakeQv::script() const {
    std::lock_guard lk(mu_);
    return script_;
}

void FakeQv::onCall(std::function<void(const Call&)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
}

std::vector<FakeQv::Call> FakeQv::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

std::vector<FakeQv::Call> FakeQv::calls(std::string_view fn) const {
    std::lock_guard lk(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.fn == fn) out.push_back(c);
    return out;
}

bool FakeQv::emitHost(const std::string& json) {
    std::optional<Registered> r;
    {
        std::lock_guard lk(mu_);
        r = host_;
    }
    if (!r || !r->cb) return false;
    r->cb(r->ctx, json.c_str());
    return true;
}

bool FakeQv::emitViewer(uint64_t handle, const std::string& json) {
    std::optional<Registered> r;
    {
        std::lock_guard lk(mu_);
        // There is no break, so the last match wins: when two viewers share a handle, the one
        // opened later gets the event.
        for (const auto& [h, reg] : viewers_)
            if (h == handle) r = reg;
    }
    if (!r || !r->cb) return false;
    r->cb(r->ctx, json.c_str());
    return true;
}

size_t FakeQv::outstandingTexts() const {
    std::lock_guard lk(mu_);
    return texts_.size();
}

size_t FakeQv::foreignFrees() const {
    std::lock_guard lk(mu_);
    return foreign_;
}

void FakeQv::record(Call call) {
    std::function<void(const Call&)> hook;
    {
        std::lock_guard lk(mu_);
        // Stored before the hook runs, so a hook that asks for calls() finds this call as the last
        // entry.
        calls_.push_back(call);
        hook = hook_;
    }
    if (hook) hook(call);
}

char* FakeQv::text(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    // The copy ends at the first NUL in the value. An empty string still yields an allocated "",
    // which needs qv_free like any other; only a missing value yields NULL.
    char* p = strdup(value->c_str());
    std::lock_guard lk(mu_);
    texts_.insert(p);
    return p;
}

void FakeQv::free(char* p) {
    if (!p) return;
    {
        std::lock_guard lk(mu_);
        // The pointer leaves the set before it is freed, so a second qv_free of the same text
        // counts as foreign instead of freeing it twice, as long as its address was not handed out
        // again meanwhile.
        if (texts_.erase(p) == 0) {
            // Not ours: leave it alone, so the test reports it instead of crashing.
            ++foreign_;
            return;
        }
    }
    std::free(p);
}

void FakeQv::setHostCallback(qv_event_callback cb, void* ctx) {
    std::lock_guard lk(mu_);
    // Replaces the callback of an earlier start; the host side has a single slot, unlike the
    // viewers.
    host_ = Registered{cb, ctx};
}

uint64_t FakeQv::openViewer(qv_event_callback cb, void* ctx) {
    std::lock_guard lk(mu_);
    uint64_t h = nextHandle_++;
    viewers_.emplace_back(h, Registered{cb, ctx});
    return h;
}

}  // namespace ovrin::test

using ovrin::test::FakeQv;

namespace {
std::string arg(const char* text) {
    // Keeps a null text apart from an empty one in the recorded arguments.
    return text ? std::string(text) : std::string("<null>");
}
std::string ptr(const void* p) {
    // Only the presence of the context is recorded, since its address would differ from run to run
    // and could not be compared with a fixed text.
    return p ? "ctx" : "<null>";
}
}  // namespace

extern "C" {

void qv_free(char* text) {
    FakeQv::get().free(text);
}

void qv_init(void) {
    FakeQv::get().record({"qv_init", {}});
}

void qv_redirect_logs(void) {
    FakeQv::get().record({"qv_redirect_logs", {}});
}

char* qv_computer_name(void) {
    auto& f = FakeQv::get();
    f.record({"qv_computer_name", {}});
    return f.text(f.script().computerName);
}

char* qv_local_addresses(void) {
    auto& f = FakeQv::get();
    f.record({"qv_local_addresses", {}});
    return f.text(f.script().localAddresses);
}

char* qv_interface_kinds(void) {
    auto& f = FakeQv::get();
    f.record({"qv_interface_kinds", {}});
    return f.text(f.script().interfaceKinds);
}

bool qv_hevc_decode_supported(void) {
    auto& f = FakeQv::get();
    f.record({"qv_hevc_decode_supported", {}});
    return f.script().hevcDecode;
}

uint32_t qv_permissions(void) {
    auto& f = FakeQv::get();
    f.record({"qv_permissions", {}});
    return f.script().permissions;
}

void qv_request_permissions(void) {
    FakeQv::get().record({"qv_request_permissions", {}});
}

void qv_open_permission_settings(int32_t which) {
    FakeQv::get().record({"qv_open_permission_settings", {std::to_string(which)}});
}

char* qv_host_start(uint16_t port, const char* password, qv_event_callback callback, void* ctx) {
    auto& f = FakeQv::get();
    // Read before the call is recorded, unlike the other answers: a hook that changes
    // hostStartError affects the next start, not this one. On success the callback is in place
    // before the hook runs, so the hook can already emit host events.
    auto error = f.script().hostStartError;
    // A failed start installs no callback, as the engine's does not.
    if (!error) f.setHostCallback(callback, ctx);
    f.record({"qv_host_start",
              {std::to_string(port), arg(password), callback ? "callback" : "<null>", ptr(ctx)}});
    return f.text(error);
}

uint16_t qv_host_port(void) {
    auto& f = FakeQv::get();
    f.record({"qv_host_port", {}});
    return f.script().hostPort;
}

uint16_t qv_host_discovery_port(void) {
    auto& f = FakeQv::get();
    f.record({"qv_host_discovery_port", {}});
    return f.script().hostDiscoveryPort;
}

void qv_host_stop(void) {
    // Only recorded: the host callback stays registered, so emitHost still reaches it until a
    // reset or the next successful start.
    FakeQv::get().record({"qv_host_stop", {}});
}
void qv_host_disconnect(void) {
    FakeQv::get().record({"qv_host_disconnect", {}});
}
void qv_host_set_password(const char* password) {
    FakeQv::get().record({"qv_host_set_password", {arg(password)}});
}
void qv_host_shutdown(void) {
    FakeQv::get().record({"qv_host_shutdown", {}});
}

uint64_t qv_viewer_open(const char* params, qv_event_callback callback, void* ctx) {
    auto& f = FakeQv::get();
    // Opened before recording, so the handle can be the last recorded argument and a hook can emit
    // to the viewer before the caller has its handle.
    uint64_t h = f.openViewer(callback, ctx);
    f.record({"qv_viewer_open",
              {arg(params), callback ? "callback" : "<null>", ptr(ctx), std::to_string(h)}});
    return h;
}

void qv_viewer_set_ui(uint64_t handle, const char* ui) {
    FakeQv::get().record({"qv_viewer_set_ui", {std::to_string(handle), arg(ui)}});
}
void qv_viewer_reconnect(uint64_t handle, const char* params) {
    FakeQv::get().record({"qv_viewer_reconnect", {std::to_string(handle), arg(params)}});
}
void qv_viewer_toast(uint64_t handle, const char* text) {
    FakeQv::get().record({"qv_viewer_toast", {std::to_string(handle), arg(text)}});
}
void qv_viewer_send_combo(uint64_t handle, const char* codes) {
    FakeQv::get().record({"qv_viewer_send_combo", {std::to_string(handle), arg(codes)}});
}
void qv_viewer_close(uint64_t handle) {
    // The registration stays, so an event emitted after the close is still delivered to the
    // callback.
    FakeQv::get().record({"qv_viewer_close", {std::to_string(handle)}});
}
void qv_viewer_command(uint64_t handle, const char* name) {
    FakeQv::get().record({"qv_viewer_command", {std::to_string(handle), arg(name)}});
}

char* qv_viewer_state(void) {
    auto& f = FakeQv::get();
    f.record({"qv_viewer_state", {}});
    return f.text(f.script().viewerState);
}

}  // extern "C"
