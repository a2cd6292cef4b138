#pragma once

namespace ovrin::platform {

// Asks the X server to show a held key's auto-repeat to this client as further presses alone,
// without the release before each (XKB detectable auto-repeat). Otherwise a client can only
// guess a release is a repeat's by finding the next press already queued, which it misses when
// that press is late. `xDisplay` is the client's Display*; false when the server cannot.
bool setDetectableAutoRepeat(void* xDisplay, bool on);

}  // namespace ovrin::platform
