#pragma once
// Test-only drawing on an X server, kept apart so X11 headers stay out of the test sources.
#include <atomic>
#include <cstdint>
#include <string>

namespace ovrin::test {

// Fills a rectangle of the root window with 0xRRGGBB over its own connection and waits until
// the server has done it.
void fillRoot(int x, int y, int w, int h, uint32_t rgb);
// Screen saver state of the X server: "off", "on" or "disabled"; empty without the extension.
std::string screenSaverState();
// Moves the pointer to root coordinates.
void warpPointer(int x, int y);
// Fills the root window with a grid of blocks of new colours every `frameUs` on its own
// connection until `stop` is set: content that costs the encoder every frame, like a busy
// desktop. Returns at once when the display does not open.
void animateRoot(const std::atomic<bool>& stop, int cell, uint64_t frameUs);
// Asks the window manager to close `window`, as its close button does (_NET_CLOSE_WINDOW).
void requestClose(unsigned long window);

}  // namespace ovrin::test
