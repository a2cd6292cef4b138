// Forced key frames kept 400 ms apart without losing a request, driven step by step by the time
// each call is made at.
#include "host/session/keyframe_spacing.h"

#include <gtest/gtest.h>

#include <optional>

namespace ovrin::host {
namespace {

struct Call {
    const char* what;
    bool wake;  // the armed timer fires, rather than a request coming in
    uint64_t atMs;
    bool force;                        // a key frame is forced now
    std::optional<uint64_t> wakeAtMs;  // a timer is armed for then
    bool waiting;                      // a request is left waiting afterwards
};

TEST(KeyframeSpacing, ARequestInsideTheSpacingIsDeferredToItsEndAndAnsweredThen) {
    const Call calls[] = {
        {"the first request", false, 1000, true, {}, false},
        {"300 ms later: deferred, not dropped", false, 1300, false, 1400, true},
        {"another while one waits: no second timer", false, 1350, false, {}, true},
        {"and one more", false, 1390, false, {}, true},
        {"a timer that fires early is armed again", true, 1399, false, 1400, true},
        {"the end of the spacing: one key frame for all three", true, 1400, true, {}, false},
        {"a stale timer finds nothing waiting", true, 1401, false, {}, false},
        {"the spacing runs from the deferred key frame", false, 1500, false, 1800, true},
        {"answered", true, 1800, true, {}, false},
        {"400 ms after a key frame a request is answered at once", false, 2200, true, {}, false},
        {"as is one much later", false, 9000, true, {}, false},
    };
    KeyframeSpacing spacing;
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        const uint64_t now = c.atMs * 1000;
        const auto step = c.wake ? spacing.wake(now) : spacing.request(now);
        EXPECT_EQ(step.forceNow, c.force);
        EXPECT_EQ(step.wakeAtUs,
                  c.wakeAtMs ? std::optional<uint64_t>(*c.wakeAtMs * 1000) : std::nullopt);
        EXPECT_EQ(spacing.deferred(), c.waiting);
    }
}

TEST(KeyframeSpacing, AClockThatWentBackwardsDoesNotHoldRequestsBack) {
    KeyframeSpacing spacing;
    EXPECT_TRUE(spacing.request(5'000'000).forceNow);
    EXPECT_TRUE(spacing.request(4'000'000).forceNow);
}

}  // namespace
}  // namespace ovrin::host
