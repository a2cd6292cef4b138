#include "platform/x11/x_util.h"

#include <atomic>
#include <mutex>

namespace ovrin::platform::x11 {

namespace {
// Xlib's error handler is process-wide; traps nest under one lock.
std::recursive_mutex gTrapMutex;
std::atomic<int> gLastError{0};

int recordError(Display*, XErrorEvent* e) {
    gLastError = e->error_code;
    return 0;
}

std::once_flag gThreads;
}  // namespace

DisplayPtr openDisplay(const std::string& name) {
    std::call_once(gThreads, [] { XInitThreads(); });
    return DisplayPtr(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
    gTrapMutex.lock();
    gLastError = 0;
    previous_ = XSetErrorHandler(recordError);
}

XErrorTrap::~XErrorTrap() {
    if (display_) XSync(display_, False);
    XSetErrorHandler(previous_);
    gTrapMutex.unlock();
}

int XErrorTrap::errorCode() {
    if (display_) XSync(display_, False);
    return gLastError.load();
}

}  // namespace ovrin::platform::x11
