#include "host/session/keyframe_spacing.h"

namespace ovrin::host {

KeyframeSpacing::Step KeyframeSpacing::forceAt(uint64_t nowUs) {
    lastForcedUs_ = nowUs;
    deferred_ = false;
    return {true, std::nullopt};
}

KeyframeSpacing::Step KeyframeSpacing::request(uint64_t nowUs) {
    // A clock that went backwards (it should not) must not hold requests back for ever.
    if (lastForcedUs_ == 0 || nowUs < lastForcedUs_ || nowUs - lastForcedUs_ >= spacingUs_)
        return forceAt(nowUs);
    if (deferred_) return {};
    deferred_ = true;
    return {false, lastForcedUs_ + spacingUs_};
}

KeyframeSpacing::Step KeyframeSpacing::wake(uint64_t nowUs) {
    if (!deferred_) return {};
    if (nowUs < lastForcedUs_ || nowUs - lastForcedUs_ >= spacingUs_) return forceAt(nowUs);
    return {false, lastForcedUs_ + spacingUs_};
}

}  // namespace ovrin::host
