// qv.h: the viewer functions, not wired to the viewer engine yet. Each gives the neutral result
// its contract allows, so the interface links whole: an open ends at once with "closed" (no
// window, no error), every call on a handle does nothing, and there is no front viewer. This file
// is replaced as a whole by the viewer slot registry.
#include <atomic>

#include "bridge/boundary.h"
#include "bridge/documents.h"
#include "bridge/qv.h"

using namespace ovrin::bridge;

namespace {
std::atomic<uint64_t> nextHandle{1};
}  // namespace

extern "C" {

uint64_t qv_viewer_open(const char*, qv_event_callback callback, void* ctx) {
    uint64_t handle = nextHandle.fetch_add(1);
    sendEvent(callback, ctx, "closed", [] { return closedEvent(std::nullopt); });
    return handle;
}

void qv_viewer_set_ui(uint64_t, const char*) {}
void qv_viewer_reconnect(uint64_t, const char*) {}
void qv_viewer_toast(uint64_t, const char*) {}
void qv_viewer_send_combo(uint64_t, const char*) {}
void qv_viewer_close(uint64_t) {}
void qv_viewer_command(uint64_t, const char*) {}

char* qv_viewer_state(void) {
    return dupText(viewerStateText(std::nullopt));
}

}  // extern "C"
