/*
 * Asks Xkb to report a held key's repeats as presses without releases between, and returns whether
 * that is supported.
 */
#include <X11/XKBlib.h>

#include "platform/key_repeat.h"

namespace ovrin::platform {

bool setDetectableAutoRepeat(void* xDisplay, bool on) {
    if (!xDisplay) return false;
    Bool supported = False;
    XkbSetDetectableAutoRepeat(static_cast<Display*>(xDisplay), on ? True : False, &supported);
    return supported == True;
}

}  // namespace ovrin::platform
