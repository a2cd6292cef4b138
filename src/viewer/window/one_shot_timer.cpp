#include "viewer/window/one_shot_timer.h"

#include <QTimer>

namespace ovrin::viewer {
namespace {

class QtOneShotTimer final : public OneShotTimer {
  public:
    QtOneShotTimer() {
        timer_.setSingleShot(true);
        // Whole-millisecond accuracy: a coarse timer may fire up to 5% early.
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // Moved out first: the callback may start the next shot.
            auto fire = std::move(fire_);
            fire_ = nullptr;
            if (fire) fire();
        });
    }
    void start(std::chrono::milliseconds delay, std::function<void()> fire) override {
        fire_ = std::move(fire);
        timer_.start(delay);
    }
    void cancel() override {
        timer_.stop();
        fire_ = nullptr;
    }
    bool isActive() const override { return timer_.isActive(); }

  private:
    QTimer timer_;
    std::function<void()> fire_;
};

}  // namespace

std::unique_ptr<OneShotTimer> makeQtOneShotTimer() {
    return std::make_unique<QtOneShotTimer>();
}

}  // namespace ovrin::viewer
