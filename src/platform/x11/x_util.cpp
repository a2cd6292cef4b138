#include "platform/x11/x_util.h"

#include <X11/extensions/Xge.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/process_exit.h"
#include "base/serial_queue.h"
#include "platform/display_server.h"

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

// This process's own connections (opened by openDisplay), counted: a closed connection's address
// can be handed to the next one before the first's entry is dropped. An entry stays until its
// XCloseDisplay has returned, since closing a broken connection can meet the break too.
std::unordered_map<Display*, int>& owned() {
    static auto* table = new std::unordered_map<Display*, int>();
    return *table;
}
using IOErrorHandler = int (*)(Display*);
// The I/O error handler in place before this file's (the toolkit's, or Xlib's own, both of
// which exit): connections that are not ours keep it.
std::atomic<IOErrorHandler> gDefaultIOHandler{nullptr};

std::mutex gLostMu;
std::function<void()>& onLost() {
    static auto* fn = new std::function<void()>();
    return *fn;
}
// Marks the X server as gone; the first caller logs it and wakes the waiters. From now on the
// process's exit leaves the libraries alone: its other threads may be inside Xlib.
void noteLost(const char* display) {
    skipExitHandlers();
    if (!claimDisplayServerLost()) return;
    log(std::string("x11: the X server ") + (display && *display ? display : "") +
        " went away; stopping");
    wakeDisplayServerWaiters();
}

// Set while this thread opens one of our connections: XOpenDisplay makes requests of its own
// after the setup, and the server can go away then, before the connection is ours.
thread_local bool tOpening = false;

[[noreturn]] void keepConnection(Display* d, void*);

// Xlib calls this on the thread whose request met a broken connection, then the connection's
// exit handler (keepConnection). Connections that are not ours keep the earlier handler.
int routeIOError(Display* d) {
    bool ours;
    {
        std::lock_guard l(gRoutesMu);
        ours = owned().contains(d);
    }
    if (ours) return 0;
    // Its exit handler is still Xlib's, which exits: this thread goes no further.
    if (tOpening) keepConnection(d, nullptr);
    // The earlier handler ends the process (the toolkit's and Xlib's both exit) while other
    // threads may be inside Xlib.
    skipExitHandlers();
    IOErrorHandler fallback = gDefaultIOHandler.load();
    return fallback ? fallback(d) : 0;
}

// Instead of Xlib's exit, on one of our connections: the program is told, and may end the
// process from here; otherwise this thread never returns into Xlib (what a broken connection
// would do with its next request is unsafe) and waits for the exit the program makes.
[[noreturn]] void keepConnection(Display* d, void*) {
    noteLost(DisplayString(d));
    std::function<void()> fn;
    {
        std::lock_guard l(gLostMu);
        fn = onLost();
    }
    // libX11 1.8 holds the connection's display lock (XLockDisplay's) for the exit it
    // expects; a thread that waits here must not keep the other threads of that connection
    // waiting on it.
    XUnlockDisplay(d);
    // Whoever stops this thread's queue, the exit included, need not wait for it.
    SerialQueue::jobNeverReturns();
    if (fn) fn();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// XOpenDisplay for one of our connections.
Display* openOwn(const char* name) {
    tOpening = true;
    Display* d = XOpenDisplay(name);
    tOpening = false;
    return d;
}

void own(Display* d) {
    {
        std::lock_guard l(gRoutesMu);
        ++owned()[d];
    }
    XSetIOErrorExitHandler(d, keepConnection, nullptr);
}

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
// The keeper is opened without the lock held: the server can go away inside that XOpenDisplay,
// and the thread then stays there for good (keepConnection). The others wait until it is kept
// or the server is known gone.
std::mutex gKeeperMu;
std::condition_variable gKeeperCv;
bool gKeeping = false;
std::atomic<bool> gKept{false};

void keepGenericEventTable(const char* name) {
    if (gKept.load(std::memory_order_acquire)) return;
    {
        std::unique_lock l(gKeeperMu);
        gKeeperCv.wait(l, [] { return !gKeeping || displayServerKnownLost(); });
        if (gKept.load(std::memory_order_relaxed) || displayServerKnownLost()) return;
        gKeeping = true;
    }
    Display* keeper = openOwn(name);
    if (keeper) {
        own(keeper);
        int event = 0, error = 0;
        (void)XGEQueryExtension(keeper, &event, &error);
    }
    {
        std::lock_guard l(gKeeperMu);
        gKeeping = false;
        // No server: the next connection tries again.
        if (keeper) gKept.store(true, std::memory_order_release);
    }
    gKeeperCv.notify_all();
}

void install() {
    std::call_once(gInstalled, [] {
        XInitThreads();
        gDefaultHandler = XSetErrorHandler(routeError);
        gDefaultIOHandler = XSetIOErrorHandler(routeIOError);
        wakeWhenDisplayServerLost([] {
            { std::lock_guard l(gKeeperMu); }
            gKeeperCv.notify_all();
        });
    });
}

// Another library may install its own handler after this file's (Qt's xcb platform does, once
// its own Xlib connection is open), and errors would no longer reach a trap. Put the routing
// back in front, keeping the newcomer as the handler of untrapped errors.
void ensureRouting() {
    install();
    ErrorHandler previous = XSetErrorHandler(routeError);
    if (previous != routeError && previous != nullptr) gDefaultHandler = previous;
    IOErrorHandler previousIO = XSetIOErrorHandler(routeIOError);
    if (previousIO != routeIOError && previousIO != nullptr) gDefaultIOHandler = previousIO;
}

}  // namespace

DisplayPtr openDisplay(const std::string& name) {
    // The toolkit puts its own handlers in place when it connects, possibly after ours.
    ensureRouting();
    const char* n = name.empty() ? nullptr : name.c_str();
    keepGenericEventTable(n);
    Display* d = openOwn(n);
    if (d) own(d);
    return DisplayPtr(d);
}

void forgetDisplay(Display* display) {
    std::lock_guard l(gRoutesMu);
    routes().erase(display);
}

void disown(Display* display) {
    std::lock_guard l(gRoutesMu);
    auto it = owned().find(display);
    if (it != owned().end() && --it->second <= 0) owned().erase(it);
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

namespace ovrin::platform {

void setOnDisplayServerLost(std::function<void()> fn) {
    // Our own sockets send with MSG_NOSIGNAL; Xlib's and xcb's writes do not.
    std::signal(SIGPIPE, SIG_IGN);
    std::lock_guard l(x11::gLostMu);
    x11::onLost() = std::move(fn);
}

bool displayServerLost(bool probe) {
    if (displayServerKnownLost()) return true;
    if (!probe) return false;
    // Through xcb alone: no Xlib request, so no I/O error handling and no exit (the exit's
    // prologue asks this), and no connection that would keep libXext's table.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool answered = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    if (answered) return displayServerKnownLost();
    x11::noteLost(std::getenv("DISPLAY"));
    return true;
}

}  // namespace ovrin::platform
