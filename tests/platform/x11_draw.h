#pragma once
// Test-only drawing on an X server, kept apart so X11 headers stay out of the test sources.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/screen_code.h"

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
// Draws a scene on the root window of X display `display` (":N") every `frameUs`, on its own
// connection, until `stop` is set: below the code band a grid of `cell`-sized blocks in new
// colours each frame (none of them near the code's magenta), and in the band frame n's code
// (support/screen_code.h). `onDrawn(n, drawnUs)` runs once the server has drawn frame n, with
// the monotonic time it did. Frames are drawn on a fixed cadence, so a late one does not delay
// the rest. Returns at once when the display does not open.
void animateCodedRoot(const std::string& display, const std::atomic<bool>& stop, int cell,
                      uint64_t frameUs,
                      const std::function<void(int n, uint64_t drawnUs)>& onDrawn = {});

// Reads rectangles of an X display's root window over a connection of its own.
class RootGrabber {
  public:
    // None when the display does not open.
    static std::unique_ptr<RootGrabber> open(const std::string& display);
    ~RootGrabber();
    int width() const;
    int height() const;
    // The rectangle, clipped to the screen; an empty picture when nothing could be read.
    screen_code::Picture grab(const screen_code::Rect& r);
    screen_code::Picture grabAll() { return grab({0, 0, width(), height()}); }

  private:
    struct Impl;
    explicit RootGrabber(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Follows the frame code (support/screen_code.h) on an X display's screen, wherever a viewer
// shows it: found once on the whole screen, then read from the small area it lies in, cheap
// enough to poll every few milliseconds. After every `relocateEvery`th read that fails (the
// window moved or changed size) the whole screen is searched again.
class CodeFollower {
  public:
    // None when the display does not open.
    static std::unique_ptr<CodeFollower> open(const std::string& display, int relocateEvery);
    // Looks at the whole screen every 50 ms until the code shows and reads back, for up to
    // `limit`: the frame number read, or -1.
    int find(std::chrono::milliseconds limit);
    // After a successful `find`: the frame number shown now, -1 when it does not read back.
    int read();

  private:
    CodeFollower(std::unique_ptr<RootGrabber> grabber, int relocateEvery);
    void followAt(const screen_code::Placement& at);

    std::unique_ptr<RootGrabber> grabber_;
    const int relocateEvery_;
    int unreadable_ = 0;
    screen_code::Rect area_;
    screen_code::Placement local_;
};

// Asks the window manager to close `window`, as its close button does (_NET_CLOSE_WINDOW).
void requestClose(unsigned long window);

}  // namespace ovrin::test
