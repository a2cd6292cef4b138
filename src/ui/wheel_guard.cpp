#include "ui/wheel_guard.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QSlider>
#include <QWidget>

namespace ovrin::ui {
namespace {

class WheelGuard : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Wheel) {
            auto* control = static_cast<QWidget*>(watched);
            if (!control->hasFocus()) {
                // Handled here but not accepted: the application passes the turn on to the
                // parents, up to the scroll area that holds the page.
                event->ignore();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

WheelGuard* guard() {
    static auto* instance = new WheelGuard;  // one for the whole process, never torn down
    return instance;
}

}  // namespace

void wheel_only_with_focus(QWidget* control) {
    // Wheel focus would hand the focus over before the guard is asked.
    if (control->focusPolicy() == Qt::WheelFocus) control->setFocusPolicy(Qt::StrongFocus);
    control->removeEventFilter(guard());
    control->installEventFilter(guard());
}

void wheel_only_with_focus_within(QWidget* root) {
    QList<QWidget*> controls = root->findChildren<QWidget*>();
    controls.prepend(root);
    for (QWidget* w : controls)
        // Settings sliders only: a scroll bar is the page's own wheel target.
        if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
            qobject_cast<QSlider*>(w))
            wheel_only_with_focus(w);
}

}  // namespace ovrin::ui
