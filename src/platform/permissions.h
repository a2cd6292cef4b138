#pragma once

namespace ovrin::platform {

// What the host needs of the desktop, checked without asking anyone. On X11 "screen recording"
// means the display opens and MIT-SHM works, and "accessibility" (injecting input) means the
// XTEST extension is there.
bool screenCaptureAllowed();
// The X display ($DISPLAY) can be opened at all.
bool displayAvailable();
bool inputInjectionAllowed();

}  // namespace ovrin::platform
