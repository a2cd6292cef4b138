// The grab decision on top of the display server's damage record.
#include "platform/damage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <utility>

namespace ovrin::platform {
namespace {

// An X server with XDamageReportNonEmpty: each drawing joins the damage region at once, and a
// notification is sent only when the region goes from empty to non-empty; it reaches the client
// `latencyUs` later.
class FakeDamage : public DamageSource {
  public:
    explicit FakeDamage(uint64_t latencyUs) : latencyUs_(latencyUs) {}
    void draw(uint64_t atUs, DamageRect r) { future_.push_back({atUs, r}); }
    void setNow(uint64_t us) {
        now_ = us;
        while (!future_.empty() && future_.front().atUs <= now_) {
            if (region_.empty()) notes_.push_back(future_.front().atUs + latencyUs_);
            region_.push_back(future_.front().rect);
            future_.pop_front();
        }
    }

    bool drainNotifications() override {
        bool any = false;
        while (!notes_.empty() && notes_.front() <= now_) {
            notes_.pop_front();
            any = true;
        }
        return any;
    }
    std::vector<DamageRect> takeRegion() override { return std::exchange(region_, {}); }

  private:
    struct Drawn {
        uint64_t atUs;
        DamageRect rect;
    };
    uint64_t latencyUs_;
    uint64_t now_ = 0;
    std::deque<Drawn> future_;
    std::vector<DamageRect> region_;
    std::deque<uint64_t> notes_;
};

const DamageRect monitor{0, 0, 1920, 1080};

TEST(DamageDecision, ADrawnChangeCountsBeforeItsNotificationIsRead) {
    FakeDamage server(2000);
    server.draw(1000, {10, 10, 100, 20});
    server.setNow(1500);  // drawn, notification still on its way
    EXPECT_TRUE(areaDamaged(server, monitor));
    server.setNow(5000);  // the late notification alone is no new change
    EXPECT_FALSE(areaDamaged(server, monitor));
}

TEST(DamageDecision, OnlyDamageTouchingTheGrabbedAreaCounts) {
    FakeDamage server(0);
    const DamageRect second{1920, 0, 1280, 1024};  // a monitor right of the first
    server.draw(10, {1900, 0, 19, 50});
    server.setNow(20);
    EXPECT_FALSE(areaDamaged(server, second));
    server.draw(30, {1919, 0, 2, 2});
    server.setNow(40);
    EXPECT_TRUE(areaDamaged(server, second));
}

// A scene changing every 1/60 s against a 60 Hz grab clock that drifts slowly past it: each
// grab that comes after a drawing but before its notification has been read must take it, so
// every change is captured in its own frame, for every phase between the two clocks.
TEST(DamageDecision, EveryChangeOfASixtyHertzSceneIsCapturedOnItsOwn) {
    constexpr uint64_t sceneUs = 16'667, grabUs = 16'660;
    FakeDamage server(1500);
    const int frames = 2400;  // the clocks slide a full period apart in 40 s
    for (int i = 0; i < frames; ++i) server.draw(5000 + i * sceneUs, {0, 100, 1920, 40});
    int captured = 0;
    for (uint64_t t = 0; t < 5000 + frames * sceneUs + grabUs; t += grabUs) {
        server.setNow(t);
        if (areaDamaged(server, monitor)) ++captured;
    }
    EXPECT_EQ(captured, frames);
}

}  // namespace
}  // namespace ovrin::platform
