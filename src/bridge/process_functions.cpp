// qv.h: the process as a whole and the system permissions.
#include <cstdio>
#include <cstdlib>

#include "base/computer_name.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "bridge/boundary.h"
#include "bridge/display_loss.h"
#include "bridge/documents.h"
#include "bridge/log_redirect.h"
#include "bridge/qv.h"
#include "core/interface_kinds.h"
#include "host/awdl_guard.h"
#include "host/host.h"
#include "platform/hevc_probe.h"
#include "platform/qt/main_queue_qt.h"
#include "platform/realtime_kit.h"

using namespace ovrin;
using namespace ovrin::bridge;

extern "C" {

void qv_free(char* text) {
    std::free(text);
}

void qv_init(void) {
    guardedVoid("qv_init", [] {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        host::AwdlGuard::shared()->installExitHook();
        // The engines' main-thread work (status events, viewer windows, clipboard polling) runs on
        // Qt's event loop, in posting order, once the application object exists; on the caller's
        // thread, so as a qv_* call runs.
        setMainQueue(leavingSignalsToTheCaller(platform::qtMainQueue()));
        // A host's send and receive threads get real time from RealtimeKit where the process may
        // not take it itself.
        setRealtimeBroker(platform::realtimeKit());
        installDisplayLossHandling();
    });
}

void qv_redirect_logs(void) {
    guardedVoid("qv_redirect_logs", [] { redirectLogs(stateDir()); });
}

char* qv_computer_name(void) {
    return guarded<char*>("qv_computer_name", nullptr, [] { return dupText(computerName()); });
}

char* qv_local_addresses(void) {
    return guarded<char*>("qv_local_addresses", nullptr,
                          [] { return dupText(joinLines(host::localAddresses())); });
}

char* qv_interface_kinds(void) {
    return guarded<char*>("qv_interface_kinds", nullptr,
                          [] { return dupText(interfaceKindsText(core::read_interface_kinds())); });
}

bool qv_hevc_decode_supported(void) {
    return guarded<bool>("qv_hevc_decode_supported", false,
                         [] { return platform::hevcDecodeSupported(); });
}

uint32_t qv_permissions(void) {
    return guarded<uint32_t>("qv_permissions", 0, [] { return host::permissions(); });
}

void qv_request_permissions(void) {
    guardedVoid("qv_request_permissions", [] { runOnMain([] { host::requestPermissions(); }); });
}

void qv_open_permission_settings(int32_t which) {
    guardedVoid("qv_open_permission_settings",
                [which] { runOnMain([which] { host::openPermissionSettings(which); }); });
}

}  // extern "C"
