#pragma once
// Shared pieces of the viewer chrome tests: one QApplication per test program, a hand-driven
// one-shot timer and a UI model with Chinese labels.
#include <QImage>
#include <QString>
#include <chrono>
#include <functional>
#include <string>

#include "viewer/viewer_ui_model.h"
#include "viewer/window/one_shot_timer.h"
#include "viewer/window_fixture.h"

class QWidget;

namespace ovrin::test {

// Creates the QApplication on the given platform ("offscreen" or "xcb") once per program.
void ensureQtApp(const char* platform);

// A timer the test fires by hand. The owner holds the timer; the test keeps this view of it.
class FakeTimer final : public viewer::OneShotTimer {
  public:
    struct State {
        bool active = false;
        std::chrono::milliseconds delay{0};
        std::function<void()> fire;
        int starts = 0;
    };
    explicit FakeTimer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void start(std::chrono::milliseconds delay, std::function<void()> fire) override {
        s_->active = true;
        s_->delay = delay;
        s_->fire = std::move(fire);
        ++s_->starts;
    }
    void cancel() override {
        s_->active = false;
        s_->fire = nullptr;
    }
    bool isActive() const override { return s_->active; }

  private:
    std::shared_ptr<State> s_;
};
// Fires a pending shot; false when none is pending.
bool fire(FakeTimer::State& s);

// A model as the application writes it for a host with `displays` displays.
viewer::ViewerUIModel sampleModel(int displays);

// grab() of the widget, also kept as the test's picture chrome-<name> for a person to look at.
QImage grabAndSave(QWidget* w, const std::string& name);

}  // namespace ovrin::test
