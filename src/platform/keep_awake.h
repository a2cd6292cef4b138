#pragma once
#include <memory>

#include "base/error.h"

namespace ovrin::platform {

// Keeps the local display from blanking and counts remote input as user activity.
class KeepAwake {
  public:
    // One suspension of the screen saver and display power saving; ends when destroyed.
    class Hold {
      public:
        virtual ~Hold() = default;
    };

    virtual ~KeepAwake() = default;
    virtual Result<std::unique_ptr<Hold>> holdDisplayAwake() = 0;
    // Resets the idle timer and wakes a blanked or powered-down display.
    virtual void userActivity() = 0;

    // The X11 implementation (X screen saver extension, DPMS where present).
    static std::unique_ptr<KeepAwake> create();
};

}  // namespace ovrin::platform
