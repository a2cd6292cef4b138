#pragma once

namespace ovrin::platform {

// Asks the window manager to keep the content of the top-level window `window` (an X window id
// on `xDisplay`, a Display*) at `width`:`height` while the user resizes it. `baseWidth` ×
// `baseHeight` is the part of the window that is not content (a toolbar row): the window manager
// takes it off before it checks the ratio. A width or height of 0 drops the ratio. The window's
// other size hints are kept, and nothing is written when the hints already say so. False when
// the hints could not be written.
bool setContentAspect(void* xDisplay, unsigned long window, int width, int height, int baseWidth,
                      int baseHeight);

// Asks the window manager to move the top-level window `window`'s frame to `frameX`, `frameY`,
// its size left as the window manager has it; `left` and `top` are the frame's extents on those
// sides. A toolkit's move asks for the size it last heard of too, which may be older than the one
// the window manager gave since: openbox takes a request that keeps the top edge and asks for
// more height as a window growing downwards, and pulls it wholly onto the screen. False when it
// could not be asked.
bool moveFrame(void* xDisplay, unsigned long window, int frameX, int frameY, int left, int top);

// Whether a pointer button is held down now, wherever the pointer is: a window manager moving or
// resizing a window holds the pointer, so its client sees no button events, only the resizes.
// False without a display or when it cannot be asked.
bool pointerButtonHeld(void* xDisplay);

// Whether a window manager runs that answers a window's asks for full screen: one that names its
// own window on the root (_NET_SUPPORTING_WM_CHECK) and lists _NET_WM_STATE_FULLSCREEN as
// supported. Without one, nothing answers: a window's state is what its toolkit set. False
// without a display.
bool windowManagerAnswersFullScreen(void* xDisplay);

}  // namespace ovrin::platform
