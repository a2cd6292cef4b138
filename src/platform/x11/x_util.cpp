#include "platform/x11/x_util.h"

#include <X11/extensions/Xge.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log.h"

namespace ovrin::platform::x11 {

namespace {

// Xlib has one error handler per process; it is installed once and routes every error to the
// connection it happened on. The table's lock is held only to look up or record, never across
// an X call, so a component waiting for its X server holds up no other component.
struct Route {
    int traps = 0;          // XErrorTrap nesting depth
    int lastError = 0;      // seen while trapped
    bool tolerant = false;  // tolerateErrors
    int logged = 0;
};

std::mutex gRoutesMu;
// The host's X threads run until the process ends, also while it exits: never destroyed.
std::unordered_map<Display*, Route>& routes() {
    static auto* table = new std::unordered_map<Display*, Route>();
    return *table;
}
using ErrorHandler = int (*)(Display*, XErrorEvent*);
// The handler that was in place before this file's: untrapped errors still go to it.
std::atomic<ErrorHandler> gDefaultHandler{nullptr};
std::once_flag gInstalled;

int routeError(Display* d, XErrorEvent* e) {
    {
        std::lock_guard l(gRoutesMu);
        auto it = routes().find(d);
        if (it != routes().end()) {
            Route& r = it->second;
            if (r.traps > 0) {
                r.lastError = e->error_code;
                return 0;
            }
            if (r.tolerant) {
                if (r.logged < 5) {
                    ++r.logged;
                    log("x11: error " + std::to_string(e->error_code) + " on request " +
                        std::to_string(e->request_code) + "." + std::to_string(e->minor_code) +
                        " ignored");
                }
                return 0;
            }
        }
    }
    // Untrapped errors keep Xlib's behaviour.
    ErrorHandler fallback = gDefaultHandler.load();
    return fallback ? fallback(d, e) : 0;
}

// libXext keeps one process-wide table for the Generic Event extension, and every extension
// it implements (XRandR, MIT-SHM, XTest, ...) enters each connection that uses it there. When
// the last connection in that table closes, libXext frees the table and clears its pointer
// without any lock; a thread that is entering another connection at that moment writes into
// the freed block (a session ending while the next one starts corrupted the heap this way).
// One connection entered before any other of ours and never closed keeps the table alive.
std::mutex gKeeperMu;
std::atomic<bool> gKept{false};

void keepGenericEventTable(const char* name) {
    if (gKept.load(std::memory_order_acquire)) return;
    std::lock_guard l(gKeeperMu);
    if (gKept.load(std::memory_order_relaxed)) return;
    Display* keeper = XOpenDisplay(name);
    if (!keeper) return;  // no server: the next connection tries again
    int event = 0, error = 0;
    (void)XGEQueryExtension(keeper, &event, &error);
    gKept.store(true, std::memory_order_release);
}

void install() {
    std::call_once(gInstalled, [] {
        XInitThreads();
        gDefaultHandler = XSetErrorHandler(routeError);
    });
}

// Another library may install its own handler after this file's (Qt's xcb platform does, once
// its own Xlib connection is open), and errors would no longer reach a trap. Put the routing
// back in front, keeping the newcomer as the handler of untrapped errors.
void ensureRouting() {
    install();
    ErrorHandler previous = XSetErrorHandler(routeError);
    if (previous != routeError && previous != nullptr) gDefaultHandler = previous;
}

}  // namespace

DisplayPtr openDisplay(const std::string& name) {
    install();
    const char* n = name.empty() ? nullptr : name.c_str();
    keepGenericEventTable(n);
    return DisplayPtr(XOpenDisplay(n));
}

void forgetDisplay(Display* display) {
    std::lock_guard l(gRoutesMu);
    routes().erase(display);
}

void tolerateErrors(Display* display) {
    ensureRouting();
    std::lock_guard l(gRoutesMu);
    routes()[display].tolerant = true;
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
    ensureRouting();
    std::lock_guard l(gRoutesMu);
    Route& r = routes()[display_];
    if (r.traps++ == 0) r.lastError = 0;
}

XErrorTrap::~XErrorTrap() {
    // Errors of the requests made under the trap arrive by this round trip at the latest.
    if (display_) XSync(display_, False);
    std::lock_guard l(gRoutesMu);
    auto it = routes().find(display_);
    if (it == routes().end()) return;
    if (--it->second.traps <= 0 && !it->second.tolerant) routes().erase(it);
}

int XErrorTrap::errorCode() {
    if (display_) XSync(display_, False);
    std::lock_guard l(gRoutesMu);
    auto it = routes().find(display_);
    return it == routes().end() ? 0 : it->second.lastError;
}

}  // namespace ovrin::platform::x11
