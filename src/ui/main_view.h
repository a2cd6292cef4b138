#pragma once
// The root view of the main window: owns the connect form's inputs so what the user types
// survives every state change, keeps them in step with AppState, and holds the frame and pages.
#include <QWidget>

namespace ovrin::ui {

class AppState;

class MainView : public QWidget {
    Q_OBJECT
  public:
    // Main thread; lives exactly as long as its window.
    explicit MainView(AppState& state, QWidget* parent = nullptr);
    ~MainView() override;

    AppState& app_state() const { return state_; }

  private:
    AppState& state_;
};

}  // namespace ovrin::ui
