#pragma once
#include <vector>

namespace ovrin::platform {

struct DamageRect {
    int x = 0, y = 0, w = 0, h = 0;
};

// The display server's record of what was drawn on the screen since it was last taken.
class DamageSource {
  public:
    virtual ~DamageSource() = default;
    // Reads the change notifications that have already arrived, without waiting; true when there
    // was at least one. A notification may still be on its way for a change already drawn.
    virtual bool drainNotifications() = 0;
    // Asks the server for the damage it has gathered so far and clears it (one round trip).
    virtual std::vector<DamageRect> takeRegion() = 0;
};

// Whether anything drawn since the last call touches `area`. The server's region is asked every
// time: a notification is only a hint, and one not read yet must not make a drawn change look
// idle, or the change waits a whole frame and two changes share one capture.
bool areaDamaged(DamageSource& source, const DamageRect& area);

}  // namespace ovrin::platform
