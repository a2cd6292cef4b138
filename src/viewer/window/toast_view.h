#pragma once
// ToastView: the short message that floats near the top of the viewer view ("已复制", "正在重新
//连接…"). It is transparent to the mouse: clicks and wheel go to the view below, never to it.
#include <QWidget>
#include <chrono>
#include <memory>

#include "viewer/window/one_shot_timer.h"

class QLabel;
class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace ovrin::viewer {

class ToastView : public QWidget {
    Q_OBJECT
  public:
    // `hideTimer` drives the display time; none means a real timer (tests inject their own).
    explicit ToastView(QWidget* parent = nullptr, std::unique_ptr<OneShotTimer> hideTimer = {});
    ~ToastView() override;

    using QWidget::show;
    // Shows `message` (plain text) and fades it in over 0.12 s; it fades out after `seconds`,
    // or with `automatic` after 8 s for a text ending in "…" (a process still running) and
    // 2.2 s for any other. An empty message hides the toast at once.
    void show(const QString& message, double seconds, bool automatic);
    // Fades out over 0.25 s; the toast is hidden at the end unless a new message came meanwhile.
    // (Not QWidget::hide, which hides at once.)
    void hide();
    // Centres the toast under the top of its parent; the viewer view calls it on every layout.
    void layoutInSuperview();
    // While held, the toast stays up whatever its hide delay, also through later messages: it
    // tells of something whose outcome is not known yet (a reconnect). Letting go ends it: a
    // text ending in "…" (the process it told of is over) fades out at once, any other after
    // its hide delay, counted from then.
    void hold(bool on);
    bool held() const { return held_; }

    // The hide delay `show` picks.
    static std::chrono::milliseconds hideDelay(const QString& message, double seconds,
                                               bool automatic);

    QString message() const { return message_; }
    QLabel* label() const { return label_; }
    double opacity() const;
    bool hideTimerActive() const { return timer_->isActive(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void fadeTo(double target, int ms, bool hideAtEnd);

    QLabel* label_ = nullptr;
    QString message_;
    std::chrono::milliseconds delay_{0};  // the hide delay of the message shown
    bool held_ = false;
    std::unique_ptr<OneShotTimer> timer_;
    QGraphicsOpacityEffect* effect_ = nullptr;
    QPropertyAnimation* fade_ = nullptr;
};

}  // namespace ovrin::viewer
