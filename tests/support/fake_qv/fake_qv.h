#pragma once
// A stand-in for the engines behind qv.h, so the application side is tested without them. It
// defines every qv_* function: each records its call (texts copied as received, so a NUL the
// caller failed to remove shows as a cut-off text), answers from the script below, and hands out
// texts that only qv_free may release. Events reach the registered callbacks when the test emits
// them, on the test's thread. Link `ovrin_fake_qv` instead of `ovrin_bridge`.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/qv.h"

namespace ovrin::test {

class FakeQv {
  public:
    struct Call {
        std::string fn;                 // "qv_host_start"
        std::vector<std::string> args;  // every argument as text; null texts as "<null>"
    };

    // What the functions answer. Texts are returned as fresh heap copies; none means NULL.
    struct Script {
        std::optional<std::string> computerName = std::string("fake-computer");
        std::optional<std::string> localAddresses = std::string();
        std::optional<std::string> interfaceKinds = std::string();
        bool hevcDecode = false;
        uint32_t permissions = 0;
        std::optional<std::string> hostStartError;  // none: the start succeeds
        uint16_t hostPort = 0;                      // what qv_host_port answers
        uint16_t hostDiscoveryPort = 0;             // what qv_host_discovery_port answers
        std::string viewerState = "null";
        uint64_t firstViewerHandle = 1;
    };

    // The process-wide fake the qv_* functions use (they are process-wide themselves).
    static FakeQv& get();

    // Forgets calls, callbacks and texts, and puts the script back to its defaults.
    void reset();
    void setScript(Script script);
    Script script() const;
    // Runs after each recorded call, on the caller's thread and outside the fake's lock (it may
    // emit events).
    void onCall(std::function<void(const Call&)> hook);

    std::vector<Call> calls() const;
    std::vector<Call> calls(std::string_view fn) const;

    // Calls the callback of the latest qv_host_start with `json`; false when there is none.
    bool emitHost(const std::string& json);
    // Calls the callback that qv_viewer_open registered for `handle`; false when none.
    bool emitViewer(uint64_t handle, const std::string& json);

    // Texts handed out and not yet released with qv_free.
    size_t outstandingTexts() const;
    // qv_free calls with a pointer this fake never handed out (NULL excluded).
    size_t foreignFrees() const;

    // For the qv_* definitions.
    void record(Call call);
    char* text(const std::optional<std::string>& value);
    void free(char* p);
    void setHostCallback(qv_event_callback cb, void* ctx);
    uint64_t openViewer(qv_event_callback cb, void* ctx);

  private:
    struct Registered {
        qv_event_callback cb = nullptr;
        void* ctx = nullptr;
    };
    mutable std::mutex mu_;
    Script script_;
    std::vector<Call> calls_;
    std::function<void(const Call&)> hook_;
    std::set<char*> texts_;
    size_t foreign_ = 0;
    std::optional<Registered> host_;
    std::vector<std::pair<uint64_t, Registered>> viewers_;
    uint64_t nextHandle_ = 1;
};

}  // namespace ovrin::test
