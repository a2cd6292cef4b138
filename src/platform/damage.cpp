#include "platform/damage.h"

namespace ovrin::platform {

bool areaDamaged(DamageSource& source, const DamageRect& area) {
    // The notifications are read only so that they do not pile up on the connection.
    (void)source.drainNotifications();
    for (const auto& r : source.takeRegion())
        if (r.x < area.x + area.w && area.x < r.x + r.w && r.y < area.y + area.h &&
            area.y < r.y + r.h)
            return true;
    return false;
}

}  // namespace ovrin::platform
